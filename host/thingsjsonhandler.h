// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef THINGSJSONHANDLER_H
#define THINGSJSONHANDLER_H

#include "jsonhandler.h"

class ThingManager;

// The namespace "Things": inspect the configured things and simulate what devices do.
class ThingsJsonHandler : public JsonHandler
{
    Q_OBJECT
public:
    explicit ThingsJsonHandler(ThingManager *thingManager, QObject *parent = nullptr);

    QString name() const override;

    Q_INVOKABLE JsonReply *GetThings(const QVariantMap &params);
    Q_INVOKABLE JsonReply *SetStateValue(const QVariantMap &params);
    Q_INVOKABLE JsonReply *ExecuteAction(const QVariantMap &params);

private:
    ThingManager *m_thingManager = nullptr;
};

#endif // THINGSJSONHANDLER_H
