// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PLUGINLOADER_H
#define PLUGINLOADER_H

#include <QList>
#include <QString>

class EnergyPlugin;

// Finds the energy plug-ins in a directory: every library whose metadata names the interface
// "io.zolta.EnergyPlugin" and whose instance is an EnergyPlugin.
class PluginLoader
{
public:
    // The caller owns the returned plug-ins and deletes them before the host objects they use.
    static QList<EnergyPlugin *> loadEnergyPlugins(const QString &directory);
};

#endif // PLUGINLOADER_H
