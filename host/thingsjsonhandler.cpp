// SPDX-License-Identifier: GPL-3.0-or-later
#include "thingsjsonhandler.h"

#include "thingmanager.h"
#include "typeconversion.h"

namespace {

QString typeName(QMetaType::Type type)
{
    // Qt's registered type name, for example "double" or "QString", used in the error messages
    // below.
    return QString::fromLatin1(QMetaType(type).name());
}

} // namespace

ThingsJsonHandler::ThingsJsonHandler(ThingManager *thingManager, QObject *parent)
    : JsonHandler(parent)
    , m_thingManager(thingManager)
{
    // ThingError is registered so that the status param of ExecuteAction can refer to it through
    // enumRef.
    registerEnum<Thing::ThingError>();

    const QString uuid = basicTypeName(Uuid);
    const QString string = basicTypeName(String);
    const QString variant = basicTypeName(Variant);
    const QString object = basicTypeName(Object);

    // Describes one element of the reply's things list; params and states are plain objects
    // because their keys depend on each thing's class.
    QVariantMap thingDescription;
    thingDescription.insert(QStringLiteral("id"), uuid);
    thingDescription.insert(QStringLiteral("name"), string);
    thingDescription.insert(QStringLiteral("interfaces"), basicTypeName(StringList));
    thingDescription.insert(QStringLiteral("params"), object);
    thingDescription.insert(QStringLiteral("states"), object);
    registerMethod(QStringLiteral("GetThings"),
        QStringLiteral("Get every configured thing with its interfaces, params and current states."), {},
        {{QStringLiteral("things"), QVariantList {thingDescription}}});

    registerMethod(QStringLiteral("SetStateValue"),
        QStringLiteral("Set a state of a thing, as the device would report it. The value is converted "
                       "to the state's type and the thing announces the change."),
        {{QStringLiteral("thingId"), uuid}, {QStringLiteral("stateName"), string}, {QStringLiteral("value"), variant}},
        {});

    // The params marked "o:" are the ones ExecuteAction handles when absent: no action params,
    // empty actor and source strings, and a NoError status.
    registerMethod(QStringLiteral("ExecuteAction"),
        QStringLiteral("Report an action as executed on a thing, with who or what caused it. "
                       "Params are given by name; status defaults to ThingErrorNoError."),
        {{QStringLiteral("thingId"), uuid}, {QStringLiteral("actionName"), string},
            {QStringLiteral("o:params"), object}, {QStringLiteral("o:actorUsername"), string},
            {QStringLiteral("o:actorDisplayName"), string}, {QStringLiteral("o:sourceName"), string},
            {QStringLiteral("o:status"), enumRef<Thing::ThingError>()}},
        {});
}

QString ThingsJsonHandler::name() const
{
    return QStringLiteral("Things");
}

JsonReply *ThingsJsonHandler::GetThings(const QVariantMap &params)
{
    Q_UNUSED(params)
    QVariantList things;
    for (Thing *thing : m_thingManager->things()) {
        const ThingClass thingClass = thing->thingClass();
        QVariantMap thingParams;
        for (const Param &param : thing->params())
            thingParams.insert(thingClass.paramTypes().findById(param.paramTypeId()).name(), param.value());
        QVariantMap states;
        // Each state of the class is listed, whether it still holds its default or has been set.
        for (const StateType &stateType : thingClass.stateTypes())
            states.insert(stateType.name(), thing->stateValue(stateType.id()));

        QVariantMap map;
        // The id goes in as a QUuid value; its text form is left to the reply's conversion.
        map.insert(QStringLiteral("id"), thing->id());
        map.insert(QStringLiteral("name"), thing->name());
        map.insert(QStringLiteral("interfaces"), thingClass.interfaces());
        map.insert(QStringLiteral("params"), thingParams);
        map.insert(QStringLiteral("states"), states);
        things.append(map);
    }
    return createReply({{QStringLiteral("things"), things}});
}

JsonReply *ThingsJsonHandler::SetStateValue(const QVariantMap &params)
{
    const QString thingId = params.value(QStringLiteral("thingId")).toString();
    // A thingId that is not a UUID parses to null, for which findThing returns null, so it gets
    // the unknown-thing error.
    Thing *thing = m_thingManager->findThing(QUuid::fromString(thingId));
    if (!thing)
        return createErrorReply(QStringLiteral("Unknown thing \"%1\"").arg(thingId));

    const QString stateName = params.value(QStringLiteral("stateName")).toString();
    const StateType stateType = thing->thingClass().stateTypes().findByName(stateName);
    if (stateType.id().isNull())
        return createErrorReply(QStringLiteral("Unknown state \"%1\" of thing \"%2\"").arg(stateName, thing->name()));

    QVariant value;
    // convertToType both checks and converts the value to the state's declared type; on a mismatch
    // the reply names the expected type through typeName.
    if (!convertToType(params.value(QStringLiteral("value")), stateType.type(), &value))
        return createErrorReply(
            QStringLiteral("Invalid value for state \"%1\": expected %2").arg(stateName, typeName(stateType.type())));

    // The result is not checked because the state was found above; setting the value it already
    // holds succeeds without a signal.
    thing->setStateValue(stateType.id(), value);
    return createReply();
}

JsonReply *ThingsJsonHandler::ExecuteAction(const QVariantMap &params)
{
    const QString thingId = params.value(QStringLiteral("thingId")).toString();
    Thing *thing = m_thingManager->findThing(QUuid::fromString(thingId));
    if (!thing)
        return createErrorReply(QStringLiteral("Unknown thing \"%1\"").arg(thingId));

    const QString actionName = params.value(QStringLiteral("actionName")).toString();
    const ActionType actionType = thing->thingClass().actionTypes().findByName(actionName);
    if (actionType.id().isNull())
        return createErrorReply(QStringLiteral("Unknown action \"%1\" of thing \"%2\"").arg(actionName, thing->name()));

    ParamList actionParams;
    // Absent params give an empty map and the action gets no params; params the action declares
    // but the caller leaves out are neither required nor filled in.
    const QVariantMap givenParams = params.value(QStringLiteral("params")).toMap();
    for (auto it = givenParams.cbegin(); it != givenParams.cend(); ++it) {
        // Names are looked up among the action's own param types, not the class-level ones.
        const ParamType paramType = actionType.paramTypes().findByName(it.key());
        if (paramType.id().isNull())
            return createErrorReply(QStringLiteral("Unknown param \"%1\" of action \"%2\"").arg(it.key(), actionName));
        QVariant value;
        if (!convertToType(it.value(), paramType.type(), &value))
            return createErrorReply(QStringLiteral("Invalid value for param \"%1\": expected %2")
                                        .arg(it.key(), typeName(paramType.type())));
        actionParams.append(Param(paramType.id(), value));
    }

    // The action refers to its type and thing by id; the caller-supplied texts are set on it next.
    Action action(actionType.id(), thing->id());
    action.setParams(actionParams);
    action.setActorUsername(params.value(QStringLiteral("actorUsername")).toString());
    action.setActorDisplayName(params.value(QStringLiteral("actorDisplayName")).toString());
    action.setSourceName(params.value(QStringLiteral("sourceName")).toString());

    Thing::ThingError status = Thing::ThingErrorNoError;
    const QVariant statusValue = params.value(QStringLiteral("status"));
    // A missing or null status keeps ThingErrorNoError.
    if (statusValue.isValid() && !statusValue.isNull()) {
        const QMetaEnum metaEnum = QMetaEnum::fromType<Thing::ThingError>();
        bool ok = false;
        // Accepts the key name as a string, where "ThingErrorHardwareFailure" gives 4, or a number
        // such as 3 for ThingErrorInvalidParameter.
        const int number = statusValue.metaType().id() == QMetaType::QString
            ? metaEnum.keyToValue(statusValue.toString().toLatin1().constData(), &ok)
            : statusValue.toInt(&ok);
        // valueToKey returns null for a number outside the enum, so 7 is refused even though toInt
        // succeeded.
        if (!ok || !metaEnum.valueToKey(number))
            return createErrorReply(QStringLiteral("Invalid status \"%1\"").arg(statusValue.toString()));
        status = static_cast<Thing::ThingError>(number);
    }

    // The action is only broadcast through the manager's actionExecuted signal; nothing runs on a
    // device.
    m_thingManager->executeAction(action, status);
    return createReply();
}
