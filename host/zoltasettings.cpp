// SPDX-License-Identifier: GPL-3.0-or-later
#include "zoltasettings.h"

#include <QStandardPaths>

namespace {
// The host's process-wide configuration: set once at start-up, read by every plug-in.
QString s_settingsPath;
QString s_storagePath;
} // namespace

QString ZoltaSettings::settingsPath()
{
    if (s_settingsPath.isEmpty())
        return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    return s_settingsPath;
}

QString ZoltaSettings::storagePath()
{
    if (s_storagePath.isEmpty())
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return s_storagePath;
}

void ZoltaSettings::setSettingsPath(const QString &path)
{
    s_settingsPath = path;
}

void ZoltaSettings::setStoragePath(const QString &path)
{
    s_storagePath = path;
}
