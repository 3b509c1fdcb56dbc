// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ENERGYPLUGINCHARGINGSESSIONS_H
#define ENERGYPLUGINCHARGINGSESSIONS_H

#include "energyplugin.h"

// Q_PLUGIN_METADATA and Q_INTERFACES let the host load this class through the EnergyPlugin
// interface id and cast it to EnergyPlugin.
class EnergyPluginChargingSessions : public EnergyPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "io.zolta.EnergyPlugin")
    Q_INTERFACES(EnergyPlugin)

public:
    explicit EnergyPluginChargingSessions(QObject *parent = nullptr);

    void init() override;
};

#endif // ENERGYPLUGINCHARGINGSESSIONS_H
