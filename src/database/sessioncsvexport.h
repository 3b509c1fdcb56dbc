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
// It runs on a connection of the C library that the calling thread opened with openConnection(). That
// connection and the Qt driver's must come from the same SQLite library in the process (Debian's Qt
// driver links the system library), or the file locks of the two would not know of each other.
class SessionCsvExport
{
public:
    // Opens path for reading, never creating it; null with *error set on failure.
    static sqlite3 *openConnection(const QString &path, int busyTimeoutMs, QSqlError *error);
    static void closeConnection(sqlite3 *connection);

    SessionCsvExport(sqlite3 *connection, const QString &statement, const QVariantList &bindValues);

    // Runs the statement and writes the file. False when the query failed (error() tells why, no file is
    // left) or the file could not be written whole (logged, no file is left).
    bool run(const QString &filePath);

    QSqlError error() const;
    int rowCount() const;

private:
    sqlite3 *m_connection = nullptr;
    QString m_statement;
    QVariantList m_bindValues;
    QSqlError m_error;
    int m_rowCount = 0;
};

#endif // SESSIONCSVEXPORT_H
