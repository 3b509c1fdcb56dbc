// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CHARGINGSESSIONSSETTINGS_H
#define CHARGINGSESSIONSSETTINGS_H

#include <QSettings>

// The plug-in's settings file in the host's settings directory, as INI text (PlainIniFormat: no
// serialized Qt values are decoded from it). Create one per read or write and let it go: its
// destruction flushes what was written.
class ChargingSessionsSettings : public QSettings
{
    Q_OBJECT
public:
    explicit ChargingSessionsSettings(QObject *parent = nullptr);
};

#endif // CHARGINGSESSIONSSETTINGS_H
