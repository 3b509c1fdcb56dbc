// SPDX-License-Identifier: GPL-3.0-or-later
#include "testthings.h"

#include "thingmanager.h"

namespace {

// A fixed namespace makes every derived id the same in each run and each process.
const QUuid testNamespace(QStringLiteral("{5f0c1e0e-7a43-4c61-9d1e-3f1c2a9b8d70}"));

// Name-based (version 5) UUID of "className/kind/name". The kind keeps a state, a param and an
// action of the same name apart, e.g. "charger-110/action/power" and
// "charger-110/actionparam/power" give different ids.
QUuid nameId(const QString &className, const QString &kind, const QString &name)
{
    return QUuid::createUuidV5(testNamespace, className + '/' + kind + '/' + name);
}

} // namespace

namespace TestThings {

ThingClass makeClass(const QString &className, const QStringList &interfaces, const QList<StateSpec> &states,
    const QStringList &paramNames, bool withPowerAction)
{
    // The class id also comes from the name, so building the class again yields the same id.
    ThingClass thingClass(nameId(className, QStringLiteral("class"), className), className);
    thingClass.setInterfaces(interfaces);

    StateTypes stateTypes;
    for (const StateSpec &state : states)
        stateTypes.append(StateType(nameId(className, QStringLiteral("state"), state.name), state.name, state.type));
    thingClass.setStateTypes(stateTypes);

    ParamTypes paramTypes;
    for (const QString &paramName : paramNames)
        paramTypes.append(
            ParamType(nameId(className, QStringLiteral("param"), paramName), paramName, QMetaType::QString));
    thingClass.setParamTypes(paramTypes);

    if (withPowerAction) {
        // The action and its parameter share the name "power" but differ in kind, so their ids
        // differ.
        const ParamType power(nameId(className, QStringLiteral("actionparam"), QStringLiteral("power")),
            QStringLiteral("power"), QMetaType::Bool);
        thingClass.setActionTypes(
            ActionTypes({ActionType(nameId(className, QStringLiteral("action"), QStringLiteral("power")),
                QStringLiteral("power"), ParamTypes({power}))}));
    }
    return thingClass;
}

Thing *addThing(ThingManager *thingManager, const ThingId &id, const QString &name, const ThingClass &thingClass,
    const QList<StateSpec> &states, const QVariantMap &params)
{
    ParamList paramList;
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        paramList.append(Param(thingClass.paramTypes().findByName(it.key()).id(), it.value()));

    auto *thing = new Thing(id, name, thingClass, paramList);
    for (const StateSpec &state : states) {
        // A state with an invalid initial value is left unset.
        if (state.initialValue.isValid())
            thing->initStateValue(state.name, state.initialValue);
    }
    // The same heap object is added to the manager and returned.
    thingManager->addThing(thing);
    return thing;
}

QList<StateSpec> chargerStates(bool pluggedIn, double totalEnergy, bool withSessionEnergy, bool withTotalEnergy)
{
    // pluggedIn always comes first; the other states follow only as the flags choose.
    QList<StateSpec> states {{QStringLiteral("pluggedIn"), QMetaType::Bool, pluggedIn}};
    if (withSessionEnergy)
        // No initial value: a first report of 0.0 is a change the manager gets to see.
        states.append({QStringLiteral("sessionEnergy"), QMetaType::Double, QVariant()});
    if (withTotalEnergy)
        states.append({QStringLiteral("totalEnergyConsumed"), QMetaType::Double, totalEnergy});
    // The authorization states start as empty strings, which are valid values, so addThing
    // initialises them.
    states.append({QStringLiteral("authorizedUsername"), QMetaType::QString, QString()});
    states.append({QStringLiteral("authorizedDisplayName"), QMetaType::QString, QString()});
    states.append({QStringLiteral("authorizedTagHash"), QMetaType::QString, QString()});
    states.append({QStringLiteral("currentPower"), QMetaType::Double, 0.0});
    return states;
}

ThingClass chargerClass(bool withSessionEnergy, bool withTotalEnergy, bool withRfid)
{
    QStringList interfaces {QStringLiteral("evcharger")};
    if (withRfid)
        interfaces.append(QStringLiteral("rfid"));
    // The name encodes the three flags, so each combination is its own class with its own ids. For
    // example, the defaults (true, true, false) give "charger-110".
    const QString name = QStringLiteral("charger-%1%2%3").arg(withSessionEnergy).arg(withTotalEnergy).arg(withRfid);
    // Only the state names and types matter to makeClass, so the plug state and the 0.0 total here
    // have no effect.
    return makeClass(name, interfaces, chargerStates(false, 0.0, withSessionEnergy, withTotalEnergy),
        {QStringLiteral("SerialNumber")}, true);
}

ActionTypeId powerActionTypeId(const ThingClass &thingClass)
{
    // Finds the action by the name makeClass gives it when withPowerAction is set.
    return thingClass.actionTypes().findByName(QStringLiteral("power")).id();
}

ParamTypeId powerParamTypeId(const ThingClass &thingClass)
{
    return thingClass.actionTypes()
        .findByName(QStringLiteral("power"))
        .paramTypes()
        .findByName(QStringLiteral("power"))
        .id();
}

} // namespace TestThings
