// SPDX-License-Identifier: GPL-3.0-or-later
#include "processreply.h"

ProcessReply::ProcessReply(QObject *parent)
    : QObject(parent)
{
}

ChargingSessionsManager::ChargingSessionsError ProcessReply::error() const
{
    return m_error;
}

bool ProcessReply::isFinished() const
{
    return m_finished;
}

qint64 ProcessReply::startTime() const
{
    return m_startTime;
}

void ProcessReply::setStartTime(qint64 startTime)
{
    m_startTime = startTime;
}

void ProcessReply::finishReply()
{
    m_finished = true;
    emit finished();
    // Deferred, so that a caller whose reply finished inside the creating call can still read it.
    deleteLater();
}

void ProcessReply::finishReply(ChargingSessionsManager::ChargingSessionsError error)
{
    m_error = error;
    finishReply();
}
