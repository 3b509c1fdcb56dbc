// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TESTTHINGS_H
#define TESTTHINGS_H

#include "thing.h"

#include <QStringList>
#include <QVariantMap>

class ThingManager;

// Builds things the way the host would, with type ids derived from the names so that a test can
// create the same class again (a restart) and find states and actions by name.
namespace TestThings {

struct StateSpec
{
    QString name;
    QMetaType::Type type;
    QVariant initialValue;
};

ThingClass makeClass(const QString &className, const QStringList &interfaces, const QList<StateSpec> &states,
    const QStringList &paramNames = {}, bool withPowerAction = false);

// Adds a thing of that class to the manager; its initial states are set without change signals.
Thing *addThing(ThingManager *thingManager, const ThingId &id, const QString &name, const ThingClass &thingClass,
    const QList<StateSpec> &states, const QVariantMap &params = {});

// A charger with the usual states: pluggedIn, sessionEnergy, totalEnergyConsumed (as chosen), the
// authorization states and a "power" action with a bool parameter.
ThingClass chargerClass(bool withSessionEnergy = true, bool withTotalEnergy = true, bool withRfid = false);
QList<StateSpec> chargerStates(
    bool pluggedIn, double totalEnergy, bool withSessionEnergy = true, bool withTotalEnergy = true);

ActionTypeId powerActionTypeId(const ThingClass &thingClass);
ParamTypeId powerParamTypeId(const ThingClass &thingClass);

} // namespace TestThings

#endif // TESTTHINGS_H
