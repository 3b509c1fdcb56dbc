// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ENERGYMANAGERJSONHANDLER_H
#define ENERGYMANAGERJSONHANDLER_H

#include "jsonhandler.h"

class EnergyManager;
class ThingManager;

// The namespace "EnergyManager": changes the charging configurations, as a user would in the host.
class EnergyManagerJsonHandler : public JsonHandler
{
    Q_OBJECT
public:
    EnergyManagerJsonHandler(EnergyManager *energyManager, ThingManager *thingManager, QObject *parent = nullptr);

    QString name() const override;

    Q_INVOKABLE JsonReply *SetChargingConfiguration(const QVariantMap &params);
    Q_INVOKABLE JsonReply *RemoveChargingConfiguration(const QVariantMap &params);

private:
    EnergyManager *m_energyManager = nullptr;
    ThingManager *m_thingManager = nullptr;
};

#endif // ENERGYMANAGERJSONHANDLER_H
