// SPDX-License-Identifier: GPL-3.0-or-later
#include "chargingsessionssettings.h"

#include "zoltasettings.h"

ChargingSessionsSettings::ChargingSessionsSettings(QObject *parent)
    : QSettings(ZoltaSettings::settingsPath() + QStringLiteral("/chargingsessions.conf"), QSettings::IniFormat, parent)
{
}
