// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ACTION_H
#define ACTION_H

#include "param.h"

// An action executed on a thing, with who or what caused it.
class Action
{
public:
    // Both ids have defaults, which makes Action default-constructible, as Q_DECLARE_METATYPE
    // needs for storing it in a QVariant.
    Action(const ActionTypeId &actionTypeId = ActionTypeId(), const ThingId &thingId = ThingId());

    ActionTypeId actionTypeId() const { return m_actionTypeId; }
    ThingId thingId() const { return m_thingId; }

    // Returned by value, so editing the result leaves the action unchanged; pass the edited list
    // to setParams.
    ParamList params() const { return m_params; }
    void setParams(const ParamList &params) { m_params = params; }

    // The actor fields are plain strings set without checks; a field never set reads as an empty
    // QString.
    QString actorUsername() const { return m_actorUsername; }
    void setActorUsername(const QString &username) { m_actorUsername = username; }
    QString actorDisplayName() const { return m_actorDisplayName; }
    void setActorDisplayName(const QString &displayName) { m_actorDisplayName = displayName; }
    QString sourceName() const { return m_sourceName; }
    void setSourceName(const QString &sourceName) { m_sourceName = sourceName; }

private:
    ActionTypeId m_actionTypeId;
    ThingId m_thingId;
    ParamList m_params;
    QString m_actorUsername;
    QString m_actorDisplayName;
    QString m_sourceName;
};

// Registers Action with the meta-type system so it can be held in a QVariant.
Q_DECLARE_METATYPE(Action)

#endif // ACTION_H
