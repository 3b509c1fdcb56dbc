// SPDX-License-Identifier: GPL-3.0-or-later
#include "chargingsessionsdbusinterfaceclient.h"

#include "dbusvariantmap.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QMetaType>

namespace {

const QString serviceName = QStringLiteral("io.zolta.energy.chargingsessions");
const QString objectPath = QStringLiteral("/io/zolta/energy/chargingsessions");
const QString interfaceName = QStringLiteral("io.zolta.energy.chargingsessions");

} // namespace

class ChargingSessionsDBusInterfaceClient::Private
{
public:
    explicit Private(ChargingSessionsDBusInterfaceClient *client)
        : q(client)
        , connection(QDBusConnection::systemBus())
    {
    }

    // A proxy that is still valid is reused; otherwise a new one is built. A QDBusInterface that
    // is invalid, for example because the service is not on the bus, is deleted and false is
    // returned, as it is without a bus connection. The proxy is a child of the client.
    bool ensureInterface()
    {
        if (interface && interface->isValid())
            return true;
        delete interface;
        interface = nullptr;
        if (!connection.isConnected())
            return false;
        auto *candidate = new QDBusInterface(serviceName, objectPath, interfaceName, connection, q);
        if (!candidate->isValid()) {
            delete candidate;
            return false;
        }
        interface = candidate;
        return true;
    }

    void onCallFinished(QDBusPendingCallWatcher *watcher)
    {
        // The watcher is deleted later because this runs inside its own finished signal.
        const QDBusPendingReply<QVariantList> reply = *watcher;
        watcher->deleteLater();
        if (reply.isError()) {
            emit q->errorOccurred(reply.error().message());
            return;
        }
        QList<QVariantMap> received;
        const QVariantList elements = reply.value();
        received.reserve(elements.size());
        for (const QVariant &element : elements)
            received.append(variantMapFromDBus(element));
        // The stored sessions are replaced only after a successful answer, so an error leaves the
        // previous list in place.
        sessions = received;
        emit q->sessionsReceived(sessions);
    }

    ChargingSessionsDBusInterfaceClient *q;
    QDBusConnection connection;
    QDBusInterface *interface = nullptr;
    QDBusServiceWatcher *watcher = nullptr;
    QList<QVariantMap> sessions;
};

ChargingSessionsDBusInterfaceClient::ChargingSessionsDBusInterfaceClient(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this))
{
    // The list type is registered so that sessionsReceived() can carry it through queued
    // connections.
    qRegisterMetaType<QList<QVariantMap>>();

    d->watcher = new QDBusServiceWatcher(serviceName, d->connection,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    // The service watcher lets the proxy follow the service: it is rebuilt on registration and
    // dropped on unregistration.
    connect(d->watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { d->ensureInterface(); });
    connect(d->watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        // Deferred: a call of this proxy may still be on the stack.
        if (d->interface)
            d->interface->deleteLater();
        d->interface = nullptr;
    });

    // If the service is already on the bus when the client is created, the proxy is built at once.
    QDBusConnectionInterface *bus = d->connection.isConnected() ? d->connection.interface() : nullptr;
    if (bus && bus->isServiceRegistered(serviceName))
        d->ensureInterface();
}

ChargingSessionsDBusInterfaceClient::~ChargingSessionsDBusInterfaceClient()
{
    // The proxy is deleted while d still exists. Deleting it also removes it from the client's
    // children, so ~QObject does not delete it a second time.
    delete d->interface;
    d->interface = nullptr;
}

QList<QVariantMap> ChargingSessionsDBusInterfaceClient::sessions() const
{
    return d->sessions;
}

void ChargingSessionsDBusInterfaceClient::getSessions(const QStringList &carThingIds, qlonglong startTimestamp,
    qlonglong endTimestamp, const QString &authorizedUsername, const QString &triggerUsername,
    const QString &authorizedTagHash)
{
    // When no proxy can be made, the error is emitted synchronously, before getSessions() returns.
    if (!d->ensureInterface()) {
        emit errorOccurred(QStringLiteral("Charging sessions DBus interface is not available"));
        return;
    }

    const QDBusPendingCall call = d->interface->asyncCall(QStringLiteral("GetSessions"), carThingIds, startTimestamp,
        endTimestamp, authorizedUsername, triggerUsername, authorizedTagHash);
    // Each call has its own watcher, so several calls can be in flight at once. Each successful
    // answer overwrites the stored sessions in the order the answers arrive.
    auto *watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this](QDBusPendingCallWatcher *finished) { d->onCallFinished(finished); });
}
