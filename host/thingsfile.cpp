// SPDX-License-Identifier: GPL-3.0-or-later
#include "thingsfile.h"

#include "energymanager.h"
#include "thingmanager.h"
#include "typeconversion.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <memory>
#include <vector>

// The fixed namespace for typeId; changing it would change every derived type id in files that
// leave ids out.
const QUuid ThingsFile::typeIdNamespace = QUuid::fromString(u"{d77b9ec3-35ef-4fa1-a4a7-616bcc075f14}");

namespace {

// Each step returns false with the error set; messages name the place in the file.
class Reader
{
public:
    // Holds the message of the most recent failure; the first failure stops parsing, so in
    // practice it is the only one.
    QString error;

    // Prefixes the location, for example where "things[2]" gives "things[2]: …"; it always returns
    // false so callers can write return fail(...).
    bool fail(const QString &where, const QString &what)
    {
        error = QStringLiteral("%1: %2").arg(where, what);
        return false;
    }

    bool readName(const QJsonObject &object, const QString &where, QString *name)
    {
        const QJsonValue value = object.value(QStringLiteral("name"));
        // A missing key fails too, because value() of an absent key is undefined rather than a
        // string.
        if (!value.isString() || value.toString().isEmpty())
            return fail(where, QStringLiteral("\"name\" must be a non-empty string"));
        *name = value.toString();
        return true;
    }

    bool readId(const QJsonObject &object, const QString &where, const QString &derivedFrom, QUuid *id)
    {
        const QJsonValue value = object.value(QStringLiteral("id"));
        // An absent id is derived from a path such as "class/Lamp/state/power", so the same names
        // always map to the same UUID; an id that is present but malformed is an error rather than
        // a fallback.
        if (value.isUndefined()) {
            *id = ThingsFile::typeId(derivedFrom);
            return true;
        }
        // Text that fromString cannot parse comes back as a null UUID and is refused.
        if (!value.isString() || QUuid::fromString(value.toString()).isNull())
            return fail(where, QStringLiteral("\"id\" must be a UUID"));
        *id = QUuid::fromString(value.toString());
        return true;
    }

    bool readArray(const QJsonObject &object, const QString &key, const QString &where, QJsonArray *array)
    {
        const QJsonValue value = object.value(key);
        // A missing key is allowed and leaves the caller's array untouched (callers pass an empty
        // one); only a value of the wrong type fails.
        if (value.isUndefined())
            return true;
        if (!value.isArray())
            return fail(where, QStringLiteral("\"%1\" must be an array").arg(key));
        *array = value.toArray();
        return true;
    }

    bool readObject(const QJsonValue &value, const QString &where, QJsonObject *object)
    {
        if (!value.isObject())
            return fail(where, QStringLiteral("must be an object"));
        *object = value.toObject();
        return true;
    }

    bool readType(const QJsonObject &object, const QString &where, QMetaType::Type *type)
    {
        // A missing or non-string "type" reads as an empty name; anything typeFromName does not
        // recognise comes back as UnknownType and fails below.
        const QString name = object.value(QStringLiteral("type")).toString();
        *type = typeFromName(name);
        if (*type == QMetaType::UnknownType)
            return fail(where, QStringLiteral("\"type\" must be one of \"bool\", \"double\", \"int\", \"QString\""));
        return true;
    }

    bool readParamTypes(
        const QJsonObject &object, const QString &where, const QString &idPrefix, ParamTypes *paramTypes)
    {
        QJsonArray array;
        if (!readArray(object, QStringLiteral("paramTypes"), where, &array))
            return false;
        for (qsizetype i = 0; i < array.size(); ++i) {
            // For example, where "things[0].thingClass" and i 2 give
            // "things[0].thingClass.paramTypes[2]".
            const QString itemWhere = QStringLiteral("%1.paramTypes[%2]").arg(where).arg(i);
            QJsonObject paramObject;
            QString name;
            QUuid id;
            QMetaType::Type type = QMetaType::UnknownType;
            // The order matters: the name must be read before readId, because the derived id path
            // includes it; prefix "class/Lamp" and name "level" give "class/Lamp/param/level".
            if (!readObject(array.at(i), itemWhere, &paramObject) || !readName(paramObject, itemWhere, &name)
                || !readId(paramObject, itemWhere, idPrefix + QStringLiteral("/param/") + name, &id)
                || !readType(paramObject, itemWhere, &type))
                return false;
            // Only names are compared: two entries with the same name and different explicit ids
            // are still a duplicate.
            if (!paramTypes->findByName(name).id().isNull())
                return fail(itemWhere, QStringLiteral("duplicate param type \"%1\"").arg(name));
            paramTypes->append(ParamType(id, name, type));
        }
        return true;
    }

    bool readThingClass(const QJsonObject &object, const QString &where, ThingClass *thingClass)
    {
        QString className;
        QUuid classId;
        // The class id is derived from "class/<name>", the same prefix that its state, action and
        // param types build on.
        if (!readName(object, where, &className)
            || !readId(object, where, QStringLiteral("class/") + className, &classId))
            return false;
        const QString idPrefix = QStringLiteral("class/") + className;
        ThingClass result(classId, className);

        QJsonArray interfaces;
        if (!readArray(object, QStringLiteral("interfaces"), where, &interfaces))
            return false;
        QStringList interfaceNames;
        // Interface names are taken as they are, with no check for duplicates or empty strings.
        for (const QJsonValue &interface : interfaces) {
            if (!interface.isString())
                return fail(where, QStringLiteral("\"interfaces\" must hold strings"));
            interfaceNames.append(interface.toString());
        }
        result.setInterfaces(interfaceNames);

        QJsonArray states;
        if (!readArray(object, QStringLiteral("stateTypes"), where, &states))
            return false;
        StateTypes stateTypes;
        for (qsizetype i = 0; i < states.size(); ++i) {
            const QString itemWhere = QStringLiteral("%1.stateTypes[%2]").arg(where).arg(i);
            QJsonObject stateObject;
            QString name;
            QUuid id;
            QMetaType::Type type = QMetaType::UnknownType;
            if (!readObject(states.at(i), itemWhere, &stateObject) || !readName(stateObject, itemWhere, &name)
                || !readId(stateObject, itemWhere, idPrefix + QStringLiteral("/state/") + name, &id)
                || !readType(stateObject, itemWhere, &type))
                return false;
            if (!stateTypes.findByName(name).id().isNull())
                return fail(itemWhere, QStringLiteral("duplicate state type \"%1\"").arg(name));
            // Without a defaultValue, the state starts at the type's default-constructed value,
            // for example false for bool, 0 for int or an empty QString.
            QVariant defaultValue = QVariant(QMetaType(type));
            const QJsonValue givenDefault = stateObject.value(QStringLiteral("defaultValue"));
            // A given default must convert to the declared type; a mismatch is an error, not a
            // fallback to the type's default.
            if (!givenDefault.isUndefined() && !convertToType(givenDefault.toVariant(), type, &defaultValue))
                return fail(itemWhere, QStringLiteral("\"defaultValue\" does not fit the type"));
            stateTypes.append(StateType(id, name, type, defaultValue));
        }
        result.setStateTypes(stateTypes);

        QJsonArray actions;
        if (!readArray(object, QStringLiteral("actionTypes"), where, &actions))
            return false;
        ActionTypes actionTypes;
        for (qsizetype i = 0; i < actions.size(); ++i) {
            const QString itemWhere = QStringLiteral("%1.actionTypes[%2]").arg(where).arg(i);
            QJsonObject actionObject;
            QString name;
            QUuid id;
            if (!readObject(actions.at(i), itemWhere, &actionObject) || !readName(actionObject, itemWhere, &name))
                return false;
            // The action's path serves both as its id source and as the prefix of its params, so
            // param "speed" of action "move" in class "Robot" derives from
            // "class/Robot/action/move/param/speed".
            const QString actionPrefix = idPrefix + QStringLiteral("/action/") + name;
            ParamTypes paramTypes;
            if (!readId(actionObject, itemWhere, actionPrefix, &id)
                || !readParamTypes(actionObject, itemWhere, actionPrefix, &paramTypes))
                return false;
            // Action names must be unique within the class, checked in file order, so the second
            // of two equal names is the one reported.
            if (!actionTypes.findByName(name).id().isNull())
                return fail(itemWhere, QStringLiteral("duplicate action type \"%1\"").arg(name));
            actionTypes.append(ActionType(id, name, paramTypes));
        }
        result.setActionTypes(actionTypes);

        ParamTypes paramTypes;
        // Class-level param types derive their ids from "class/<name>/param/<name>", which does
        // not collide with action params because those paths contain "/action/".
        if (!readParamTypes(object, where, idPrefix, &paramTypes))
            return false;
        result.setParamTypes(paramTypes);

        *thingClass = result;
        return true;
    }

    std::unique_ptr<Thing> readThing(const QJsonObject &object, const QString &where)
    {
        // Unlike type ids, a thing id is never derived: it must be given.
        const QJsonValue idValue = object.value(QStringLiteral("id"));
        const QUuid id = QUuid::fromString(idValue.toString());
        // A non-string id converts to an empty string and so to a null UUID, but the isString test
        // reports it either way.
        if (!idValue.isString() || id.isNull()) {
            fail(where, QStringLiteral("\"id\" must be a UUID"));
            return nullptr;
        }
        QString name;
        QJsonObject classObject;
        ThingClass thingClass;
        // Each thing embeds its own class definition; two things whose classes share a name and
        // leave ids out get the same derived class id.
        if (!readName(object, where, &name)
            || !readObject(
                object.value(QStringLiteral("thingClass")), where + QStringLiteral(".thingClass"), &classObject)
            || !readThingClass(classObject, where + QStringLiteral(".thingClass"), &thingClass))
            return nullptr;

        const QJsonValue paramsValue = object.value(QStringLiteral("params"));
        // "params" is optional; toObject on an absent value gives an empty object, so the loop
        // below adds nothing.
        if (!paramsValue.isUndefined() && !paramsValue.isObject()) {
            fail(where, QStringLiteral("\"params\" must be an object"));
            return nullptr;
        }
        ParamList params;
        const QJsonObject paramsObject = paramsValue.toObject();
        // Only the params named in the file end up in the list; a param type of the class that the
        // file leaves out gets no entry and no default.
        for (auto it = paramsObject.constBegin(); it != paramsObject.constEnd(); ++it) {
            const ParamType paramType = thingClass.paramTypes().findByName(it.key());
            QVariant value;
            if (paramType.id().isNull()) {
                fail(where, QStringLiteral("param \"%1\" is not a param type of the class").arg(it.key()));
                return nullptr;
            }
            if (!convertToType(it.value().toVariant(), paramType.type(), &value)) {
                fail(where, QStringLiteral("param \"%1\" does not fit its type").arg(it.key()));
                return nullptr;
            }
            params.append(Param(paramType.id(), value));
        }

        // The thing is built before the states are read because initStateValue works on the thing;
        // the constructor has already set each state to its default.
        auto thing = std::make_unique<Thing>(id, name, thingClass, params);

        const QJsonValue statesValue = object.value(QStringLiteral("states"));
        if (!statesValue.isUndefined() && !statesValue.isObject()) {
            fail(where, QStringLiteral("\"states\" must be an object"));
            return nullptr;
        }
        const QJsonObject statesObject = statesValue.toObject();
        // Each listed state overrides its default without emitting stateValueChanged; states the
        // file does not list keep their defaults.
        for (auto it = statesObject.constBegin(); it != statesObject.constEnd(); ++it) {
            const StateType stateType = thingClass.stateTypes().findByName(it.key());
            QVariant value;
            if (stateType.id().isNull()) {
                fail(where, QStringLiteral("state \"%1\" is not a state type of the class").arg(it.key()));
                return nullptr;
            }
            if (!convertToType(it.value().toVariant(), stateType.type(), &value)) {
                fail(where, QStringLiteral("state \"%1\" does not fit its type").arg(it.key()));
                return nullptr;
            }
            // This cannot fail: the name was just found in the same class's state types.
            thing->initStateValue(it.key(), value);
        }
        // Ownership passes to the caller; on any earlier failure the unique_ptr frees the
        // half-built thing.
        return thing;
    }
};

} // namespace

QUuid ThingsFile::typeId(const QString &name)
{
    // Name-based version 5 UUID: the same name always gives the same id, so typeId("class/Lamp")
    // is stable across restarts.
    return QUuid::createUuidV5(typeIdNamespace, name);
}

bool ThingsFile::load(
    const QString &fileName, ThingManager *thingManager, EnergyManager *energyManager, QString *errorString)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        *errorString = QStringLiteral("Cannot open %1: %2").arg(fileName, file.errorString());
        return false;
    }
    if (!loadData(file.readAll(), thingManager, energyManager, errorString)) {
        *errorString = QStringLiteral("%1: %2").arg(fileName, *errorString);
        return false;
    }
    return true;
}

bool ThingsFile::loadData(
    const QByteArray &data, ThingManager *thingManager, EnergyManager *energyManager, QString *errorString)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    // The offset is a byte position in the raw data, which helps find the error in the file.
    if (parseError.error != QJsonParseError::NoError) {
        *errorString
            = QStringLiteral("not valid JSON at offset %1: %2").arg(parseError.offset).arg(parseError.errorString());
        return false;
    }
    if (!document.isObject()) {
        *errorString = QStringLiteral("the file must hold a JSON object");
        return false;
    }
    const QJsonObject root = document.object();
    Reader reader;

    QJsonArray thingsArray;
    QJsonArray configurationsArray;
    // Both top-level arrays are optional; an object with neither key loads nothing and succeeds.
    if (!reader.readArray(root, QStringLiteral("things"), QStringLiteral("file"), &thingsArray)
        || !reader.readArray(
            root, QStringLiteral("chargingConfigurations"), QStringLiteral("file"), &configurationsArray)) {
        *errorString = reader.error;
        return false;
    }

    // Parsed things stay in unique_ptrs until the whole file has been checked, so a failure
    // anywhere frees them and the manager receives nothing.
    std::vector<std::unique_ptr<Thing>> things;
    QSet<QUuid> ids;
    // Seeded with the ids already in the manager, so a file id that clashes with a loaded thing is
    // reported here instead of being refused, and deleted, by addThing.
    for (const Thing *existing : thingManager->things())
        ids.insert(existing->id());
    for (qsizetype i = 0; i < thingsArray.size(); ++i) {
        const QString where = QStringLiteral("things[%1]").arg(i);
        QJsonObject object;
        if (!reader.readObject(thingsArray.at(i), where, &object)) {
            *errorString = reader.error;
            return false;
        }
        std::unique_ptr<Thing> thing = reader.readThing(object, where);
        if (!thing) {
            *errorString = reader.error;
            return false;
        }
        // This catches a duplicate within the file as well as against the manager.
        if (ids.contains(thing->id())) {
            *errorString = QStringLiteral("%1: duplicate thing id %2").arg(where, thing->id().toString());
            return false;
        }
        ids.insert(thing->id());
        things.push_back(std::move(thing));
    }

    QVariantList configurations;
    for (qsizetype i = 0; i < configurationsArray.size(); ++i) {
        const QString where = QStringLiteral("chargingConfigurations[%1]").arg(i);
        QJsonObject object;
        if (!reader.readObject(configurationsArray.at(i), where, &object)) {
            *errorString = reader.error;
            return false;
        }
        // A missing or malformed id parses to a null UUID, which is never in ids because readThing
        // and addThing both refuse null ids, so it fails the check below.
        const QUuid chargerId = QUuid::fromString(object.value(QStringLiteral("evChargerId")).toString());
        // The charger may be a thing from this file or one already in the manager; its class and
        // interfaces are not checked.
        if (!ids.contains(chargerId)) {
            *errorString = QStringLiteral("%1: \"evChargerId\" must be the id of a thing").arg(where);
            return false;
        }
        QString carId;
        const QJsonValue carValue = object.value(QStringLiteral("assignedCarId"));
        // An absent key, JSON null or an empty string all mean that no car is assigned, which is
        // stored as an empty string.
        if (!carValue.isUndefined() && !carValue.isNull() && !carValue.toString().isEmpty()) {
            const QUuid car = QUuid::fromString(carValue.toString());
            if (!ids.contains(car)) {
                *errorString = QStringLiteral("%1: \"assignedCarId\" must be the id of a thing").arg(where);
                return false;
            }
            // Normalised to the braced form that QUuid::toString produces, whatever spelling the
            // file used.
            carId = car.toString();
        }
        // Every other key of the object is passed through unchecked; only the two ids are
        // rewritten.
        QVariantMap configuration = object.toVariantMap();
        configuration.insert(QStringLiteral("evChargerId"), chargerId.toString());
        configuration.insert(QStringLiteral("assignedCarId"), carId);
        configurations.append(configuration);
    }

    // Commit phase: each check is done, so each thing is accepted (its id was checked against the
    // manager above), and addThing's result is not needed.
    for (std::unique_ptr<Thing> &thing : things)
        thingManager->addThing(thing.release());
    // Configurations go in after the things, so each id they name is already registered with the
    // thing manager.
    for (const QVariant &configuration : configurations)
        energyManager->setChargingConfiguration(configuration.toMap());
    return true;
}
