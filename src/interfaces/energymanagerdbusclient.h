// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ENERGYMANAGERDBUSCLIENT_H
#define ENERGYMANAGERDBUSCLIENT_H

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

class QDBusInterface;
class QDBusServiceWatcher;

// Mirrors the charging configurations and charging states that the host energy manager publishes on the
// system bus. Entries are identified by the text of their "evChargerId" value.
class EnergyManagerDbusClient : public QObject
{
    Q_OBJECT
public:
    // Starts watching for the service at once. No separate start call exists, and a running
    // service is loaded during construction.
    explicit EnergyManagerDbusClient(QObject *parent = nullptr);

    QVariantList chargingConfigurations() const;
    QVariantList chargingStates() const;

public slots:
    // Re-reads both lists. On any failure it reports errorOccurred and keeps what was mirrored
    // before.
    void refreshChargingData();

signals:
    // Carries the whole list after every change, including the clearing when the service
    // unregisters.
    void chargingConfigurationsUpdated(const QVariantList &chargingConfigurations);
    void chargingConfigurationAdded(const QVariantMap &chargingConfiguration);
    void chargingConfigurationRemoved(const QString &evChargerId);
    void chargingConfigurationChanged(const QVariantMap &chargingConfiguration);
    void chargingStatesUpdated(const QVariantList &chargingStates);
    void chargingStateAdded(const QVariantMap &chargingState);
    void chargingStateRemoved(const QString &evChargerId);
    void chargingStateChanged(const QVariantMap &chargingState);
    // Only the human-readable D-Bus error text or a fixed message; no error code is given.
    void errorOccurred(const QString &message);

private slots:
    void onChargingConfigurationAdded(const QVariantMap &chargingConfiguration);
    void onChargingConfigurationRemoved(const QString &evChargerId);
    void onChargingConfigurationChanged(const QVariantMap &chargingConfiguration);
    void onChargingStateAdded(const QVariantMap &chargingState);
    void onChargingStateRemoved(const QString &evChargerId);
    void onChargingStateChanged(const QVariantMap &chargingState);
    void onServiceRegistered(const QString &service);
    void onServiceUnregistered(const QString &service);

private:
    bool setupInterface();
    int indexOfEntry(const QVariantList &list, const QString &evChargerId) const;
    void replaceOrAddEntry(QVariantList &list, const QVariantMap &entry);
    static QVariantList deserializeVariantMapList(const QVariantList &list);

    // Always the system bus, held for the client's whole life.
    QDBusConnection m_connection;
    // Owned by this object. It is null while the service is absent or the last proxy could not be
    // made valid.
    QDBusInterface *m_interface = nullptr;
    // Stays null when the system bus was not connected at construction.
    QDBusServiceWatcher *m_watcher = nullptr;
    // Each element is a QVariantMap wrapped in a QVariant.
    QVariantList m_chargingConfigurations;
    QVariantList m_chargingStates;
};

#endif // ENERGYMANAGERDBUSCLIENT_H
