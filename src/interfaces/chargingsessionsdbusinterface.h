// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CHARGINGSESSIONSDBUSINTERFACE_H
#define CHARGINGSESSIONSDBUSINTERFACE_H

#include "chargingsessionsmanager.h"
#include "typeutils.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDateTime>
#include <QObject>
#include <QSharedPointer>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

class FetchDataReply;
class QDBusMessage;
struct Session;

// Serves the finished sessions of the store on the system bus as "io.zolta.energy.chargingsessions".
// Remote calls are answered later (delayed reply), once every store query of the call finished; a call
// that the process makes to itself waits in a nested event loop instead, since a local call cannot be
// answered later.
class ChargingSessionsDBusInterface : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.zolta.energy.chargingsessions")

public:
    explicit ChargingSessionsDBusInterface(ChargingSessionsManager *manager, QObject *parent = nullptr);

    // The D-Bus daemon drops a connection that sends a message above its limit (32 MiB on a default
    // system bus); half of that leaves room for everything else the host sends.
    static constexpr qint64 defaultMaximumReplySize = 16 * 1024 * 1024;
    // Distinct car ids in one call; each one is a query of its own.
    static constexpr int maximumCarIds = 1000;

    // Bytes of session data above which GetSessions answers with an error instead of the sessions.
    qint64 maximumReplySize() const;
    void setMaximumReplySize(qint64 bytes);

    QVariantMap serializeSession(const Session &session) const;

    // Exact size in bytes of one session dictionary, marshalled as an element of the reply's "av".
    static qint64 marshalledSize(const QVariantMap &sessionMap, qint64 offset);

public slots:
    QVariantList GetSessions(const QStringList &carThingIds, qlonglong startTimestamp = 0, qlonglong endTimestamp = 0,
        const QString &authorizedUsername = QString(), const QString &triggerUsername = QString(),
        const QString &authorizedTagHash = QString());

protected:
    // The store query of one car (the null id: every car). Tests override it to make one query fail.
    virtual FetchDataReply *fetchCarSessions(const ThingId &carId, const QDateTime &from, const QDateTime &to,
        const QString &authorizedUsername, const QString &triggerUsername, const QString &authorizedTagHash);

private:
    struct PendingRequest;

    void sendErrorReply(const QDBusMessage &message, const QString &errorMessage);
    void sendSessionsReply(const QDBusMessage &message, const QVariantList &sessions);
    void handleFetchFinished(const QSharedPointer<PendingRequest> &request,
        ChargingSessionsManager::ChargingSessionsError error, const QList<Session> &sessions);
    void completeRequest(const QSharedPointer<PendingRequest> &request);

    ChargingSessionsManager *m_manager = nullptr;
    QDBusConnection m_connection;
    qint64 m_maximumReplySize = defaultMaximumReplySize;
};

#endif // CHARGINGSESSIONSDBUSINTERFACE_H
