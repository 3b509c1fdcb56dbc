// SPDX-License-Identifier: GPL-3.0-or-later
#include "chargingsessionsdbusinterface.h"

#include "chargingsessionsdatabase.h"
#include "chargingsessionslogging.h"
#include "chargingsessionsmanager.h"
#include "fetchdatareply.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QEventLoop>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QUuid>

namespace {

const QString serviceName = QStringLiteral("io.zolta.energy.chargingsessions");
const QString objectPath = QStringLiteral("/io/zolta/energy/chargingsessions");
const QString interfaceName = QStringLiteral("io.zolta.energy.chargingsessions");

// Rounds offset up to the next multiple of alignment, since D-Bus pads each value to the alignment
// of its type: aligned(13, 8) = (13 + 7) / 8 * 8 = 16, and an offset that is already aligned stays
// as it is, so aligned(16, 8) = 16. Alignment must be positive.
qint64 aligned(qint64 offset, int alignment)
{
    return (offset + alignment - 1) / alignment * alignment;
}

// The UTF-8 length of the text, counted without converting it: the size check runs over every string
// of a reply of thousands of sessions.
qint64 utf8Length(const QString &text)
{
    qint64 length = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        // Each UTF-16 unit is sized as the UTF-8 it becomes. Below 0x80 is one byte, below 0x800
        // two bytes, a surrogate pair four bytes and any other unit three. For example "é"
        // (U+00E9) counts 2 and "€" (U+20AC) counts 3.
        const char16_t unit = text.at(i).unicode();
        if (unit < 0x80) {
            length += 1;
        } else if (unit < 0x800) {
            length += 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
            length += 4;
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            length += 1; // an unpaired half goes out as "?"
        } else {
            length += 3;
        }
    }
    return length;
}

// A D-Bus string is a 4-aligned length word, the UTF-8 bytes and a nul. For "abc" at offset 5 the
// result is aligned 8, plus 4 is 12, plus 3 and the nul is 16.
qint64 marshalledString(qint64 offset, const QString &text)
{
    return aligned(offset, 4) + 4 + utf8Length(text) + 1;
}

// One dictionary value inside its variant: signature (length byte, one type code, nul), then the value.
qint64 marshalledValue(qint64 offset, const QVariant &value)
{
    // The signature bytes have no alignment, so they follow the offset directly. Only the value
    // after them is padded.
    offset += 3;
    switch (value.metaType().id()) {
    case QMetaType::QString:
        return marshalledString(offset, value.toString());
    case QMetaType::LongLong:
    case QMetaType::Double:
        // A qlonglong and a double are both 8-aligned, 8-byte values.
        return aligned(offset, 8) + 8;
    default:
        // The session dictionary holds nothing else; count a wide value so that the bound stays safe.
        return aligned(offset, 8) + 8 + value.toString().toUtf8().size();
    }
}

} // namespace

struct ChargingSessionsDBusInterface::PendingRequest
{
    QDBusMessage message;
    bool local = false;
    int pending = 0;
    bool failed = false;
    QList<Session> sessions;
    QVariantList result;
    QEventLoop *loop = nullptr;
};

ChargingSessionsDBusInterface::ChargingSessionsDBusInterface(ChargingSessionsManager *manager, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_connection(QDBusConnection::systemBus())
{
    if (!m_connection.isConnected()) {
        qCWarning(dcChargingSessions()) << "Cannot register DBus interface. System bus is not connected.";
        return;
    }

    if (!m_connection.registerService(serviceName)) {
        const QString registrationError = m_connection.lastError().message();
        QDBusConnectionInterface *bus = m_connection.interface();
        const QString owner = bus ? bus->serviceOwner(serviceName).value() : QString();
        if (owner.isEmpty()) {
            qCWarning(dcChargingSessions()) << "Failed to register DBus service" << serviceName << registrationError;
            return;
        }
        // The object is still exported on our own connection, but callers reach the owner of the name.
        qCWarning(dcChargingSessions()).noquote()
            << "The DBus service name" << serviceName << "is owned by another connection (" + owner + ")."
            << "Callers of the service reach that one, not this plug-in.";
    }

    if (!m_connection.registerObject(objectPath, this, QDBusConnection::ExportAllSlots)) {
        qCWarning(dcChargingSessions()) << "Failed to register DBus object at" << objectPath
                                        << m_connection.lastError().message();
        return;
    }
    qCDebug(dcChargingSessions()) << "Charging sessions DBus interface registered at" << serviceName << objectPath
                                  << interfaceName;
}

qint64 ChargingSessionsDBusInterface::maximumReplySize() const
{
    return m_maximumReplySize;
}

void ChargingSessionsDBusInterface::setMaximumReplySize(qint64 bytes)
{
    m_maximumReplySize = bytes;
}

QVariantMap ChargingSessionsDBusInterface::serializeSession(const Session &session) const
{
    return {
        {QStringLiteral("sessionId"), session.sessionId},
        {QStringLiteral("chargerName"), session.chargerName},
        {QStringLiteral("chargerSerialNumber"), session.chargerSerialNumber},
        {QStringLiteral("carName"), session.carName},
        {QStringLiteral("startTimestamp"), qlonglong(session.startTimestamp.toSecsSinceEpoch())},
        {QStringLiteral("endTimestamp"), qlonglong(session.endTimestamp.toSecsSinceEpoch())},
        {QStringLiteral("sessionEnergy"), session.sessionEnergy},
        {QStringLiteral("energyStart"), session.energyStart},
        {QStringLiteral("energyEnd"), session.energyEnd},
        {QStringLiteral("authorizedUsername"), session.authorizedUsername},
        {QStringLiteral("authorizedDisplayName"), session.authorizedDisplayName},
        {QStringLiteral("authorizedTagHash"), session.authorizedTagHash},
        {QStringLiteral("triggerUsername"), session.triggerUsername},
        {QStringLiteral("triggerDisplayName"), session.triggerDisplayName},
        {QStringLiteral("triggerSourceName"), session.triggerSourceName},
    };
}

qint64 ChargingSessionsDBusInterface::marshalledSize(const QVariantMap &sessionMap, qint64 offset)
{
    // The element variant's signature "a{sv}", the dictionary's length word, then its entries, each
    // starting on an 8-byte boundary.
    qint64 end = offset + 7;
    // The 7 bytes added above are the signature's length byte, the five characters of "a{sv}" and
    // its nul. The dictionary's length word that follows is 4-aligned.
    end = aligned(end, 4) + 4;
    for (auto it = sessionMap.cbegin(); it != sessionMap.cend(); ++it) {
        // The padding of each entry depends on the absolute position. That is why the caller
        // passes the running offset rather than 0, and why the same map can take a different size
        // elsewhere in the reply.
        end = aligned(end, 8);
        end = marshalledString(end, it.key());
        end = marshalledValue(end, it.value());
    }
    // Only the growth is returned, so that the caller can add it to its running total.
    return end - offset;
}

QVariantList ChargingSessionsDBusInterface::GetSessions(const QStringList &carThingIds, qlonglong startTimestamp,
    qlonglong endTimestamp, const QString &authorizedUsername, const QString &triggerUsername,
    const QString &authorizedTagHash)
{
    // A call from C++ rather than over the bus has no message to answer; it is served like a local call.
    const bool fromBus = calledFromDBus();
    // The reply is delayed only for remote calls, so Qt sends no automatic answer for them. Their
    // reply or error is sent later by completeRequest(), handleFetchFinished() or refuse().
    const bool local = !fromBus || message().service() == m_connection.baseService();
    if (!local)
        setDelayedReply(true);
    const QDBusMessage callMessage = fromBus ? message() : QDBusMessage();

    // A remote caller gets a D-Bus error reply. A local caller only sees the empty list.
    auto refuse = [&](const QString &errorText) {
        if (!local)
            sendErrorReply(callMessage, errorText);
        return QVariantList();
    };

    if (!m_connection.isConnected()) {
        qCWarning(dcChargingSessions()) << "Cannot handle GetSessions. System bus not connected.";
        return refuse(QStringLiteral("System bus not connected"));
    }
    if (!m_manager || !m_manager->database()) {
        qCWarning(dcChargingSessions()) << "Cannot handle GetSessions. Database is not available.";
        return refuse(QStringLiteral("Charging sessions database is not available"));
    }
    // The range is checked only when both sides are given, because 0 or less leaves a side open.
    // Start 200 with end 100 is refused, while start 200 with end 0 is accepted.
    if (startTimestamp > 0 && endTimestamp > 0 && startTimestamp > endTimestamp) {
        qCWarning(dcChargingSessions()) << "Cannot handle GetSessions. Invalid timerange:" << startTimestamp
                                        << endTimestamp;
        return refuse(QStringLiteral("Invalid timerange"));
    }

    // Ids are compared once parsed, so that one car written in several forms is queried once. A text that
    // is no id selects every car: then the one all-cars query answers for all of them.
    QList<ThingId> carIds;
    QSet<ThingId> seen;
    bool allCars = false;
    for (const QString &text : carThingIds) {
        if (text.isEmpty())
            continue;
        const ThingId carId = ThingId::fromString(text);
        if (carId.isNull())
            allCars = true;
        if (seen.contains(carId))
            continue;
        seen.insert(carId);
        carIds.append(carId);
    }
    // The limit counts distinct ids after the dedup, including the null id of an unparsable text.
    // It is checked before the collapse to all cars, so 1001 distinct texts are refused even when
    // one of them is no id.
    if (carIds.size() > maximumCarIds) {
        qCWarning(dcChargingSessions()) << "Cannot handle GetSessions. Too many car ids:" << carIds.size();
        return refuse(QStringLiteral("Too many car ids: %1 distinct ids given, at most %2 per call")
                          .arg(carIds.size())
                          .arg(maximumCarIds));
    }
    // A single query with the null id stands for every car, both when no id was given and when any
    // text failed to parse.
    if (allCars || carIds.isEmpty())
        carIds = {ThingId()};

    // A side that is 0 or less becomes an invalid QDateTime, which is passed to the store as an
    // open side.
    const QDateTime from = startTimestamp > 0 ? QDateTime::fromSecsSinceEpoch(startTimestamp) : QDateTime();
    const QDateTime to = endTimestamp > 0 ? QDateTime::fromSecsSinceEpoch(endTimestamp) : QDateTime();

    auto request = QSharedPointer<PendingRequest>::create();
    request->message = callMessage;
    request->local = local;
    // The pending count is set to the full number of queries before any of them starts. Otherwise
    // a reply that is already finished could bring it to zero and complete the request early. The
    // shared pointer keeps the request alive in each connected lambda until the last one has run.
    request->pending = int(carIds.size());

    for (const ThingId &carId : std::as_const(carIds)) {
        FetchDataReply *reply
            = fetchCarSessions(carId, from, to, authorizedUsername, triggerUsername, authorizedTagHash);
        // A reply that has already finished is handled at once instead of through its finished
        // signal.
        if (reply->isFinished()) {
            handleFetchFinished(request, reply->error(), reply->sessions());
            continue;
        }
        connect(reply, &FetchDataReply::finished, this,
            [this, request, reply] { handleFetchFinished(request, reply->error(), reply->sessions()); });
    }

    // For a delayed reply the return value is not sent. The answer goes out from completeRequest()
    // once the last query has finished.
    if (!local)
        return QVariantList();

    // Every reply may have finished already; only wait for those that have not.
    if (request->pending > 0) {
        // The nested loop keeps handling events, including the replies' finished signals and other
        // bus calls, until completeRequest() quits it. The pointer is cleared afterwards because
        // the loop lives on this stack frame.
        QEventLoop loop;
        request->loop = &loop;
        loop.exec();
        request->loop = nullptr;
    }
    return request->result;
}

FetchDataReply *ChargingSessionsDBusInterface::fetchCarSessions(const ThingId &carId, const QDateTime &from,
    const QDateTime &to, const QString &authorizedUsername, const QString &triggerUsername,
    const QString &authorizedTagHash)
{
    return m_manager->database()->fetchCarSessions(
        carId, from, to, authorizedUsername, triggerUsername, authorizedTagHash);
}

void ChargingSessionsDBusInterface::handleFetchFinished(const QSharedPointer<PendingRequest> &request,
    ChargingSessionsManager::ChargingSessionsError error, const QList<Session> &sessions)
{
    // After the first failure, later results are dropped and no second error reply is sent.
    // Pending is still counted down so that the request completes and a local wait ends.
    if (!request->failed) {
        if (error == ChargingSessionsManager::ChargingSessionsErrorNoError) {
            request->sessions.append(sessions);
        } else {
            qCWarning(dcChargingSessions())
                << "Fetching sessions from database failed. Returning error to DBus caller.";
            request->failed = true;
            if (!request->local)
                sendErrorReply(request->message, QStringLiteral("Failed to fetch sessions from database"));
        }
    }
    --request->pending;
    completeRequest(request);
}

void ChargingSessionsDBusInterface::completeRequest(const QSharedPointer<PendingRequest> &request)
{
    if (request->pending > 0)
        return;

    if (!request->failed) {
        // The reply's body starts with the length word of its array; each session adds its dictionary.
        qint64 size = 4;
        QVariantList result;
        result.reserve(request->sessions.size());
        for (const Session &session : std::as_const(request->sessions)) {
            const QVariantMap sessionMap = serializeSession(session);
            size += marshalledSize(sessionMap, size);
            // The check runs after each session, so building stops at the first session that goes
            // past the limit. The error text gives the total number of sessions found, not the
            // number counted so far.
            if (size > m_maximumReplySize) {
                qCWarning(dcChargingSessions()).nospace()
                    << "Cannot handle GetSessions. The " << request->sessions.size()
                    << " sessions found exceed the reply size limit of " << m_maximumReplySize << " bytes.";
                request->failed = true;
                if (!request->local) {
                    sendErrorReply(request->message,
                        QStringLiteral("The result is too large to send over D-Bus (%1 sessions, more than %2 "
                                       "bytes). Narrow the time range or select fewer cars.")
                            .arg(request->sessions.size())
                            .arg(m_maximumReplySize));
                }
                break;
            }
            result.append(QVariant(sessionMap));
        }
        // The fetched sessions are released whether the result was built or refused.
        request->sessions.clear();
        if (!request->failed) {
            request->result = result;
            if (!request->local)
                sendSessionsReply(request->message, request->result);
        }
    }

    // A local call's nested loop ends here on success and on failure alike. A remote call has no
    // loop, so the pointer is null.
    if (request->loop)
        request->loop->quit();
}

void ChargingSessionsDBusInterface::sendErrorReply(const QDBusMessage &message, const QString &errorMessage)
{
    m_connection.send(message.createErrorReply(QDBusError::Failed, errorMessage));
}

void ChargingSessionsDBusInterface::sendSessionsReply(const QDBusMessage &message, const QVariantList &sessions)
{
    // The list is sent as one variant argument, so each session map goes out as a variant element
    // of the array.
    m_connection.send(message.createReply(QVariant(sessions)));
}
