// SPDX-License-Identifier: GPL-3.0-or-later
#include "sessioncsvexport.h"

#include "csvreportwriter.h"

#include <QByteArray>
#include <QFile>
#include <QVariant>

#include <sqlite3.h>

#include <array>
#include <ctime>
#include <limits>
#include <memory>

namespace {

// The value the Qt driver makes of a column: what Session parsing converts from. Only taken where the
// stored value is not of the column's usual type, so that such rows come out as the fetched sessions
// show them.
QVariant driverValue(sqlite3_stmt *statement, int column)
{
    // A column the result lacks, marked -1 by Columns, gives a null QVariant, which converts to 0,
    // 0.0 or an empty text.
    if (column < 0)
        return QVariant();
    // Each storage class becomes the variant the Qt driver makes of it: integers as qint64, reals
    // as double and blobs as bytes.
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return QVariant(qint64(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(statement, column));
    case SQLITE_NULL:
        return QVariant();
    case SQLITE_BLOB:
        return QVariant(QByteArray(static_cast<const char *>(sqlite3_column_blob(statement, column)),
            sqlite3_column_bytes(statement, column)));
    default:
        // Text is read as UTF-16, so SQLite does the conversion, as it does for the driver's
        // QString. The byte count halves into QChar units, so 10 bytes give 5 characters.
        return QVariant(QString(reinterpret_cast<const QChar *>(sqlite3_column_text16(statement, column)),
            sqlite3_column_bytes16(statement, column) / int(sizeof(QChar))));
    }
}

// Any byte of 0x80 or above marks non-ASCII text. An empty text, of size 0, counts as ASCII.
bool isAscii(const unsigned char *text, int size)
{
    for (int i = 0; i < size; ++i) {
        if (text[i] >= 0x80)
            return false;
    }
    return true;
}

// A text column as the report shows it. Plain ASCII text is used as SQLite holds it; anything else takes
// the way of the Qt driver and Session parsing (UTF-16 and back, ";" removed), which is what decides how
// text that is not valid UTF-8 comes out.
QByteArrayView textColumn(sqlite3_stmt *statement, int column, QByteArray &holder)
{
    if (column < 0)
        return QByteArrayView();
    const int type = sqlite3_column_type(statement, column);
    if (type == SQLITE_NULL)
        return QByteArrayView();
    if (type == SQLITE_TEXT) {
        const unsigned char *text = sqlite3_column_text(statement, column);
        const int size = sqlite3_column_bytes(statement, column);
        // This view points into SQLite's own buffer, which stays valid only until the statement
        // steps on. The row is handed to the writer before that.
        if (isAscii(text, size))
            return QByteArrayView(reinterpret_cast<const char *>(text), size);
    }
    // Non-ASCII text, and any non-text value stored in a text column, goes through the driver's
    // conversion; for example, an integer 42 becomes "42".
    QString text = driverValue(statement, column).toString();
    text.remove(QLatin1Char(';'));
    // The converted bytes live in the caller's holder, one per field. The view stays valid until
    // that holder is reused for the next row.
    holder = text.toUtf8();
    return holder;
}

// An INTEGER value is taken as stored. Anything else converts through QVariant, so NULL or a
// missing column gives 0.
qint64 integerColumn(sqlite3_stmt *statement, int column)
{
    if (column >= 0 && sqlite3_column_type(statement, column) == SQLITE_INTEGER)
        return sqlite3_column_int64(statement, column);
    return driverValue(statement, column).toLongLong();
}

// A REAL value is taken as stored, and NULL or a missing column reads as 0.0.
double realColumn(sqlite3_stmt *statement, int column)
{
    if (column >= 0 && sqlite3_column_type(statement, column) == SQLITE_FLOAT)
        return sqlite3_column_double(statement, column);
    return driverValue(statement, column).toDouble();
}

QByteArrayView sessionIdColumn(sqlite3_stmt *statement, int column, QByteArray &holder)
{
    int id = 0;
    // The range check keeps sqlite3_column_int from cutting a 64-bit id down. Such an id, or any
    // non-integer value, converts through QVariant::toInt() instead.
    if (column >= 0 && sqlite3_column_type(statement, column) == SQLITE_INTEGER
        && sqlite3_column_int64(statement, column) >= std::numeric_limits<int>::min()
        && sqlite3_column_int64(statement, column) <= std::numeric_limits<int>::max()) {
        id = sqlite3_column_int(statement, column);
    } else {
        id = driverValue(statement, column).toInt();
    }
    // The id is written as decimal digits into the holder; for example, 17 gives "17".
    holder.setNum(id);
    return holder;
}

// Column positions by name, found once per query; -1 for a column the result does not have.
struct Columns
{
    // Names are compared without regard to ASCII case, as SQLite treats identifiers. When two
    // columns share a name, the first one wins.
    explicit Columns(sqlite3_stmt *statement)
    {
        const int count = sqlite3_column_count(statement);
        auto find = [statement, count](const char *name) {
            for (int i = 0; i < count; ++i) {
                if (sqlite3_stricmp(sqlite3_column_name(statement, i), name) == 0)
                    return i;
            }
            return -1;
        };
        // Only the columns the report writes are looked up. One the query does not select stays -1
        // and is read as NULL by the column helpers.
        id = find("id");
        chargerName = find("chargerName");
        chargerSerialNumber = find("chargerSerialNumber");
        carName = find("carName");
        startTimestamp = find("startTimestamp");
        endTimestamp = find("endTimestamp");
        sessionEnergy = find("sessionEnergy");
        energyStart = find("energyStart");
        energyEnd = find("energyEnd");
        authorizedUsername = find("authorizedUsername");
        authorizedDisplayName = find("authorizedDisplayName");
        authorizedTagHash = find("authorizedTagHash");
        triggerUsername = find("triggerUsername");
        triggerDisplayName = find("triggerDisplayName");
        triggerSourceName = find("triggerSourceName");
    }

    int id, chargerName, chargerSerialNumber, carName, startTimestamp, endTimestamp, sessionEnergy, energyStart,
        energyEnd, authorizedUsername, authorizedDisplayName, authorizedTagHash, triggerUsername, triggerDisplayName,
        triggerSourceName;
};

// The extended code becomes the error's native code. Without a connection, only the generic text
// of the primary code is available.
QSqlError sqliteError(sqlite3 *connection, int code, const QString &what)
{
    const int extended = connection ? sqlite3_extended_errcode(connection) : code;
    const QString text
        = connection ? QString::fromUtf8(sqlite3_errmsg(connection)) : QString::fromUtf8(sqlite3_errstr(code));
    return QSqlError(what, text, QSqlError::StatementError, QString::number(extended));
}

} // namespace

// This only records what to read; the connection is made later by open().
SessionCsvExport::SessionCsvExport(
    const QString &databasePath, const QString &statement, const QVariantList &bindValues)
    : m_databasePath(databasePath)
    , m_statement(statement)
    , m_bindValues(bindValues)
{
}

SessionCsvExport::~SessionCsvExport()
{
    // Ends the read transaction too.
    sqlite3_close(m_connection);
}

// The export opens a connection of its own, so its read runs beside the store's connection instead
// of on the store's worker.
bool SessionCsvExport::open(int busyTimeoutMs)
{
    // The flags include READWRITE without CREATE, so a missing file fails here instead of being
    // created empty.
    const int code
        = sqlite3_open_v2(QFile::encodeName(m_databasePath).constData(), &m_connection, SQLITE_OPEN_READWRITE, nullptr);
    if (code != SQLITE_OK) {
        m_error = sqliteError(m_connection, code, QStringLiteral("Unable to open the database for the report"));
        // SQLite may hand back a connection even when opening fails. It is closed and nulled here
        // so the destructor does not close it a second time.
        sqlite3_close(m_connection);
        m_connection = nullptr;
        return false;
    }
    // A statement that meets a lock waits up to busyTimeoutMs inside SQLite before it fails with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(m_connection, busyTimeoutMs);
    // It reads and nothing else. The first read of the transaction takes its snapshot.
    for (const char *statement : {"PRAGMA query_only = 1;", "BEGIN;", "SELECT 1 FROM chargingSessions LIMIT 1;"}) {
        const int result = sqlite3_exec(m_connection, statement, nullptr, nullptr, nullptr);
        if (result != SQLITE_OK) {
            m_error = sqliteError(m_connection, result, QStringLiteral("Unable to start reading the report"));
            // On failure the connection stays open, and the destructor closes it.
            return false;
        }
    }
    return true;
}

bool SessionCsvExport::run(const QString &filePath)
{
    const bool written = write(filePath);
    // The COMMIT ends the read transaction whether or not the file was written, and its own result
    // is not checked.
    sqlite3_exec(m_connection, "COMMIT;", nullptr, nullptr, nullptr);
    return written;
}

bool SessionCsvExport::write(const QString &filePath)
{
    // These are reset so that an earlier call leaves no stale error or row count behind.
    m_error = QSqlError();
    m_rowCount = 0;
    sqlite3_stmt *prepared = nullptr;
    const QByteArray sql = m_statement.toUtf8();
    int code = sqlite3_prepare_v2(m_connection, sql.constData(), int(sql.size()), &prepared, nullptr);
    // The unique_ptr finalizes the statement on every return. This includes a failed prepare,
    // where prepared is null and finalizing it does nothing.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> statement(prepared, &sqlite3_finalize);
    if (code != SQLITE_OK) {
        m_error = sqliteError(m_connection, code, QStringLiteral("Unable to prepare the report query"));
        return false;
    }
    for (int index = 0; index < m_bindValues.size(); ++index) {
        const QVariant &value = m_bindValues.at(index);
        // SQLite bind positions start at 1, so the value at index 0 binds to the first "?".
        const int position = index + 1;
        // Null values bind as NULL. A QString binds as UTF-8 text copied with SQLITE_TRANSIENT,
        // because the buffer dies at the end of the branch. A double binds as a real, and every
        // other type binds through toLongLong(), so a bool true binds as 1.
        if (value.isNull()) {
            code = sqlite3_bind_null(prepared, position);
        } else if (value.typeId() == QMetaType::QString) {
            const QByteArray text = value.toString().toUtf8();
            code = sqlite3_bind_text(prepared, position, text.constData(), int(text.size()), SQLITE_TRANSIENT);
        } else if (value.typeId() == QMetaType::Double) {
            code = sqlite3_bind_double(prepared, position, value.toDouble());
        } else {
            code = sqlite3_bind_int64(prepared, position, value.toLongLong());
        }
        if (code != SQLITE_OK) {
            m_error = sqliteError(m_connection, code, QStringLiteral("Unable to bind the report query's values"));
            return false;
        }
    }

    // The first step tells whether the query runs at all before a file is made; a locked file fails here.
    code = sqlite3_step(prepared);
    if (code != SQLITE_ROW && code != SQLITE_DONE) {
        m_error = sqliteError(m_connection, code, QStringLiteral("Unable to run the report query"));
        return false;
    }

    // Column positions are looked up once, after the first step, and serve every row.
    const Columns columns(prepared);
    // The local-time conversions of this report take the zone once, here; QDateTime would ask the C
    // library for it again at every conversion.
    tzset();
    // The writer is created only after the query has shown that it runs, so a query that fails
    // leaves no file behind.
    CsvReportWriter writer(filePath);
    // A failure of the writer returns false with m_error still empty.
    if (!writer.open())
        return false;
    std::array<QByteArray, 11> holders;
    // Each pass builds one row of views into SQLite's buffers or the holders, and hands it to the
    // writer before the next step makes those views invalid.
    for (; code == SQLITE_ROW; code = sqlite3_step(prepared)) {
        CsvReportWriter::Row row;
        row.sessionId = sessionIdColumn(prepared, columns.id, holders[0]);
        row.chargerName = textColumn(prepared, columns.chargerName, holders[1]);
        row.chargerSerialNumber = textColumn(prepared, columns.chargerSerialNumber, holders[2]);
        row.carName = textColumn(prepared, columns.carName, holders[3]);
        // A NULL time reads as 0 and so comes out as the epoch, the same as in Session parsing.
        row.start = CsvReportWriter::LocalTime::fromSecsSinceEpoch(integerColumn(prepared, columns.startTimestamp));
        row.end = CsvReportWriter::LocalTime::fromSecsSinceEpoch(integerColumn(prepared, columns.endTimestamp));
        row.sessionEnergy = realColumn(prepared, columns.sessionEnergy);
        row.energyStart = realColumn(prepared, columns.energyStart);
        row.energyEnd = realColumn(prepared, columns.energyEnd);
        row.authorizedUsername = textColumn(prepared, columns.authorizedUsername, holders[4]);
        row.authorizedDisplayName = textColumn(prepared, columns.authorizedDisplayName, holders[5]);
        row.authorizedTagHash = textColumn(prepared, columns.authorizedTagHash, holders[6]);
        row.triggerUsername = textColumn(prepared, columns.triggerUsername, holders[7]);
        row.triggerDisplayName = textColumn(prepared, columns.triggerDisplayName, holders[8]);
        row.triggerSourceName = textColumn(prepared, columns.triggerSourceName, holders[9]);
        // A failure to add a row ends the report here with m_error still empty.
        if (!writer.addRow(row))
            return false;
    }
    // The loop stops on any code other than SQLITE_ROW. Only SQLITE_DONE means every row was read;
    // any other code discards the partial file.
    if (code != SQLITE_DONE) {
        m_error = sqliteError(m_connection, code, QStringLiteral("Unable to read the report sessions"));
        writer.discard();
        return false;
    }
    // The count is taken before finish(), so it is set even when finishing the file fails.
    m_rowCount = writer.rowCount();
    return writer.finish();
}

QSqlError SessionCsvExport::error() const
{
    return m_error;
}

// Returns the rows written by the last write(). It stays 0 unless that call read through to the
// end of the rows.
int SessionCsvExport::rowCount() const
{
    return m_rowCount;
}
