// SPDX-License-Identifier: GPL-3.0-or-later
#include "thingclass.h"

// Interfaces and the state, action and param types start empty; the setters fill them.
ThingClass::ThingClass(const ThingClassId &id, const QString &name)
    : m_id(id)
    , m_name(name)
{
}
