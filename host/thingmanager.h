// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef THINGMANAGER_H
#define THINGMANAGER_H

#include "action.h"
#include "thing.h"

#include <QObject>

// The registry of configured things. It owns them; a removed thing stays valid until thingRemoved was handled.
class ThingManager : public QObject
{
    Q_OBJECT
public:
    explicit ThingManager(QObject *parent = nullptr);

    Things things() const;
    // The thing with that id, or null (also for a null id).
    Thing *findThing(const ThingId &id) const;

    // Takes ownership of the thing and announces it with thingAdded. A thing whose id is null or
    // already taken is refused (and deleted).
    bool addThing(Thing *thing);
    // Announces the removal with thingRemoved, then deletes the thing. False for an unknown id.
    bool removeThing(const ThingId &id);

    // Reports an executed action to everybody listening: status 0 is success.
    void executeAction(const Action &action, Thing::ThingError status = Thing::ThingErrorNoError);

signals:
    void thingAdded(Thing *thing);
    void thingRemoved(const ThingId &thingId);
    void actionExecuted(const Action &action, Thing::ThingError status);

private:
    Things m_things;
};

#endif // THINGMANAGER_H
