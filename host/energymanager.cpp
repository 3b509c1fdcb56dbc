// SPDX-License-Identifier: GPL-3.0-or-later
#include "energymanager.h"

namespace {

// A linear search that compares each map's "evChargerId" as a string and returns the first match
// or -1. A non-map element, or one without the key, reads as the empty id.
int indexOf(const QVariantList &list, const QString &evChargerId)
{
    for (int i = 0; i < list.size(); ++i) {
        if (list.at(i).toMap().value(QStringLiteral("evChargerId")).toString() == evChargerId)
            return i;
    }
    return -1;
}

// Returns true when the entry was new.
bool replaceOrAdd(QVariantList &list, const QVariantMap &entry)
{
    // An entry without "evChargerId" looks up the empty id, so it replaces the first stored entry
    // that also lacks one.
    const int index = indexOf(list, entry.value(QStringLiteral("evChargerId")).toString());
    if (index < 0) {
        list.append(entry);
        return true;
    }
    // The whole map is replaced, not merged: keys missing from the new entry are dropped.
    list[index] = entry;
    return false;
}

} // namespace

EnergyManager::EnergyManager(QObject *parent)
    : QObject(parent)
{
}

QVariantList EnergyManager::chargingConfigurations() const
{
    return m_chargingConfigurations;
}

QVariantList EnergyManager::chargingStates() const
{
    return m_chargingStates;
}

void EnergyManager::setChargingConfiguration(const QVariantMap &configuration)
{
    // Emits added when the charger id was new and changed otherwise, even if the map equals the
    // stored one.
    if (replaceOrAdd(m_chargingConfigurations, configuration))
        emit chargingConfigurationAdded(configuration);
    else
        emit chargingConfigurationChanged(configuration);
}

bool EnergyManager::removeChargingConfiguration(const QString &evChargerId)
{
    const int index = indexOf(m_chargingConfigurations, evChargerId);
    if (index < 0)
        return false;
    // Only the first match goes, but replaceOrAdd keeps at most one entry per id, so none is left
    // behind.
    m_chargingConfigurations.removeAt(index);
    emit chargingConfigurationRemoved(evChargerId);
    return true;
}

// The states list is separate from the configurations, so one charger id can have an entry in
// each.
void EnergyManager::setChargingState(const QVariantMap &state)
{
    if (replaceOrAdd(m_chargingStates, state))
        emit chargingStateAdded(state);
    else
        emit chargingStateChanged(state);
}

bool EnergyManager::removeChargingState(const QString &evChargerId)
{
    const int index = indexOf(m_chargingStates, evChargerId);
    if (index < 0)
        return false;
    m_chargingStates.removeAt(index);
    emit chargingStateRemoved(evChargerId);
    return true;
}
