// SPDX-License-Identifier: GPL-3.0-or-later
#include "chargingsessionsdatabase.h"

#include "chargingsessionslogging.h"
#include "chargingsessionsmanager.h"
#include "databasejob.h"
#include "fetchdatareply.h"
#include "processreply.h"
#include "sessioncsvexport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSocketNotifier>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include <sqlite3.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

const QString tableName = QStringLiteral("chargingSessions");

const QString tableSchema = QStringLiteral(
    "(id INTEGER PRIMARY KEY AUTOINCREMENT, chargerUuid TEXT NOT NULL, chargerName TEXT, chargerSerialNumber TEXT, "
    "carUuid TEXT NOT NULL, carName TEXT, startTimestamp INTEGER NOT NULL, endTimestamp INTEGER, lastUpdate "
    "INTEGER NOT NULL, sessionEnergy REAL, energyStart REAL, energyEnd REAL, authorizedUsername TEXT, "
    "authorizedDisplayName TEXT, authorizedTagHash TEXT, triggerUsername TEXT, triggerDisplayName TEXT, "
    "triggerSourceName TEXT)");

const quint32 schemaVersion = 2;

const QStringList sessionIndexes = {
    QStringLiteral("CREATE INDEX IF NOT EXISTS chargingSessionsByEnd ON chargingSessions (endTimestamp);"),
    QStringLiteral(
        "CREATE INDEX IF NOT EXISTS chargingSessionsByCarAndEnd ON chargingSessions (carUuid, endTimestamp);"),
};

// The files SQLite keeps beside the database: the write-ahead log and its index, or the rollback journal.
const QStringList companionSuffixes = {
    QStringLiteral("-wal"),
    QStringLiteral("-shm"),
    QStringLiteral("-journal"),
};

// The columns version 2 appends to a version-1 table, in the order they are added.
const QStringList versionTwoColumns = {
    QStringLiteral("authorizedUsername"),
    QStringLiteral("authorizedDisplayName"),
    QStringLiteral("authorizedTagHash"),
    QStringLiteral("triggerUsername"),
    QStringLiteral("triggerDisplayName"),
    QStringLiteral("triggerSourceName"),
};

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces);
}

// A QString-typed QVariant without a value binds SQL NULL.
QVariant nullText()
{
    return QVariant(QMetaType::fromType<QString>());
}

// SQLITE_BUSY and SQLITE_LOCKED, also in their extended forms: another connection holds the file.
bool isLockedError(const QSqlError &error)
{
    if (error.type() == QSqlError::NoError)
        return false;
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff;
    return ok && (code == 5 || code == 6);
}

QVariant optionalText(const QString &text)
{
    return text.isEmpty() ? nullText() : QVariant(text);
}

// Display name and tag hash belong to an authorized user: without a user name none of the three is stored.
QVariantList authorizationValues(const QString &username, const QString &displayName, const QString &tagHash)
{
    if (username.isEmpty())
        return {nullText(), nullText(), nullText()};
    return {QVariant(username), optionalText(displayName), optionalText(tagHash)};
}

// Rounds to 4 decimals, halves away from zero. Truncating as a double instead of through a 32-bit
// integer gives the same result for every real meter delta and stays defined for absurd ones.
double roundedDelta(double energyStart, double energyEnd)
{
    const double scaled = (energyEnd - energyStart) * 10000.0;
    return std::trunc(scaled + std::copysign(0.5, scaled)) / 10000.0;
}

// Column positions of a result, looked up once per result instead of by name for every row.
struct SessionColumns
{
    explicit SessionColumns(const QSqlRecord &record)
        : id(record.indexOf(QStringLiteral("id")))
        , chargerUuid(record.indexOf(QStringLiteral("chargerUuid")))
        , chargerName(record.indexOf(QStringLiteral("chargerName")))
        , chargerSerialNumber(record.indexOf(QStringLiteral("chargerSerialNumber")))
        , carUuid(record.indexOf(QStringLiteral("carUuid")))
        , carName(record.indexOf(QStringLiteral("carName")))
        , startTimestamp(record.indexOf(QStringLiteral("startTimestamp")))
        , endTimestamp(record.indexOf(QStringLiteral("endTimestamp")))
        , lastUpdate(record.indexOf(QStringLiteral("lastUpdate")))
        , sessionEnergy(record.indexOf(QStringLiteral("sessionEnergy")))
        , energyStart(record.indexOf(QStringLiteral("energyStart")))
        , energyEnd(record.indexOf(QStringLiteral("energyEnd")))
        , authorizedUsername(record.indexOf(QStringLiteral("authorizedUsername")))
        , authorizedDisplayName(record.indexOf(QStringLiteral("authorizedDisplayName")))
        , authorizedTagHash(record.indexOf(QStringLiteral("authorizedTagHash")))
        , triggerUsername(record.indexOf(QStringLiteral("triggerUsername")))
        , triggerDisplayName(record.indexOf(QStringLiteral("triggerDisplayName")))
        , triggerSourceName(record.indexOf(QStringLiteral("triggerSourceName")))
    {
    }

    int id, chargerUuid, chargerName, chargerSerialNumber, carUuid, carName, startTimestamp, endTimestamp, lastUpdate,
        sessionEnergy, energyStart, energyEnd, authorizedUsername, authorizedDisplayName, authorizedTagHash,
        triggerUsername, triggerDisplayName, triggerSourceName;
};

// The texts of a result repeat from row to row (a handful of chargers, cars and users), so a read
// keeps one copy of each distinct text and every row shares it: a 100 000-row report then holds its
// names once instead of 100 000 times. Bounded, so that a result of all-different texts costs a set of
// limited size at most.
class TextPool
{
public:
    QString shared(const QString &text)
    {
        if (text.isEmpty())
            return QString();
        const auto it = m_texts.constFind(text);
        if (it != m_texts.cend())
            return *it;
        if (m_texts.size() < maximumTexts)
            m_texts.insert(text);
        return text;
    }

private:
    static constexpr qsizetype maximumTexts = 4096;
    QSet<QString> m_texts;
};

// ";" separates the fields of the reports, so free texts never carry it. Row is a QSqlRecord or a
// QSqlQuery positioned on a row.
template<typename Row>
QString cleanText(const Row &row, int column, TextPool &pool)
{
    QString text = row.value(column).toString();
    text.remove(QLatin1Char(';'));
    return pool.shared(text);
}

template<typename Row>
Session parseRow(const Row &row, const SessionColumns &columns, TextPool &pool)
{
    Session session;
    session.sessionId = QString::number(row.value(columns.id).toInt());
    session.chargerId = pool.shared(row.value(columns.chargerUuid).toString());
    session.chargerName = cleanText(row, columns.chargerName, pool);
    session.chargerSerialNumber = cleanText(row, columns.chargerSerialNumber, pool);
    session.carId = pool.shared(row.value(columns.carUuid).toString());
    session.carName = cleanText(row, columns.carName, pool);
    // Each conversion to local time asks the C library for the zone; a closed session's last update
    // is its end, which is converted once.
    const qint64 start = row.value(columns.startTimestamp).toLongLong();
    const qint64 end = row.value(columns.endTimestamp).toLongLong();
    const qint64 lastUpdate = row.value(columns.lastUpdate).toLongLong();
    session.startTimestamp = QDateTime::fromSecsSinceEpoch(start);
    session.endTimestamp = end == start ? session.startTimestamp : QDateTime::fromSecsSinceEpoch(end);
    session.lastUpdate = lastUpdate == end ? session.endTimestamp
        : lastUpdate == start              ? session.startTimestamp
                                           : QDateTime::fromSecsSinceEpoch(lastUpdate);
    session.sessionEnergy = row.value(columns.sessionEnergy).toDouble();
    session.energyStart = row.value(columns.energyStart).toDouble();
    session.energyEnd = row.value(columns.energyEnd).toDouble();
    session.authorizedUsername = cleanText(row, columns.authorizedUsername, pool);
    session.authorizedDisplayName = cleanText(row, columns.authorizedDisplayName, pool);
    session.authorizedTagHash = cleanText(row, columns.authorizedTagHash, pool);
    session.triggerUsername = cleanText(row, columns.triggerUsername, pool);
    session.triggerDisplayName = cleanText(row, columns.triggerDisplayName, pool);
    session.triggerSourceName = cleanText(row, columns.triggerSourceName, pool);
    return session;
}

} // namespace

ChargingSessionsDatabase::ChargingSessionsDatabase(const QString &databaseName, QObject *parent)
    : QObject(parent)
    , m_databaseName(databaseName)
{
    m_worker.setObjectName(QStringLiteral("charging-sessions-db"));
    m_worker.start();
    m_wakeUpFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeUpFd < 0) {
        m_unusableReason
            = QStringLiteral("no wake-up for its completions (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
        warnUnusable();
        return;
    }
    m_wakeUpNotifier = new QSocketNotifier(m_wakeUpFd, QSocketNotifier::Read, this);
    connect(m_wakeUpNotifier, &QSocketNotifier::activated, this, &ChargingSessionsDatabase::handleWorkerResults);

    const QFileInfo fileInfo(databaseName);
    const QDir directory = fileInfo.absoluteDir();
    if (!directory.exists() && !directory.mkpath(directory.absolutePath())) {
        qCWarning(dcChargingSessions()) << "Unable create storage dir" << directory.absolutePath();
        m_unusableReason = QStringLiteral("the directory %1 could not be created").arg(directory.absolutePath());
    } else {
        // Unique in the process: two stores on files of the same name must not share a connection.
        m_connectionName = fileInfo.baseName() + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces);
        // The connection belongs to the thread that opens it, so the worker opens it and runs everything on it.
        Initialization result = Initialization::Failed;
        runOnWorker([this, databaseName, &result] {
            m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
            m_db.setDatabaseName(databaseName);
            m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
            if (!m_db.isValid()) {
                qCWarning(dcChargingSessions()) << "The database is not valid" << m_db.databaseName();
                m_unusableReason = QStringLiteral("the SQLite driver QSQLITE is not available");
                return;
            }
            qCDebug(dcChargingSessions()) << "Opening database" << m_db.databaseName();
            result = initializeConnection();
        });
        if (result == Initialization::Ready) {
            m_initialized = true;
            return;
        }
        if (result == Initialization::Locked) {
            // Another process holds the file. Jobs wait in the queue until the worker got it ready.
            m_initializing = true;
            m_worker.post([this] { initializeWhenUnlocked(); });
            return;
        }
    }

    warnUnusable();
}

ChargingSessionsDatabase::~ChargingSessionsDatabase()
{
    // A worker still waiting for the file to open gives up: nothing of this store is in the queue yet.
    m_stopping = true;
    // Every job queued so far runs, and its handler with it, before the connection goes away. Only the
    // worker's hand-over is waited for: running arbitrary handlers of others from an event loop while the
    // store is being destroyed could reenter it. A handler may queue more jobs; they run too. Reports
    // being written are written to their end and their replies finish.
    do {
        while (!m_runningJobs.isEmpty()) {
            DatabaseJob *job = m_runningJobs.constFirst();
            qCDebug(dcChargingSessions())
                << "Waiting for job to finish... (" << m_runningJobs.count() - 1 << "jobs left in queue)";
            {
                std::unique_lock<std::mutex> locker(m_completionMutex);
                m_jobExecuted.wait(locker, [job] { return job->m_executed; });
            }
            handleJobFinished(job);
        }
        waitForExports();
    } while (!m_runningJobs.isEmpty());
    if (m_initializing)
        runOnWorker([] {}); // the worker has given up waiting for the file before its jobs fail
    failQueuedJobs();
    closeDatabase();
    m_worker.stop();
    // After the worker, which may write to it up to its last job.
    delete m_wakeUpNotifier;
    if (m_wakeUpFd >= 0)
        ::close(m_wakeUpFd);
}

QString ChargingSessionsDatabase::databaseName() const
{
    return m_databaseName;
}

void ChargingSessionsDatabase::logStartSession(const ThingId &chargerId, const QString &chargerName,
    const QString &chargerSerialNumber, const ThingId &carId, const QString &carName, const QDateTime &startTimestamp,
    double energyStart, const QString &authorizedUsername, const QString &authorizedDisplayName,
    const QString &authorizedTagHash, const QString &triggerUsername, const QString &triggerDisplayName,
    const QString &triggerSourceName)
{
    qCDebug(dcChargingSessions()) << "--> Logging the start of the session in the database";

    const QString statement = QStringLiteral(
        "INSERT OR REPLACE INTO chargingSessions (chargerUuid, chargerName, chargerSerialNumber, carUuid, carName, "
        "startTimestamp, lastUpdate, energyStart, sessionEnergy, authorizedUsername, authorizedDisplayName, "
        "authorizedTagHash, triggerUsername, triggerDisplayName, triggerSourceName) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?);");

    const qint64 start = startTimestamp.toSecsSinceEpoch();
    QVariantList bindValues = {
        uuidText(chargerId),
        chargerName,
        chargerSerialNumber,
        // NOT NULL column: a session without a car stores the empty text.
        carId.isNull() ? QVariant(QStringLiteral("")) : QVariant(uuidText(carId)),
        carName,
        start,
        start,
        energyStart,
        0,
    };
    bindValues << authorizationValues(authorizedUsername, authorizedDisplayName, authorizedTagHash);
    bindValues << optionalText(triggerUsername) << optionalText(triggerDisplayName) << optionalText(triggerSourceName);

    DatabaseJob *job = createJob(statement, bindValues);
    job->m_write = true;
    connect(job, &DatabaseJob::finished, this, [this, job, chargerId] {
        if (job->error().type() != QSqlError::NoError) {
            qCWarning(dcChargingSessions()) << "Error log session start. Driver error:" << job->error().driverText()
                                            << "Database error:" << job->error().databaseText();
            emit databaseSessionStartFailed(chargerId);
            return;
        }
        const uint sessionId = job->m_lastInsertId;
        qCDebug(dcChargingSessions()) << "Logged successfully new charging session start: session ID" << sessionId;
        emit databaseSessionAdded(chargerId, sessionId);
    });
    enqueJob(job);
}

void ChargingSessionsDatabase::logEndSession(
    int sessionId, const ThingId &carId, const QString &carName, const QDateTime &endTimestamp, double energyEnd)
{
    qCDebug(dcChargingSessions()) << "--> Logging the end of session" << sessionId << "in the database";

    // The closing update is queued only once the row was read, so writes for this session queued in
    // the meantime land before it.
    FetchDataReply *reply = fetchRow(static_cast<uint>(sessionId));
    connect(reply, &FetchDataReply::finished, this, [this, reply, sessionId, carId, carName, endTimestamp, energyEnd] {
        if (reply->error() != ChargingSessionsManager::ChargingSessionsErrorNoError) {
            qCWarning(dcChargingSessions()) << "Unable to fetch row for session ID" << sessionId;
            return;
        }
        if (reply->m_sessions.isEmpty()) {
            qCWarning(dcChargingSessions()) << "Found no matching session with session ID" << sessionId;
            return;
        }

        const Session &session = reply->m_sessions.constFirst();
        double sessionEnergy = session.sessionEnergy >= 0.001 ? session.sessionEnergy : 0.0;
        if (energyEnd != 0.0 && session.energyStart != 0.0) {
            const double delta = roundedDelta(session.energyStart, energyEnd);
            // A reading near the double range overflows the delta: that is no energy anybody charged.
            if (!std::isfinite(delta) || delta < 0.001) {
                qCDebug(dcChargingSessions()) << "Ignoring invalid meter delta from start:" << session.energyStart
                                              << "end:" << energyEnd << "=" << delta << "kWh";
            } else {
                qCDebug(dcChargingSessions()) << "Calculated session energy from start:" << session.energyStart
                                              << "end:" << energyEnd << "=" << delta << "kWh";
                sessionEnergy = delta;
            }
        }

        const QString statement
            = QStringLiteral("UPDATE chargingSessions SET lastUpdate = ?, carUuid = ?, carName = ?, endTimestamp = ?, "
                             "energyEnd = ?, sessionEnergy = ? WHERE id = ?;");
        const qint64 end = endTimestamp.toSecsSinceEpoch();
        DatabaseJob *job
            = createJob(statement, {end, uuidText(carId), carName, end, energyEnd, sessionEnergy, sessionId});
        job->m_write = true;
        connect(job, &DatabaseJob::finished, this, [this, job, sessionId] {
            if (job->error().type() != QSqlError::NoError) {
                qCWarning(dcChargingSessions()) << "Error log session end. Driver error:" << job->error().driverText()
                                                << "Database error:" << job->error().databaseText();
                return;
            }
            qCDebug(dcChargingSessions()) << "Logged successfully the end of the charging session with ID" << sessionId;
            emit databaseSessionUpdated(static_cast<uint>(sessionId));
            emit databaseSessionFinished(static_cast<uint>(sessionId));
        });
        enqueJob(job);
    });
}

void ChargingSessionsDatabase::updateSessionEnergy(uint sessionId, double sessionEnergy, const QDateTime &timestamp)
{
    enqueueSessionUpdate(sessionId,
        QStringLiteral("UPDATE chargingSessions SET lastUpdate = ?, sessionEnergy = ? WHERE id = ?;"),
        {timestamp.toSecsSinceEpoch(), sessionEnergy, sessionId},
        "Updated the session energy successfully in the database with ID",
        "Error update session energy. Driver error:");
}

void ChargingSessionsDatabase::updateTotalEnergyConsumed(
    uint sessionId, double totalEnergyConsumed, const QDateTime &timestamp)
{
    // Log monitors match this success line exactly, without an id.
    enqueueSessionUpdate(sessionId,
        QStringLiteral("UPDATE chargingSessions SET lastUpdate = ?, energyEnd = ? WHERE id = ?;"),
        {timestamp.toSecsSinceEpoch(), totalEnergyConsumed, sessionId},
        "Updated the totlal energy consumed successfully in the database",
        "Error update session energy. Driver error:", false);
}

void ChargingSessionsDatabase::updateSessionAuthorization(
    uint sessionId, const QString &username, const QString &displayName, const QString &tagHash)
{
    QVariantList bindValues = authorizationValues(username, displayName, tagHash);
    bindValues << sessionId;
    enqueueSessionUpdate(sessionId,
        QStringLiteral("UPDATE chargingSessions SET authorizedUsername = ?, authorizedDisplayName = ?, "
                       "authorizedTagHash = ? WHERE id = ?;"),
        bindValues, "Updated the session authorization successfully in the database with ID",
        "Error update session authorization. Driver error:");
}

void ChargingSessionsDatabase::updateSessionActionAttribution(
    uint sessionId, const QString &username, const QString &displayName, const QString &sourceName)
{
    if (username.isEmpty() && displayName.isEmpty() && sourceName.isEmpty()) {
        qCDebug(dcChargingSessions()) << "Not updating session action attribution for session" << sessionId
                                      << "because no attribution is available.";
        return;
    }

    enqueueSessionUpdate(sessionId,
        QStringLiteral("UPDATE chargingSessions SET triggerUsername = ?, triggerDisplayName = ?, "
                       "triggerSourceName = ? WHERE id = ?;"),
        {optionalText(username), optionalText(displayName), optionalText(sourceName), sessionId},
        "Updated the session action attribution successfully in the database with ID",
        "Error update session action attribution. Driver error:");
}

void ChargingSessionsDatabase::enqueueSessionUpdate(uint sessionId, const QString &statement,
    const QVariantList &bindValues, const char *successText, const char *failureText, bool logSessionId)
{
    DatabaseJob *job = createJob(statement, bindValues);
    job->m_write = true;
    connect(job, &DatabaseJob::finished, this, [this, job, sessionId, successText, failureText, logSessionId] {
        if (job->error().type() != QSqlError::NoError) {
            qCWarning(dcChargingSessions())
                << failureText << job->error().driverText() << "Database error:" << job->error().databaseText();
            return;
        }
        if (logSessionId)
            qCDebug(dcChargingSessions()) << successText << sessionId;
        else
            qCDebug(dcChargingSessions()) << successText;
        emit databaseSessionUpdated(sessionId);
    });
    enqueJob(job);
}

FetchDataReply *ChargingSessionsDatabase::fetchRow(uint sessionId)
{
    return enqueueSessionRead(QStringLiteral("SELECT * FROM chargingSessions WHERE id = ?;"), {sessionId});
}

FetchDataReply *ChargingSessionsDatabase::fetchOpenSessions()
{
    FetchDataReply *reply = new FetchDataReply(this);
    DatabaseJob *job = createJob(QStringLiteral("SELECT * FROM chargingSessions WHERE endTimestamp IS NULL;"));
    job->m_readsSessions = true;
    connect(job, &DatabaseJob::finished, this, [this, job, reply] {
        if (job->error().type() != QSqlError::NoError) {
            qCWarning(dcChargingSessions()) << "Could not read open sessions from database."
                                            << job->error().databaseText() << job->error().driverText();
            reply->finishReply(ChargingSessionsManager::ChargingSessionsErrorInternalError);
            return;
        }
        finishFetch(reply, job);
    });
    enqueJob(job);
    return reply;
}

ChargingSessionsDatabase::SessionQuery ChargingSessionsDatabase::reportSessionsQuery(
    const QList<ThingId> &thingIds, bool byCharger, const QDateTime &from, const QDateTime &to)
{
    // A report period is the half-open interval [from, to) of end times.
    QStringList conditions = {QStringLiteral("endTimestamp IS NOT NULL")};
    QVariantList bindValues;
    if (from.isValid()) {
        conditions << QStringLiteral("endTimestamp >= ?");
        bindValues << from.toSecsSinceEpoch();
    }
    if (to.isValid()) {
        conditions << QStringLiteral("endTimestamp < ?");
        bindValues << to.toSecsSinceEpoch();
    }
    if (!thingIds.isEmpty()) {
        QStringList placeholders;
        for (const ThingId &thingId : thingIds) {
            placeholders << QStringLiteral("?");
            bindValues << uuidText(thingId);
        }
        conditions << QStringLiteral("%1 IN (%2)")
                          .arg(byCharger ? QStringLiteral("chargerUuid") : QStringLiteral("carUuid"),
                              placeholders.join(QStringLiteral(", ")));
    }

    const QString statement = QStringLiteral("SELECT * FROM chargingSessions WHERE %1 ORDER BY endTimestamp DESC;")
                                  .arg(conditions.join(QStringLiteral(" AND ")));
    return {statement, bindValues};
}

ChargingSessionsDatabase::SessionQuery ChargingSessionsDatabase::carSessionsQuery(const ThingId &carId,
    const QDateTime &from, const QDateTime &to, const QString &authorizedUsername, const QString &triggerUsername,
    const QString &authorizedTagHash)
{
    QStringList conditions = {QStringLiteral("endTimestamp IS NOT NULL")};
    QVariantList bindValues;
    if (!carId.isNull()) {
        conditions << QStringLiteral("carUuid = ?");
        bindValues << uuidText(carId);
    }
    if (!authorizedUsername.isEmpty()) {
        conditions << QStringLiteral("authorizedUsername = ?");
        bindValues << authorizedUsername;
    }
    if (!triggerUsername.isEmpty()) {
        conditions << QStringLiteral("triggerUsername = ?");
        bindValues << triggerUsername;
    }
    if (!authorizedTagHash.isEmpty()) {
        conditions << QStringLiteral("authorizedTagHash = ?");
        bindValues << authorizedTagHash;
    }
    // Sessions that overlap the closed interval [from, to].
    if (to.isValid()) {
        conditions << QStringLiteral("startTimestamp <= ?");
        bindValues << to.toSecsSinceEpoch();
    }
    if (from.isValid()) {
        conditions << QStringLiteral("endTimestamp >= ?");
        bindValues << from.toSecsSinceEpoch();
    }

    const QString statement = QStringLiteral("SELECT * FROM chargingSessions WHERE %1 ORDER BY startTimestamp DESC;")
                                  .arg(conditions.join(QStringLiteral(" AND ")));
    return {statement, bindValues};
}

FetchDataReply *ChargingSessionsDatabase::fetchReportSessions(
    const QList<ThingId> &thingIds, bool byCharger, const QDateTime &from, const QDateTime &to)
{
    FetchDataReply *reply = new FetchDataReply(this);
    const SessionQuery query = reportSessionsQuery(thingIds, byCharger, from, to);
    DatabaseJob *job = createJob(query.statement, query.bindValues, false);
    job->m_readsSessions = true;
    connect(job, &DatabaseJob::finished, this, [this, job, reply] {
        if (job->error().type() != QSqlError::NoError) {
            qCWarning(dcChargingSessions()) << "Could not read report sessions from database." << job->error();
            reply->finishReply(ChargingSessionsManager::ChargingSessionsErrorInternalError);
            return;
        }
        finishFetch(reply, job);
    });
    enqueJob(job);
    return reply;
}

FetchDataReply *ChargingSessionsDatabase::fetchCarSessions(const ThingId &carId, const QDateTime &from,
    const QDateTime &to, const QString &authorizedUsername, const QString &triggerUsername,
    const QString &authorizedTagHash)
{
    const SessionQuery query
        = carSessionsQuery(carId, from, to, authorizedUsername, triggerUsername, authorizedTagHash);
    return enqueueSessionRead(query.statement, query.bindValues);
}

ProcessReply *ChargingSessionsDatabase::exportReportSessions(
    const QString &filePath, const QList<ThingId> &thingIds, bool byCharger, const QDateTime &from, const QDateTime &to)
{
    return enqueueExport(filePath, reportSessionsQuery(thingIds, byCharger, from, to));
}

ProcessReply *ChargingSessionsDatabase::exportCarSessions(const QString &filePath, const ThingId &carId,
    const QDateTime &from, const QDateTime &to, const QString &authorizedUsername, const QString &triggerUsername,
    const QString &authorizedTagHash)
{
    return enqueueExport(
        filePath, carSessionsQuery(carId, from, to, authorizedUsername, triggerUsername, authorizedTagHash));
}

ProcessReply *ChargingSessionsDatabase::enqueueExport(const QString &filePath, const SessionQuery &query)
{
    auto *reply = new ProcessReply(this);
    DatabaseJob *job = createJob(query.statement, query.bindValues, false);
    job->m_exportFilePath = filePath;
    job->m_exportReply = reply;
    // Done for the queue once the report's thread has its snapshot; that thread finishes the reply.
    connect(job, &DatabaseJob::finished, this, [job, reply] {
        if (job->error().type() != QSqlError::NoError) {
            qCWarning(dcChargingSessions()) << "Could not read report sessions from database." << job->error();
            reply->finishReply(ChargingSessionsManager::ChargingSessionsErrorInternalError);
        }
    });
    enqueJob(job);
    return reply;
}

void ChargingSessionsDatabase::completeExports()
{
    QList<FinishedExport> finished;
    {
        const std::lock_guard<std::mutex> locker(m_exportMutex);
        finished.swap(m_finishedExports);
    }
    for (const FinishedExport &report : qAsConst(finished)) {
        std::thread thread;
        {
            const std::lock_guard<std::mutex> locker(m_exportMutex);
            auto it = m_exportThreads.find(report.reply);
            if (it != m_exportThreads.end()) {
                thread = std::move(it->second);
                m_exportThreads.erase(it);
            }
        }
        // It has handed over its result and is on its way out.
        if (thread.joinable())
            thread.join();
        if (report.error.type() != QSqlError::NoError) {
            qCWarning(dcChargingSessions()) << "Could not read report sessions from database." << report.error;
            report.reply->finishReply(ChargingSessionsManager::ChargingSessionsErrorInternalError);
        } else if (!report.written) {
            report.reply->finishReply(ChargingSessionsManager::ChargingSessionsErrorInternalError);
        } else {
            qCDebug(dcChargingSessions()) << "Report of" << report.rows << "sessions written to" << report.filePath;
            report.reply->finishReply();
        }
    }
}

void ChargingSessionsDatabase::waitForExports()
{
    // Reports already started are written to their end; their replies finish here.
    std::map<ProcessReply *, std::thread> threads;
    {
        const std::lock_guard<std::mutex> locker(m_exportMutex);
        threads.swap(m_exportThreads);
    }
    for (auto &entry : threads)
        entry.second.join();
    completeExports();
}

FetchDataReply *ChargingSessionsDatabase::enqueueSessionRead(const QString &statement, const QVariantList &bindValues)
{
    FetchDataReply *reply = new FetchDataReply(this);
    DatabaseJob *job = createJob(statement, bindValues);
    job->m_readsSessions = true;
    connect(job, &DatabaseJob::finished, this, [this, job, reply] {
        if (job->error().type() != QSqlError::NoError) {
            // The job's own error: the connection belongs to the worker, which is running the next job by now.
            qCWarning(dcChargingSessions()) << "Could read report from database." << job->queryString()
                                            << job->error().databaseText() << job->error().driverText();
            reply->finishReply(ChargingSessionsManager::ChargingSessionsErrorInternalError);
            return;
        }
        finishFetch(reply, job);
    });
    enqueJob(job);
    return reply;
}

bool ChargingSessionsDatabase::wipeDatabase()
{
    qCDebug(dcChargingSessions()) << "Wipe all database entries from" << m_databaseName;

    // The reports still being written read the file through connections of their own.
    waitForExports();
    bool deleted = false;
    runOnWorker([this, &deleted] {
        const QString statement = QStringLiteral("DELETE FROM chargingSessions;");
        {
            QSqlQuery query(m_db);
            if (!query.exec(statement)) {
                qCWarning(dcChargingSessions()) << "Unable to execute SQL query" << statement
                                                << m_db.lastError().databaseText() << m_db.lastError().driverText();
                return;
            }
        }
        if (m_db.lastError().type() != QSqlError::NoError) {
            qCWarning(dcChargingSessions()) << "Could not delete all charging session."
                                            << m_db.lastError().databaseText() << m_db.lastError().driverText();
            return;
        }
        removeConnection();
        deleted = true;
    });
    if (!deleted)
        return false;

    // No connection is left to run jobs on: later ones fail at once like those of a store that never opened.
    m_initialized = false;
    m_unusableReason = QStringLiteral("the database was wiped");

    if (QFile::exists(m_databaseName) && !QFile::remove(m_databaseName)) {
        qCWarning(dcChargingSessions()) << "Could not delete database file" << m_databaseName;
        return false;
    }
    // Closing the last connection normally removes them; another reader of the file keeps them.
    bool removed = true;
    for (const QString &suffix : companionSuffixes) {
        const QString companion = m_databaseName + suffix;
        if (QFile::exists(companion) && !QFile::remove(companion)) {
            qCWarning(dcChargingSessions()) << "Could not delete database file" << companion;
            removed = false;
        }
    }
    return removed;
}

Session ChargingSessionsDatabase::parseSession(const QSqlRecord &record)
{
    TextPool pool;
    return parseRow(record, SessionColumns(record), pool);
}

void ChargingSessionsDatabase::enqueJob(DatabaseJob *job)
{
    m_jobQueue.append(job);
    qCDebug(dcChargingSessions()) << "Scheduled job at position " << m_jobQueue.count() - 1 << " ("
                                  << m_jobQueue.count() << " jobs in the queue)";
    processQueue();
}

void ChargingSessionsDatabase::processQueue()
{
    if (m_initializing)
        return;
    if (!m_initialized) {
        // Finished from the event loop, so that a reply is never finished inside the call that made it.
        if (!m_jobQueue.isEmpty() && !m_failJobsPending) {
            m_failJobsPending = true;
            QMetaObject::invokeMethod(this, &ChargingSessionsDatabase::failQueuedJobs, Qt::QueuedConnection);
        }
        return;
    }
    if (m_jobQueue.isEmpty())
        return;
    bool startWorker = false;
    {
        // The worker takes the jobs from the front of this queue in the order they are handed over, which
        // is the order of the queue and so the order of the file.
        const std::lock_guard<std::mutex> locker(m_handOverMutex);
        while (!m_jobQueue.isEmpty()) {
            DatabaseJob *job = m_jobQueue.takeFirst();
            qCDebug(dcChargingSessions()) << "Processing DB queue. (" << m_jobQueue.count() << " jobs left in queue)";
            job->m_startTime = QDateTime::currentMSecsSinceEpoch();
            m_runningJobs.append(job);
            m_handedOverJobs.push_back(job);
        }
        startWorker = !std::exchange(m_workerBusy, true);
    }
    if (startWorker)
        m_worker.post([this] { runHandedOverJobs(); });
}

void ChargingSessionsDatabase::runHandedOverJobs()
{
    forever
    {
        std::vector<DatabaseJob *> jobs;
        {
            const std::lock_guard<std::mutex> locker(m_handOverMutex);
            if (m_handedOverJobs.empty()) {
                m_workerBusy = false;
                return;
            }
            jobs.push_back(m_handedOverJobs.front());
            m_handedOverJobs.pop_front();
            // Only writes that directly follow each other: a read or a report between them must see the
            // file as the writes before it left it and none of those after it.
            while (jobs.front()->m_write && !m_handedOverJobs.empty() && m_handedOverJobs.front()->m_write
                && jobs.size() < maximumGroupSize) {
                jobs.push_back(m_handedOverJobs.front());
                m_handedOverJobs.pop_front();
            }
        }
        if (jobs.size() > 1 && commitTogether(jobs)) {
            handBack([&jobs] {
                for (DatabaseJob *job : jobs)
                    job->m_executed = true;
            });
            continue;
        }
        // One job, or a group that failed and left nothing in the file: each on its own.
        for (DatabaseJob *job : jobs)
            executeJob(job);
    }
}

bool ChargingSessionsDatabase::commitTogether(const std::vector<DatabaseJob *> &jobs)
{
    // The transaction is run through SQLite's own calls on the connection's handle: after a failure only
    // sqlite3_get_autocommit() tells whether SQLite has ended it already.
    sqlite3 *connection = nullptr;
    const QVariant handle = m_db.driver()->handle();
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
        connection = *static_cast<sqlite3 *const *>(handle.constData());
    if (!connection)
        return false;
    // IMMEDIATE takes the write lock at once: a file locked by another process fails here, before any
    // statement ran, and the jobs then wait for it one by one as a single job does.
    if (sqlite3_exec(connection, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    bool failed = false;
    for (DatabaseJob *job : jobs) {
        runStatement(job);
        // Depending on the error SQLite undid the statement alone or the whole transaction; either way
        // the group is given up, so that no write is lost with another one's failure.
        if (job->m_error.isValid()) {
            failed = true;
            break;
        }
    }
    if (!failed && sqlite3_exec(connection, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    // A failed COMMIT may have left the transaction open (a reader holding the rollback journal's lock)
    // or have ended it already. ROLLBACK ends it in any case (statements still running are aborted), so
    // that the writes run again each with a commit of its own.
    if (!sqlite3_get_autocommit(connection))
        sqlite3_exec(connection, "ROLLBACK;", nullptr, nullptr, nullptr);
    if (!sqlite3_get_autocommit(connection)) {
        qCWarning(dcChargingSessions()) << "Could not roll back the writes of a failed transaction:"
                                        << sqlite3_errmsg(connection);
    }
    return false;
}

void ChargingSessionsDatabase::handleWorkerResults()
{
    // Emptied before the pending flag is cleared: a wake-up that the worker writes after that stays in the
    // eventfd and brings the main thread back, and what it handed back before is handled below.
    quint64 wakeUps = 0;
    if (::read(m_wakeUpFd, &wakeUps, sizeof wakeUps) < 0 && errno != EAGAIN)
        qCWarning(dcChargingSessions()) << "Could not read the store's wake-up:" << std::strerror(errno);
    std::optional<bool> lateInitialization;
    {
        std::lock_guard<std::mutex> locker(m_completionMutex);
        m_wakeUpPending = false;
        lateInitialization = std::exchange(m_lateInitialization, std::nullopt);
    }
    if (lateInitialization)
        onInitialized(*lateInitialization);
    completeExecutedJobs();
    completeExports();
}

void ChargingSessionsDatabase::handBack(const std::function<void()> &record)
{
    bool wakeUp = false;
    {
        std::lock_guard<std::mutex> locker(m_completionMutex);
        record();
        wakeUp = !std::exchange(m_wakeUpPending, true);
        // The destructor waits here without an event loop.
        m_jobExecuted.notify_all();
    }
    const quint64 one = 1;
    if (wakeUp && ::write(m_wakeUpFd, &one, sizeof one) < 0)
        qCWarning(dcChargingSessions()) << "Could not wake the main thread for the store:" << std::strerror(errno);
}

void ChargingSessionsDatabase::completeExecutedJobs()
{
    // Completions in the order the jobs ran. The destructor may have handled some already while it
    // waited for the worker.
    while (!m_runningJobs.isEmpty()) {
        DatabaseJob *job = m_runningJobs.constFirst();
        {
            std::lock_guard<std::mutex> locker(m_completionMutex);
            if (!job->m_executed)
                return;
        }
        handleJobFinished(job);
    }
}

void ChargingSessionsDatabase::handleJobFinished(DatabaseJob *job)
{
    m_runningJobs.removeFirst();
    emit job->finished();

    const qint64 duration = QDateTime::currentMSecsSinceEpoch() - job->m_startTime;
    job->deleteLater();
    qCDebug(dcChargingSessions()) << "DB job finished (Duration" << duration << "ms)";
}

void ChargingSessionsDatabase::runOnWorker(const std::function<void()> &function)
{
    m_worker.runAndWait(function);
}

void ChargingSessionsDatabase::executeJob(DatabaseJob *job)
{
    int backOffMs = 50;
    forever
    {
        runStatement(job);
        if (!isLockedError(job->m_error))
            break;
        if (!m_waitingForLock) {
            m_waitingForLock = true;
            m_lockedSince.start();
            qCWarning(dcChargingSessions()) << "The charging sessions database" << m_databaseName
                                            << "is locked by another process. Waiting for it; the statements are "
                                               "kept in their order and retried until it is writable again.";
        }
        QThread::msleep(static_cast<unsigned long>(backOffMs));
        backOffMs = qMin(backOffMs * 2, 2000);
    }
    if (m_waitingForLock) {
        m_waitingForLock = false;
        qCInfo(dcChargingSessions()) << "The charging sessions database is writable again after"
                                     << m_lockedSince.elapsed() << "ms";
    }

    // The destructor cannot tear the store down under this call: it closes the connection through
    // this thread, which is busy here until the call returns.
    handBack([job] { job->m_executed = true; });
}

void ChargingSessionsDatabase::runStatement(DatabaseJob *job)
{
    if (!job->m_exportFilePath.isEmpty()) {
        runExport(job);
        return;
    }
    job->m_results.clear();
    job->m_sessions.clear();
    QSqlQuery *query = preparedQuery(job->m_queryString, &job->m_error);
    if (!query) {
        // A locked file can already fail the prepare; its error is the one that tells.
        return;
    }
    for (int index = 0; index < job->m_bindValues.count(); ++index)
        query->bindValue(index, job->m_bindValues.at(index));
    query->exec();

    job->m_error = query->lastError();
    if (!job->m_error.isValid()) {
        // The field layout is the same for every row: take it once.
        QSqlRecord record = query->record();
        if (job->m_readsSessions) {
            const SessionColumns columns(record);
            TextPool pool;
            while (query->next())
                job->m_sessions.append(parseRow(*query, columns, pool));
        } else {
            const int columnCount = record.count();
            while (query->next()) {
                for (int column = 0; column < columnCount; ++column)
                    record.setValue(column, query->value(column));
                job->m_results.append(record);
            }
        }
    }
    job->m_lastInsertId = query->lastInsertId().toUInt();
    // Ends the statement: a reader left open would hold the file's read lock and keep the
    // write-ahead log from being checkpointed.
    query->finish();
}

void ChargingSessionsDatabase::runExport(DatabaseJob *job)
{
    job->m_error = QSqlError();
    // The report reads through a connection of its own on a thread of its own, SQLite's values as they
    // are where the Qt driver would make a QVariant of every column of every row. The worker waits only
    // until that connection has opened its read transaction: the report then sees every write queued
    // before it and none queued after, and the writes behind it go on while it is written (with the
    // write-ahead log a reader never holds up the writer).
    enum class State { Opening, Reading, Failed };
    struct Handover
    {
        State state = State::Opening;
        QSqlError error;
    };
    auto handover = std::make_shared<Handover>();
    ProcessReply *reply = job->m_exportReply;
    const QString databasePath = m_databaseName;
    const QString statement = job->m_queryString;
    const QVariantList bindValues = job->m_bindValues;
    const QString filePath = job->m_exportFilePath;

    std::unique_lock<std::mutex> locker(m_exportMutex);
    auto readAndWrite = [this, handover, reply, databasePath, statement, bindValues, filePath] {
        SessionCsvExport report(databasePath, statement, bindValues);
        const bool opened = report.open(busyTimeoutMs);
        {
            const std::lock_guard<std::mutex> locker(m_exportMutex);
            handover->state = opened ? State::Reading : State::Failed;
            handover->error = report.error();
            m_exportCondition.notify_all();
        }
        if (!opened)
            return;
        const bool written = report.run(filePath);
        {
            const std::lock_guard<std::mutex> locker(m_exportMutex);
            m_finishedExports.append({reply, written, report.error(), report.rowCount(), filePath});
        }
        // Woken like the worker's results, never through the main thread's event queue.
        handBack([] {});
    };
    try {
        m_exportThreads[reply] = std::thread(readAndWrite);
    } catch (const std::system_error &error) {
        // Out of threads: this report fails, the store goes on.
        m_exportThreads.erase(reply);
        job->m_error = QSqlError(QStringLiteral("Unable to start the report"), QString::fromLocal8Bit(error.what()),
            QSqlError::UnknownError);
        return;
    }
    m_exportCondition.wait(locker, [&handover] { return handover->state != State::Opening; });
    if (handover->state == State::Failed) {
        // Its thread ends without touching anything else; a locked file is tried again like any statement.
        std::thread thread = std::move(m_exportThreads[reply]);
        m_exportThreads.erase(reply);
        locker.unlock();
        thread.join();
        job->m_error = handover->error;
    }
}

QSqlQuery *ChargingSessionsDatabase::preparedQuery(const QString &statement, QSqlError *error)
{
    auto it = m_preparedQueries.find(statement);
    if (it != m_preparedQueries.end())
        return it->second.get();

    auto query = std::make_unique<QSqlQuery>(m_db);
    // Rows are read once, front to back: no need for the driver to keep them for scrolling.
    query->setForwardOnly(true);
    if (!query->prepare(statement)) {
        *error = query->lastError();
        return nullptr;
    }
    // The writes use a handful of statements; the queries vary with their filters, so the cache is
    // bounded and simply starts again when full.
    if (m_preparedQueries.size() >= maximumPreparedQueries)
        m_preparedQueries.clear();
    return m_preparedQueries.emplace(statement, std::move(query)).first->second.get();
}

ChargingSessionsDatabase::Initialization ChargingSessionsDatabase::initializeConnection()
{
    m_initFailedOnLock = false;
    if (initDatabase()) {
        qCDebug(dcChargingSessions()) << "Database initialized successfully.";
        return Initialization::Ready;
    }
    qCWarning(dcChargingSessions()) << "Failed to initialize the database" << m_db.databaseName();
    return m_initFailedOnLock ? Initialization::Locked : Initialization::Failed;
}

void ChargingSessionsDatabase::initializeWhenUnlocked()
{
    qCWarning(dcChargingSessions()) << "The charging sessions database" << m_databaseName
                                    << "is locked by another process. Waiting for it; sessions are kept in order "
                                       "and stored once it is writable again.";
    QElapsedTimer lockedSince;
    lockedSince.start();
    int backOffMs = 50;
    Initialization result = Initialization::Locked;
    while (result == Initialization::Locked && !m_stopping) {
        QThread::msleep(static_cast<unsigned long>(backOffMs));
        backOffMs = qMin(backOffMs * 2, 2000);
        // Only tried once nobody else holds the file, so that a wait does not log a failure per attempt.
        {
            QSqlQuery probe(m_db);
            if (!probe.exec(QStringLiteral("BEGIN EXCLUSIVE;")))
                continue;
            probe.exec(QStringLiteral("ROLLBACK;"));
        }
        result = initializeConnection();
    }
    if (result == Initialization::Ready) {
        qCInfo(dcChargingSessions()) << "The charging sessions database is writable again after"
                                     << lockedSince.elapsed() << "ms";
    }
    handBack([this, result] { m_lateInitialization = result == Initialization::Ready; });
}

void ChargingSessionsDatabase::onInitialized(bool ready)
{
    m_initializing = false;
    m_initialized = ready;
    if (!ready)
        warnUnusable();
    processQueue();
}

void ChargingSessionsDatabase::warnUnusable()
{
    // Said once; the jobs handed to the store from now on fail at once instead of waiting for ever.
    qCWarning(dcChargingSessions()).nospace().noquote()
        << "The charging sessions database \"" << m_databaseName << "\" is unusable: " << m_unusableReason
        << ". Sessions are not recorded and session queries fail until the plug-in is started again.";
}

void ChargingSessionsDatabase::restoreCompanionPermissions() const
{
    // SQLite creates the -shm file with the permissions the database file has at that moment and a
    // connection that could only read leaves it behind. Once the database file is writable again, such a
    // read-only -shm (or -wal) would keep every write failing with "attempt to write a readonly database".
    const QFileInfo database(m_databaseName);
    if (!database.exists() || !database.isWritable())
        return;
    for (const QString &suffix : companionSuffixes) {
        const QFileInfo companion(m_databaseName + suffix);
        if (!companion.exists() || companion.isWritable() || companion.ownerId() != database.ownerId())
            continue;
        if (QFile::setPermissions(companion.filePath(), database.permissions()))
            qCInfo(dcChargingSessions()) << "Made" << companion.filePath() << "writable like the database file";
        else
            qCWarning(dcChargingSessions()) << "Could not make" << companion.filePath() << "writable";
    }
}

bool ChargingSessionsDatabase::initDatabase()
{
    m_db.close();
    restoreCompanionPermissions();
    if (!m_db.open()) {
        qCWarning(dcChargingSessions()) << "Could not open the charging sessions database" << m_db.databaseName()
                                        << m_db.lastError();
        m_unusableReason = QStringLiteral("opening it failed (%1)").arg(m_db.lastError().text());
        m_initFailedOnLock = isLockedError(m_db.lastError());
        return false;
    }

    const QStringList tables = m_db.tables();
    qCDebug(dcChargingSessions()) << "Tables" << tables;

    if (tables.isEmpty()) {
        const QStringList statements = {
            QStringLiteral("PRAGMA foreign_keys = ON;"),
            QStringLiteral("PRAGMA user_version = %1;").arg(schemaVersion),
        };
        for (const QString &statement : statements) {
            QSqlQuery query(m_db);
            if (!query.exec(statement)) {
                qCWarning(dcChargingSessions()) << "Unable to execute SQL query" << statement
                                                << m_db.lastError().databaseText() << m_db.lastError().driverText();
                m_unusableReason = QStringLiteral("\"%1\" failed (%2)").arg(statement, query.lastError().text());
                m_initFailedOnLock = isLockedError(query.lastError());
                return false;
            }
        }
        if (!migrateDatabase())
            return false;
    } else {
        const QString statement = QStringLiteral("PRAGMA user_version;");
        QSqlQuery query(m_db);
        if (!query.exec(statement)) {
            qCWarning(dcChargingSessions()) << "Unable to execute SQL query" << statement
                                            << m_db.lastError().databaseText() << m_db.lastError().driverText();
        }
        while (query.next()) {
            m_currentVersion = query.value(QStringLiteral("user_version")).toUInt();
            qCDebug(dcChargingSessions()) << "The current database version is" << m_currentVersion;
        }
        query.finish();
        if (!migrateDatabase())
            return false;
    }

    if (!m_db.tables().contains(tableName) && !createTable(tableName, tableSchema))
        return false;
    createIndexes();
    useWriteAheadLog();
    return true;
}

void ChargingSessionsDatabase::createIndexes()
{
    // The open-session query of every start and the report and D-Bus queries select by end time, for
    // all cars or per car; without these indexes each of them reads the whole table, so start-up and
    // reports would grow with the history. The table and user_version stay as they are: a file with
    // the indexes is the same version 2, and SQLite keeps them current on every write, whichever
    // build writes. An index that cannot be built costs speed, not sessions, so the store goes on.
    for (const QString &statement : sessionIndexes) {
        QSqlQuery query(m_db);
        if (!query.exec(statement))
            qCWarning(dcChargingSessions()) << "Could not create index" << statement << query.lastError();
    }
}

void ChargingSessionsDatabase::useWriteAheadLog()
{
    // With the write-ahead log and synchronous FULL a commit costs one sync of the log, as durable as the
    // rollback journal's four syncs. The mode is stored in the file, which stays an ordinary SQLite
    // file for the sqlite3 tool; it needs the -wal and -shm files beside it, so the directory must be
    // writable. Where the switch fails the store keeps the file's journal mode and works as before.
    {
        const QString statement = QStringLiteral("PRAGMA journal_mode = WAL;");
        QSqlQuery query(m_db);
        const bool switched = query.exec(statement) && query.next()
            && query.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
        if (!switched) {
            qCWarning(dcChargingSessions())
                << "Could not switch the charging sessions database to write-ahead logging:" << statement
                << (query.isActive() ? query.value(0).toString() : query.lastError().text())
                << "- every write costs more syncs";
        }
    }
    const QString statement = QStringLiteral("PRAGMA synchronous = FULL;");
    QSqlQuery query(m_db);
    if (!query.exec(statement))
        qCWarning(dcChargingSessions()) << "Unable to execute SQL query" << statement << query.lastError();
}

bool ChargingSessionsDatabase::migrateDatabase()
{
    if (m_currentVersion > 1)
        return true;
    if (!m_db.tables().contains(tableName))
        return true;

    // ALTER TABLE is transactional in SQLite: the upgrade lands whole or not at all. Files written before
    // the migration was atomic can hold part of the new columns; only the missing ones are added then,
    // which completes such a file instead of failing on a duplicate column.
    auto fail = [this](const QString &statement, const QSqlError &error) {
        qCWarning(dcChargingSessions()) << "Failed to execute migration query" << statement << error;
        m_unusableReason = QStringLiteral("migrating it failed at \"%1\" (%2)").arg(statement, error.text());
        m_initFailedOnLock = isLockedError(error);
        m_db.rollback();
        return false;
    };

    if (!m_db.transaction())
        return fail(QStringLiteral("BEGIN"), m_db.lastError());

    QStringList presentColumns;
    {
        const QString statement = QStringLiteral("PRAGMA table_info(chargingSessions);");
        QSqlQuery query(m_db);
        if (!query.exec(statement))
            return fail(statement, query.lastError());
        while (query.next())
            presentColumns << query.value(QStringLiteral("name")).toString();
    }

    QStringList statements;
    for (const QString &column : versionTwoColumns) {
        // SQLite compares column names without regard to case.
        if (presentColumns.contains(column, Qt::CaseInsensitive)) {
            qCDebug(dcChargingSessions())
                << "Column" << column << "is already present, completing an interrupted migration";
            continue;
        }
        statements << QStringLiteral("ALTER TABLE chargingSessions ADD COLUMN %1 TEXT;").arg(column);
    }
    statements << QStringLiteral("PRAGMA user_version = %1;").arg(schemaVersion);

    for (const QString &statement : std::as_const(statements)) {
        QSqlQuery query(m_db);
        if (!query.exec(statement))
            return fail(statement, query.lastError());
    }

    {
        // As a statement: its error carries SQLite's code, which tells a locked file from a broken one.
        QSqlQuery commit(m_db);
        if (!commit.exec(QStringLiteral("COMMIT;")))
            return fail(QStringLiteral("COMMIT"), commit.lastError());
    }

    m_currentVersion = schemaVersion;
    return true;
}

bool ChargingSessionsDatabase::createTable(const QString &tableName, const QString &schema)
{
    qCDebug(dcChargingSessions()) << "Creating table" << tableName << schema;

    const QString statement = QStringLiteral("CREATE TABLE IF NOT EXISTS %1 %2;").arg(tableName, schema);
    QSqlQuery query(m_db);
    if (!query.exec(statement)) {
        qCWarning(dcChargingSessions()) << "Failed to execute query" << statement << query.lastError();
        m_unusableReason = QStringLiteral("creating the table failed (%1)").arg(query.lastError().text());
        m_initFailedOnLock = isLockedError(query.lastError());
        return false;
    }
    if (m_db.lastError().type() != QSqlError::NoError) {
        qCWarning(dcChargingSessions()) << "Could not create table in database." << statement
                                        << m_db.lastError().databaseText() << m_db.lastError().driverText();
        m_unusableReason = QStringLiteral("creating the table failed (%1)").arg(m_db.lastError().text());
        return false;
    }
    return true;
}

void ChargingSessionsDatabase::closeDatabase()
{
    qCDebug(dcChargingSessions()) << "Closing Database";
    runOnWorker([this] { removeConnection(); });
}

void ChargingSessionsDatabase::removeConnection()
{
    // Prepared statements belong to the connection and must go before it.
    m_preparedQueries.clear();
    if (m_db.isOpen())
        m_db.close();
    m_db = QSqlDatabase();
    if (!m_connectionName.isEmpty())
        QSqlDatabase::removeDatabase(m_connectionName);
}

DatabaseJob *ChargingSessionsDatabase::createJob(
    const QString &queryString, const QVariantList &bindValues, bool logStatement)
{
    if (logStatement)
        qCDebug(dcChargingSessions()) << queryString.toUtf8().constData();
    return new DatabaseJob(queryString, bindValues);
}

void ChargingSessionsDatabase::finishFetch(FetchDataReply *reply, DatabaseJob *job)
{
    reply->m_sessions = std::move(job->m_sessions);
    reply->finishReply();
}

void ChargingSessionsDatabase::failQueuedJobs()
{
    m_failJobsPending = false;
    while (!m_jobQueue.isEmpty()) {
        DatabaseJob *job = m_jobQueue.takeFirst();
        job->m_error = QSqlError(
            QStringLiteral("The charging sessions database is unusable"), m_unusableReason, QSqlError::ConnectionError);
        emit job->finished();
        job->deleteLater();
    }
}
