// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef THINGCLASS_H
#define THINGCLASS_H

#include "types.h"

#include <QStringList>

// A value type: Thing stores its own copy, so calling a setter on a class after a thing was built
// does not change that thing.
class ThingClass
{
public:
    ThingClass(const ThingClassId &id = ThingClassId(), const QString &name = QString());

    ThingClassId id() const { return m_id; }
    QString name() const { return m_name; }

    // Plain interface names; Things::filterByInterface matches them exactly.
    QStringList interfaces() const { return m_interfaces; }
    void setInterfaces(const QStringList &interfaces) { m_interfaces = interfaces; }

    // Returned by copy; callers run findByName on the copy, and a miss gives a type with a null
    // id.
    StateTypes stateTypes() const { return m_stateTypes; }
    void setStateTypes(const StateTypes &stateTypes) { m_stateTypes = stateTypes; }

    // Each action type carries its own param types, separate from the class-level ones below.
    ActionTypes actionTypes() const { return m_actionTypes; }
    void setActionTypes(const ActionTypes &actionTypes) { m_actionTypes = actionTypes; }

    // The class-level param types that a thing's params refer to by id.
    ParamTypes paramTypes() const { return m_paramTypes; }
    void setParamTypes(const ParamTypes &paramTypes) { m_paramTypes = paramTypes; }

private:
    ThingClassId m_id;
    QString m_name;
    QStringList m_interfaces;
    StateTypes m_stateTypes;
    ActionTypes m_actionTypes;
    ParamTypes m_paramTypes;
};

#endif // THINGCLASS_H
