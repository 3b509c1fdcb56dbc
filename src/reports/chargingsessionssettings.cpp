// SPDX-License-Identifier: GPL-3.0-or-later
#include "chargingsessionssettings.h"

#include "plaininiformat.h"
#include "zoltasettings.h"

// Every instance opens the same chargingsessions.conf under the host's settings path, so
// separately created instances share one file.
ChargingSessionsSettings::ChargingSessionsSettings(QObject *parent)
    : QSettings(
        ZoltaSettings::settingsPath() + QStringLiteral("/chargingsessions.conf"), PlainIniFormat::format(), parent)
{
}
