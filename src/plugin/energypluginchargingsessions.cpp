// SPDX-License-Identifier: GPL-3.0-or-later
#include "energypluginchargingsessions.h"

#include "chargingsessionsdbusinterface.h"
#include "chargingsessionslogging.h"
#include "chargingsessionsmanager.h"

EnergyPluginChargingSessions::EnergyPluginChargingSessions(QObject *parent)
    : EnergyPlugin(parent)
{
    qCDebug(dcChargingSessions()) << "Loading charging sessions energy plugin";
}

void EnergyPluginChargingSessions::init()
{
    qCDebug(dcChargingSessions()) << "Initializing charging sessions energy plugin";
    auto *manager = new ChargingSessionsManager(energyManager(), thingManager(), this);
    new ChargingSessionsDBusInterface(manager, this);
    qCDebug(dcChargingSessions()) << "Plugin initialized successfully";
}
