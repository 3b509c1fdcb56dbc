// SPDX-License-Identifier: GPL-3.0-or-later
#include "databasejob.h"

// Only the statement and its values are set here. The other members keep their defaults until the
// store, a friend class, fills them in.
DatabaseJob::DatabaseJob(const QString &queryString, const QVariantList &bindValues)
    : m_queryString(queryString)
    , m_bindValues(bindValues)
{
}

QString DatabaseJob::queryString() const
{
    return m_queryString;
}

QVariantList DatabaseJob::bindValues() const
{
    return m_bindValues;
}

qint64 DatabaseJob::startTime() const
{
    return m_startTime;
}

QSqlError DatabaseJob::error() const
{
    return m_error;
}

// Returns the records by value. A read of session rows keeps none here, because its rows go to
// m_sessions instead.
QList<QSqlRecord> DatabaseJob::results() const
{
    return m_results;
}
