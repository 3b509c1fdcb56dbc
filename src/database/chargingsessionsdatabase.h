// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CHARGINGSESSIONSDATABASE_H
#define CHARGINGSESSIONSDATABASE_H

#include "session.h"
#include "typeutils.h"

#include <QDateTime>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QVariantList>

class DatabaseJob;
class FetchDataReply;
class QSqlRecord;

// The session database. Opening, creation and migration run synchronously in the constructor;
// every statement after that is a DatabaseJob, run on a pool thread one at a time in the order
// the jobs were queued, with its completion handled on the main thread.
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

    // Empties the table and deletes the file, synchronously on the connection: call it only while no
    // job is queued or running. The store is unusable afterwards.
    bool wipeDatabase();

    static Session parseSession(const QSqlRecord &record);

signals:
    void databaseSessionAdded(const ThingId &chargerId, uint sessionId);
    void databaseSessionUpdated(uint sessionId);
    void databaseSessionFinished(uint sessionId);

private slots:
    void enqueJob(DatabaseJob *job);
    void processQueue();
    void handleJobFinished();

private:
    bool initDatabase();
    bool migrateDatabase();
    bool createTable(const QString &tableName, const QString &schema);
    void closeDatabase();

    DatabaseJob *createJob(const QString &queryString, const QVariantList &bindValues = {}, bool logStatement = true);
    // A read of session rows, by id or for a report; its reply carries the parsed sessions.
    FetchDataReply *enqueueSessionRead(const QString &statement, const QVariantList &bindValues);
    // One UPDATE of a session row whose success is announced with databaseSessionUpdated.
    void enqueueSessionUpdate(uint sessionId, const QString &statement, const QVariantList &bindValues,
        const char *successText, const char *failureText, bool logSessionId = true);
    void finishFetch(FetchDataReply *reply, const QList<QSqlRecord> &records);
    void removeConnection();
    void failQueuedJobs();
    static DatabaseJob *runJob(DatabaseJob *job, quint32 *lastInsertId);

    QString m_databaseName;
    QString m_connectionName;
    quint32 m_currentVersion = 0;
    QSqlDatabase m_db;
    bool m_initialized = false;

    QList<DatabaseJob *> m_jobQueue;
    DatabaseJob *m_currentJob = nullptr;
    QFutureWatcher<DatabaseJob *> m_jobWatcher;
    // Written by the worker of a job, read by that job's handler: the future's result hand-over
    // orders the two, and the next job starts only after the handler ran.
    quint32 m_lastInsertId = 0;

    // Why the store is not usable; jobs handed to it then finish at once with this as their error.
    QString m_unusableReason;
    bool m_failJobsPending = false;
};

#endif // CHARGINGSESSIONSDATABASE_H
