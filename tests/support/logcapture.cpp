// SPDX-License-Identifier: GPL-3.0-or-later
#include "logcapture.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>

namespace {

// A message handler is process-wide by nature; only one capture is active at a time. Pool threads (CSV
// writers, database jobs) log too, hence the mutex.
QMutex s_mutex;
QString s_category;
QStringList s_messages;
QtMessageHandler s_previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    bool captured = false;
    {
        QMutexLocker locker(&s_mutex);
        captured = context.category && s_category == QLatin1String(context.category);
        if (captured)
            s_messages.append(message);
    }
    // Warnings still reach the test framework, so QTest::ignoreMessage keeps working.
    const bool quiet = captured && (type == QtDebugMsg || type == QtInfoMsg);
    if (!quiet && s_previousHandler)
        s_previousHandler(type, context, message);
}

} // namespace

LogCapture::LogCapture(const QString &category)
{
    {
        QMutexLocker locker(&s_mutex);
        s_category = category;
        s_messages.clear();
    }
    QLoggingCategory::setFilterRules(category + QStringLiteral(".debug=true"));
    s_previousHandler = qInstallMessageHandler(captureMessage);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(s_previousHandler);
    QLoggingCategory::setFilterRules(QString());
    QMutexLocker locker(&s_mutex);
    s_category.clear();
    s_messages.clear();
}

QStringList LogCapture::messages() const
{
    QMutexLocker locker(&s_mutex);
    return s_messages;
}

int LogCapture::count(const QString &prefix) const
{
    QMutexLocker locker(&s_mutex);
    return static_cast<int>(
        std::count_if(s_messages.cbegin(), s_messages.cend(), [&](const QString &m) { return m.startsWith(prefix); }));
}

void LogCapture::clear()
{
    QMutexLocker locker(&s_mutex);
    s_messages.clear();
}
