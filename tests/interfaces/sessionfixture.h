// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SESSIONFIXTURE_H
#define SESSIONFIXTURE_H

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QUuid>
#include <QVariantList>

// A session file written with SQL of our own before the store opens it, so that tests start from known rows.
namespace SessionFixture {

// One session as the fixture writes it; the charger id, serial number and start meter reading are
// not fields here but are fixed by write() for every row.
struct Row
{
    QString carUuid;
    QString carName;
    qint64 start = 0;
    QVariant end; // null: the session is still open
    double sessionEnergy = 0.0;
    QString authorizedUsername;
    QString triggerUsername;
    QString authorizedTagHash;
    QString chargerName = QStringLiteral("Garage wallbox");
    // Null texts here are derived from the user names above (display name, source "app").
    QString authorizedDisplayName;
    QString triggerDisplayName;
    QString triggerSourceName;
};

// Turns an empty or null text into a typed SQL NULL, so absent user names and tag hashes are
// stored as NULL rather than as ''.
inline QVariant textOrNull(const QString &text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

// A given text wins even when it is empty but not null, and textOrNull then stores it as NULL; a
// null one is derived only when there is a user name. Example: authorized user "bob" with no
// display name gives "BOB", and no user gives NULL.
inline QString derived(const QString &given, const QString &username, const QString &fromUsername)
{
    if (!given.isNull())
        return given;
    return username.isEmpty() ? QString() : fromUsername;
}

// Writes the rows in order (their ids count from 1) into a new version-2 file; false with the error in *error.
inline bool write(const QString &path, const QList<Row> &rows, QString *error)
{
    // A fresh connection name per call, so the fixture never shares a connection with the store
    // under test or with an earlier write.
    const QString connectionName = QStringLiteral("session-fixture-") + QUuid::createUuid().toString();
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        db.setDatabaseName(path);
        QSqlQuery query(db);
        const QStringList setup = {
            QStringLiteral("CREATE TABLE chargingSessions (id INTEGER PRIMARY KEY AUTOINCREMENT, chargerUuid TEXT "
                           "NOT NULL, chargerName TEXT, chargerSerialNumber TEXT, carUuid TEXT NOT NULL, carName TEXT, "
                           "startTimestamp INTEGER NOT NULL, endTimestamp INTEGER, lastUpdate INTEGER NOT NULL, "
                           "sessionEnergy REAL, energyStart REAL, energyEnd REAL, authorizedUsername TEXT, "
                           "authorizedDisplayName TEXT, authorizedTagHash TEXT, triggerUsername TEXT, "
                           "triggerDisplayName TEXT, triggerSourceName TEXT)"),
            QStringLiteral("PRAGMA user_version = 2"),
        };
        // SQLite creates the file on open; on a file that already holds the table, CREATE TABLE
        // fails and the whole write reports false.
        ok = db.open();
        for (const QString &statement : setup) {
            // Once a statement fails the rest are skipped, and the failure is carried on through
            // ok.
            if (ok && !query.exec(statement))
                ok = false;
        }
        // All inserts go into one transaction with a single commit at the end, which keeps tens of
        // thousands of rows quick to write.
        ok = ok && db.transaction();
        if (ok) {
            query.prepare(QStringLiteral(
                "INSERT INTO chargingSessions (chargerUuid, chargerName, chargerSerialNumber, carUuid, carName, "
                "startTimestamp, endTimestamp, lastUpdate, sessionEnergy, energyStart, energyEnd, authorizedUsername, "
                "authorizedDisplayName, authorizedTagHash, triggerUsername, triggerDisplayName, triggerSourceName) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
            for (const Row &row : rows) {
                // Every row starts at the same meter reading, and energyEnd is derived from it:
                // 3.5 of session energy gives 1003.5.
                const double energyStart = 1000.0;
                // The order must match the column list of the INSERT above. An open session (null
                // end) gets its start as lastUpdate, because that column is NOT NULL.
                const QVariantList values = {QStringLiteral("0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e81"), row.chargerName,
                    QStringLiteral("SN-0042"),
                    // NOT NULL: a session without a car holds the empty text.
                    row.carUuid.isEmpty() ? QStringLiteral("") : row.carUuid, row.carName, row.start, row.end,
                    row.end.isNull() ? QVariant(row.start) : row.end, row.sessionEnergy, energyStart,
                    energyStart + row.sessionEnergy, textOrNull(row.authorizedUsername),
                    textOrNull(
                        derived(row.authorizedDisplayName, row.authorizedUsername, row.authorizedUsername.toUpper())),
                    textOrNull(row.authorizedTagHash), textOrNull(row.triggerUsername),
                    textOrNull(derived(
                        row.triggerDisplayName, row.triggerUsername, row.triggerUsername + QStringLiteral(" D."))),
                    textOrNull(derived(row.triggerSourceName, row.triggerUsername, QStringLiteral("app")))};
                // Binding is by position, so the index of each value is its placeholder.
                for (int i = 0; i < values.size(); ++i)
                    query.bindValue(i, values.at(i));
                // The first failing row ends the loop, and the ok chain then skips the commit.
                if (!query.exec()) {
                    ok = false;
                    break;
                }
            }
        }
        ok = ok && db.commit();
        // Both the query's and the connection's error text are given, since the failure may come
        // from either.
        if (!ok && error)
            *error = query.lastError().text() + QLatin1Char(' ') + db.lastError().text();
        // Releases the statement and closes the file before the handles leave scope.
        query.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(connectionName);
    return ok;
}

} // namespace SessionFixture

#endif // SESSIONFIXTURE_H
