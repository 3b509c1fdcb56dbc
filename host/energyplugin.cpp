// SPDX-License-Identifier: GPL-3.0-or-later
#include "energyplugin.h"

EnergyPlugin::EnergyPlugin(QObject *parent)
    : QObject(parent)
{
}

ThingManager *EnergyPlugin::thingManager() const
{
    return m_thingManager;
}

EnergyManager *EnergyPlugin::energyManager() const
{
    return m_energyManager;
}

JsonRpcServer *EnergyPlugin::jsonRpcServer() const
{
    return m_jsonRpcServer;
}

void EnergyPlugin::setHost(ThingManager *thingManager, EnergyManager *energyManager, JsonRpcServer *jsonRpcServer)
{
    // Until this runs, all three getters return nullptr. This only stores the pointers, and a
    // second call replaces them.
    m_thingManager = thingManager;
    m_energyManager = energyManager;
    m_jsonRpcServer = jsonRpcServer;
}
