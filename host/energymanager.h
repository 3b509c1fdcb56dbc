// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ENERGYMANAGER_H
#define ENERGYMANAGER_H

#include <QObject>
#include <QVariantList>

// The host's energy manager. Of it, plug-ins only keep the pointer; the host publishes its
// charging configurations and charging states (one map per charger, keyed by "evChargerId").
class EnergyManager : public QObject
{
    Q_OBJECT
public:
    explicit EnergyManager(QObject *parent = nullptr);

    QVariantList chargingConfigurations() const;
    QVariantList chargingStates() const;

    // Adds the map, or replaces the one with the same "evChargerId"; emits added or changed.
    void setChargingConfiguration(const QVariantMap &configuration);
    // False when no configuration has that charger id.
    bool removeChargingConfiguration(const QString &evChargerId);
    void setChargingState(const QVariantMap &state);
    bool removeChargingState(const QString &evChargerId);

signals:
    void chargingConfigurationAdded(const QVariantMap &configuration);
    void chargingConfigurationChanged(const QVariantMap &configuration);
    void chargingConfigurationRemoved(const QString &evChargerId);
    void chargingStateAdded(const QVariantMap &state);
    void chargingStateChanged(const QVariantMap &state);
    void chargingStateRemoved(const QString &evChargerId);

private:
    QVariantList m_chargingConfigurations;
    QVariantList m_chargingStates;
};

#endif // ENERGYMANAGER_H
