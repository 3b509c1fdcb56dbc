// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ENERGYPLUGIN_H
#define ENERGYPLUGIN_H

#include <QObject>

class ThingManager;
class EnergyManager;
class JsonRpcServer;

// Base of every energy plug-in. The host hands over its managers with setHost() and then calls init() once.
class EnergyPlugin : public QObject
{
    Q_OBJECT
public:
    explicit EnergyPlugin(QObject *parent = nullptr);
    ~EnergyPlugin() override = default;

    // Called once by the host after setHost().
    virtual void init() = 0;

    ThingManager *thingManager() const;
    EnergyManager *energyManager() const;
    JsonRpcServer *jsonRpcServer() const;

    void setHost(ThingManager *thingManager, EnergyManager *energyManager, JsonRpcServer *jsonRpcServer);

private:
    ThingManager *m_thingManager = nullptr;
    EnergyManager *m_energyManager = nullptr;
    JsonRpcServer *m_jsonRpcServer = nullptr;
};

#define EnergyPlugin_iid "io.zolta.EnergyPlugin"
Q_DECLARE_INTERFACE(EnergyPlugin, EnergyPlugin_iid)

#endif // ENERGYPLUGIN_H
