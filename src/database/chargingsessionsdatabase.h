// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CHARGINGSESSIONSDATABASE_H
#define CHARGINGSESSIONSDATABASE_H

#include "databaseworker.h"
#include "session.h"
#include "typeutils.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QVariantList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class DatabaseJob;
class FetchDataReply;
class ProcessReply;
class QSocketNotifier;
class QSqlQuery;
class QSqlRecord;

// The session database. The store has one worker thread of its own that opens the connection and
// runs every statement on it: creation and migration synchronously in the constructor, after that
// one DatabaseJob at a time in the order the jobs were queued. The worker goes on to the next job as
// soon as one is done, so that the syncs of the file follow each other without a round trip through
// the main thread; completions are handled on the main thread in the same order.
//
// Session writes that wait in the queue one behind the other are committed together: the worker runs
// them in one transaction, so that a burst costs one sync of the file instead of one per write, and
// hands them back only after the COMMIT, so that no write is reported before it is on disk. When
// anything in such a group fails (a statement, the COMMIT, or the lock it needs), the transaction is
// rolled back and the group's writes run again one at a time, each committed on its own, so that a
// failing write fails alone and the others land as if they had never been grouped.
//
// A report written while its rows are read (exportReportSessions) reads on a thread and connection of its
// own: the worker waits only until that has taken its snapshot of the file, then goes on with the queue.
//
// A statement that finds the file locked by another process (SQLITE_BUSY, SQLITE_LOCKED) is retried
// on the worker until it goes through: SQLite waits up to busyTimeoutMs inside each attempt, and the
// worker backs off between attempts from 50 ms, doubling up to 2 s. Jobs behind it wait in order;
// the main thread is never blocked by the lock. A file locked while the store is constructed is
// initialized by the worker once it is free, with the jobs handed to the store waiting meanwhile.
//
// What the worker hands back (executed jobs, the outcome of a late initialization) is guarded by
// m_completionMutex, and the worker wakes the main thread through an eventfd that a socket notifier of the
// main thread's event loop watches. The worker never posts to the main thread's event queue: the queue's
// lock and buffers live inside libQt6Core, where ThreadSanitizer cannot see that they are ordered.
class ChargingSessionsDatabase : public QObject
{
    Q_OBJECT
public:
    explicit ChargingSessionsDatabase(const QString &databaseName, QObject *parent = nullptr);
    ~ChargingSessionsDatabase() override;

    QString databaseName() const;

    void logStartSession(const ThingId &chargerId, const QString &chargerName, const QString &chargerSerialNumber,
        const ThingId &carId, const QString &carName, const QDateTime &startTimestamp, double energyStart,
        const QString &authorizedUsername, const QString &authorizedDisplayName, const QString &authorizedTagHash,
        const QString &triggerUsername, const QString &triggerDisplayName, const QString &triggerSourceName);
    void logEndSession(
        int sessionId, const ThingId &carId, const QString &carName, const QDateTime &endTimestamp, double energyEnd);
    void updateSessionEnergy(uint sessionId, double sessionEnergy, const QDateTime &timestamp);
    void updateTotalEnergyConsumed(uint sessionId, double totalEnergyConsumed, const QDateTime &timestamp);
    void updateSessionAuthorization(
        uint sessionId, const QString &username, const QString &displayName, const QString &tagHash);
    void updateSessionActionAttribution(
        uint sessionId, const QString &username, const QString &displayName, const QString &sourceName);

    FetchDataReply *fetchRow(uint sessionId);
    FetchDataReply *fetchOpenSessions();
    FetchDataReply *fetchReportSessions(
        const QList<ThingId> &thingIds, bool byCharger, const QDateTime &from, const QDateTime &to);
    FetchDataReply *fetchCarSessions(const ThingId &carId, const QDateTime &from, const QDateTime &to,
        const QString &authorizedUsername, const QString &triggerUsername, const QString &authorizedTagHash);

    // The same sessions as fetchReportSessions() and fetchCarSessions() with these arguments, in the same
    // order, written into a new CSV file at filePath while they are read: one pass on the worker in the
    // queue's order, no list of sessions, the bytes CsvReportWriter::writeFile() writes for them. The reply
    // finishes without error once the whole file is written, and with ChargingSessionsErrorInternalError
    // after a warning when the query or the file failed; no file of it is left then.
    ProcessReply *exportReportSessions(const QString &filePath, const QList<ThingId> &thingIds, bool byCharger,
        const QDateTime &from, const QDateTime &to);
    ProcessReply *exportCarSessions(const QString &filePath, const ThingId &carId, const QDateTime &from,
        const QDateTime &to, const QString &authorizedUsername, const QString &triggerUsername,
        const QString &authorizedTagHash);

    // Empties the table and deletes the file with its -wal, -shm and -journal companions, synchronously
    // on the connection: call it only while no job is queued or running. The store is unusable afterwards.
    bool wipeDatabase();

    static Session parseSession(const QSqlRecord &record);

    static constexpr int busyTimeoutMs = 250;

signals:
    void databaseSessionAdded(const ThingId &chargerId, uint sessionId);
    // The insert of a session start failed; starts are answered in the order they were logged.
    void databaseSessionStartFailed(const ThingId &chargerId);
    void databaseSessionUpdated(uint sessionId);
    void databaseSessionFinished(uint sessionId);

private slots:
    void enqueJob(DatabaseJob *job);
    void processQueue();
    void handleJobFinished(DatabaseJob *job);

private:
    enum class Initialization { Ready, Locked, Failed };

    struct SessionQuery
    {
        QString statement;
        QVariantList bindValues;
    };
    static SessionQuery reportSessionsQuery(
        const QList<ThingId> &thingIds, bool byCharger, const QDateTime &from, const QDateTime &to);
    static SessionQuery carSessionsQuery(const ThingId &carId, const QDateTime &from, const QDateTime &to,
        const QString &authorizedUsername, const QString &triggerUsername, const QString &authorizedTagHash);
    ProcessReply *enqueueExport(const QString &filePath, const SessionQuery &query);

    // Worker thread: initDatabase(), telling a file held by another process from one that cannot be used.
    Initialization initializeConnection();
    // Worker thread: tries again, with back-off, until the file is free; then reports to the main thread.
    void initializeWhenUnlocked();
    void onInitialized(bool ready);
    void warnUnusable();
    bool initDatabase();
    void restoreCompanionPermissions() const;
    bool migrateDatabase();
    bool createTable(const QString &tableName, const QString &schema);
    void createIndexes();
    void useWriteAheadLog();
    void closeDatabase();

    DatabaseJob *createJob(const QString &queryString, const QVariantList &bindValues = {}, bool logStatement = true);
    // A read of session rows, by id or for a report; its reply carries the parsed sessions.
    FetchDataReply *enqueueSessionRead(const QString &statement, const QVariantList &bindValues);
    // One UPDATE of a session row whose success is announced with databaseSessionUpdated.
    void enqueueSessionUpdate(uint sessionId, const QString &statement, const QVariantList &bindValues,
        const char *successText, const char *failureText, bool logSessionId = true);
    void finishFetch(FetchDataReply *reply, DatabaseJob *job);
    void removeConnection();
    void failQueuedJobs();
    // Runs on the worker thread and blocks the caller until it returned.
    void runOnWorker(const std::function<void()> &function);
    // Worker thread or a report's thread: records a result under m_completionMutex and wakes the main
    // thread for it, once for all the results that come before it gets round to them.
    void handBack(const std::function<void()> &record);
    // Main thread, when woken: what the worker handed back, then the reports that finished.
    void handleWorkerResults();
    // Worker thread: runs what processQueue() handed over until nothing is left, a group of consecutive
    // writes at a time or one other job.
    void runHandedOverJobs();
    // Worker thread: the writes in one transaction; false, with the transaction rolled back, when any of
    // it failed.
    bool commitTogether(const std::vector<DatabaseJob *> &jobs);
    // Worker thread: the job's statement, again and again while the file is locked.
    void executeJob(DatabaseJob *job);
    void runStatement(DatabaseJob *job);
    // Worker thread: starts the report's own thread and waits only until that has taken its snapshot.
    void runExport(DatabaseJob *job);
    // Main thread: finishes the replies of the reports whose threads are done.
    void completeExports();
    void waitForExports();
    // Worker thread: the statement prepared once and kept for its next run; null with *error set when it
    // cannot be prepared.
    QSqlQuery *preparedQuery(const QString &statement, QSqlError *error);
    void completeExecutedJobs();

    QString m_databaseName;
    QString m_connectionName;
    quint32 m_currentVersion = 0;
    // Used on the worker thread only, except while the main thread waits for the worker.
    QSqlDatabase m_db;
    // Worker thread only, like the connection they belong to.
    std::map<QString, std::unique_ptr<QSqlQuery>> m_preparedQueries;
    static constexpr std::size_t maximumPreparedQueries = 32;
    bool m_initialized = false;
    // The file was locked when the store was constructed; the worker initializes it once it is free.
    bool m_initializing = false;
    bool m_initFailedOnLock = false;
    std::atomic<bool> m_stopping {false};

    DatabaseWorker m_worker;

    QList<DatabaseJob *> m_jobQueue;
    // Handed to the worker and not yet completed on the main thread, oldest first.
    QList<DatabaseJob *> m_runningJobs;
    // Handed to the worker and not yet started by it, oldest first; the worker takes the writes among them
    // in groups. m_workerBusy: a task that runs them is posted to the worker and has not seen the queue
    // empty yet.
    std::mutex m_handOverMutex;
    std::deque<DatabaseJob *> m_handedOverJobs;
    bool m_workerBusy = false;
    // A group holds the file's write lock while its statements run: bounded, so that it stays short.
    static constexpr std::size_t maximumGroupSize = 256;
    // Guards DatabaseJob::m_executed, m_lateInitialization and m_wakeUpPending; the destructor waits on the
    // condition for the worker without an event loop.
    std::mutex m_completionMutex;
    std::condition_variable m_jobExecuted;
    int m_wakeUpFd = -1;
    QSocketNotifier *m_wakeUpNotifier = nullptr;
    // Written to the eventfd and not yet handled: one wake-up serves all results handed back until then.
    bool m_wakeUpPending = false;
    // Whether the file locked at construction became ready, once the worker stopped waiting for it.
    std::optional<bool> m_lateInitialization;
    // Worker thread only: whether the file was found locked and the store is waiting for it.
    bool m_waitingForLock = false;
    QElapsedTimer m_lockedSince;

    // Reports being written by threads of their own, each reading through its own connection beside the
    // store's (SessionCsvExport): the worker goes on with the queue once a report has its snapshot.
    struct FinishedExport
    {
        ProcessReply *reply = nullptr;
        bool written = false;
        QSqlError error;
        int rows = 0;
        QString filePath;
    };
    // Standard ones, not Qt's: a thread of the C++ library waits on them.
    std::mutex m_exportMutex;
    std::condition_variable m_exportCondition;
    std::map<ProcessReply *, std::thread> m_exportThreads;
    QList<FinishedExport> m_finishedExports;

    // Why the store is not usable; jobs handed to it then finish at once with this as their error.
    QString m_unusableReason;
    bool m_failJobsPending = false;
};

#endif // CHARGINGSESSIONSDATABASE_H
