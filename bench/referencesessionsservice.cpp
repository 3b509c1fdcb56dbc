// SPDX-License-Identifier: GPL-3.0-or-later
#include "referencesessionsservice.h"

// Keeps the prepared reply so that each call only returns it and does no work of its own.
ReferenceSessionsService::ReferenceSessionsService(const QVariantList &reply, QObject *parent)
    : QObject(parent)
    , m_reply(reply)
{
}

// Ignores every filter and returns the stored list as it is, so a call costs only the bus round
// trip.
QVariantList ReferenceSessionsService::GetSessions(const QStringList &carThingIds, qlonglong startTimestamp,
    qlonglong endTimestamp, const QString &authorizedUsername, const QString &triggerUsername,
    const QString &authorizedTagHash)
{
    // Q_UNUSED only silences unused-parameter warnings; the arguments stay for the signature.
    Q_UNUSED(carThingIds)
    Q_UNUSED(startTimestamp)
    Q_UNUSED(endTimestamp)
    Q_UNUSED(authorizedUsername)
    Q_UNUSED(triggerUsername)
    Q_UNUSED(authorizedTagHash)
    return m_reply;
}
