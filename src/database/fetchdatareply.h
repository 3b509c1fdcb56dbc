// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef FETCHDATAREPLY_H
#define FETCHDATAREPLY_H

#include "processreply.h"
#include "session.h"

#include <QList>

// Completion of a session query: sessions() holds the result once the reply finished without error.
class FetchDataReply : public ProcessReply
{
    Q_OBJECT
public:
    explicit FetchDataReply(QObject *parent);

    QList<Session> sessions() const;

private:
    friend class ChargingSessionsDatabase;

    QList<Session> m_sessions;
};

#endif // FETCHDATAREPLY_H
