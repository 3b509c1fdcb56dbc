// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef DATABASEJOB_H
#define DATABASEJOB_H

#include "session.h"

#include <QList>
#include <QObject>
#include <QSqlError>
#include <QSqlRecord>
#include <QVariantList>

// One statement with its positional bind values. The store runs it on its worker thread, on the
// connection that thread owns, and emits finished() on the main thread; handlers may read the job
// then but must not keep the pointer, the job deletes itself later.
class ProcessReply;

class DatabaseJob : public QObject
{
    Q_OBJECT
public:
    DatabaseJob(const QString &queryString, const QVariantList &bindValues);

    QString queryString() const;
    QVariantList bindValues() const;
    qint64 startTime() const;
    QSqlError error() const;
    QList<QSqlRecord> results() const;

signals:
    void finished();

private:
    friend class ChargingSessionsDatabase;

    QString m_queryString;
    QVariantList m_bindValues;
    qint64 m_startTime = 0;
    QSqlError m_error;
    QList<QSqlRecord> m_results;
    // A read of session rows: the worker turns each row into a Session at once and keeps no records,
    // so that a large result is held once.
    bool m_readsSessions = false;
    QList<Session> m_sessions;
    // A report written while its rows are read (SessionCsvExport): the file, and the reply its thread finishes.
    QString m_exportFilePath;
    ProcessReply *m_exportReply = nullptr;
    // A write of the store's own (session insert or update): writes queued one after the other may be
    // committed together.
    bool m_write = false;
    // The row id of an insert, recorded by the worker right after the statement.
    quint32 m_lastInsertId = 0;
    // Set by the worker once the statement ran (under the store's mutex).
    bool m_executed = false;
};

#endif // DATABASEJOB_H
