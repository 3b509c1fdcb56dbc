// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CSVREPORTFORMAT_H
#define CSVREPORTFORMAT_H

#include <QByteArray>
#include <QByteArrayView>

class QDateTime;

// The CSV form of a report: UTF-8, ";" between fields, never quoted, "\n" after every line.
//
// Every row of every report goes through appendRow(), whether it comes from a Session or straight from
// the store's rows, and so does every row the charging-sessions tool prints as CSV: one formatter, the
// same bytes.
class CsvReportFormat
{
public:
    // A calendar time as shown in the report, in the zone the time carries (local time for stored
    // sessions). An invalid time is an empty field.
    struct LocalTime
    {
        bool valid = false;
        int year = 0;
        int month = 0;
        int day = 0;
        int hour = 0;
        int minute = 0;

        static LocalTime fromDateTime(const QDateTime &dateTime);
        // Seconds since the epoch in the system's local time, as QDateTime::fromSecsSinceEpoch() shows
        // them. Within the range of a 32-bit time_t this is one localtime_r() of the C library, which
        // reads the zone once per process or per tzset() instead of once per conversion: call tzset()
        // once before a run of conversions, as QDateTime does before each one.
        static LocalTime fromSecsSinceEpoch(qint64 seconds);
    };

    // The fields of one row. Texts are UTF-8 as stored; the formatter drops ";" and turns line breaks
    // into blanks, so a field can hold neither the separator nor the end of a line.
    struct Row
    {
        QByteArrayView sessionId;
        QByteArrayView chargerName;
        QByteArrayView chargerSerialNumber;
        QByteArrayView carName;
        LocalTime start;
        LocalTime end;
        double sessionEnergy = 0.0;
        double energyStart = 0.0;
        double energyEnd = 0.0;
        QByteArrayView authorizedUsername;
        QByteArrayView authorizedDisplayName;
        QByteArrayView authorizedTagHash;
        QByteArrayView triggerUsername;
        QByteArrayView triggerDisplayName;
        QByteArrayView triggerSourceName;
    };

    static QByteArray headerLine();
    // Row numbers start at 1.
    static void appendRow(QByteArray &out, int rowNumber, const Row &row);
};

#endif // CSVREPORTFORMAT_H
