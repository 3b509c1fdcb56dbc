// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CHARGINGSESSIONSMANAGER_H
#define CHARGINGSESSIONSMANAGER_H

#include "action.h"
#include "thing.h"

#include <QDateTime>
#include <QHash>
#include <QObject>

#include <functional>

class ChargingSessionsDatabase;
class EnergyManager;
class ThingManager;

class ChargingSessionsManager : public QObject
{
    Q_OBJECT
public:
    enum ChargingSessionsError {
        ChargingSessionsErrorNoError = 0,
        ChargingSessionsErrorInvalidEmail = 1,
        ChargingSessionsErrorUnknownCarThingId = 2,
        ChargingSessionsErrorConfigurationIncomplete = 3,
        ChargingSessionsErrorSendEmailFailed = 4,
        ChargingSessionsErrorInternalError = 5,
        ChargingSessionsErrorInvalidReportProfile = 6,
        ChargingSessionsErrorReportProfileNotFound = 7,
        ChargingSessionsErrorInvalidThingId = 8,
    };
    Q_ENUM(ChargingSessionsError)

    // Who the charger reports as authorized (RFID tag or user); present when username is non-empty.
    struct Authorization
    {
        QString username;
        QString displayName;
        QString tagHash;
    };

    ChargingSessionsManager(EnergyManager *energyManager, ThingManager *thingManager, QObject *parent = nullptr,
        const std::function<QDateTime()> &clock = {});
    ~ChargingSessionsManager() override = default;

    ChargingSessionsDatabase *database() const;

signals:

public slots:
    void onThingAdded(Thing *thing);
    void onThingRemoved(const ThingId &thingId);
    void onThingStateValueChanged(const StateTypeId &stateTypeId, const QVariant &value, const QVariant &minValue,
        const QVariant &maxValue, const QVariantList &possibleValues);
    void onEvChargerPluggedInChanged(Thing *evCharger, bool pluggedIn);
    void onEvChargerSessionEnergyChanged(Thing *evCharger, double sessionEnergy);
    void onEvChargerTotalEnergyConsumedChanged(Thing *evCharger, double totalEnergyConsumed);
    void onThingActionExecuted(const Action &action, Thing::ThingError status);

private:
    bool verifyCharger(Thing *thing) const;
    void startMonitoringThingStates(Thing *thing);
    void stopMonitoringThingStates(Thing *thing);

    Authorization currentAuthorization(Thing *evCharger) const;
    void updateSessionAuthorization(Thing *evCharger, const Authorization &authorization);

    EnergyManager *m_energyManager = nullptr;
    ThingManager *m_thingManager = nullptr;
    std::function<QDateTime()> m_clock;
    ChargingSessionsDatabase *m_database = nullptr;

    QList<Thing *> m_evChargers;
};

#endif // CHARGINGSESSIONSMANAGER_H
