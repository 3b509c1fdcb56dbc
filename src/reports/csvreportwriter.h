// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CSVREPORTWRITER_H
#define CSVREPORTWRITER_H

#include "session.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QString>

// The CSV form of a report: UTF-8, ";" between fields, never quoted, "\n" after every line.
//
// Every row of every report goes through appendRow(), whether it comes from a Session or straight from
// the store's rows: the two ways of making a report give the same bytes because there is one formatter.
class CsvReportWriter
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
    static QByteArray sessionLine(int rowNumber, const Session &session);

    // Writes a new file (an existing one is never replaced), readable by its owner only. Runs on a pool
    // thread: touches nothing but its arguments and the file. False, after a warning, when the file
    // could not be created or was not written whole.
    static bool writeFile(const QString &filePath, const QList<Session> &sessions);

    // A text made fit for a file name and a mail header parameter: blanks, path separators, quotes,
    // control characters and characters that file systems refuse become "-", and a long text is cut.
    static QString fileNamePart(const QString &text);

    // One report file written row by row, for a report that is written while its rows are read.
    // open() creates the file and writes the header, addRow() buffers, finish() writes the rest and
    // tells whether the whole file reached the disk. Every failure is logged once; a file this writer
    // created and could not finish is removed again.
    explicit CsvReportWriter(const QString &filePath);
    ~CsvReportWriter();
    CsvReportWriter(const CsvReportWriter &) = delete;
    CsvReportWriter &operator=(const CsvReportWriter &) = delete;

    bool open();
    bool addRow(const Row &row);
    bool addSession(const Session &session);
    bool finish();
    // Gives up on a file that was opened: it is removed.
    void discard();
    int rowCount() const;

private:
    bool flushBuffer();
    void fail();

    QString m_filePath;
    QFile m_file;
    QByteArray m_buffer;
    QElapsedTimer m_timer;
    int m_rowCount = 0;
    bool m_opened = false;
};

#endif // CSVREPORTWRITER_H
