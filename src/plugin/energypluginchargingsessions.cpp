// SPDX-License-Identifier: GPL-3.0-or-later
#include "energypluginchargingsessions.h"

#include "chargingsessionsdbusinterface.h"
#include "chargingsessionsjsonhandler.h"
#include "chargingsessionslogging.h"
#include "chargingsessionsmanager.h"
#include "jsonrpcserver.h"

// The constructor only logs; the manager and its front ends are built in init(), from the host's
// energy manager, thing manager and JSON-RPC server.
EnergyPluginChargingSessions::EnergyPluginChargingSessions(QObject *parent)
    : EnergyPlugin(parent)
{
    qCDebug(dcChargingSessions()) << "Loading charging sessions energy plugin";
}

void EnergyPluginChargingSessions::init()
{
    qCDebug(dcChargingSessions()) << "Initializing charging sessions energy plugin";
    // The manager, D-Bus interface and JSON handler all get the plug-in as parent argument, and
    // both front ends receive the same manager, so they act on one shared state.
    auto *manager = new ChargingSessionsManager(energyManager(), thingManager(), this);
    new ChargingSessionsDBusInterface(manager, this);
    auto *jsonHandler = new ChargingSessionsJsonHandler(manager, this);
    jsonRpcServer()->registerHandler(jsonHandler, 0, 2);
    qCDebug(dcChargingSessions()) << "Plugin initialized successfully";
}
