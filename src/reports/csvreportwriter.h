// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CSVREPORTWRITER_H
#define CSVREPORTWRITER_H

#include "csvreportformat.h"
#include "session.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QString>

// Report files in the CSV form of CsvReportFormat, from sessions or row by row as the store reads them.
class CsvReportWriter
{
public:
    using LocalTime = CsvReportFormat::LocalTime;
    using Row = CsvReportFormat::Row;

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
