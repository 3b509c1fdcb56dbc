// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CHARGINGSESSIONSDBUSINTERFACECLIENT_H
#define CHARGINGSESSIONSDBUSINTERFACECLIENT_H

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

#if defined(ZOLTA_CHARGINGSESSIONS_CLIENT_BUILD)
#define ZOLTA_CHARGINGSESSIONS_CLIENT_EXPORT Q_DECL_EXPORT
#else
#define ZOLTA_CHARGINGSESSIONS_CLIENT_EXPORT Q_DECL_IMPORT
#endif

// Reads finished charging sessions from the service "io.zolta.energy.chargingsessions" on the system bus.
//
// getSessions() starts one asynchronous call; its answer arrives as sessionsReceived() or errorOccurred(). Each
// session is a map with the keys "sessionId", "chargerName", "chargerSerialNumber", "carName",
// "startTimestamp" and "endTimestamp" (qlonglong, seconds since the epoch), "sessionEnergy", "energyStart" and
// "energyEnd" (double, kWh), "authorizedUsername", "authorizedDisplayName", "authorizedTagHash",
// "triggerUsername", "triggerDisplayName" and "triggerSourceName". The client follows the service: when the
// daemon restarts, the next call reaches the new instance.
//
// Use it from the thread that created it.
class ZOLTA_CHARGINGSESSIONS_CLIENT_EXPORT ChargingSessionsDBusInterfaceClient : public QObject
{
    Q_OBJECT
public:
    explicit ChargingSessionsDBusInterfaceClient(QObject *parent = nullptr);
    ~ChargingSessionsDBusInterfaceClient() override;

    // The sessions of the last successful answer; a failed call leaves them as they were.
    QList<QVariantMap> sessions() const;

public slots:
    // Sessions of the given cars (UUID text, braces optional; none: every car) that overlap the closed range
    // [startTimestamp, endTimestamp] in seconds since the epoch (0: that side open), optionally only those of
    // an authorized user, a triggering user or a tag hash (empty: no filter). When the service is not on the
    // bus, errorOccurred() is emitted before this returns.
    void getSessions(const QStringList &carThingIds = {}, qlonglong startTimestamp = 0, qlonglong endTimestamp = 0,
        const QString &authorizedUsername = {}, const QString &triggerUsername = {},
        const QString &authorizedTagHash = {});

signals:
    void sessionsReceived(const QList<QVariantMap> &sessions);
    // The service's own error text (for example "Invalid timerange"), or why no call could be made.
    void errorOccurred(const QString &message);

private:
    class Private;
    std::unique_ptr<Private> d;
};

#endif // CHARGINGSESSIONSDBUSINTERFACECLIENT_H
