// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ZOLTASETTINGS_H
#define ZOLTASETTINGS_H

#include <QString>

// The host's directories. The daemon (or a test) sets them before any plug-in starts.
class ZoltaSettings
{
public:
    static QString settingsPath();
    static QString storagePath();

    static void setSettingsPath(const QString &path);
    static void setStoragePath(const QString &path);
};

#endif // ZOLTASETTINGS_H
