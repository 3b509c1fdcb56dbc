// SPDX-License-Identifier: GPL-3.0-or-later
#include "chargingsessionsmanager.h"

#include "chargingsessionsdatabase.h"
#include "chargingsessionslogging.h"
#include "energymanager.h"
#include "thingmanager.h"
#include "zoltasettings.h"

namespace {
const QString evChargerInterface = QStringLiteral("evcharger");
const QString rfidInterface = QStringLiteral("rfid");
} // namespace

ChargingSessionsManager::ChargingSessionsManager(
    EnergyManager *energyManager, ThingManager *thingManager, QObject *parent, const std::function<QDateTime()> &clock)
    : QObject(parent)
    , m_energyManager(energyManager)
    , m_thingManager(thingManager)
    , m_clock(clock ? clock : [] { return QDateTime::currentDateTime(); })
{
    qCDebug(dcChargingSessions()) << "Creating charging sessions manager";

    m_database = new ChargingSessionsDatabase(
        ZoltaSettings::storagePath() + QStringLiteral("/charging-sessions.sqlite"), this);

    for (Thing *thing : m_thingManager->things().filterByInterface(evChargerInterface))
        onThingAdded(thing);

    connect(m_thingManager, &ThingManager::thingAdded, this, &ChargingSessionsManager::onThingAdded);
    connect(m_thingManager, &ThingManager::thingRemoved, this, &ChargingSessionsManager::onThingRemoved);
    connect(m_thingManager, &ThingManager::actionExecuted, this, &ChargingSessionsManager::onThingActionExecuted);
}

ChargingSessionsDatabase *ChargingSessionsManager::database() const
{
    return m_database;
}

void ChargingSessionsManager::onThingAdded(Thing *thing)
{
    if (!verifyCharger(thing))
        return;
    if (m_evChargers.contains(thing))
        return;
    m_evChargers.append(thing);
    startMonitoringThingStates(thing);
}

void ChargingSessionsManager::onThingRemoved(const ThingId &thingId)
{
    // Walk a copy: the list changes underneath.
    const QList<Thing *> evChargers = m_evChargers;
    for (Thing *evCharger : evChargers) {
        if (evCharger->id() != thingId)
            continue;
        m_evChargers.removeAll(evCharger);
        stopMonitoringThingStates(evCharger);
    }
}

void ChargingSessionsManager::onThingStateValueChanged(const StateTypeId &stateTypeId, const QVariant &value,
    const QVariant &minValue, const QVariant &maxValue, const QVariantList &possibleValues)
{
    Q_UNUSED(minValue)
    Q_UNUSED(maxValue)
    Q_UNUSED(possibleValues)

    Thing *thing = qobject_cast<Thing *>(sender());
    if (!thing)
        return;

    const QString stateName = thing->thingClass().stateTypes().findById(stateTypeId).name();
    if (stateName == QLatin1String("pluggedIn")) {
        onEvChargerPluggedInChanged(thing, value.toBool());
    } else if (stateName == QLatin1String("sessionEnergy")) {
        onEvChargerSessionEnergyChanged(thing, value.toDouble());
    } else if (stateName == QLatin1String("totalEnergyConsumed")) {
        onEvChargerTotalEnergyConsumedChanged(thing, value.toDouble());
    } else if (stateName == QLatin1String("authorizedUsername") || stateName == QLatin1String("authorizedDisplayName")
        || stateName == QLatin1String("authorizedTagHash")) {
        const Authorization authorization = currentAuthorization(thing);
        if (!authorization.username.isEmpty())
            updateSessionAuthorization(thing, authorization);
    }
}

void ChargingSessionsManager::onEvChargerPluggedInChanged(Thing *evCharger, bool pluggedIn)
{
    Q_UNUSED(evCharger)
    Q_UNUSED(pluggedIn)
}

void ChargingSessionsManager::onEvChargerSessionEnergyChanged(Thing *evCharger, double sessionEnergy)
{
    Q_UNUSED(evCharger)
    Q_UNUSED(sessionEnergy)
}

void ChargingSessionsManager::onEvChargerTotalEnergyConsumedChanged(Thing *evCharger, double totalEnergyConsumed)
{
    Q_UNUSED(evCharger)
    Q_UNUSED(totalEnergyConsumed)
}

void ChargingSessionsManager::onThingActionExecuted(const Action &action, Thing::ThingError status)
{
    Q_UNUSED(action)
    Q_UNUSED(status)
}

bool ChargingSessionsManager::verifyCharger(Thing *thing) const
{
    if (!thing || !thing->thingClass().interfaces().contains(evChargerInterface))
        return false;
    if (!thing->hasState(QStringLiteral("sessionEnergy")) && !thing->hasState(QStringLiteral("totalEnergyConsumed")))
        return false;
    return thing->hasState(QStringLiteral("pluggedIn"));
}

void ChargingSessionsManager::startMonitoringThingStates(Thing *thing)
{
    qCDebug(dcChargingSessions()) << "Start monitoring charging sessions for" << thing;
    connect(thing, &Thing::stateValueChanged, this, &ChargingSessionsManager::onThingStateValueChanged);
}

void ChargingSessionsManager::stopMonitoringThingStates(Thing *thing)
{
    qCDebug(dcChargingSessions()) << "Stop monitoring charging sessions for" << thing;
    disconnect(thing, &Thing::stateValueChanged, this, &ChargingSessionsManager::onThingStateValueChanged);
}

ChargingSessionsManager::Authorization ChargingSessionsManager::currentAuthorization(Thing *evCharger) const
{
    if (!evCharger || !evCharger->thingClass().interfaces().contains(rfidInterface))
        return {};
    Authorization authorization;
    authorization.username = evCharger->stateValue(QStringLiteral("authorizedUsername")).toString();
    if (authorization.username.isEmpty())
        return {};
    authorization.displayName = evCharger->stateValue(QStringLiteral("authorizedDisplayName")).toString();
    authorization.tagHash = evCharger->stateValue(QStringLiteral("authorizedTagHash")).toString();
    return authorization;
}

void ChargingSessionsManager::updateSessionAuthorization(Thing *evCharger, const Authorization &authorization)
{
    Q_UNUSED(evCharger)
    Q_UNUSED(authorization)
}
