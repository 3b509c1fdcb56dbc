// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PLAININIFORMAT_H
#define PLAININIFORMAT_H

#include <QSettings>

// The INI text that QSettings::IniFormat reads and writes, without its typed values.
//
// QSettings decodes a value of the form "@Variant(...)" or "@DateTime(...)" by deserializing the
// bytes inside through QDataStream, at load, for every key of the file. A damaged or hostile
// settings file can make that ask for gigabytes of memory, or build any type Qt knows. The plug-in stores
// only texts, lists of texts, numbers and booleans, so this format reads every value as text (or a
// list of texts) and never deserializes: such a value is left out, with a warning naming the file
// and the key. It writes the text as QSettings::IniFormat does, so files written by either read the
// same through both, and people can keep editing them by hand.
class PlainIniFormat
{
public:
    // Registered with QSettings once per process; QSettings holds at most 16 custom formats.
    static QSettings::Format format();

    static bool read(QIODevice &device, QSettings::SettingsMap &map);
    static bool write(QIODevice &device, const QSettings::SettingsMap &map);
};

#endif // PLAININIFORMAT_H
