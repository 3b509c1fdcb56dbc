// SPDX-License-Identifier: GPL-3.0-or-later
#include "thingmanager.h"

ThingManager::ThingManager(QObject *parent)
    : QObject(parent)
{
}

Things ThingManager::things() const
{
    return m_things;
}

Thing *ThingManager::findThing(const ThingId &id) const
{
    if (id.isNull())
        return nullptr;
    return m_things.findById(id);
}

bool ThingManager::addThing(Thing *thing)
{
    // On refusal the thing is deleted here, so the caller must not touch the pointer after a false
    // return.
    if (!thing || thing->id().isNull() || m_things.findById(thing->id())) {
        delete thing;
        return false;
    }
    // Parenting also ties the thing's lifetime to the manager's.
    thing->setParent(this);
    m_things.append(thing);
    emit thingAdded(thing);
    return true;
}

bool ThingManager::removeThing(const ThingId &id)
{
    Thing *thing = findThing(id);
    if (!thing)
        return false;
    // Removed from the list before the signal, so handlers no longer find it through findThing,
    // yet the object stays valid until the delete below.
    m_things.removeAll(thing);
    emit thingRemoved(id);
    delete thing;
    return true;
}

void ThingManager::executeAction(const Action &action, Thing::ThingError status)
{
    // Nothing is run on a device here; the action and status are only broadcast.
    emit actionExecuted(action, status);
}
