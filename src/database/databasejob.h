// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef DATABASEJOB_H
#define DATABASEJOB_H

#include <QList>
#include <QObject>
#include <QSqlError>
#include <QSqlRecord>
#include <QVariantList>

// One statement with its positional bind values. The store runs it on its worker thread, on the
// connection that thread owns, and emits finished() on the main thread; handlers may read the job
// then but must not keep the pointer, the job deletes itself later.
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
};

#endif // DATABASEJOB_H
