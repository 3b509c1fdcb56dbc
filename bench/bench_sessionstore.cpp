// SPDX-License-Identifier: GPL-3.0-or-later
// The session store on a real SQLite file in a temporary directory ($TMPDIR decides which file
// system): writes through the job queue, the two report queries over large tables, closing a
// session, and the peak memory of filling and reading 100 000 sessions.
//
// Every store operation completes on the main thread through the event loop, so each measurement
// runs a QEventLoop until the last completion signal arrived, and wall-clock time is what counts.

#include "chargingsessionsdatabase.h"
#include "fetchdatareply.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <map>
#include <memory>

#include <sys/resource.h>

namespace {

constexpr int carCount = 20;
constexpr int chargerCount = 4;
// One session every 90 minutes, lasting an hour, round robin over the cars: a month holds about
// 24 sessions per car whatever the size of the table.
constexpr qint64 sessionSpacing = 90 * 60;
constexpr qint64 sessionDuration = 60 * 60;

ThingId carId(int index)
{
    return QUuid::createUuidV5(QUuid(), QStringLiteral("car-%1").arg(index));
}

ThingId chargerId(int index)
{
    return QUuid::createUuidV5(QUuid(), QStringLiteral("charger-%1").arg(index));
}

QDateTime firstStart()
{
    return QDateTime(QDate(2020, 1, 1), QTime(0, 0));
}

double maxRssMiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0; // KiB on Linux
}

// Runs an event loop until `count` signals arrived: completions are queued to the main thread.
template<typename Signal>
void waitForSignals(ChargingSessionsDatabase &store, Signal signal, int count)
{
    QEventLoop loop;
    int seen = 0;
    QObject::connect(&store, signal, &loop, [&] {
        if (++seen == count)
            loop.quit();
    });
    loop.exec();
}

int waitForReply(FetchDataReply *reply)
{
    int sessions = -1;
    QEventLoop loop;
    QObject::connect(reply, &FetchDataReply::finished, &loop, [&] {
        sessions
            = reply->error() == ChargingSessionsManager::ChargingSessionsErrorNoError ? reply->sessions().count() : -1;
        loop.quit();
    });
    if (!reply->isFinished())
        loop.exec();
    return sessions;
}

void startSession(ChargingSessionsDatabase &store, int index)
{
    store.logStartSession(chargerId(index % chargerCount), QStringLiteral("Wallbox"), QStringLiteral("SN-0042"),
        carId(index % carCount), QStringLiteral("Car"), QDateTime::currentDateTime(), 1000.0 + index,
        QStringLiteral("alice"), QStringLiteral("Alice"), QStringLiteral("4f2a"), QStringLiteral("bob"),
        QStringLiteral("Bob"), QStringLiteral("app"));
}

// Starts `count` sessions through the queue and returns their ids.
QList<uint> openSessions(ChargingSessionsDatabase &store, int count)
{
    QList<uint> ids;
    QEventLoop loop;
    QObject::connect(&store, &ChargingSessionsDatabase::databaseSessionAdded, &loop, [&](const ThingId &, uint id) {
        ids.append(id);
        if (ids.count() == count)
            loop.quit();
    });
    for (int i = 0; i < count; ++i)
        startSession(store, i);
    loop.exec();
    return ids;
}

// Writes `count` closed sessions into a new store file with one transaction on a connection of its
// own, next to the store's: the queue would take minutes for this and is not what is measured here.
bool fillDatabase(const QString &path, int count)
{
    // The store creates the file with its own schema.
    {
        ChargingSessionsDatabase store(path);
    }

    const QString connectionName = QStringLiteral("bench-fill");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        db.setDatabaseName(path);
        if (db.open() && db.transaction()) {
            QSqlQuery query(db);
            query.prepare(QStringLiteral(
                "INSERT INTO chargingSessions (chargerUuid, chargerName, chargerSerialNumber, carUuid, carName, "
                "startTimestamp, endTimestamp, lastUpdate, sessionEnergy, energyStart, energyEnd, "
                "authorizedUsername, authorizedDisplayName, authorizedTagHash, triggerUsername, "
                "triggerDisplayName, triggerSourceName) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
            const qint64 first = firstStart().toSecsSinceEpoch();
            ok = true;
            for (int i = 0; ok && i < count; ++i) {
                const qint64 start = first + i * sessionSpacing;
                const qint64 end = start + sessionDuration;
                const double energyStart = 1000.0 + i * 7.5;
                const int car = i % carCount;
                const int charger = i % chargerCount;
                const QVariantList values = {chargerId(charger).toString(QUuid::WithoutBraces),
                    QStringLiteral("Wallbox %1").arg(charger), QStringLiteral("SN-%1").arg(charger),
                    carId(car).toString(QUuid::WithoutBraces), QStringLiteral("Car %1").arg(car), start, end, end, 7.5,
                    energyStart, energyStart + 7.5, QStringLiteral("user-%1").arg(car),
                    QStringLiteral("User %1").arg(car), QStringLiteral("tag-%1").arg(car),
                    QStringLiteral("user-%1").arg(car), QStringLiteral("User %1").arg(car), QStringLiteral("app")};
                for (int column = 0; column < values.count(); ++column)
                    query.bindValue(column, values.at(column));
                ok = query.exec();
            }
            ok = ok && db.commit();
        }
        if (!ok)
            qWarning() << "Filling" << path << "failed:" << db.lastError().text();
        db.close();
    }
    QSqlDatabase::removeDatabase(connectionName);
    return ok;
}

// The last full calendar month the filled table covers, as [from, to).
std::pair<QDateTime, QDateTime> lastFullMonth(int count)
{
    const QDate lastDay = firstStart().addSecs(count * sessionSpacing).date();
    const QDate to(lastDay.year(), lastDay.month(), 1);
    return {QDateTime(to.addMonths(-1), QTime(0, 0)), QDateTime(to, QTime(0, 0))};
}

// Filled once per table size for the whole run; the query fixtures open stores on these files.
QString filledDatabase(int count)
{
    static QTemporaryDir directory;
    static std::map<int, QString> files;
    auto it = files.find(count);
    if (it == files.end()) {
        const QString path = directory.filePath(QStringLiteral("sessions-%1.sqlite").arg(count));
        if (!fillDatabase(path, count))
            return {};
        it = files.emplace(count, path).first;
    }
    return it->second;
}

class FilledStore : public benchmark::Fixture
{
public:
    void SetUp(const benchmark::State &state) override
    {
        const QString path = filledDatabase(static_cast<int>(state.range(0)));
        if (!path.isEmpty())
            store = std::make_unique<ChargingSessionsDatabase>(path);
    }
    void TearDown(const benchmark::State &) override { store.reset(); }

    std::unique_ptr<ChargingSessionsDatabase> store;
};

void BM_PeakMemory100k(benchmark::State &state)
{
    constexpr int count = 100000;
    const double before = maxRssMiB();
    for (auto _ : state) {
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("memory.sqlite"));
        if (!fillDatabase(path, count)) {
            state.SkipWithError("filling the table failed");
            return;
        }
        state.counters["rss_peak_after_fill_MiB"] = maxRssMiB();
        ChargingSessionsDatabase store(path);
        const auto [from, to] = lastFullMonth(count);
        const int month = waitForReply(store.fetchReportSessions({carId(0)}, false, from, to));
        // A report without filters: every row passes through the job, the records and the sessions.
        const int all = waitForReply(store.fetchReportSessions({}, false, {}, {}));
        if (month <= 0 || all != count) {
            state.SkipWithError("the queries did not return the filled sessions");
            return;
        }
    }
    state.counters["rss_peak_before_MiB"] = before;
    state.counters["rss_peak_MiB"] = maxRssMiB();
}
// The peak only grows: this runs first and once, so that the figure is its own.
BENCHMARK(BM_PeakMemory100k)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogStartSession(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    QTemporaryDir directory;
    ChargingSessionsDatabase store(directory.filePath(QStringLiteral("start.sqlite")));
    for (auto _ : state) {
        for (int i = 0; i < count; ++i)
            startSession(store, i);
        waitForSignals(store, &ChargingSessionsDatabase::databaseSessionAdded, count);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_LogStartSession)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Energy updates spread over 10 open sessions, as several chargers reporting at once would.
void BM_UpdateSessionEnergy(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    QTemporaryDir directory;
    ChargingSessionsDatabase store(directory.filePath(QStringLiteral("update.sqlite")));
    const QList<uint> ids = openSessions(store, 10);
    double energy = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < count; ++i)
            store.updateSessionEnergy(ids.at(i % ids.count()), energy += 0.01, QDateTime::currentDateTime());
        waitForSignals(store, &ChargingSessionsDatabase::databaseSessionUpdated, count);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_UpdateSessionEnergy)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One end of session from the call to databaseSessionFinished: the row read, then the update.
void BM_LogEndSession(benchmark::State &state)
{
    QTemporaryDir directory;
    ChargingSessionsDatabase store(directory.filePath(QStringLiteral("end.sqlite")));
    for (auto _ : state) {
        state.PauseTiming();
        const uint id = openSessions(store, 1).constFirst();
        state.ResumeTiming();
        store.logEndSession(
            static_cast<int>(id), carId(0), QStringLiteral("Car"), QDateTime::currentDateTime(), 1012.5);
        waitForSignals(store, &ChargingSessionsDatabase::databaseSessionFinished, 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogEndSession)->Unit(benchmark::kMillisecond)->UseRealTime();

// A monthly report for one car, as the report scheduler asks for it.
BENCHMARK_DEFINE_F(FilledStore, FetchReportSessions)(benchmark::State &state)
{
    if (!store) {
        state.SkipWithError("filling the table failed");
        return;
    }
    const auto [from, to] = lastFullMonth(static_cast<int>(state.range(0)));
    int sessions = 0;
    for (auto _ : state)
        sessions = waitForReply(store->fetchReportSessions({carId(0)}, false, from, to));
    state.counters["sessions"] = sessions;
}
BENCHMARK_REGISTER_F(FilledStore, FetchReportSessions)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One car's sessions over a month, as the D-Bus and JSON-RPC clients ask for them.
BENCHMARK_DEFINE_F(FilledStore, FetchCarSessions)(benchmark::State &state)
{
    if (!store) {
        state.SkipWithError("filling the table failed");
        return;
    }
    const auto [from, to] = lastFullMonth(static_cast<int>(state.range(0)));
    int sessions = 0;
    for (auto _ : state)
        sessions = waitForReply(store->fetchCarSessions(carId(0), from, to, {}, {}, {}));
    state.counters["sessions"] = sessions;
}
BENCHMARK_REGISTER_F(FilledStore, FetchCarSessions)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QCoreApplication app(argc, argv);
    // A debug line per job would measure the terminal; QT_LOGGING_RULES still overrides this.
    QLoggingCategory::setFilterRules(QStringLiteral("ChargingSessions.debug=false"));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
