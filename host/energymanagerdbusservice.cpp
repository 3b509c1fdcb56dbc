// SPDX-License-Identifier: GPL-3.0-or-later
#include "energymanagerdbusservice.h"

#include "energymanager.h"

#include <QDBusError>
#include <QLoggingCategory>

// Warnings below can be filtered by the category name "EnergyManagerDbusService".
Q_LOGGING_CATEGORY(dcEnergyManagerService, "EnergyManagerDbusService")

const QString EnergyManagerDbusService::serviceName = QStringLiteral("io.zolta.energymanager");
const QString EnergyManagerDbusService::objectPath = QStringLiteral("/io/zolta/energymanager");

EnergyManagerDbusService::EnergyManagerDbusService(
    EnergyManager *energyManager, const QDBusConnection &connection, QObject *parent)
    : QObject(parent)
    , m_energyManager(energyManager)
    , m_connection(connection)
{
    // Each manager signal is connected straight to the same-named signal here, so a change is
    // re-emitted with the same argument and, once the object is exported, goes out as a D-Bus
    // signal.
    connect(energyManager, &EnergyManager::chargingConfigurationAdded, this,
        &EnergyManagerDbusService::chargingConfigurationAdded);
    connect(energyManager, &EnergyManager::chargingConfigurationRemoved, this,
        &EnergyManagerDbusService::chargingConfigurationRemoved);
    connect(energyManager, &EnergyManager::chargingConfigurationChanged, this,
        &EnergyManagerDbusService::chargingConfigurationChanged);
    connect(energyManager, &EnergyManager::chargingStateAdded, this, &EnergyManagerDbusService::chargingStateAdded);
    connect(energyManager, &EnergyManager::chargingStateRemoved, this, &EnergyManagerDbusService::chargingStateRemoved);
    connect(energyManager, &EnergyManager::chargingStateChanged, this, &EnergyManagerDbusService::chargingStateChanged);
}

// Withdraws the name and object if they are registered, so the connection keeps no pointer to a
// destroyed object.
EnergyManagerDbusService::~EnergyManagerDbusService()
{
    unregisterService();
}

bool EnergyManagerDbusService::registerService()
{
    // A second call returns true without touching the bus.
    if (m_registered)
        return true;

    if (!m_connection.isConnected()) {
        qCWarning(dcEnergyManagerService) << "Cannot register" << serviceName << ": bus not connected";
        return false;
    }

    // Only the scriptable members form the interface, so the test hooks and QObject's own slots stay private.
    if (!m_connection.registerObject(
            objectPath, this, QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals)) {
        qCWarning(dcEnergyManagerService) << "Cannot export" << objectPath << ":" << m_connection.lastError().message();
        return false;
    }

    // The object is exported before the name is taken, so a client that sees the name can call at
    // once. If the name fails, the export is undone so that a later retry starts from scratch.
    if (!m_connection.registerService(serviceName)) {
        qCWarning(dcEnergyManagerService)
            << "Cannot register" << serviceName << ":" << m_connection.lastError().message();
        m_connection.unregisterObject(objectPath);
        return false;
    }

    m_registered = true;
    return true;
}

void EnergyManagerDbusService::unregisterService()
{
    if (!m_registered)
        return;

    // The name is released before the object is withdrawn, the reverse of registration.
    m_connection.unregisterService(serviceName);
    m_connection.unregisterObject(objectPath);
    m_registered = false;
}

bool EnergyManagerDbusService::isRegistered() const
{
    return m_registered;
}

void EnergyManagerDbusService::setMethodFailure(const QString &method, const QString &message)
{
    // One entry per method name; a second call replaces the message.
    m_methodFailures.insert(method, message);
}

void EnergyManagerDbusService::setReplyOverride(const QString &method, const QVariantList &reply)
{
    // One entry per method name; a second call replaces the list.
    m_replyOverrides.insert(method, reply);
}

void EnergyManagerDbusService::clearTestHooks()
{
    m_methodFailures.clear();
    m_replyOverrides.clear();
}

// m_energyManager is a QPointer that turns null once the manager is destroyed; the call then
// answers an empty list unless a hook applies.
QVariantList EnergyManagerDbusService::chargingConfigurations()
{
    return reply(QStringLiteral("chargingConfigurations"),
        m_energyManager ? m_energyManager->chargingConfigurations() : QVariantList());
}

QVariantList EnergyManagerDbusService::chargingStates()
{
    return reply(
        QStringLiteral("chargingStates"), m_energyManager ? m_energyManager->chargingStates() : QVariantList());
}

QVariantList EnergyManagerDbusService::reply(const QString &method, const QVariantList &list)
{
    const auto failure = m_methodFailures.constFind(method);
    // A failure takes precedence over an override, but only for calls that arrive over D-Bus. A
    // direct C++ call sees calledFromDBus false and falls through to the override or the manager's
    // list.
    if (failure != m_methodFailures.constEnd() && calledFromDBus()) {
        sendErrorReply(QDBusError::Failed, failure.value());
        // After sendErrorReply the return value is not sent, so this empty list only satisfies the
        // signature.
        return {};
    }
    // An override wins over the manager's list. For example, after
    // setReplyOverride("chargingStates", {1, 2}) the method answers [1, 2] while the manager still
    // holds maps.
    return m_replyOverrides.value(method, list);
}
