// SPDX-License-Identifier: GPL-3.0-or-later
#include "thing.h"

Thing::Thing(
    const ThingId &id, const QString &name, const ThingClass &thingClass, const ParamList &params, QObject *parent)
    : QObject(parent)
    , m_id(id)
    , m_name(name)
    , m_thingClass(thingClass)
    , m_params(params)
{
    // Each state of the class starts at its type's default, so m_states holds exactly the class's
    // state ids; setStateValue relies on that to reject an id from another class.
    for (const StateType &stateType : thingClass.stateTypes())
        m_states.insert(stateType.id(), stateType.defaultValue());
}

QVariant Thing::paramValue(const QString &paramName) const
{
    return m_params.paramValue(m_thingClass.paramTypes().findByName(paramName).id());
}

bool Thing::hasState(const QString &stateName) const
{
    // findByName gives back a type whose id is null when no state has that name.
    return !m_thingClass.stateTypes().findByName(stateName).id().isNull();
}

QVariant Thing::stateValue(const QString &stateName) const
{
    return stateValue(m_thingClass.stateTypes().findByName(stateName).id());
}

QVariant Thing::stateValue(const StateTypeId &stateTypeId) const
{
    // QHash::value returns an invalid QVariant for an id that is not a key, which is what callers
    // get for a state the class does not have.
    return m_states.value(stateTypeId);
}

bool Thing::setStateValue(const QString &stateName, const QVariant &value)
{
    return setStateValue(m_thingClass.stateTypes().findByName(stateName).id(), value);
}

bool Thing::setStateValue(const StateTypeId &stateTypeId, const QVariant &value)
{
    // The null check catches names that the name-based overload could not resolve; the contains
    // check rejects ids of other classes.
    if (stateTypeId.isNull() || !m_states.contains(stateTypeId))
        return false;
    // Like a real device, a thing reports changes only: setting the value it already has is silent.
    if (m_states.value(stateTypeId) == value)
        return true;
    // The value is stored before the signal so that slots reading stateValue already see it.
    m_states.insert(stateTypeId, value);
    // Minimum, maximum and possible values are always sent empty; only the new value is reported.
    emit stateValueChanged(stateTypeId, value, QVariant(), QVariant(), QVariantList());
    return true;
}

bool Thing::initStateValue(const QString &stateName, const QVariant &value)
{
    const StateTypeId id = m_thingClass.stateTypes().findByName(stateName).id();
    if (id.isNull())
        return false;
    // Unlike setStateValue, there is no equality check and no signal; the value is stored
    // unconditionally.
    m_states.insert(id, value);
    return true;
}

Things::Things(const QList<Thing *> &other)
    : QList<Thing *>(other)
{
}

Things Things::filterByInterface(const QString &interface) const
{
    Things result;
    for (Thing *thing : *this) {
        // Interfaces come from the thing's class and are compared as exact strings.
        if (thing->thingClass().interfaces().contains(interface))
            result.append(thing);
    }
    return result;
}

Thing *Things::findById(const ThingId &id) const
{
    for (Thing *thing : *this) {
        // Returns the first match; ThingManager::addThing refuses duplicate ids, so within the
        // manager there is at most one.
        if (thing->id() == id)
            return thing;
    }
    return nullptr;
}

QDebug operator<<(QDebug debug, const Thing *thing)
{
    // Restores the stream's spacing settings when it goes out of scope, so nospace does not leak
    // to the caller's later output.
    QDebugStateSaver saver(debug);
    if (!thing)
        return debug.nospace() << "Thing(nullptr)";
    debug.nospace() << "Thing(" << thing->name() << ", id: " << thing->id().toString()
                    << ", class: " << thing->thingClass().name() << ")";
    return debug;
}
