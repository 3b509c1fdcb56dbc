// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SESSIONFORMATTER_H
#define SESSIONFORMATTER_H

#include <QByteArray>
#include <QList>
#include <QVariantMap>

// Writes the session dictionaries of the sessions service as text, in the order given. Times are shown in
// local time.
//
// The CSV follows the report files: UTF-8, ";" between never-quoted fields, a line feed after every line, the
// report's 16 columns, decimal comma, "yyyy.MM.dd hh:mm" times; ";" is dropped from texts and a line break
// inside a text becomes one blank, so that a row stays one line.
class SessionFormatter
{
public:
    // Aligned columns and a summary line with the number of sessions and the total energy (3 decimals).
    static QByteArray table(const QList<QVariantMap> &sessions);
    static QByteArray csv(const QList<QVariantMap> &sessions);
    // An array of objects with the dictionary's keys; times as ISO 8601 with offset, energies as numbers.
    static QByteArray json(const QList<QVariantMap> &sessions);
};

#endif // SESSIONFORMATTER_H
