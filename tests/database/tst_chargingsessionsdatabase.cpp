// SPDX-License-Identifier: GPL-3.0-or-later
// The store's file handling (creation, migration, unusable files) and its job queue, on real SQLite
// files in a temporary directory.

#include "chargingsessionsdatabase.h"
#include "chargingsessionsmanager.h"
#include "databasejob.h"
#include "databasetestsupport.h"
#include "energymanager.h"
#include "privatesystembus.h"
#include "thingmanager.h"
#include "zoltasettings.h"

#include <QFile>
#include <QSignalSpy>
#include <QSqlDriver>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#ifdef HAVE_SQLITE3
#include <sqlite3.h>
#endif

#include <atomic>
#include <memory>

namespace {

// The version-1 table, with none of the six columns that version 2 adds.
const QString versionOneSchema = QStringLiteral(
    "CREATE TABLE chargingSessions (id INTEGER PRIMARY KEY AUTOINCREMENT, chargerUuid TEXT NOT NULL, chargerName "
    "TEXT, chargerSerialNumber TEXT, carUuid TEXT NOT NULL, carName TEXT, startTimestamp INTEGER NOT NULL, "
    "endTimestamp INTEGER, lastUpdate INTEGER NOT NULL, sessionEnergy REAL, energyStart REAL, energyEnd REAL)");

// In table order, with id first. writeOlderFile leaves id out of its insert, so AUTOINCREMENT
// gives ids 1 and 2.
const QStringList versionOneColumns = {
    "id",
    "chargerUuid",
    "chargerName",
    "chargerSerialNumber",
    "carUuid",
    "carName",
    "startTimestamp",
    "endTimestamp",
    "lastUpdate",
    "sessionEnergy",
    "energyStart",
    "energyEnd",
};

// In the order the store appends them, which newFileGetsCurrentSchema checks.
const QStringList versionTwoColumns = {
    "authorizedUsername",
    "authorizedDisplayName",
    "authorizedTagHash",
    "triggerUsername",
    "triggerDisplayName",
    "triggerSourceName",
};

// Builds a file of schema version 1: the version-1 table, the given version-2 columns already
// added, two sessions (one closed, one open) with a value in every column present.
QStringList sessionIndexes(const SqlFile &file)
{
    // The names of the indexes on chargingSessions, sorted by name, so the expected list is
    // stable.
    QStringList names;
    for (const QVariantList &row : file.rows(QStringLiteral(
             "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'chargingSessions' ORDER BY name;")))
        names << row.constFirst().toString();
    return names;
}

// QVERIFY here returns only from this helper, so callers check QTest::currentTestFailed()
// afterwards. user_version is set last, after the rows, so the file claims the given version only
// once it is complete.
void writeOlderFile(const QString &path, int userVersion, const QStringList &presentColumns)
{
    SqlFile file(path);
    QVERIFY(file.exec(versionOneSchema));
    for (const QString &column : presentColumns)
        QVERIFY(file.exec(QStringLiteral("ALTER TABLE chargingSessions ADD COLUMN %1 TEXT;").arg(column)));

    // Example: with two present columns there are 11 + 2 = 13 columns and 13 placeholders.
    QStringList columns = versionOneColumns.mid(1) + presentColumns;
    QStringList placeholders;
    for (int i = 0; i < columns.count(); ++i)
        placeholders << QStringLiteral("?");
    const QString insert = QStringLiteral("INSERT INTO chargingSessions (%1) VALUES (%2);")
                               .arg(columns.join(QStringLiteral(", ")), placeholders.join(QStringLiteral(", ")));
    // The closed session: its energy is 1004.25 - 1000.0 = 4.25, and it ends at 1700003600, one
    // hour after its start.
    QVariantList closed
        = {"3f1c0b5e-2d4a-4b8e-9a51-6c2f0e7d1a11", "Garage", "SN-1", "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d",
            "Family car", 1700000000, 1700003600, 1700003600, 4.25, 1000.0, 1004.25};
    // The open session: a null qint64 binds SQL NULL for endTimestamp. The empty car id still
    // satisfies NOT NULL.
    QVariantList open = {"3f1c0b5e-2d4a-4b8e-9a51-6c2f0e7d1a11", "Garage", "SN-1", "", "", 1700010000,
        QVariant(QMetaType::fromType<qint64>()), 1700010000, 0.0, 1004.25, 1004.25};
    // Each added column gets "closed-<name>" or "open-<name>", so the tests can see those values
    // survive the migration.
    for (const QString &column : presentColumns) {
        closed << QStringLiteral("closed-%1").arg(column);
        open << QStringLiteral("open-%1").arg(column);
    }
    QVERIFY(file.exec(insert, closed));
    QVERIFY(file.exec(insert, open));
    // The version is formatted into the text rather than bound as a parameter.
    QVERIFY(file.exec(QStringLiteral("PRAGMA user_version = %1;").arg(userVersion)));
}

// Ordered by id, so that row lists taken before and after the migration compare element by
// element.
QList<QVariantList> allRows(const SqlFile &file, const QStringList &columns)
{
    return file.rows(
        QStringLiteral("SELECT %1 FROM chargingSessions ORDER BY id;").arg(columns.join(QStringLiteral(", "))));
}

// The stored CREATE text. The tests compare it before and after opening the file, to see whether
// the table definition changed.
QString tableSql(const SqlFile &file)
{
    return file.value(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'chargingSessions';")).toString();
}

// Hands a statement of our own to the store's queue, as its session operations do.
DatabaseJob *enqueue(ChargingSessionsDatabase *store, const QString &statement, const QVariantList &bindValues,
    const std::function<void(DatabaseJob *)> &onFinished)
{
    // The handler is connected with the store as context, so it is dropped if the store goes
    // first. enqueJob is reached by name through the meta-object and runs at once in the calling
    // thread. The job is returned even when the call failed.
    DatabaseJob *job = new DatabaseJob(statement, bindValues);
    QObject::connect(job, &DatabaseJob::finished, store, [job, onFinished] { onFinished(job); });
    const bool invoked = QMetaObject::invokeMethod(store, "enqueJob", Qt::DirectConnection, Q_ARG(DatabaseJob *, job));
    if (!invoked)
        qWarning() << "Could not hand the job to the store";
    return job;
}

// The store's connections in this process.
QStringList storeConnections()
{
    // Keeps only names starting with "charging-sessions". SqlFile's UUID names never match, so
    // only the store's connections are counted.
    QStringList names = QSqlDatabase::connectionNames();
    names.removeIf([](const QString &name) { return !name.startsWith(QStringLiteral("charging-sessions")); });
    return names;
}

#ifdef HAVE_SQLITE3
quintptr threadId()
{
    return reinterpret_cast<quintptr>(QThread::currentThreadId());
}

// The thread that opened the latest SQLite connection of the process.
std::atomic<quintptr> openingThread {0};

// The value of current_thread(): the id of the thread that evaluates the statement.
void currentThreadFunction(sqlite3_context *context, int, sqlite3_value **)
{
    sqlite3_result_int64(context, static_cast<sqlite3_int64>(threadId()));
}

// Runs in the thread that opens a connection, for every connection: gives each the SQL function
// current_thread(), which tells the thread that runs a statement.
int registerCurrentThread(sqlite3 *connection, const char **, const void *)
{
    // Overwritten at every connection opened while the extension is registered. The tests register
    // it only around constructing a store.
    openingThread = threadId();
    // Zero arguments. A non-OK result here fails the opening of the connection.
    return sqlite3_create_function(
        connection, "current_thread", 0, SQLITE_UTF8, nullptr, &currentThreadFunction, nullptr, nullptr);
}

// The commits of the connections opened while it is registered as an auto extension, and one of them
// that the hook turns into a rollback, as a COMMIT that fails does.
std::atomic<int> commits {0};
// 0 refuses nothing, because the counter is already at least 1 when it is compared.
std::atomic<int> commitToRefuse {0};

// A non-zero return from a commit hook turns that COMMIT into a rollback. Example: with
// commitToRefuse 2, the second commit counted is refused and every other one passes.
int countCommit(void *)
{
    return ++commits == commitToRefuse ? 1 : 0;
}

int registerCommitCounter(sqlite3 *connection, const char **, const void *)
{
    // Installs the hook on each connection opened while this function is registered as an auto
    // extension.
    sqlite3_commit_hook(connection, &countCommit, nullptr);
    return SQLITE_OK;
}
#endif

} // namespace

class TestChargingSessionsDatabase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void newFileGetsCurrentSchema();
    void olderFileIsMigrated_data();
    void olderFileIsMigrated();
    void migrationBlockedByReaderWaitsForIt();
    void unusableStoreFailsJobsAtOnce_data();
    void unusableStoreFailsJobsAtOnce();

    void jobsRunInOrder();
    void burstOfJobs_data();
    void burstOfJobs();
    void failingStatementDoesNotStopQueue();
    void failedSessionReadNamesItsError_data();
    void failedSessionReadNamesItsError();
    void queuedWritesShareOneCommit_data();
    void queuedWritesShareOneCommit();
    void destructionRunsQueuedJobs();
    void jobsRunOnTheThreadThatOpenedTheConnection();
    void lockedFileIsWaitedFor();
    void storesOnFilesOfTheSameName();
    void wipeRemovesFileAndLaterJobsFail();

    void managerOwnsStoreInStorageDirectory();

private:
    // Each call gives a new subdirectory that does not exist yet. Example: the third call yields
    // "<tmp>/case3/charging-sessions.sqlite".
    QString freshPath(const QString &name = QStringLiteral("charging-sessions.sqlite"));

    PrivateSystemBus m_bus;
    QTemporaryDir m_dir;
    int m_fileCounter = 0;
};

// The order matters: the system bus comes first, then the temporary directory, then the message
// log that every case reads.
void TestChargingSessionsDatabase::initTestCase()
{
    // The manager built below creates an energy-manager client, which connects to the system bus: it gets one
    // of its own, as in the daemon. The connection is made once per process, so the bus comes first.
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    QVERIFY(m_dir.isValid());
    MessageLog::install();
}

void TestChargingSessionsDatabase::cleanupTestCase()
{
    MessageLog::uninstall();
}

void TestChargingSessionsDatabase::init()
{
    MessageLog::clear();
}

QString TestChargingSessionsDatabase::freshPath(const QString &name)
{
    return m_dir.filePath(QStringLiteral("case%1/%2").arg(++m_fileCounter).arg(name));
}

// Also checks that the schema, the WAL journal mode and the two indexes are in place on a new
// file, and that nothing warns.
void TestChargingSessionsDatabase::newFileGetsCurrentSchema()
{
    // The directory does not exist yet: the store creates it.
    const QString path = freshPath();
    {
        // Scoped, so the store's destruction closes its connection before the file is inspected.
        ChargingSessionsDatabase store(path);
        QCOMPARE(store.databaseName(), path);
        // Exactly one named connection per store, and none left once it is gone, as checked after
        // the scope.
        QCOMPARE(storeConnections().size(), 1);
        const FetchResult result = waitForReply(store.fetchOpenSessions());
        QCOMPARE(result.error, ChargingSessionsManager::ChargingSessionsErrorNoError);
        QVERIFY(result.sessions.isEmpty());
    }
    QVERIFY(storeConnections().isEmpty());
    QVERIFY(QFile::exists(path));

    SqlFile file(path);
    // 2 is the current schema version.
    QCOMPARE(file.value(QStringLiteral("PRAGMA user_version;")).toInt(), 2);
    QCOMPARE(file.columnNames(), versionOneColumns + versionTwoColumns);
    QCOMPARE(tableSql(file),
        QStringLiteral("CREATE TABLE chargingSessions (id INTEGER PRIMARY KEY AUTOINCREMENT, chargerUuid TEXT NOT "
                       "NULL, chargerName TEXT, chargerSerialNumber TEXT, carUuid TEXT NOT NULL, carName TEXT, "
                       "startTimestamp INTEGER NOT NULL, endTimestamp INTEGER, lastUpdate INTEGER NOT NULL, "
                       "sessionEnergy REAL, energyStart REAL, energyEnd REAL, authorizedUsername TEXT, "
                       "authorizedDisplayName TEXT, authorizedTagHash TEXT, triggerUsername TEXT, "
                       "triggerDisplayName TEXT, triggerSourceName TEXT)"));
    // One sync per commit; the file is still an ordinary one for the sqlite3 tool.
    QCOMPARE(file.value(QStringLiteral("PRAGMA journal_mode;")).toString(), QStringLiteral("wal"));
    QCOMPARE(sessionIndexes(file), (QStringList {"chargingSessionsByCarAndEnd", "chargingSessionsByEnd"}));
    // The restart recovery and the reports read through the indexes, not the whole table.
    const QList<QPair<QString, QString>> plans = {
        {"SELECT * FROM chargingSessions WHERE endTimestamp IS NULL;", "chargingSessionsByEnd"},
        {"SELECT * FROM chargingSessions WHERE endTimestamp IS NOT NULL ORDER BY endTimestamp DESC;",
            "chargingSessionsByEnd"},
        {"SELECT * FROM chargingSessions WHERE endTimestamp IS NOT NULL AND endTimestamp >= 1 AND endTimestamp < 2 "
         "AND carUuid IN ('a', 'b') ORDER BY endTimestamp DESC;",
            "chargingSessionsByCarAndEnd"},
        {"SELECT * FROM chargingSessions WHERE endTimestamp IS NOT NULL AND carUuid = 'a' AND endTimestamp >= 1 "
         "ORDER BY startTimestamp DESC;",
            "chargingSessionsByCarAndEnd"},
    };
    // The last column of an EXPLAIN QUERY PLAN row is its detail text. Both "USING INDEX x" and
    // "USING COVERING INDEX x" contain "INDEX x".
    for (const auto &[statement, index] : plans) {
        QStringList plan;
        for (const QVariantList &row : file.rows(QStringLiteral("EXPLAIN QUERY PLAN ") + statement))
            plan << row.constLast().toString();
        QVERIFY2(plan.join(QLatin1Char(' ')).contains(QStringLiteral("INDEX ") + index),
            qPrintable(statement + QStringLiteral(" -> ") + plan.join(QStringLiteral("; "))));
    }
    QCOMPARE(MessageLog::texts(QtWarningMsg), QStringList());
}

// Each row gives the version the file claims and the version-2 columns it already has. This covers
// files whose earlier migration stopped partway.
void TestChargingSessionsDatabase::olderFileIsMigrated_data()
{
    QTest::addColumn<int>("userVersion");
    QTest::addColumn<QStringList>("presentColumns");

    QTest::newRow("version 0") << 0 << QStringList();
    QTest::newRow("version 1") << 1 << QStringList();
    QTest::newRow("half-migrated, two columns added") << 1 << versionTwoColumns.mid(0, 2);
    QTest::newRow("half-migrated, columns out of order") << 0 << QStringList {"triggerSourceName", "authorizedTagHash"};
    QTest::newRow("all columns added, version not set") << 1 << versionTwoColumns;
    // SQLite matches column names without regard to case. The upper-case column therefore counts
    // as authorizedUsername: it keeps its spelling, and no second one is added.
    QTest::newRow("half-migrated, column name in other case") << 1 << QStringList {"AUTHORIZEDUSERNAME"};
}

void TestChargingSessionsDatabase::olderFileIsMigrated()
{
    QFETCH(int, userVersion);
    QFETCH(QStringList, presentColumns);

    const QString path = freshPath();
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    writeOlderFile(path, userVersion, presentColumns);
    // writeOlderFile reports failure only through the test's state, so the case stops here.
    if (QTest::currentTestFailed())
        return;

    const QStringList keptColumns = versionOneColumns + presentColumns;
    QList<QVariantList> rowsBefore;
    {
        SqlFile file(path);
        rowsBefore = allRows(file, keptColumns);
    }
    QCOMPARE(rowsBefore.count(), 2);

    QStringList expectedColumns = keptColumns;
    // Example: for "columns out of order", the expected columns are the 12 of version 1, then
    // triggerSourceName and authorizedTagHash, then the other four in versionTwoColumns order.
    for (const QString &column : versionTwoColumns) {
        if (!presentColumns.contains(column, Qt::CaseInsensitive))
            expectedColumns << column;
    }

    {
        ChargingSessionsDatabase store(path);
        // Only the closed session, id 1, comes back. The open session 2 is left out.
        const FetchResult result = waitForReply(store.fetchReportSessions({}, true, QDateTime(), QDateTime()));
        QCOMPARE(result.error, ChargingSessionsManager::ChargingSessionsErrorNoError);
        QCOMPARE(result.sessionIds(), QStringList {"1"});
        QCOMPARE(result.sessions.first().chargerName, QStringLiteral("Garage"));
        QCOMPARE(result.sessions.first().triggerSourceName,
            presentColumns.contains("triggerSourceName") ? QStringLiteral("closed-triggerSourceName") : QString());
    }
    QCOMPARE(MessageLog::texts(QtWarningMsg), QStringList());

    QString migratedSql;
    {
        SqlFile file(path);
        QCOMPARE(file.value(QStringLiteral("PRAGMA user_version;")).toInt(), 2);
        QCOMPARE(file.columnNames(), expectedColumns);
        // The migration leaves every existing value as it was.
        QCOMPARE(allRows(file, keptColumns), rowsBefore);
        const QStringList addedColumns = expectedColumns.mid(keptColumns.count());
        // Guarded because an empty column list would produce an invalid SELECT. Every value in an
        // added column must be NULL.
        for (const QVariantList &row : addedColumns.isEmpty() ? QList<QVariantList>() : allRows(file, addedColumns)) {
            for (const QVariant &value : row)
                QVERIFY(value.isNull());
        }
        migratedSql = tableSql(file);
        // The indexes come with the table as it is now; they change neither the columns nor the version.
        QCOMPARE(sessionIndexes(file), (QStringList {"chargingSessionsByCarAndEnd", "chargingSessionsByEnd"}));
    }

    // Opening the migrated file again changes nothing.
    {
        // Opened and closed again straight away. Only the file's state afterwards matters.
        ChargingSessionsDatabase store(path);
    }
    SqlFile file(path);
    QCOMPARE(tableSql(file), migratedSql);
    QCOMPARE(file.value(QStringLiteral("PRAGMA user_version;")).toInt(), 2);
    QCOMPARE(allRows(file, keptColumns), rowsBefore);
    QCOMPARE(MessageLog::texts(QtWarningMsg), QStringList());
}

// A reader holds the file while the store migrates it. The store must not give up on the file, and
// must finish the migration once the reader lets go.
void TestChargingSessionsDatabase::migrationBlockedByReaderWaitsForIt()
{
    const QString path = freshPath();
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    writeOlderFile(path, 1, {"authorizedUsername"});
    if (QTest::currentTestFailed())
        return;

    QList<QVariantList> rowsBefore;
    QString sqlBefore;
    {
        SqlFile file(path);
        rowsBefore = allRows(file, versionOneColumns + QStringList {"authorizedUsername"});
        sqlBefore = tableSql(file);
    }

    {
        // A reader in the middle of a transaction keeps the migration from committing: every ALTER
        // runs, the commit finds the file busy.
        SqlFile reader(path);
        // The open transaction with a pending row keeps the reader's hold on the file until it is
        // finished and rolled back.
        QVERIFY(reader.db().transaction());
        QSqlQuery readQuery(reader.db());
        QVERIFY(readQuery.exec(QStringLiteral("SELECT id FROM chargingSessions;")));
        QVERIFY(readQuery.next());

        // The COMMIT failure is compared right after construction without QTRY, so the constructor
        // logs it before returning. The locked warning may come later.
        ChargingSessionsDatabase store(path);
        // Every step ran; the commit is what failed, and the transaction took all of them back.
        QCOMPARE(MessageLog::count(QStringLiteral("Failed to execute migration query \"COMMIT\"")), 1);
        QTRY_COMPARE(MessageLog::count(QStringLiteral("is locked by another process")), 1);
        {
            SqlFile file(path);
            QCOMPARE(file.value(QStringLiteral("PRAGMA user_version;")).toInt(), 1);
            QCOMPARE(tableSql(file), sqlBefore);
            QCOMPARE(allRows(file, versionOneColumns + QStringList {"authorizedUsername"}), rowsBefore);
        }
        // The store waits for the file instead of giving up on it: its jobs wait with it.
        const std::shared_ptr<FetchResult> result = watchReply(store.fetchOpenSessions());
        QCoreApplication::processEvents();
        QVERIFY(!result->finished);

        // Releasing the reader lets the migration commit and the queued read run.
        readQuery.finish();
        reader.db().rollback();
        QTRY_VERIFY(result->finished);
        QCOMPARE(result->error, ChargingSessionsManager::ChargingSessionsErrorNoError);
        // Session 2 is the only open one.
        QCOMPARE(result->sessionIds(), QStringList {"2"});
        QCOMPARE(MessageLog::count(QStringLiteral("is writable again after")), 1);
        QCOMPARE(MessageLog::count(QStringLiteral("is unusable:")), 0);
    }

    {
        SqlFile file(path);
        QCOMPARE(file.value(QStringLiteral("PRAGMA user_version;")).toInt(), 2);
        QCOMPARE(allRows(file, versionOneColumns + QStringList {"authorizedUsername"}), rowsBefore);
    }

    // Opened again: the completed migration is not repeated and nothing complains.
    MessageLog::clear();
    {
        // The migration completed above, so opening again must neither repeat it nor warn.
        ChargingSessionsDatabase store(path);
        const FetchResult result = waitForReply(store.fetchOpenSessions());
        QCOMPARE(result.error, ChargingSessionsManager::ChargingSessionsErrorNoError);
        QCOMPARE(result.sessionIds(), QStringList {"2"});
        QCOMPARE(result.sessions.first().authorizedUsername, QStringLiteral("open-authorizedUsername"));
    }
    QCOMPARE(MessageLog::texts(QtWarningMsg), QStringList());
    SqlFile file(path);
    QCOMPARE(file.value(QStringLiteral("PRAGMA user_version;")).toInt(), 2);
    // 12 version-1 columns plus 6 version-2 columns.
    QCOMPARE(file.columnNames().count(), 18);
    QCOMPARE(allRows(file, versionOneColumns + QStringList {"authorizedUsername"}), rowsBefore);
}

void TestChargingSessionsDatabase::unusableStoreFailsJobsAtOnce_data()
{
    QTest::addColumn<bool>("blockDirectory");

    QTest::newRow("directory cannot be created") << true;
    QTest::newRow("file is not a database") << false;
}

// A path that cannot hold a database puts the store into an unusable state. Every write and read
// must then fail, and each read must still report through finished() later.
void TestChargingSessionsDatabase::unusableStoreFailsJobsAtOnce()
{
    QFETCH(bool, blockDirectory);

    QString path = freshPath();
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    const QByteArray garbage(4096, 'x');
    // Either a plain file named "storage" stands where the directory must go, or the path itself
    // holds 4096 'x' bytes.
    QFile blocker(blockDirectory ? QFileInfo(path).absolutePath() + QStringLiteral("/storage") : path);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.write(garbage);
    blocker.close();
    // The database now lies below a regular file, so its directory can never be created.
    if (blockDirectory)
        path = blocker.fileName() + QStringLiteral("/charging-sessions.sqlite");

    ChargingSessionsDatabase store(path);
    // One warning, logged at construction. The later jobs do not repeat it, as the second count
    // shows.
    QCOMPARE(MessageLog::count(QStringLiteral("is unusable:")), 1);

    QSignalSpy added(&store, &ChargingSessionsDatabase::databaseSessionAdded);
    QSignalSpy updated(&store, &ChargingSessionsDatabase::databaseSessionUpdated);
    QSignalSpy finished(&store, &ChargingSessionsDatabase::databaseSessionFinished);

    const QDateTime now = QDateTime::currentDateTime();
    // The three writes fail. Only the start and the energy update are expected to log errors, and
    // none of them emit a signal.
    store.logStartSession(QUuid::createUuid(), "Garage", "SN-1", QUuid(), QString(), now, 1000.0, QString(), QString(),
        QString(), QString(), QString(), QString());
    store.updateSessionEnergy(1, 2.0, now);
    store.logEndSession(1, QUuid(), QString(), now, 1002.0);

    const QList<std::shared_ptr<FetchResult>> replies = {
        watchReply(store.fetchRow(1)),
        watchReply(store.fetchOpenSessions()),
        watchReply(store.fetchReportSessions({}, false, QDateTime(), QDateTime())),
        watchReply(store.fetchCarSessions(QUuid(), QDateTime(), QDateTime(), QString(), QString(), QString())),
    };
    for (const std::shared_ptr<FetchResult> &result : replies) {
        // Finished later, like any reply: callers connect to finished() after the call returned.
        QVERIFY(!result->finishedSynchronously);
        QTRY_VERIFY(result->finished);
        QCOMPARE(result->error, ChargingSessionsManager::ChargingSessionsErrorInternalError);
        QVERIFY(result->sessions.isEmpty());
    }

    QTRY_COMPARE(MessageLog::count(QStringLiteral("Error log session start.")), 1);
    QTRY_COMPARE(MessageLog::count(QStringLiteral("Error update session energy.")), 1);
    QTRY_COMPARE(MessageLog::count(QStringLiteral("Unable to fetch row for session ID")), 1);
    QCOMPARE(added.count(), 0);
    QCOMPARE(updated.count(), 0);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(MessageLog::count(QStringLiteral("is unusable:")), 1);

    // Whatever the file holds, the store did not overwrite it.
    QVERIFY(blocker.open(QIODevice::ReadOnly));
    QCOMPARE(blocker.readAll(), garbage);
}

// A job queued from a handler runs after the jobs already waiting. Here job 4, queued from job 1's
// handler, runs after 2 and 3.
void TestChargingSessionsDatabase::jobsRunInOrder()
{
    ChargingSessionsDatabase store(freshPath());
    QStringList results;
    auto onFinished = [&](DatabaseJob *job) {
        QCOMPARE(job->error().type(), QSqlError::NoError);
        QCOMPARE(job->results().count(), 1);
        const QString value = job->results().first().value(0).toString();
        qDebug("handler of job %s", qPrintable(value));
        results << value;
    };

    enqueue(&store, QStringLiteral("SELECT ?;"), {"1"}, [&](DatabaseJob *job) {
        onFinished(job);
        // Queued behind the jobs already waiting, not ahead of them.
        enqueue(&store, QStringLiteral("SELECT ?;"), {"4"}, onFinished);
    });
    enqueue(&store, QStringLiteral("SELECT ?;"), {"2"}, onFinished);
    enqueue(&store, QStringLiteral("SELECT ?;"), {"3"}, onFinished);

    QTRY_COMPARE(results.count(), 4);
    QCOMPARE(results, (QStringList {"1", "2", "3", "4"}));
}

void TestChargingSessionsDatabase::burstOfJobs_data()
{
    QTest::addColumn<bool>("destroyAtOnce");

    QTest::newRow("completed from the event loop") << false;
    QTest::newRow("store destroyed with the burst in flight") << true;
}

// Completions must reach the handlers in queue order, whether the event loop or the destructor
// delivers them.
void TestChargingSessionsDatabase::burstOfJobs()
{
    QFETCH(bool, destroyAtOnce);

    // The worker finishes jobs while the main thread is still queueing and completing others: no completion
    // may be lost or handled out of turn, whether the event loop or the destructor hands them over.
    const int burst = 500;
    auto *store = new ChargingSessionsDatabase(freshPath());
    QList<int> handled;
    std::function<void(DatabaseJob *)> onFinished = [&](DatabaseJob *job) {
        QCOMPARE(job->error().type(), QSqlError::NoError);
        const int value = job->results().value(0).value(0).toInt();
        handled << value;
        // Queued behind the whole burst.
        if (value < burst && value % 100 == 0)
            enqueue(store, QStringLiteral("SELECT ?;"), {burst + value}, onFinished);
    };
    QList<int> expected;
    for (int i = 0; i < burst; ++i) {
        enqueue(store, QStringLiteral("SELECT ?;"), {i}, onFinished);
        expected << i;
    }
    for (int i = 0; i < burst; i += 100)
        expected << burst + i;

    // Deleted with the burst in flight. The destructor itself has to run every handler, including
    // the follow-ups queued from handlers while it runs.
    if (destroyAtOnce) {
        delete store;
        store = nullptr;
    }
    QTRY_COMPARE(handled.size(), expected.size());
    QCOMPARE(handled, expected);
    // In the destroyed case store is null here, and deleting it does nothing.
    delete store;
}

void TestChargingSessionsDatabase::failingStatementDoesNotStopQueue()
{
    ChargingSessionsDatabase store(freshPath());
    QSqlError failedError;
    int failedResults = -1;
    QVariant workingValue;
    bool workingFailed = true;

    // A syntax error. The queue must still run the next job.
    enqueue(&store, QStringLiteral("SELEC broken FROM nowhere;"), {}, [&](DatabaseJob *job) {
        failedError = job->error();
        failedResults = job->results().count();
    });
    enqueue(&store, QStringLiteral("SELECT 40 + ?;"), {2}, [&](DatabaseJob *job) {
        workingFailed = job->error().type() != QSqlError::NoError;
        workingValue = job->results().value(0).value(0);
    });

    // Jobs finish in order, so once the second job has its value, the failed job's handler has
    // already run.
    QTRY_VERIFY(workingValue.isValid());
    QVERIFY(failedError.type() != QSqlError::NoError);
    QCOMPARE(failedResults, 0);
    QVERIFY(!workingFailed);
    QCOMPARE(workingValue.toInt(), 42);
}

// Each read and the warning text it logs. The row and car reads share one text.
void TestChargingSessionsDatabase::failedSessionReadNamesItsError_data()
{
    QTest::addColumn<QString>("read");
    QTest::addColumn<QString>("warning");

    QTest::newRow("row") << "row"
                         << "Could read report from database.";
    QTest::newRow("car sessions") << "car"
                                  << "Could read report from database.";
    QTest::newRow("open sessions") << "open"
                                   << "Could not read open sessions from database.";
    QTest::newRow("report sessions") << "report"
                                     << "Could not read report sessions from database.";
}

void TestChargingSessionsDatabase::failedSessionReadNamesItsError()
{
    QFETCH(QString, read);
    QFETCH(QString, warning);

    const QString path = freshPath();
    ChargingSessionsDatabase store(path);
    // Another program took the table away.
    QVERIFY(SqlFile(path).exec(QStringLiteral("ALTER TABLE chargingSessions RENAME TO movedAway;")));

    FetchDataReply *reply = nullptr;
    if (read == QLatin1String("row"))
        reply = store.fetchRow(1);
    else if (read == QLatin1String("car"))
        reply = store.fetchCarSessions(QUuid(), QDateTime(), QDateTime(), QString(), QString(), QString());
    else if (read == QLatin1String("open"))
        reply = store.fetchOpenSessions();
    else
        reply = store.fetchReportSessions({}, false, QDateTime(), QDateTime());
    const std::shared_ptr<FetchResult> result = watchReply(reply);
    // The worker goes on with these on the connection while the read's handler runs on the main thread.
    for (int i = 0; i < 20; ++i)
        store.updateSessionEnergy(1, i, QDateTime::currentDateTime());

    QTRY_VERIFY(result->finished);
    QCOMPARE(result->error, ChargingSessionsManager::ChargingSessionsErrorInternalError);
    const QStringList warnings = MessageLog::texts(QtWarningMsg, warning);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.constFirst().contains(QStringLiteral("no such table: chargingSessions")),
        qPrintable(warnings.constFirst()));
}

void TestChargingSessionsDatabase::queuedWritesShareOneCommit_data()
{
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<bool>("refuseCommit");

    // Each row is a trigger body raised on one update, or none, and whether the hook refuses the
    // burst's commit.
    QTest::newRow("all succeed") << QString() << false;
    // SQLite undoes the failing statement and keeps the transaction.
    QTest::newRow("a statement fails") << "RAISE(ABORT, 'refused')" << false;
    // SQLite rolls the whole transaction back, the writes before the failing one with it.
    QTest::newRow("a statement rolls back") << "RAISE(ROLLBACK, 'refused')" << false;
    QTest::newRow("the commit fails") << QString() << true;
}

void TestChargingSessionsDatabase::queuedWritesShareOneCommit()
{
#ifndef HAVE_SQLITE3
    QSKIP("Built without the SQLite headers: the store's commits cannot be counted");
#else
    QFETCH(QString, trigger);
    QFETCH(bool, refuseCommit);

    const QString path = freshPath();
    // Registered only while the store opens its connection. The SqlFile opened afterwards gets no
    // hook, so only the store's commits are counted.
    QCOMPARE(sqlite3_auto_extension(reinterpret_cast<void (*)()>(&registerCommitCounter)), SQLITE_OK);
    ChargingSessionsDatabase store(path);
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&registerCommitCounter));

    QSignalSpy added(&store, &ChargingSessionsDatabase::databaseSessionAdded);
    QSignalSpy updated(&store, &ChargingSessionsDatabase::databaseSessionUpdated);
    QSignalSpy startFailed(&store, &ChargingSessionsDatabase::databaseSessionStartFailed);
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1700000000);
    auto logStart = [&](const ThingId &charger, double energyStart) {
        store.logStartSession(charger, "Garage", "SN", QUuid(), QString(), start, energyStart, QString(), QString(),
            QString(), QString(), QString(), QString());
    };
    // A fresh file, so the 20 starts get ids 1 to 20.
    const int sessions = 20;
    for (int i = 0; i < sessions; ++i)
        logStart(QUuid::createUuid(), 1000.0);
    QTRY_COMPARE(added.count(), sessions);
    added.clear();
    SqlFile file(path);
    // Fires only on the update for i = 13, the only one that writes 13 + 0.5 = 13.5.
    if (!trigger.isEmpty()) {
        QVERIFY(file.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON chargingSessions WHEN "
                                         "NEW.sessionEnergy = 13.5 BEGIN SELECT %1; END;")
                              .arg(trigger)));
    }

    // The file is held while a job of the test's own waits for it, so that the whole burst is queued
    // behind that job when the worker comes to it.
    QVERIFY(file.exec(QStringLiteral("BEGIN IMMEDIATE;")));
    bool gatePassed = false;
    enqueue(&store, QStringLiteral("UPDATE chargingSessions SET chargerName = 'Gate' WHERE id = 1;"), {},
        [&gatePassed](DatabaseJob *job) { gatePassed = job->error().type() == QSqlError::NoError; });
    // Reset after the 20 starts, so it counts only the gate job and the burst.
    commits = 0;
    // The second commit is refused: the first is the gate job's, the second the burst's.
    commitToRefuse = refuseCommit ? 2 : 0;
    const ThingId lateCharger = QUuid::createUuid();
    for (int i = 1; i <= sessions; ++i) {
        store.updateSessionEnergy(uint(i), i + 0.5, start.addSecs(i));
        // Behind the failing update: SQLite runs it outside of any transaction once that one rolled back.
        if (i == 15)
            logStart(lateCharger, 2000.0);
    }
    QVERIFY(file.exec(QStringLiteral("ROLLBACK;")));

    // With a trigger, the update of row 13 is the refused one.
    const int failing = trigger.isEmpty() ? 0 : 13;
    // Every update either signals or logs an error, 20 in all.
    QTRY_COMPARE(updated.count() + MessageLog::count(QStringLiteral("Error update session energy")), sessions);
    QTRY_COMPARE(added.count(), 1);
    QVERIFY(gatePassed);
    QCOMPARE(startFailed.count(), 0);

    // Reported in the order they were queued, each once, all but the refused one.
    QList<uint> expectedIds;
    for (int i = 1; i <= sessions; ++i) {
        if (i != failing)
            expectedIds << uint(i);
    }
    QList<uint> updatedIds;
    for (const QList<QVariant> &signal : std::as_const(updated))
        updatedIds << signal.at(0).toUInt();
    QCOMPARE(updatedIds, expectedIds);
    QCOMPARE(MessageLog::count(QStringLiteral("Error update session energy")), failing ? 1 : 0);

    // What was reported is what the file holds; the refused update left its row as it was.
    for (int i = 1; i <= sessions; ++i) {
        QCOMPARE(file.value(QStringLiteral("SELECT sessionEnergy FROM chargingSessions WHERE id = ?;"), {i}).toDouble(),
            i == failing ? 0.0 : i + 0.5);
    }
    // The start inside the burst was told the id of its row.
    QCOMPARE(added.first().at(0).value<ThingId>(), lateCharger);
    QCOMPARE(file.value(QStringLiteral("SELECT id FROM chargingSessions WHERE chargerUuid = ?;"),
                     {lateCharger.toString(QUuid::WithoutBraces)})
                 .toUInt(),
        added.first().at(1).toUInt());
    // The 20 starts plus the late one.
    QCOMPARE(file.value(QStringLiteral("SELECT COUNT(*) FROM chargingSessions;")).toInt(), sessions + 1);

    if (refuseCommit)
        QVERIFY(commits > 2); // the refused COMMIT, then the writes again
    else if (!failing)
        QCOMPARE(int(commits), 2); // the test's job, then the burst of 21 writes together
    // The hook stays on the store's connection until the store closes. Reset here, it can refuse
    // nothing more.
    commitToRefuse = 0;
#endif
}

// The destructor must run the queued jobs and their handlers before it closes the file.
void TestChargingSessionsDatabase::destructionRunsQueuedJobs()
{
    const QString path = freshPath();
    auto *store = new ChargingSessionsDatabase(path);
    QSignalSpy added(store, &ChargingSessionsDatabase::databaseSessionAdded);

    const QDateTime start = QDateTime::fromSecsSinceEpoch(1700000000);
    for (int i = 0; i < 3; ++i) {
        store->logStartSession(QUuid::createUuid(), QStringLiteral("Charger %1").arg(i), "SN", QUuid(), QString(),
            start.addSecs(i), 1000.0, QString(), QString(), QString(), QString(), QString(), QString());
    }
    int openSessions = -1;
    FetchDataReply *reply = store->fetchOpenSessions();
    // Connected with the test as context, because the reply itself is gone by the time the counts
    // are checked.
    connect(reply, &ProcessReply::finished, this, [&openSessions, reply] { openSessions = reply->sessions().count(); });

    // No event loop in between: the destructor itself has to run all four jobs and their handlers.
    delete store;

    // The spy receives the three added signals during the delete.
    QCOMPARE(added.count(), 3);
    QCOMPARE(openSessions, 3);

    int lastHandler = -1;
    int closing = -1;
    const QList<MessageLog::Message> messages = MessageLog::messages();
    // Finds the last start handler's line and the closing line. The handlers must all have logged
    // before the database closed.
    for (int i = 0; i < messages.count(); ++i) {
        if (messages.at(i).text.startsWith(QStringLiteral("Logged successfully new charging session start")))
            lastHandler = i;
        if (messages.at(i).text == QStringLiteral("Closing Database"))
            closing = i;
    }
    QVERIFY(lastHandler >= 0);
    QVERIFY(closing > lastHandler);

    SqlFile file(path);
    QCOMPARE(file.value(QStringLiteral("SELECT COUNT(*) FROM chargingSessions;")).toInt(), 3);
}

// The statements must run on the worker thread that opened the connection, and no statement may
// cause a warning.
void TestChargingSessionsDatabase::jobsRunOnTheThreadThatOpenedTheConnection()
{
    const QString path = freshPath();
#ifdef HAVE_SQLITE3
    // Registered before constructing the store and reset, so openingThread ends up naming the
    // thread of the store's connection.
    QCOMPARE(sqlite3_auto_extension(reinterpret_cast<void (*)()>(&registerCurrentThread)), SQLITE_OK);
    openingThread = 0;
#endif
    ChargingSessionsDatabase store(path);

#ifdef HAVE_SQLITE3
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&registerCurrentThread));
    const quintptr opener = openingThread;
    QVERIFY(opener != 0);
    // The connection was opened away from the main thread.
    QVERIFY(opener != threadId());
    // Every job, however far apart, on the thread that opened the connection.
    QList<QVariant> workerThreads;
    // Each job is waited for before the next is queued, so the jobs run far apart and must still
    // use the same thread.
    for (int i = 0; i < 3; ++i) {
        enqueue(&store, QStringLiteral("SELECT current_thread();"), {},
            [&](DatabaseJob *job) { workerThreads << job->results().value(0).value(0); });
        QTRY_COMPARE(workerThreads.size(), i + 1);
    }
    for (const QVariant &thread : std::as_const(workerThreads))
        QCOMPARE(thread.toULongLong(), static_cast<qulonglong>(opener));
#endif

    // Every kind of statement the store runs, then nothing may have complained about threads.
    QSignalSpy finished(&store, &ChargingSessionsDatabase::databaseSessionFinished);
    QSignalSpy added(&store, &ChargingSessionsDatabase::databaseSessionAdded);
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1700000000);
    const ThingId car = QUuid::createUuid();
    // Every text field is filled, so every column is written at least once.
    store.logStartSession(
        QUuid::createUuid(), "Garage", "SN-1", car, "Car", start, 1000.0, "alice", "Alice", "tag", "bob", "Bob", "app");
    QTRY_COMPARE(added.count(), 1);
    const uint id = added.first().at(1).toUInt();
    store.updateSessionEnergy(id, 1.5, start.addSecs(60));
    store.updateTotalEnergyConsumed(id, 1001.5, start.addSecs(60));
    store.updateSessionAuthorization(id, "carol", "Carol", "tag2");
    store.updateSessionActionAttribution(id, "dave", "Dave", "app");
    store.logEndSession(static_cast<int>(id), car, "Car", start.addSecs(3600), 1002.0);
    QTRY_COMPARE(finished.count(), 1);
    // Filtered by the car and the values the authorization and attribution updates wrote, so one
    // session matches.
    QCOMPARE(
        waitForReply(store.fetchCarSessions(car, start, start.addSecs(7200), "carol", "dave", "tag2")).sessions.count(),
        1);
    QCOMPARE(waitForReply(store.fetchReportSessions({car}, false, start, start.addSecs(7200))).sessions.count(), 1);

    // Any warning, critical or fatal message fails the case, including one about a connection used
    // from the wrong thread.
    for (const MessageLog::Message &message : MessageLog::messages()) {
        if (message.type == QtDebugMsg || message.type == QtInfoMsg)
            continue;
        QFAIL(qPrintable(QStringLiteral("unexpected message: ") + message.text));
    }
#ifndef HAVE_SQLITE3
    // Skipped only at the end, so the part that needs no SQLite headers still runs.
    QSKIP("Built without the SQLite headers: the worker thread itself was not identified");
#endif
}

// Writes wait while another connection holds the file, with one warning per wait and the main
// thread left free.
void TestChargingSessionsDatabase::lockedFileIsWaitedFor()
{
    const QString path = freshPath();
    ChargingSessionsDatabase store(path);
    QSignalSpy added(&store, &ChargingSessionsDatabase::databaseSessionAdded);
    QSignalSpy finished(&store, &ChargingSessionsDatabase::databaseSessionFinished);
    QSignalSpy failed(&store, &ChargingSessionsDatabase::databaseSessionStartFailed);

    // Another connection (a backup, the sqlite3 tool) holds the file while a session starts and ends.
    auto other = std::make_unique<SqlFile>(path);
    // EXCLUSIVE keeps the store from both reading and writing the file until the COMMIT below.
    QVERIFY(other->exec(QStringLiteral("BEGIN EXCLUSIVE;")));
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1700000000);
    store.logStartSession(QUuid::createUuid(), "Garage", "SN-1", QUuid(), QString(), start, 1000.0, QString(),
        QString(), QString(), QString(), QString(), QString());
    const std::shared_ptr<FetchResult> openSessions = watchReply(store.fetchOpenSessions());

    // The first attempt has failed by now; the main thread goes on meanwhile.
    QTRY_COMPARE(MessageLog::count(QStringLiteral("is locked by another process")), 1);
    QCOMPARE(added.count(), 0);
    QVERIFY(!openSessions->finished);

    QVERIFY(other->exec(QStringLiteral("COMMIT;")));
    QTRY_COMPARE(added.count(), 1);
    const uint id = added.first().at(1).toUInt();
    QTRY_VERIFY(openSessions->finished);
    QCOMPARE(openSessions->error, ChargingSessionsManager::ChargingSessionsErrorNoError);
    QCOMPARE(openSessions->sessions.size(), 1);

    // Locked again, between the end's read of the row and its update.
    QVERIFY(other->exec(QStringLiteral("BEGIN EXCLUSIVE;")));
    store.logEndSession(static_cast<int>(id), QUuid(), QString(), start.addSecs(3600), 1004.5);
    QTRY_COMPARE(MessageLog::count(QStringLiteral("is locked by another process")), 2);
    QVERIFY(other->exec(QStringLiteral("COMMIT;")));
    QTRY_COMPARE(finished.count(), 1);

    QCOMPARE(failed.count(), 0);
    // One "writable again" line for each of the two waits.
    QCOMPARE(MessageLog::count(QStringLiteral("is writable again after")), 2);
    // One warning per wait, not one per attempt.
    QCOMPARE(MessageLog::texts(QtWarningMsg).size(), 2);
    other.reset();
    SqlFile file(path);
    // Energy is 1004.5 - 1000.0 = 4.5, and the end time is an hour after the start.
    QCOMPARE(file.rows(QStringLiteral("SELECT endTimestamp, sessionEnergy FROM chargingSessions;")),
        (QList<QVariantList> {{start.addSecs(3600).toSecsSinceEpoch(), 4.5}}));
}

// Both files have the same name in different directories. The two stores still need separate
// connections, and closing one must not close the other.
void TestChargingSessionsDatabase::storesOnFilesOfTheSameName()
{
    const QString firstPath = freshPath();
    const QString secondPath = freshPath();
    auto first = std::make_unique<ChargingSessionsDatabase>(firstPath);
    ChargingSessionsDatabase second(secondPath);
    QCOMPARE(storeConnections().size(), 2);

    QSignalSpy added(&second, &ChargingSessionsDatabase::databaseSessionAdded);
    // Closing one leaves the other working on its own file.
    first.reset();
    second.logStartSession(QUuid::createUuid(), "Garage", "SN-1", QUuid(), QString(), QDateTime::currentDateTime(), 1.0,
        QString(), QString(), QString(), QString(), QString(), QString());
    QVERIFY(added.wait(10000));
    QCOMPARE(SqlFile(secondPath).value(QStringLiteral("SELECT COUNT(*) FROM chargingSessions;")).toInt(), 1);
    QCOMPARE(SqlFile(firstPath).value(QStringLiteral("SELECT COUNT(*) FROM chargingSessions;")).toInt(), 0);
}

void TestChargingSessionsDatabase::wipeRemovesFileAndLaterJobsFail()
{
    const QString path = freshPath();
    {
        ChargingSessionsDatabase store(path);
        QSignalSpy added(&store, &ChargingSessionsDatabase::databaseSessionAdded);
        store.logStartSession(QUuid::createUuid(), "Garage", "SN", QUuid(), QString(), QDateTime::currentDateTime(),
            1.0, QString(), QString(), QString(), QString(), QString(), QString());
        QVERIFY(added.wait(10000));

        // A reader of the file (the sqlite3 tool, a backup) keeps the write-ahead log and its index in place.
        SqlFile reader(path);
        QCOMPARE(reader.value(QStringLiteral("SELECT COUNT(*) FROM chargingSessions;")).toInt(), 1);
        QVERIFY(QFile::exists(path + QStringLiteral("-wal")));
        QVERIFY(QFile::exists(path + QStringLiteral("-shm")));

        // Afterwards the file and both side files are gone and the store holds no connection.
        QVERIFY(store.wipeDatabase());
        for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            QVERIFY2(!QFile::exists(path + suffix), qPrintable(path + suffix));
        QVERIFY(storeConnections().isEmpty());

        // Jobs after the wipe fail with an internal error instead of recreating the file.
        const FetchResult result = waitForReply(store.fetchOpenSessions());
        QVERIFY(result.finished);
        QCOMPARE(result.error, ChargingSessionsManager::ChargingSessionsErrorInternalError);
    }
    // Nothing reopened or recreated the file, and no handle outlived the connection.
    QVERIFY(!QFile::exists(path));
    QCOMPARE(MessageLog::count(QStringLiteral("still in use")), 0);
}

void TestChargingSessionsDatabase::managerOwnsStoreInStorageDirectory()
{
    const QString storage = m_dir.filePath(QStringLiteral("storage"));
    // Set before the manager is built, because the manager puts its file below the storage path.
    ZoltaSettings::setStoragePath(storage);
    ThingManager thingManager;
    EnergyManager energyManager;
    {
        ChargingSessionsManager manager(&energyManager, &thingManager);
        QVERIFY(manager.database());
        // The manager is the store's parent, so the store goes with the manager at the end of the
        // scope.
        QCOMPARE(manager.database()->parent(), &manager);
        QCOMPARE(manager.database()->databaseName(), storage + QStringLiteral("/charging-sessions.sqlite"));
    }
    SqlFile file(storage + QStringLiteral("/charging-sessions.sqlite"));
    // The file exists with the current schema after the manager is gone.
    QCOMPARE(file.value(QStringLiteral("PRAGMA user_version;")).toInt(), 2);
}

// A QCoreApplication without GUI. The event loop it gives is what the QTRY checks and the replies'
// self-deletion need.
QTEST_GUILESS_MAIN(TestChargingSessionsDatabase)
#include "tst_chargingsessionsdatabase.moc"
