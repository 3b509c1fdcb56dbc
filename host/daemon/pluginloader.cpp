// SPDX-License-Identifier: GPL-3.0-or-later
#include "pluginloader.h"

#include "energyplugin.h"

#include <QDir>
#include <QJsonObject>
#include <QLibrary>
#include <QPluginLoader>
#include <QtDebug>

QList<EnergyPlugin *> PluginLoader::loadEnergyPlugins(const QString &directory)
{
    QList<EnergyPlugin *> plugins;
    const QDir dir(directory);
    // Files only, sorted by name, so the plug-ins load in the same order on every run.
    const QStringList entries = dir.entryList(QDir::Files, QDir::Name);
    for (const QString &entry : entries) {
        const QString path = dir.absoluteFilePath(entry);
        // Skips files without a shared-library suffix before any loading is tried.
        if (!QLibrary::isLibrary(path))
            continue;
        QPluginLoader loader(path);
        // Reads the IID from the metadata without loading the library, so other Qt plug-ins are
        // skipped without running their code.
        const QString iid = loader.metaData().value(QStringLiteral("IID")).toString();
        if (iid != QLatin1String(EnergyPlugin_iid)) {
            qInfo().noquote() << "Skipping" << path << "(not an energy plug-in)";
            continue;
        }
        QObject *instance = loader.instance();
        auto *plugin = qobject_cast<EnergyPlugin *>(instance);
        // Null covers both a library that fails to load (no instance) and one whose instance lacks
        // the EnergyPlugin interface; the message tells which.
        if (!plugin) {
            qWarning().noquote() << "Cannot load energy plug-in" << path << ":"
                                 << (instance ? QStringLiteral("wrong interface") : loader.errorString());
            delete instance;
            continue;
        }
        qInfo().noquote() << "Loaded energy plug-in" << path;
        // The loader goes out of scope without unload(), and its destructor does not unload, so
        // the library stays loaded for the returned instance.
        plugins.append(plugin);
    }
    return plugins;
}
