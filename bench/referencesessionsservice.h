// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef REFERENCESESSIONSSERVICE_H
#define REFERENCESESSIONSSERVICE_H

#include <QObject>
#include <QVariantList>

// The reference for GetSessions: the same method, with the same arguments and introspection, that
// answers at once with a list of session dictionaries prepared before the measurement. What a client
// waits for here is the bus itself (marshalling, the bus daemon, its own decoding), the least any
// service can cost.
class ReferenceSessionsService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.zolta.energy.chargingsessions")
public:
    explicit ReferenceSessionsService(const QVariantList &reply, QObject *parent = nullptr);

public slots:
    QVariantList GetSessions(const QStringList &carThingIds, qlonglong startTimestamp = 0, qlonglong endTimestamp = 0,
        const QString &authorizedUsername = QString(), const QString &triggerUsername = QString(),
        const QString &authorizedTagHash = QString());

private:
    QVariantList m_reply;
};

#endif // REFERENCESESSIONSSERVICE_H
