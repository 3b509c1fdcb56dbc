// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SESSIONCSVEXPORT_H
#define SESSIONCSVEXPORT_H

#include <QSqlError>
#include <QString>
#include <QVariantList>

struct sqlite3;

// A session query whose rows go straight into a CSV report file while they are read, one pass, with no
// Session or QVariant per row: the row is taken from SQLite's own column values and formatted by
// CsvReportWriter, the formatter of every report. The file has the same bytes as CsvReportWriter::
// writeFile() gives for the sessions the store's fetch of the same query returns.
//
// It reads through a connection of the C library of its own, opened, used and closed by the thread that
// calls open() and run(). That connection and the Qt driver's must come from the same SQLite library in
// the process (Debian's Qt driver links the system library), or the file locks of the two would not know
// of each other.
class SessionCsvExport
{
public:
    SessionCsvExport(const QString &databasePath, const QString &statement, const QVariantList &bindValues);
    ~SessionCsvExport();
    SessionCsvExport(const SessionCsvExport &) = delete;
    SessionCsvExport &operator=(const SessionCsvExport &) = delete;

    // Opens the file (never creating it) and starts a read transaction: from its return on, the report
    // sees the file as it is now, whatever is written to it afterwards. False with error() set on failure.
    bool open(int busyTimeoutMs);
    // Runs the statement in that transaction and writes the file. False when the query failed (error()
    // tells why, no file is left) or the file could not be written whole (logged, no file is left).
    bool run(const QString &filePath);

    QSqlError error() const;
    int rowCount() const;

private:
    bool write(const QString &filePath);

    QString m_databasePath;
    QString m_statement;
    QVariantList m_bindValues;
    sqlite3 *m_connection = nullptr;
    QSqlError m_error;
    int m_rowCount = 0;
};

#endif // SESSIONCSVEXPORT_H
