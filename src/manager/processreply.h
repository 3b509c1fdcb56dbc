// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PROCESSREPLY_H
#define PROCESSREPLY_H

#include "chargingsessionsmanager.h"

#include <QObject>

// Completion of an asynchronous operation. It may be finished before the call that created it
// returns: test isFinished() before waiting for finished(). It deletes itself after finishing.
class ProcessReply : public QObject
{
    Q_OBJECT
public:
    explicit ProcessReply(QObject *parent);

    ChargingSessionsManager::ChargingSessionsError error() const;
    bool isFinished() const;

    qint64 startTime() const;
    void setStartTime(qint64 startTime);

    void finishReply();
    void finishReply(ChargingSessionsManager::ChargingSessionsError error);

signals:
    void finished();

private:
    ChargingSessionsManager::ChargingSessionsError m_error = ChargingSessionsManager::ChargingSessionsErrorNoError;
    bool m_finished = false;
    qint64 m_startTime = 0;
};

#endif // PROCESSREPLY_H
