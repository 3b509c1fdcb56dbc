// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SESSION_H
#define SESSION_H

#include <QDateTime>
#include <QString>
#include <QtGlobal>

// One stored charging session as read back from the database. Texts come without ";" (the reports
// use it as separator); NULL columns read as empty texts, 0.0, or the epoch for the three times.
struct Session
{
    QString sessionId;
    QString chargerId;
    QString chargerName;
    QString chargerSerialNumber;
    QString carId;
    QString carName;
    QDateTime startTimestamp;
    QDateTime endTimestamp;
    QDateTime lastUpdate;
    double sessionEnergy = 0.0;
    double energyStart = 0.0;
    double energyEnd = 0.0;
    QString authorizedUsername;
    QString authorizedDisplayName;
    QString authorizedTagHash;
    QString triggerUsername;
    QString triggerDisplayName;
    QString triggerSourceName;
};

// Every member may be moved in memory as it is: lists of sessions grow by reallocation, not by copying.
Q_DECLARE_TYPEINFO(Session, Q_RELOCATABLE_TYPE);

#endif // SESSION_H
