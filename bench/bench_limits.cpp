// SPDX-License-Identifier: GPL-3.0-or-later
// The plug-in against what this machine allows. Each mode measures one path of the real classes side
// by side with a reference that does the same work with nothing of ours in between, alternating the
// two in one run so that a busy disk or CPU weighs on both, and prints one JSON object on stdout:
//
//   write        session updates through the store's queue / the same statements through SQLite's C API
//   csv          a report of 100 000 sessions as the pipeline makes it / the sqlite3 tool exporting them
//   startup      manager construction to the end of the restart recovery, 1 000 000 rows / 1 000 rows
//   getsessions  GetSessions for 10 000 sessions to gdbus / gdbus receiving a prepared reply
//
// scripts/bench runs every mode and gathers the objects into bench/results.json.

#include "chargingsessionsdatabase.h"
#include "chargingsessionsdbusinterface.h"
#include "chargingsessionsmanager.h"
#include "csvreportwriter.h"
#include "energymanager.h"
#include "fetchdatareply.h"
#include "privatesystembus.h"
#include "processreply.h"
#include "referencesessionsservice.h"
#include "thingmanager.h"
#include "zoltasettings.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include <sys/resource.h>

namespace {

const QString databaseFileName = QStringLiteral("charging-sessions.sqlite");
const QString serviceName = QStringLiteral("io.zolta.energy.chargingsessions");
const QString referenceServiceName = QStringLiteral("io.zolta.bench.reference");
const QString objectPath = QStringLiteral("/io/zolta/energy/chargingsessions");

// Ten years of history whatever the row count, over 8 chargers and 20 cars, sessions of 20 minutes to
// 9 hours at 7.4 kW, two thirds of them with an authorized user and a trigger.
const QString generatorStatement = QStringLiteral(
    "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < ?), "
    "s AS (SELECT i, i % 8 AS charger, i % 20 AS car, ? + i * ? AS start, 1200 + (i * 104729) % 31200 AS duration, "
    "       10000.0 + i * 3.25 AS meter FROM seq) "
    "INSERT INTO chargingSessions (chargerUuid, chargerName, chargerSerialNumber, carUuid, carName, startTimestamp, "
    "endTimestamp, lastUpdate, sessionEnergy, energyStart, energyEnd, authorizedUsername, authorizedDisplayName, "
    "authorizedTagHash, triggerUsername, triggerDisplayName, triggerSourceName) "
    "SELECT printf('0b0f2b36-1c1d-4e2e-8f3f-%012d', charger), 'Wallbox ' || (charger + 1), 'SN-' || (4200 + charger), "
    "       printf('6a1c0d52-7b3e-4f10-9c2d-%012d', car), 'Car ' || (car + 1), start, start + duration, "
    "       start + duration, round(duration * 7.4 / 3600.0, 4), meter, meter + round(duration * 7.4 / 3600.0, 4), "
    "       CASE WHEN i % 3 = 0 THEN NULL ELSE 'user' || (car % 7) END, "
    "       CASE WHEN i % 3 = 0 THEN NULL ELSE 'User ' || (car % 7) END, "
    "       CASE WHEN i % 3 = 0 THEN NULL ELSE printf('%08x', car * 2654435761 % 4294967296) END, "
    "       CASE WHEN i % 3 = 1 THEN NULL ELSE 'user' || (car % 7) END, "
    "       CASE WHEN i % 3 = 1 THEN NULL ELSE 'User ' || (car % 7) END, "
    "       CASE WHEN i % 3 = 1 THEN NULL ELSE 'app' END "
    "FROM s;");

constexpr qint64 historySeconds = 10LL * 365 * 24 * 3600;

void emitResult(const QJsonObject &result)
{
    std::fputs(QJsonDocument(result).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void note(const QString &text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n == 0 ? 0.0 : (n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2.0);
}

double peakRssMiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0; // KiB on Linux
}

// Runs the event loop until done() holds; the store and the bus answer through it.
void spinUntil(const std::function<bool()> &done)
{
    QEventLoop loop;
    while (!done())
        loop.processEvents(QEventLoop::WaitForMoreEvents);
}

// Opens its own connection on the file and runs the statements; false after the first that fails.
bool execOnFile(const QString &path, const std::function<bool(QSqlDatabase &db)> &statements)
{
    const QString name = QStringLiteral("bench-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ok = db.open() && statements(db);
        if (!ok)
            note(QStringLiteral("SQL on %1 failed: %2").arg(path, db.lastError().text()));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

bool exec(QSqlDatabase &db, const QString &statement, const QVariantList &values = {})
{
    QSqlQuery query(db);
    if (!query.prepare(statement)) {
        note(QStringLiteral("%1: %2").arg(statement, query.lastError().text()));
        return false;
    }
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    if (!query.exec()) {
        note(QStringLiteral("%1: %2").arg(statement, query.lastError().text()));
        return false;
    }
    return true;
}

// A store file as the plug-in creates it (schema, indexes, journal mode), filled with `count` closed
// sessions by one SQL statement in one transaction, the last `open` of them left open.
bool generateSessions(const QString &path, int count, int open = 0)
{
    QElapsedTimer timer;
    timer.start();
    {
        ChargingSessionsDatabase store(path);
    }
    const qint64 spacing = historySeconds / count;
    const qint64 first = QDateTime::currentSecsSinceEpoch() - historySeconds - 86400;
    const bool ok = execOnFile(path, [&](QSqlDatabase &db) {
        // Bulk loading needs no durability: the file is thrown away if this fails.
        return exec(db, QStringLiteral("PRAGMA journal_mode = DELETE;"))
            && exec(db, QStringLiteral("PRAGMA synchronous = OFF;")) && db.transaction()
            && exec(db, generatorStatement, {count, first, spacing})
            && exec(db,
                QStringLiteral("UPDATE chargingSessions SET endTimestamp = NULL, energyEnd = energyStart + 1.5, "
                               "sessionEnergy = 1.5 WHERE id > ?;"),
                {count - open})
            && db.commit() && exec(db, QStringLiteral("PRAGMA journal_mode = WAL;"));
    });
    note(QStringLiteral("generated %1 sessions in %2 s").arg(count).arg(timer.elapsed() / 1000.0, 0, 'f', 1));
    return ok;
}

// write: the same UPDATE of a running session's energy, through the store and through the C API on a file
// created the same way, where each statement commits on its own.
int runWrite(int statements)
{
    // Rounds of 300 of each kind, in an order that turns from round to round: the sync latency of a shared
    // virtual disk drifts within seconds and other work comes and goes, so rounds run back to back meet the
    // same disk. The figure is the median of the rounds' ratios, which a burst of disk traffic in a few
    // rounds does not move; the ratio of the total rates is reported beside it.
    //
    // Two ways of feeding the store: a burst queued at once (write_*), whose waiting writes the store
    // commits together, and one update at a time, each queued only once the one before was reported
    // (write_single_*), where every update pays a sync and the hand-over between the threads.
    constexpr int rounds = 20;
    constexpr int openSessions = 10;
    const int perRound = std::max(1, statements / rounds);
    QTemporaryDir directory;
    const QString storePath = directory.filePath(QStringLiteral("store.sqlite"));
    const QString referencePath = directory.filePath(QStringLiteral("reference.sqlite"));
    if (!generateSessions(storePath, openSessions, openSessions)
        || !generateSessions(referencePath, openSessions, openSessions))
        return 1;

    sqlite3 *db = nullptr;
    sqlite3_stmt *update = nullptr;
    if (sqlite3_open_v2(qPrintable(referencePath), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK
        || sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", nullptr, nullptr, nullptr)
            != SQLITE_OK
        || sqlite3_prepare_v2(
               db, "UPDATE chargingSessions SET lastUpdate = ?, sessionEnergy = ? WHERE id = ?;", -1, &update, nullptr)
            != SQLITE_OK) {
        note(QStringLiteral("reference: %1").arg(QString::fromUtf8(sqlite3_errmsg(db))));
        return 1;
    }

    ChargingSessionsDatabase store(storePath);
    int updated = 0;
    QObject::connect(&store, &ChargingSessionsDatabase::databaseSessionUpdated, &store, [&updated] { ++updated; });

    // The callers' time stamps, made before the clock runs as the reference's integers are.
    QList<QDateTime> timestamps;
    for (int i = 0; i < perRound; ++i)
        timestamps << QDateTime::fromSecsSinceEpoch(1700000000 + i);

    double energy = 0.0;
    auto storeRound = [&] {
        QElapsedTimer timer;
        timer.start();
        const int target = updated + perRound;
        for (int i = 0; i < perRound; ++i)
            store.updateSessionEnergy(uint(1 + i % openSessions), energy += 0.001, timestamps.at(i));
        spinUntil([&] { return updated >= target; });
        return timer.nsecsElapsed();
    };
    auto storeSingleRound = [&] {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < perRound; ++i) {
            const int target = updated + 1;
            store.updateSessionEnergy(uint(1 + i % openSessions), energy += 0.001, timestamps.at(i));
            spinUntil([&] { return updated >= target; });
        }
        return timer.nsecsElapsed();
    };
    auto referenceRound = [&]() -> qint64 {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < perRound; ++i) {
            sqlite3_bind_int64(update, 1, 1700000000 + i);
            sqlite3_bind_double(update, 2, energy += 0.001);
            sqlite3_bind_int(update, 3, 1 + i % openSessions);
            if (sqlite3_step(update) != SQLITE_DONE) {
                note(QStringLiteral("reference: %1").arg(QString::fromUtf8(sqlite3_errmsg(db))));
                return -1;
            }
            sqlite3_reset(update);
        }
        return timer.nsecsElapsed();
    };

    qint64 storeNs = 0;
    qint64 singleNs = 0;
    qint64 referenceNs = 0;
    QList<double> ratios;
    QList<double> singleRatios;
    for (int round = 0; round < rounds; ++round) {
        qint64 storeRoundNs = 0;
        qint64 singleRoundNs = 0;
        qint64 referenceRoundNs = 0;
        const std::function<void()> kinds[] = {
            [&] { storeRoundNs = storeRound(); },
            [&] { singleRoundNs = storeSingleRound(); },
            [&] { referenceRoundNs = referenceRound(); },
        };
        for (int kind = 0; kind < 3; ++kind)
            kinds[(round + kind) % 3]();
        if (referenceRoundNs < 0)
            return 1;
        storeNs += storeRoundNs;
        singleNs += singleRoundNs;
        referenceNs += referenceRoundNs;
        ratios << double(storeRoundNs) / double(referenceRoundNs);
        singleRatios << double(singleRoundNs) / double(referenceRoundNs);
    }
    sqlite3_finalize(update);
    sqlite3_close(db);

    const double total = double(perRound) * rounds;
    const double storeRate = total / (storeNs / 1e9);
    const double singleRate = total / (singleNs / 1e9);
    const double referenceRate = total / (referenceNs / 1e9);
    std::sort(ratios.begin(), ratios.end());
    std::sort(singleRatios.begin(), singleRatios.end());
    emitResult({
        {QStringLiteral("write_statements"), total},
        {QStringLiteral("write_per_s"), storeRate},
        {QStringLiteral("write_reference_per_s"), referenceRate},
        {QStringLiteral("write_ratio"), median(ratios)},
        {QStringLiteral("write_ratio_of_totals"), referenceRate / storeRate},
        {QStringLiteral("write_ratio_rounds_min"), ratios.constFirst()},
        {QStringLiteral("write_ratio_rounds_max"), ratios.constLast()},
        {QStringLiteral("write_single_per_s"), singleRate},
        {QStringLiteral("write_single_ratio"), median(singleRatios)},
        {QStringLiteral("write_single_ratio_rounds_min"), singleRatios.constFirst()},
        {QStringLiteral("write_single_ratio_rounds_max"), singleRatios.constLast()},
    });
    return 0;
}

// csv-report DIR OUT (a child of csv): the report of every closed session of the store in DIR, as the
// report pipeline makes it (the store writes the file while it reads the rows), in a process of its own so
// that its peak memory is the report's. A session update queued right behind the report shows how long the
// report holds the store's queue.
int runCsvReport(const QString &storageDirectory, const QString &outputPath)
{
    // The store alone, as the manager holds it: the manager would answer the update below for a charger
    // it does not know.
    ChargingSessionsDatabase database(QDir(storageDirectory).filePath(databaseFileName));
    ChargingSessionsDatabase *store = &database;
    QObject context;
    const double rssBefore = peakRssMiB();

    QElapsedTimer timer;
    timer.start();
    ProcessReply *reply = store->exportReportSessions(outputPath, {}, false, QDateTime(), QDateTime());
    bool finished = false;
    bool written = false;
    qint64 reportNs = 0;
    QObject::connect(reply, &ProcessReply::finished, &context, [&] {
        reportNs = timer.nsecsElapsed();
        written = reply->error() == ChargingSessionsManager::ChargingSessionsErrorNoError;
        finished = true;
    });
    qint64 updateNs = -1;
    QObject::connect(
        store, &ChargingSessionsDatabase::databaseSessionUpdated, &context, [&] { updateNs = timer.nsecsElapsed(); });
    store->updateSessionEnergy(1, 1.0, QDateTime::fromSecsSinceEpoch(1700000000));
    spinUntil([&] { return finished && updateNs >= 0; });

    emitResult({
        {QStringLiteral("written"), written},
        {QStringLiteral("seconds"), reportNs / 1e9},
        {QStringLiteral("update_behind_s"), updateNs / 1e9},
        {QStringLiteral("rss_before_mb"), rssBefore},
        {QStringLiteral("peak_rss_mb"), peakRssMiB()},
    });
    return written ? 0 : 1;
}

// csv-check DIR OUT (a child of csv): the report written while read and the report written from the
// fetched sessions, which must be the same bytes; run once, outside the measured rounds.
int runCsvCheck(const QString &storageDirectory, const QString &outputPath)
{
    ChargingSessionsDatabase store(QDir(storageDirectory).filePath(databaseFileName));
    QObject context;
    const QString fromSessions = outputPath + QStringLiteral(".sessions");
    bool exported = false;
    bool written = false;
    ProcessReply *reply = store.exportReportSessions(outputPath, {}, false, QDateTime(), QDateTime());
    QObject::connect(reply, &ProcessReply::finished, &context, [&] {
        exported = reply->error() == ChargingSessionsManager::ChargingSessionsErrorNoError;
        written = true;
    });
    FetchDataReply *fetch = store.fetchReportSessions({}, false, QDateTime(), QDateTime());
    bool fetched = false;
    bool sessionsWritten = false;
    QObject::connect(fetch, &FetchDataReply::finished, &context, [&] {
        sessionsWritten = CsvReportWriter::writeFile(fromSessions, fetch->sessions());
        fetched = true;
    });
    spinUntil([&] { return written && fetched; });
    QFile a(outputPath);
    QFile b(fromSessions);
    const bool same = exported && sessionsWritten && a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly)
        && a.readAll() == b.readAll();
    QFile::remove(fromSessions);
    QFile::remove(outputPath);
    if (!same)
        note(QStringLiteral("csv: the report written while read differs from the one written from the sessions"));
    return same ? 0 : 1;
}

int lineCount(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    int lines = 0;
    while (!file.atEnd()) {
        const QByteArray block = file.read(1 << 20);
        lines += int(block.count('\n'));
    }
    return lines;
}

// Runs a program to its end with stdout into a file (or nowhere); wall time in seconds, negative on failure.
double timedRun(const QString &program, const QStringList &arguments, const QString &outputPath = QString(),
    QByteArray *output = nullptr)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!output)
        process.setStandardOutputFile(outputPath.isEmpty() ? QProcess::nullDevice() : outputPath);
    QElapsedTimer timer;
    timer.start();
    process.start();
    // The event loop keeps running: the service that the program calls may live in this process.
    bool finished = false;
    QObject::connect(&process, &QProcess::finished, &process, [&finished] { finished = true; });
    QObject::connect(&process, &QProcess::errorOccurred, &process, [&finished] { finished = true; });
    if (output) {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
            [&] { *output += process.readAllStandardOutput(); });
    }
    spinUntil([&] { return finished; });
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (output)
        *output += process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        note(QStringLiteral("%1 failed (exit code %2)").arg(program).arg(process.exitCode()));
        return -1.0;
    }
    return seconds;
}

int runCsv()
{
    constexpr int count = 100000;
    constexpr int rounds = 3;
    // The report process's manager talks to the energy manager on the system bus; it inherits this one.
    PrivateSystemBus bus;
    if (!bus.start()) {
        note(bus.errorString());
        return 1;
    }
    QTemporaryDir directory;
    const QString path = directory.filePath(databaseFileName);
    if (!generateSessions(path, count))
        return 1;

    // The same rows in the same order as the store's report query, one line each.
    const QString exportStatement
        = QStringLiteral("SELECT * FROM chargingSessions WHERE endTimestamp IS NOT NULL ORDER BY endTimestamp DESC;");
    QList<double> ours;
    QList<double> blocked;
    QList<double> reference;
    QList<double> peaks;
    for (int round = 0; round < rounds; ++round) {
        const QString csvPath = directory.filePath(QStringLiteral("report-%1.csv").arg(round));
        QByteArray output;
        if (timedRun(QCoreApplication::applicationFilePath(), {QStringLiteral("csv-report"), directory.path(), csvPath},
                QString(), &output)
            < 0)
            return 1;
        const QJsonObject child = QJsonDocument::fromJson(output.trimmed().split('\n').constLast()).object();
        ours << child.value(QStringLiteral("seconds")).toDouble();
        blocked << child.value(QStringLiteral("update_behind_s")).toDouble();
        peaks << child.value(QStringLiteral("peak_rss_mb")).toDouble();

        const QString referencePath = directory.filePath(QStringLiteral("reference-%1.csv").arg(round));
        const double seconds = timedRun(QStringLiteral("sqlite3"),
            {QStringLiteral("-separator"), QStringLiteral(";"), path, exportStatement}, referencePath);
        if (seconds < 0)
            return 1;
        reference << seconds;

        // A header line more in the report.
        const int reportLines = lineCount(csvPath) - 1;
        const int referenceLines = lineCount(referencePath);
        if (reportLines != count || referenceLines != count) {
            note(QStringLiteral("csv: %1 report rows and %2 exported rows, %3 expected")
                     .arg(reportLines)
                     .arg(referenceLines)
                     .arg(count));
            return 1;
        }
        QFile::remove(csvPath);
        QFile::remove(referencePath);
    }
    if (timedRun(QCoreApplication::applicationFilePath(),
            {QStringLiteral("csv-check"), directory.path(), directory.filePath(QStringLiteral("check.csv"))})
        < 0)
        return 1;
    emitResult({
        {QStringLiteral("csv_report_s_100k"), median(ours)},
        // A session update queued right behind the report waits this long for the store's worker.
        {QStringLiteral("csv_update_behind_report_s_100k"), median(blocked)},
        {QStringLiteral("csv_sqlite3_s_100k"), median(reference)},
        {QStringLiteral("csv_ratio_100k"), median(ours) / median(reference)},
        {QStringLiteral("csv_peak_rss_mb_100k"), *std::max_element(peaks.cbegin(), peaks.cend())},
    });
    return 0;
}

// Seconds from constructing the manager until the restart recovery closed the file's open sessions.
double timedStartup(const QString &storageDirectory, int openSessions)
{
    ZoltaSettings::setStoragePath(storageDirectory);
    ThingManager thingManager;
    EnergyManager energyManager;
    QElapsedTimer timer;
    timer.start();
    ChargingSessionsManager manager(&energyManager, &thingManager);
    int closed = 0;
    QObject::connect(
        manager.database(), &ChargingSessionsDatabase::databaseSessionFinished, &manager, [&closed] { ++closed; });
    spinUntil([&] { return closed >= openSessions; });
    return timer.nsecsElapsed() / 1e9;
}

int runStartup()
{
    constexpr int small = 1000;
    constexpr int large = 1000000;
    // Sessions of chargers that are gone: the recovery closes them, as after a power cut.
    constexpr int openSessions = 2;
    constexpr int rounds = 5;
    PrivateSystemBus bus;
    if (!bus.start()) {
        note(bus.errorString());
        return 1;
    }
    QTemporaryDir smallDirectory;
    QTemporaryDir largeDirectory;
    const QString smallPath = smallDirectory.filePath(databaseFileName);
    const QString largePath = largeDirectory.filePath(databaseFileName);
    if (!generateSessions(smallPath, small, openSessions) || !generateSessions(largePath, large, openSessions))
        return 1;

    auto reopen = [](const QString &path, int count) {
        return execOnFile(path, [count](QSqlDatabase &db) {
            return exec(db, QStringLiteral("UPDATE chargingSessions SET endTimestamp = NULL WHERE id > ?;"),
                {count - openSessions});
        });
    };
    QList<double> smallTimes;
    QList<double> largeTimes;
    for (int round = 0; round < rounds; ++round) {
        if (!reopen(smallPath, small) || !reopen(largePath, large))
            return 1;
        smallTimes << timedStartup(smallDirectory.path(), openSessions);
        largeTimes << timedStartup(largeDirectory.path(), openSessions);
    }
    emitResult({
        {QStringLiteral("startup_s_1k"), median(smallTimes)},
        {QStringLiteral("startup_s_1m"), median(largeTimes)},
        {QStringLiteral("startup_ratio_1m_vs_1k"), median(largeTimes) / median(smallTimes)},
    });
    return 0;
}

int runGetSessions()
{
    constexpr int count = 10000;
    constexpr int rounds = 7;
    PrivateSystemBus bus;
    if (!bus.start()) {
        note(bus.errorString());
        return 1;
    }
    QTemporaryDir directory;
    if (!generateSessions(directory.filePath(databaseFileName), count))
        return 1;

    ZoltaSettings::setStoragePath(directory.path());
    ThingManager thingManager;
    EnergyManager energyManager;
    ChargingSessionsManager manager(&energyManager, &thingManager);
    ChargingSessionsDBusInterface service(&manager);

    // The reference answers with the dictionaries of the same sessions, built once beforehand.
    QVariantList prepared;
    {
        FetchDataReply *reply = manager.database()->fetchCarSessions(ThingId(), {}, {}, {}, {}, {});
        bool fetched = false;
        QObject::connect(reply, &FetchDataReply::finished, &manager, [&] {
            for (const Session &session : reply->sessions())
                prepared << QVariant(service.serializeSession(session));
            fetched = true;
        });
        spinUntil([&] { return fetched; });
    }
    ReferenceSessionsService reference(prepared);
    QDBusConnection referenceConnection = QDBusConnection::connectToBus(bus.address(), QStringLiteral("reference"));
    if (!referenceConnection.registerService(referenceServiceName)
        || !referenceConnection.registerObject(objectPath, &reference, QDBusConnection::ExportAllSlots)) {
        note(QStringLiteral("reference service: %1").arg(referenceConnection.lastError().message()));
        return 1;
    }

    auto arguments = [](const QString &destination) {
        return QStringList {QStringLiteral("call"), QStringLiteral("--system"), QStringLiteral("--dest"), destination,
            QStringLiteral("--object-path"), objectPath, QStringLiteral("--method"),
            QStringLiteral("io.zolta.energy.chargingsessions.GetSessions"), QStringLiteral("[]")};
    };
    // Both answer the same sessions.
    for (const QString &destination : {serviceName, referenceServiceName}) {
        QByteArray output;
        if (timedRun(QStringLiteral("gdbus"), arguments(destination), QString(), &output) < 0)
            return 1;
        const int sessions = int(output.count("'sessionId'"));
        if (sessions != count) {
            note(QStringLiteral("%1 answered %2 sessions, %3 expected").arg(destination).arg(sessions).arg(count));
            return 1;
        }
    }

    QList<double> ours;
    QList<double> prepared_;
    for (int round = 0; round < rounds; ++round) {
        ours << timedRun(QStringLiteral("gdbus"), arguments(serviceName));
        prepared_ << timedRun(QStringLiteral("gdbus"), arguments(referenceServiceName));
    }
    if (*std::min_element(ours.cbegin(), ours.cend()) < 0
        || *std::min_element(prepared_.cbegin(), prepared_.cend()) < 0)
        return 1;
    QDBusConnection::disconnectFromBus(QStringLiteral("reference"));
    emitResult({
        {QStringLiteral("getsessions_10k_s"), median(ours)},
        {QStringLiteral("getsessions_reference_10k_s"), median(prepared_)},
        {QStringLiteral("getsessions_ratio"), median(ours) / median(prepared_)},
    });
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // As the daemon runs: the store's debug lines off (QT_LOGGING_RULES overrides this).
    QLoggingCategory::setFilterRules(QStringLiteral("ChargingSessions.debug=false"));

    const QStringList arguments = QCoreApplication::arguments().mid(1);
    const QString mode = arguments.value(0);
    if (mode == QLatin1String("write"))
        return runWrite(arguments.size() > 1 ? arguments.at(1).toInt() : 6000);
    if (mode == QLatin1String("csv"))
        return runCsv();
    if (mode == QLatin1String("csv-report") && arguments.size() == 3)
        return runCsvReport(arguments.at(1), arguments.at(2));
    if (mode == QLatin1String("csv-check") && arguments.size() == 3)
        return runCsvCheck(arguments.at(1), arguments.at(2));
    if (mode == QLatin1String("startup"))
        return runStartup();
    if (mode == QLatin1String("getsessions"))
        return runGetSessions();
    note(QStringLiteral("usage: bench_limits write [STATEMENTS] | csv | startup | getsessions"));
    return 2;
}
