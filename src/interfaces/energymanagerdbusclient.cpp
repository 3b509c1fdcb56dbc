// SPDX-License-Identifier: GPL-3.0-or-later
#include "energymanagerdbusclient.h"

#include "dbusvariantmap.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QMetaType>

namespace {

// Bus name that the watcher follows and the proxy addresses; both service callbacks also compare
// their argument against it, so announcements for any other name are ignored.
const QString serviceName = QStringLiteral("io.zolta.energymanager");
const QString objectPath = QStringLiteral("/io/zolta/energymanager");
const QString interfaceName = QStringLiteral("io.zolta.energymanager");
// Sent both when setupInterface cannot build a usable proxy and when refreshChargingData finds
// none it can rebuild.
const QString interfaceNotAvailable = QStringLiteral("EnergyManager DBus interface is not available");

// An entry with no "evChargerId" gives an empty string. All such entries therefore share one
// identity, and replaceOrAddEntry lets each one replace the previous one.
QString identityOf(const QVariantMap &entry)
{
    return entry.value(QStringLiteral("evChargerId")).toString();
}

} // namespace

// Events arrive only through the watcher and the proxy signals. The cached lists change only
// through refreshChargingData, the six forwarding slots and the unregistration handler.
EnergyManagerDbusClient::EnergyManagerDbusClient(QObject *parent)
    : QObject(parent)
    , m_connection(QDBusConnection::systemBus())
{
    if (!m_connection.isConnected()) {
        // Nobody can have connected to the signal yet; the client stays inert for its whole life.
        emit errorOccurred(QStringLiteral("DBus system bus not connected"));
        return;
    }

    // The watcher exists before the service is checked below. A service that appears after that
    // check is still announced, and one that is already there is picked up by the check.
    m_watcher = new QDBusServiceWatcher(serviceName, m_connection,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, &EnergyManagerDbusClient::onServiceRegistered);
    connect(
        m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, &EnergyManagerDbusClient::onServiceUnregistered);

    // Without the bus interface, the watcher alone can bring the service in later.
    QDBusConnectionInterface *bus = m_connection.interface();
    if (!bus)
        return;

    // A service that is already running announces nothing more, so pick it up now.
    if (bus->isServiceRegistered(serviceName))
        onServiceRegistered(serviceName);
}

// Returns a copy of the mirror. It stays empty until a refresh succeeds and is emptied again when
// the service leaves the bus.
QVariantList EnergyManagerDbusClient::chargingConfigurations() const
{
    return m_chargingConfigurations;
}

QVariantList EnergyManagerDbusClient::chargingStates() const
{
    return m_chargingStates;
}

// Both queries are synchronous calls on the proxy. On success the configurations are announced
// before the states. On any failure a single error is emitted and the previous lists stay as they
// were.
void EnergyManagerDbusClient::refreshChargingData()
{
    // A proxy that was never built, or that became invalid, is rebuilt first. If that fails, no
    // call is made.
    if (!m_interface || !m_interface->isValid()) {
        if (!setupInterface()) {
            emit errorOccurred(interfaceNotAvailable);
            return;
        }
    }

    // Both lists are replaced together or not at all, so a failure of the second call drops the first reply.
    const QDBusReply<QVariantList> configurationsReply = m_interface->call(QStringLiteral("chargingConfigurations"));
    if (!configurationsReply.isValid()) {
        emit errorOccurred(configurationsReply.error().message());
        return;
    }

    const QDBusReply<QVariantList> statesReply = m_interface->call(QStringLiteral("chargingStates"));
    if (!statesReply.isValid()) {
        emit errorOccurred(statesReply.error().message());
        return;
    }

    // Each element is decoded on its own. A non-map element becomes an empty map, so each mirror
    // has the same length as its reply.
    m_chargingConfigurations = deserializeVariantMapList(configurationsReply.value());
    m_chargingStates = deserializeVariantMapList(statesReply.value());

    emit chargingConfigurationsUpdated(m_chargingConfigurations);
    emit chargingStatesUpdated(m_chargingStates);
}

// Added and changed are handled the same way. An add for an id that is already known replaces that
// entry instead of duplicating it, and then the per-entry signal and the whole-list signal follow.
void EnergyManagerDbusClient::onChargingConfigurationAdded(const QVariantMap &chargingConfiguration)
{
    replaceOrAddEntry(m_chargingConfigurations, chargingConfiguration);
    emit chargingConfigurationAdded(chargingConfiguration);
    emit chargingConfigurationsUpdated(m_chargingConfigurations);
}

// Removing an id that is not mirrored changes nothing and emits nothing.
void EnergyManagerDbusClient::onChargingConfigurationRemoved(const QString &evChargerId)
{
    const int index = indexOfEntry(m_chargingConfigurations, evChargerId);
    if (index < 0)
        return;

    // Only the first entry with this id is removed, since indexOfEntry stops at the first match.
    m_chargingConfigurations.removeAt(index);
    emit chargingConfigurationRemoved(evChargerId);
    emit chargingConfigurationsUpdated(m_chargingConfigurations);
}

void EnergyManagerDbusClient::onChargingConfigurationChanged(const QVariantMap &chargingConfiguration)
{
    replaceOrAddEntry(m_chargingConfigurations, chargingConfiguration);
    emit chargingConfigurationChanged(chargingConfiguration);
    emit chargingConfigurationsUpdated(m_chargingConfigurations);
}

// Charging states are mirrored exactly like configurations, keyed by the text of "evChargerId".
void EnergyManagerDbusClient::onChargingStateAdded(const QVariantMap &chargingState)
{
    replaceOrAddEntry(m_chargingStates, chargingState);
    emit chargingStateAdded(chargingState);
    emit chargingStatesUpdated(m_chargingStates);
}

void EnergyManagerDbusClient::onChargingStateRemoved(const QString &evChargerId)
{
    const int index = indexOfEntry(m_chargingStates, evChargerId);
    if (index < 0)
        return;

    m_chargingStates.removeAt(index);
    emit chargingStateRemoved(evChargerId);
    emit chargingStatesUpdated(m_chargingStates);
}

void EnergyManagerDbusClient::onChargingStateChanged(const QVariantMap &chargingState)
{
    replaceOrAddEntry(m_chargingStates, chargingState);
    emit chargingStateChanged(chargingState);
    emit chargingStatesUpdated(m_chargingStates);
}

// When the service registers, the proxy is built and the data is loaded. refreshChargingData then
// finds the fresh proxy valid and skips its own rebuild.
void EnergyManagerDbusClient::onServiceRegistered(const QString &service)
{
    if (service != serviceName)
        return;

    if (setupInterface())
        refreshChargingData();
}

// The cleared lists are announced even if they were already empty, so listeners always see the
// service going away.
void EnergyManagerDbusClient::onServiceUnregistered(const QString &service)
{
    if (service != serviceName)
        return;

    // Destroying the proxy also drops the six signal connections made in setupInterface. The next
    // setupInterface makes them again on a new proxy.
    delete m_interface;
    m_interface = nullptr;

    m_chargingConfigurations.clear();
    m_chargingStates.clear();
    emit chargingConfigurationsUpdated(m_chargingConfigurations);
    emit chargingStatesUpdated(m_chargingStates);
}

// Returns true only when the bus is connected, the service is registered and a valid proxy exists.
// The checks run in that order, and each one is cheaper than building a proxy.
bool EnergyManagerDbusClient::setupInterface()
{
    if (!m_connection.isConnected())
        return false;

    QDBusConnectionInterface *bus = m_connection.interface();
    if (!bus)
        return false;

    if (!bus->isServiceRegistered(serviceName))
        return false;

    // A valid proxy is reused as it is. Its signal connections already exist.
    if (m_interface && m_interface->isValid())
        return true;

    // Any old, invalid proxy is discarded before the replacement is made; deleting null does
    // nothing.
    delete m_interface;
    m_interface = new QDBusInterface(serviceName, objectPath, interfaceName, m_connection, this);
    // An invalid proxy is not kept, so the next call starts over from scratch.
    if (!m_interface->isValid()) {
        emit errorOccurred(interfaceNotAvailable);
        delete m_interface;
        m_interface = nullptr;
        return false;
    }

    // The proxy is dynamic: its signals exist only through the service's introspection data, so they are
    // reachable by signature only.
    connect(m_interface, SIGNAL(chargingConfigurationAdded(QVariantMap)), this,
        SLOT(onChargingConfigurationAdded(QVariantMap)), Qt::UniqueConnection);
    connect(m_interface, SIGNAL(chargingConfigurationRemoved(QString)), this,
        SLOT(onChargingConfigurationRemoved(QString)), Qt::UniqueConnection);
    connect(m_interface, SIGNAL(chargingConfigurationChanged(QVariantMap)), this,
        SLOT(onChargingConfigurationChanged(QVariantMap)), Qt::UniqueConnection);
    connect(m_interface, SIGNAL(chargingStateAdded(QVariantMap)), this, SLOT(onChargingStateAdded(QVariantMap)),
        Qt::UniqueConnection);
    connect(m_interface, SIGNAL(chargingStateRemoved(QString)), this, SLOT(onChargingStateRemoved(QString)),
        Qt::UniqueConnection);
    connect(m_interface, SIGNAL(chargingStateChanged(QVariantMap)), this, SLOT(onChargingStateChanged(QVariantMap)),
        Qt::UniqueConnection);
    return true;
}

// Linear search on the text of "evChargerId". The first match wins, and -1 means the id is absent.
int EnergyManagerDbusClient::indexOfEntry(const QVariantList &list, const QString &evChargerId) const
{
    for (int i = 0; i < list.size(); ++i) {
        if (identityOf(list.at(i).toMap()) == evChargerId)
            return i;
    }
    return -1;
}

// Order is kept. With [A, B], an entry with id B replaces index 1 and gives [A, B']. An entry with
// id C is appended at index 2.
void EnergyManagerDbusClient::replaceOrAddEntry(QVariantList &list, const QVariantMap &entry)
{
    const int index = indexOfEntry(list, identityOf(entry));
    if (index >= 0)
        list[index] = entry;
    else
        list.append(entry);
}

// Static because it only transforms its input. For example, [map, 5] becomes [map, {}].
QVariantList EnergyManagerDbusClient::deserializeVariantMapList(const QVariantList &list)
{
    QVariantList maps;
    maps.reserve(list.size());
    for (const QVariant &element : list)
        maps.append(QVariant(variantMapFromDBus(element)));
    return maps;
}
