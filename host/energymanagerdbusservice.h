// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ENERGYMANAGERDBUSSERVICE_H
#define ENERGYMANAGERDBUSSERVICE_H

#include <QDBusConnection>
#include <QDBusContext>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

class EnergyManager;

// Publishes an EnergyManager's charging configurations and charging states on D-Bus as service, object and
// interface "io.zolta.energymanager" ("/io/zolta/energymanager"). Every list element travels as a variant
// holding an a{sv} dictionary; the manager's six change signals are forwarded as D-Bus signals.
//
// The object lives on the thread it was created on and answers calls there. A client in the same process on
// another connection must therefore not call it synchronously from that same thread.
class EnergyManagerDbusService : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.zolta.energymanager")
public:
    static const QString serviceName;
    static const QString objectPath;

    EnergyManagerDbusService(
        EnergyManager *energyManager, const QDBusConnection &connection, QObject *parent = nullptr);
    ~EnergyManagerDbusService() override;

    // Exports the object and takes the service name; false (with a warning) when either fails.
    bool registerService();
    // Releases the name and withdraws the object; clients see the service leave.
    void unregisterService();
    bool isRegistered() const;

    // Hooks for tests. A failing method answers "org.freedesktop.DBus.Error.Failed" with the message; an
    // overridden method answers the given list verbatim instead of the manager's (elements need not be maps).
    void setMethodFailure(const QString &method, const QString &message);
    void setReplyOverride(const QString &method, const QVariantList &reply);
    void clearTestHooks();

public slots:
    Q_SCRIPTABLE QVariantList chargingConfigurations();
    Q_SCRIPTABLE QVariantList chargingStates();

signals:
    Q_SCRIPTABLE void chargingConfigurationAdded(const QVariantMap &chargingConfiguration);
    Q_SCRIPTABLE void chargingConfigurationRemoved(const QString &evChargerId);
    Q_SCRIPTABLE void chargingConfigurationChanged(const QVariantMap &chargingConfiguration);
    Q_SCRIPTABLE void chargingStateAdded(const QVariantMap &chargingState);
    Q_SCRIPTABLE void chargingStateRemoved(const QString &evChargerId);
    Q_SCRIPTABLE void chargingStateChanged(const QVariantMap &chargingState);

private:
    QVariantList reply(const QString &method, const QVariantList &list);

    QPointer<EnergyManager> m_energyManager;
    QDBusConnection m_connection;
    bool m_registered = false;
    QHash<QString, QString> m_methodFailures;
    QHash<QString, QVariantList> m_replyOverrides;
};

#endif // ENERGYMANAGERDBUSSERVICE_H
