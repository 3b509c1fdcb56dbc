// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef DATABASETESTSUPPORT_H
#define DATABASETESTSUPPORT_H

#include "chargingsessionsmanager.h"
#include "fetchdatareply.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTest>
#include <QUuid>

// A second, independent connection to a database file, used by the tests to build fixtures and to
// read back what the store wrote, with plain SQL.
class SqlFile
{
public:
    // The connection name is a fresh UUID, so it never collides with the store's connections or
    // with another SqlFile on the same path. If opening fails there is only a warning, and later
    // statements fail and warn in their turn.
    explicit SqlFile(const QString &path)
        : m_name(QUuid::createUuid().toString())
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        if (!db.open())
            qWarning() << "Test connection failed to open" << path << db.lastError();
    }
    // The connection is closed and removed by name once no handle from db() is left, so the path
    // can be opened again by later checks.
    ~SqlFile()
    {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    // Copies would remove the same named connection twice.
    SqlFile(const SqlFile &) = delete;
    SqlFile &operator=(const SqlFile &) = delete;

    // Passes false so that looking up the connection never reopens a closed one.
    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }

    // Values are bound by position in their list order. A statement that fails to prepare shows up
    // as a failed exec, with the warning.
    bool exec(const QString &statement, const QVariantList &bindValues = {}) const
    {
        QSqlQuery query(db());
        query.prepare(statement);
        for (const QVariant &value : bindValues)
            query.addBindValue(value);
        if (!query.exec()) {
            qWarning() << "Test statement failed" << statement << query.lastError();
            return false;
        }
        return true;
    }

    // Each row holds its columns in select order. On failure, the result is empty and a warning is
    // logged.
    QList<QVariantList> rows(const QString &statement, const QVariantList &bindValues = {}) const
    {
        QList<QVariantList> result;
        QSqlQuery query(db());
        query.prepare(statement);
        for (const QVariant &value : bindValues)
            query.addBindValue(value);
        if (!query.exec()) {
            qWarning() << "Test query failed" << statement << query.lastError();
            return result;
        }
        while (query.next()) {
            QVariantList row;
            for (int i = 0; i < query.record().count(); ++i)
                row << query.value(i);
            result << row;
        }
        return result;
    }

    // The first column of the first row. It is an invalid QVariant when the statement yields no
    // row or fails.
    QVariant value(const QString &statement, const QVariantList &bindValues = {}) const
    {
        const QList<QVariantList> result = rows(statement, bindValues);
        return result.isEmpty() || result.first().isEmpty() ? QVariant() : result.first().first();
    }

    QStringList columnNames(const QString &table = QStringLiteral("chargingSessions")) const
    {
        QStringList names;
        for (const QVariantList &row : rows(QStringLiteral("PRAGMA table_info(%1);").arg(table)))
            names << row.at(1).toString();
        return names;
    }

private:
    QString m_name;
};

// What a FetchDataReply finished with; the reply itself deletes itself right after.
struct FetchResult
{
    // Set once the reply has reported, either at watch time or in its finished() handler.
    bool finished = false;
    // True only when the reply had already finished before watchReply looked at it.
    bool finishedSynchronously = false;
    ChargingSessionsManager::ChargingSessionsError error = ChargingSessionsManager::ChargingSessionsErrorNoError;
    // Copied out, because the reply deletes itself soon after finishing.
    QList<Session> sessions;

    QStringList sessionIds() const
    {
        QStringList ids;
        for (const Session &session : sessions)
            ids << session.sessionId;
        return ids;
    }
};

// Follows a reply from the moment it is returned: it deletes itself once control returns to the event loop
// after finishing, so its outcome is taken in the finished() handler.
inline std::shared_ptr<FetchResult> watchReply(FetchDataReply *reply)
{
    auto result = std::make_shared<FetchResult>();
    // A reply that finished before this call has already emitted finished(), so a connection made
    // now would never fire.
    if (reply->isFinished()) {
        result->finished = result->finishedSynchronously = true;
        result->error = reply->error();
        result->sessions = reply->sessions();
        return result;
    }
    // The reply is the context object, so the connection goes away with the reply. The shared
    // result stays valid for the test.
    QObject::connect(reply, &ProcessReply::finished, reply, [result, reply] {
        result->finished = true;
        result->error = reply->error();
        result->sessions = reply->sessions();
    });
    return result;
}

// Spins the event loop for at most 10 seconds. On timeout it warns and returns a result whose
// finished is still false.
inline FetchResult waitForReply(FetchDataReply *reply)
{
    const std::shared_ptr<FetchResult> result = watchReply(reply);
    if (!QTest::qWaitFor([result] { return result->finished; }, 10000))
        qWarning() << "Reply did not finish in time";
    return *result;
}

// Every message of the process, from every thread, in the order they were made. The plug-in's debug lines
// are among them however the test is started: the cases read them.
class MessageLog
{
public:
    struct Message
    {
        QtMsgType type;
        QString category;
        QString text;
    };

    // Turns on debug output of the ChargingSessions category and chains to the handler installed
    // before, so output still reaches the console.
    static void install()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("ChargingSessions.debug=true"));
        s_previous = qInstallMessageHandler(&MessageLog::handler);
    }
    // Restores the earlier handler and drops the filter rules set by install().
    static void uninstall()
    {
        qInstallMessageHandler(s_previous);
        QLoggingCategory::setFilterRules(QString());
    }

    // Called before each test case, so counts and texts cover only that case.
    static void clear()
    {
        QMutexLocker locker(&s_mutex);
        s_messages.clear();
    }
    // Returns a copy taken under the lock, so callers can iterate while other threads keep
    // logging.
    static QList<Message> messages()
    {
        QMutexLocker locker(&s_mutex);
        return s_messages;
    }
    // With the default empty text, every message of the given type matches.
    static QStringList texts(QtMsgType type, const QString &containing = QString())
    {
        QStringList result;
        for (const Message &message : messages()) {
            if (message.type == type && message.text.contains(containing))
                result << message.text;
        }
        return result;
    }
    // Counts matches across all message types.
    static int count(const QString &containing)
    {
        int n = 0;
        for (const Message &message : messages())
            n += message.text.contains(containing) ? 1 : 0;
        return n;
    }

private:
    // Records the message and only then forwards it. The lock is released before forwarding, so
    // the previous handler never runs under the mutex.
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        {
            QMutexLocker locker(&s_mutex);
            s_messages.append({type, QString::fromLatin1(context.category), text});
        }
        if (s_previous)
            s_previous(type, context, text);
    }

    // Inline statics, so the header can be included from several test sources without separate
    // definitions.
    static inline QtMessageHandler s_previous = nullptr;
    static inline QMutex s_mutex;
    static inline QList<Message> s_messages;
};

#endif // DATABASETESTSUPPORT_H
