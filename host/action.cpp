// SPDX-License-Identifier: GPL-3.0-or-later
#include "action.h"

// Params and actor fields start empty until their setters run.
Action::Action(const ActionTypeId &actionTypeId, const ThingId &thingId)
    : m_actionTypeId(actionTypeId)
    , m_thingId(thingId)
{
}
