// SPDX-License-Identifier: GPL-3.0-or-later
#include "jsonhandler.h"

#include "typeconversion.h"

#include <QDate>
#include <QDateTime>
#include <QMetaProperty>
#include <QStringList>
#include <QTime>
#include <QUuid>

namespace {

const char dateFormat[] = "yyyy-MM-dd";
const char timeFormat[] = "hh:mm";

// Item types of the registered list gadgets. Like Qt's own meta-type registry this is process-wide:
// a list type nested in a record may have been registered by any handler.
QHash<const QMetaObject *, const QMetaObject *> &listItemTypes()
{
    // The function-local static is created on first use and shared by every handler. Nothing in
    // this file removes an entry from it.
    static QHash<const QMetaObject *, const QMetaObject *> types;
    return types;
}

QString lastComponent(const char *className)
{
    // Strips any namespace or class qualification: "Ns::Record" gives "Record", and a name without
    // "::" comes back unchanged.
    return QString::fromLatin1(className).split(QStringLiteral("::")).last();
}

bool isListGadget(const QMetaObject &metaObject)
{
    // A gadget counts as a list when it has a "count" property and a get(int) method. Whether
    // put(QVariant) also exists is checked only when unpacking.
    return metaObject.indexOfProperty("count") >= 0 && metaObject.indexOfMethod("get(int)") >= 0;
}

bool isGadgetType(QMetaType type)
{
    return (type.flags() & QMetaType::IsGadget) && type.metaObject();
}

bool isIntegral(const QVariant &value)
{
    if (!isNumber(value))
        return false;
    const double d = value.toDouble();
    // The value is integral when it survives a round trip through qint64: 3.0 passes, 3.5 becomes
    // 3 and fails.
    return d == static_cast<double>(static_cast<qint64>(d));
}

// The integer behind an enum value, whatever the width of the enum's storage.
int enumToInt(const QVariant &value)
{
    bool ok = false;
    // If Qt can convert the enum to int, that is used. Otherwise the raw storage is read according
    // to its byte size, and an unexpected size gives 0.
    const int result = value.toInt(&ok);
    if (ok)
        return result;
    switch (value.metaType().sizeOf()) {
    case 1:
        return *static_cast<const qint8 *>(value.constData());
    case 2:
        return *static_cast<const qint16 *>(value.constData());
    case 4:
        return *static_cast<const qint32 *>(value.constData());
    case 8:
        return static_cast<int>(*static_cast<const qint64 *>(value.constData()));
    default:
        return 0;
    }
}

QMetaEnum metaEnumOf(QMetaType type)
{
    const QMetaObject *metaObject = type.metaObject();
    if (!metaObject)
        return QMetaEnum();
    // For an enum, metaObject() is the enclosing class, and the enumerator is looked up by the
    // unqualified enum name. For example, "JsonHandler::BasicType" is looked up as "BasicType".
    const QString name = lastComponent(type.name());
    const int index = metaObject->indexOfEnumerator(name.toLatin1().constData());
    return index < 0 ? QMetaEnum() : metaObject->enumerator(index);
}

bool isNullValue(const QVariant &value)
{
    // An invalid or null variant is null, and so are an empty string, the null UUID and an invalid
    // date, time or date-time. pack() uses this to leave USER properties out; any other type is
    // never null here.
    if (!value.isValid() || value.isNull())
        return true;
    switch (value.metaType().id()) {
    case QMetaType::QString:
        return value.toString().isEmpty();
    case QMetaType::QUuid:
        return value.toUuid().isNull();
    case QMetaType::QDate:
        return !value.toDate().isValid();
    case QMetaType::QTime:
        return !value.toTime().isValid();
    case QMetaType::QDateTime:
        return !value.toDateTime().isValid();
    default:
        return false;
    }
}

QVariant packEnum(const QMetaEnum &metaEnum, const QVariant &value)
{
    const int number = enumToInt(value);
    const char *key = metaEnum.valueToKey(number);
    // Known values become their key and unknown ones stay numbers: BasicType 12 packs as "Int",
    // while 99 packs as 99.
    return key ? QVariant(QString::fromLatin1(key)) : QVariant(number);
}

QVariant typeDescription(const QMetaProperty &property)
{
    // An enum property refers to its enumerator by the enumerator's own name, which must match a
    // name passed to registerEnum() for the reference to resolve.
    if (property.isEnumType())
        return QStringLiteral("$ref:%1").arg(QString::fromLatin1(property.enumerator().name()));
    const QMetaType type = property.metaType();
    // A gadget-typed property refers to the object by its unqualified class name, the same key
    // that registerObject() stores it under.
    if (isGadgetType(type))
        return JsonHandler::objectRef(lastComponent(type.metaObject()->className()));
    switch (type.id()) {
    case QMetaType::QUuid:
        return JsonHandler::basicTypeName(JsonHandler::Uuid);
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return JsonHandler::basicTypeName(JsonHandler::String);
    case QMetaType::QStringList:
        return JsonHandler::basicTypeName(JsonHandler::StringList);
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
        return JsonHandler::basicTypeName(JsonHandler::Int);
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        return JsonHandler::basicTypeName(JsonHandler::Uint);
    case QMetaType::Double:
    case QMetaType::Float:
        return JsonHandler::basicTypeName(JsonHandler::Double);
    case QMetaType::Bool:
        return JsonHandler::basicTypeName(JsonHandler::Bool);
    case QMetaType::QDate:
        return JsonHandler::basicTypeName(JsonHandler::Date);
    case QMetaType::QTime:
        return JsonHandler::basicTypeName(JsonHandler::Time);
    case QMetaType::QDateTime:
        return JsonHandler::basicTypeName(JsonHandler::DateTime);
    case QMetaType::QVariantMap:
        return JsonHandler::basicTypeName(JsonHandler::Object);
    default:
        break;
    }
    // A list of UUIDs is described as a one-element list, meaning "list of Uuid". Any other
    // unmapped type falls back to Variant.
    if (type == QMetaType::fromType<QList<QUuid>>())
        return QVariantList {JsonHandler::basicTypeName(JsonHandler::Uuid)};
    return JsonHandler::basicTypeName(JsonHandler::Variant);
}

// The text forms of dates and times; an empty text stands for the null value.
bool parseDate(const QString &text, QDate *date)
{
    *date = QDate::fromString(text, QString::fromLatin1(dateFormat));
    // Empty text is accepted and leaves an invalid date, which stands for the null value. Any
    // other text must match the date format exactly.
    return text.isEmpty() || date->isValid();
}

bool parseTime(const QString &text, QTime *time)
{
    *time = QTime::fromString(text, QString::fromLatin1(timeFormat));
    // "hh:mm" is tried first. Text with seconds, such as "12:30:15", fails that format and is then
    // read as ISO 8601.
    if (!time->isValid())
        *time = QTime::fromString(text, Qt::ISODate);
    return text.isEmpty() || time->isValid();
}

bool parseDateTime(const QString &text, QDateTime *dateTime)
{
    *dateTime = QDateTime::fromString(text, Qt::ISODateWithMs);
    // ISODateWithMs is used, so text with or without milliseconds is accepted. A UTC offset in the
    // text is kept on the parsed value.
    return text.isEmpty() || dateTime->isValid();
}

bool unpackValue(QMetaType type, const QMetaEnum &metaEnum, const QVariant &in, QVariant *out);

bool unpackStringList(const QVariant &in, QStringList *out)
{
    // Both a JSON array and a QStringList are accepted. Each item must already be a string: a
    // number item fails the whole list, and items appended before the failure stay in out.
    if (in.metaType().id() != QMetaType::QVariantList && in.metaType().id() != QMetaType::QStringList)
        return false;
    for (const QVariant &item : in.toList()) {
        if (item.metaType().id() != QMetaType::QString)
            return false;
        out->append(item.toString());
    }
    return true;
}

bool unpackValue(QMetaType type, const QMetaEnum &metaEnum, const QVariant &in, QVariant *out)
{
    // JSON null (or an absent member) leaves the default value.
    if (!in.isValid() || in.isNull()) {
        *out = QVariant(type);
        return true;
    }
    // Enum values are checked before the metatype, because an enum property's metaType() is the
    // enum type itself and not a basic type.
    if (metaEnum.isValid()) {
        int number = 0;
        // Text is read as a key and must name a key of the enum, for example "Int" gives 12.
        if (in.metaType().id() == QMetaType::QString) {
            bool ok = false;
            number = metaEnum.keyToValue(in.toString().toLatin1().constData(), &ok);
            if (!ok)
                return false;
        } else if (isIntegral(in)) {
            number = in.toInt();
            if (!metaEnum.valueToKey(number))
                return false;
        } else {
            return false;
        }
        QVariant value(number);
        // The checked number is converted to the property's own enum metatype. An Int target, or
        // an invalid type, keeps the plain int.
        if (type.isValid() && type.id() != QMetaType::Int && !value.convert(type))
            return false;
        *out = value;
        return true;
    }
    // A nested record is unpacked recursively into a default-constructed value of its type. Any
    // failing member fails the outer value too.
    if (isGadgetType(type)) {
        QVariant value(type);
        if (!JsonHandler::unpack(*type.metaObject(), in, value.data()))
            return false;
        *out = value;
        return true;
    }
    // Every item must be a string. Each one goes through QUuid::fromString, and this step never
    // fails on the item's content.
    if (type == QMetaType::fromType<QList<QUuid>>()) {
        QStringList texts;
        if (!unpackStringList(in, &texts))
            return false;
        QList<QUuid> ids;
        for (const QString &text : texts)
            ids.append(QUuid::fromString(text));
        *out = QVariant::fromValue(ids);
        return true;
    }
    // From here on, string-typed targets accept only JSON strings, so a number is never coerced to
    // text.
    const bool isString = in.metaType().id() == QMetaType::QString;
    switch (type.id()) {
    case QMetaType::QUuid:
        if (!isString)
            return false;
        *out = QVariant::fromValue(QUuid::fromString(in.toString()));
        return true;
    case QMetaType::QString:
        if (!isString)
            return false;
        *out = in;
        return true;
    case QMetaType::QStringList: {
        QStringList list;
        if (!unpackStringList(in, &list))
            return false;
        *out = list;
        return true;
    }
    case QMetaType::QDate: {
        QDate date;
        if (!isString || !parseDate(in.toString(), &date))
            return false;
        *out = date;
        return true;
    }
    case QMetaType::QTime: {
        QTime time;
        if (!isString || !parseTime(in.toString(), &time))
            return false;
        *out = time;
        return true;
    }
    case QMetaType::QDateTime: {
        QDateTime dateTime;
        if (!isString || !parseDateTime(in.toString(), &dateTime))
            return false;
        *out = dateTime;
        return true;
    }
    case QMetaType::Bool:
        if (in.metaType().id() != QMetaType::Bool)
            return false;
        *out = in;
        return true;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort: {
        // Integer targets reject fractional numbers before conversion: 4.0 becomes 4, but 4.5
        // fails.
        if (!isIntegral(in))
            return false;
        QVariant value = in;
        if (!value.convert(type))
            return false;
        *out = value;
        return true;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        if (!isNumber(in))
            return false;
        QVariant value = in;
        value.convert(type);
        *out = value;
        return true;
    }
    // A QVariant target takes the JSON value as it came, without any checks.
    case QMetaType::QVariant:
        *out = in;
        return true;
    case QMetaType::QVariantMap:
        if (in.metaType().id() != QMetaType::QVariantMap)
            return false;
        *out = in;
        return true;
    case QMetaType::QVariantList:
        if (in.metaType().id() != QMetaType::QVariantList)
            return false;
        *out = in;
        return true;
    // Any remaining type gets whatever QVariant::convert accepts, and the value fails only when
    // that conversion fails.
    default: {
        QVariant value = in;
        if (!value.convert(type))
            return false;
        *out = value;
        return true;
    }
    }
}

} // namespace

JsonHandler::JsonHandler(QObject *parent)
    : QObject(parent)
{
    // Registering the pointer type lets the meta-object system carry a JsonReply * as the return
    // value of an invoked Q_INVOKABLE method.
    qRegisterMetaType<JsonReply *>();
}

QHash<QString, QString> JsonHandler::cacheHashes() const
{
    return {};
}

QVariantMap JsonHandler::translateNotification(
    const QString &notification, const QVariantMap &params, const QLocale &locale)
{
    Q_UNUSED(notification)
    Q_UNUSED(locale)
    return params;
}

QString JsonHandler::objectRef(const QString &objectName)
{
    // Builds the reference form used in type descriptions: "Foo" gives "$ref:Foo".
    return QStringLiteral("$ref:%1").arg(objectName);
}

QString JsonHandler::basicTypeName(BasicType type)
{
    // The type name is the enum key itself, for example Uuid gives "Uuid".
    return enumValueName(type);
}

bool JsonHandler::isValidText(BasicType type, const QString &text)
{
    // The parsed value is thrown away. Only the parsers' verdict is returned, so this agrees with
    // what unpack() accepts.
    switch (type) {
    case Date: {
        QDate date;
        return parseDate(text, &date);
    }
    case Time: {
        QTime time;
        return parseTime(text, &time);
    }
    case DateTime: {
        QDateTime dateTime;
        return parseDateTime(text, &dateTime);
    }
    default:
        return true;
    }
}

bool JsonHandler::hasEnumValue(const QString &enumName, int value) const
{
    // An enum name that was never registered gives an empty list, so the result is false.
    return m_enumValues.value(enumName).contains(value);
}

QVariant JsonHandler::pack(const QMetaObject &metaObject, const void *value)
{
    // A list gadget packs as a JSON array. count is read once, and each item from get(i) is packed
    // recursively.
    if (isListGadget(metaObject)) {
        const int count = metaObject.property(metaObject.indexOfProperty("count")).readOnGadget(value).toInt();
        const QMetaMethod get = metaObject.method(metaObject.indexOfMethod("get(int)"));
        QVariantList list;
        for (int i = 0; i < count; ++i) {
            QVariant item;
            get.invokeOnGadget(const_cast<void *>(value), Q_RETURN_ARG(QVariant, item), Q_ARG(int, i));
            list.append(packValue(item));
        }
        return list;
    }

    QVariantMap map;
    for (int i = 0; i < metaObject.propertyCount(); ++i) {
        const QMetaProperty property = metaObject.property(i);
        // Write-only properties and QObject's objectName are never part of the packed form.
        if (!property.isReadable() || qstrcmp(property.name(), "objectName") == 0)
            continue;
        const QVariant propertyValue = property.readOnGadget(value);
        // A USER property is left out entirely while its value is null, which is why
        // registerObject() marks it optional with "o:".
        if (property.isUser() && isNullValue(propertyValue))
            continue;
        const QString name = QString::fromLatin1(property.name());
        // An enum property is packed through its own enumerator, so a known value becomes its key.
        if (property.isEnumType())
            map.insert(name, packEnum(property.enumerator(), propertyValue));
        else
            map.insert(name, packValue(propertyValue));
    }
    return map;
}

QVariant JsonHandler::packValue(const QVariant &value)
{
    const QMetaType type = value.metaType();
    switch (type.id()) {
    case QMetaType::QUuid:
        // A UUID is packed in brace form, the same form that QUuid::toString() gives everywhere
        // else in the host.
        return value.toUuid().toString();
    case QMetaType::QDate:
        return value.toDate().toString(QString::fromLatin1(dateFormat));
    case QMetaType::QTime:
        // Seconds are dropped, so 12:30:15 packs as "12:30", matching the time format that
        // unpack() reads first.
        return value.toTime().toString(QString::fromLatin1(timeFormat));
    case QMetaType::QDateTime:
        // The date-time is reset to its own UTC offset, so the ISO text carries an explicit
        // offset.
        return value.toDateTime().toOffsetFromUtc(value.toDateTime().offsetFromUtc()).toString(Qt::ISODate);
    case QMetaType::QVariantList: {
        QVariantList list;
        // Lists and maps are packed item by item, so a UUID or date nested inside them is
        // converted too.
        for (const QVariant &item : value.toList())
            list.append(packValue(item));
        return list;
    }
    case QMetaType::QVariantMap: {
        QVariantMap map;
        const QVariantMap source = value.toMap();
        for (auto it = source.cbegin(); it != source.cend(); ++it)
            map.insert(it.key(), packValue(it.value()));
        return map;
    }
    default:
        break;
    }
    if (type == QMetaType::fromType<QList<QUuid>>()) {
        QVariantList list;
        for (const QUuid &id : value.value<QList<QUuid>>())
            list.append(id.toString());
        return list;
    }
    // An enum without a findable QMetaEnum still packs as a plain integer.
    if (type.flags() & QMetaType::IsEnumeration) {
        const QMetaEnum metaEnum = metaEnumOf(type);
        if (metaEnum.isValid())
            return packEnum(metaEnum, value);
        return enumToInt(value);
    }
    if (isGadgetType(type))
        return pack(*type.metaObject(), value.constData());
    // Any other value, such as a number, bool or string, is returned unchanged.
    return value;
}

bool JsonHandler::unpack(const QMetaObject &metaObject, const QVariant &value, void *target)
{
    // Unpacking a list needs a JSON array and a put(QVariant) method. Items are appended in array
    // order through put().
    if (isListGadget(metaObject)) {
        if (value.metaType().id() != QMetaType::QVariantList)
            return false;
        const int putIndex = metaObject.indexOfMethod("put(QVariant)");
        if (putIndex < 0)
            return false;
        const QMetaMethod put = metaObject.method(putIndex);
        // The item type comes from the process-wide registry filled by registerObject<Item,
        // List>(). Without a registered item type, each item is passed to put() as raw JSON.
        const QMetaObject *itemMetaObject = listItemTypes().value(&metaObject);
        for (const QVariant &item : value.toList()) {
            QVariant unpacked = item;
            if (itemMetaObject) {
                // The item type is looked up by class name, so the item's metatype must be known
                // to Qt under that name, otherwise the list fails.
                const QMetaType itemType = QMetaType::fromName(itemMetaObject->className());
                if (!itemType.isValid() || !unpackValue(itemType, QMetaEnum(), item, &unpacked))
                    return false;
            }
            put.invokeOnGadget(target, Q_ARG(QVariant, unpacked));
        }
        return true;
    }

    // A record must arrive as a JSON object. Its members are matched by property name, and extra
    // keys are ignored.
    if (value.metaType().id() != QMetaType::QVariantMap)
        return false;
    const QVariantMap map = value.toMap();
    for (int i = 0; i < metaObject.propertyCount(); ++i) {
        const QMetaProperty property = metaObject.property(i);
        if (!property.isWritable() || qstrcmp(property.name(), "objectName") == 0)
            continue;
        const QString name = QString::fromLatin1(property.name());
        // A member missing from the JSON leaves the target's current value untouched, which is how
        // optional members keep their defaults.
        if (!map.contains(name))
            continue;
        QVariant unpacked;
        const QMetaEnum metaEnum = property.isEnumType() ? property.enumerator() : QMetaEnum();
        // The first failing member stops the unpacking. Properties written before it stay written
        // in target, and the template form then returns T() instead.
        if (!unpackValue(property.metaType(), metaEnum, map.value(name), &unpacked))
            return false;
        if (!property.writeOnGadget(target, unpacked))
            return false;
    }
    return true;
}

void JsonHandler::registerEnum(const QMetaEnum &metaEnum)
{
    // Published in value order, whatever the declaration order.
    QList<QPair<int, QString>> entries;
    // Keys are collected with their values and then sorted by value. A key declared as 2 before
    // one declared as 1 is published after it.
    for (int i = 0; i < metaEnum.keyCount(); ++i)
        entries.append({metaEnum.value(i), QString::fromLatin1(metaEnum.key(i))});
    // Because the sort is stable, keys sharing a value keep their declaration order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QStringList names;
    QList<int> values;
    for (const auto &entry : entries) {
        values.append(entry.first);
        names.append(entry.second);
    }
    // The names go to the published enum table and the numbers go to hasEnumValue(). Both are
    // keyed by the enum's unqualified name, and registering the same name again replaces both.
    m_enums.insert(QString::fromLatin1(metaEnum.name()), names);
    m_enumValues.insert(QString::fromLatin1(metaEnum.name()), values);
}

void JsonHandler::registerObject(const QMetaObject &metaObject)
{
    QVariantMap description;
    for (int i = 0; i < metaObject.propertyCount(); ++i) {
        const QMetaProperty property = metaObject.property(i);
        if (qstrcmp(property.name(), "objectName") == 0)
            continue;
        QString name = QString::fromLatin1(property.name());
        // A USER property gets "o:" because pack() leaves it out while null. A read-only property
        // then gets "r:" in front, giving "r:o:name" when both apply.
        if (property.isUser())
            name.prepend(QStringLiteral("o:"));
        if (!property.isWritable())
            name.prepend(QStringLiteral("r:"));
        description.insert(name, typeDescription(property));
    }
    // Objects are keyed by their unqualified class name, so two classes with the same last name
    // component replace each other.
    m_objects.insert(lastComponent(metaObject.className()), description);
}

void JsonHandler::registerListType(const QMetaObject &listMetaObject, const QMetaObject &itemMetaObject)
{
    // The registry is keyed by the list's meta-object address, so the entry is found for that list
    // type however it is nested.
    listItemTypes().insert(&listMetaObject, &itemMetaObject);
}

void JsonHandler::registerMethod(const QString &name, const QString &description, const QVariantMap &params,
    const QVariantMap &returns, int permissionScope, const QString &deprecationInfo)
{
    QVariantMap method;
    method.insert(QStringLiteral("description"), description);
    method.insert(QStringLiteral("params"), params);
    method.insert(QStringLiteral("returns"), returns);
    method.insert(QStringLiteral("permissionScope"), permissionScope);
    // The "deprecated" member is present only when a deprecation text was given.
    if (!deprecationInfo.isEmpty())
        method.insert(QStringLiteral("deprecated"), deprecationInfo);
    // Registering the same method name again replaces the earlier description.
    m_methods.insert(name, method);
}

void JsonHandler::registerNotification(
    const QString &name, const QString &description, const QVariantMap &params, const QString &deprecationInfo)
{
    QVariantMap notification;
    notification.insert(QStringLiteral("description"), description);
    notification.insert(QStringLiteral("params"), params);
    if (!deprecationInfo.isEmpty())
        notification.insert(QStringLiteral("deprecated"), deprecationInfo);
    // A notification with the same name replaces the earlier one.
    m_notifications.insert(name, notification);
}

JsonReply *JsonHandler::createReply(const QVariantMap &data)
{
    // The reply is parented to the handler, so the handler's lifetime bounds it unless it is
    // re-parented or deleted earlier.
    return new JsonReply(JsonReply::TypeSync, QString(), data, this);
}

JsonReply *JsonHandler::createAsyncReply(const QString &method)
{
    // The pending reply remembers its method name and starts unfinished until its handler emits
    // finished().
    return new JsonReply(JsonReply::TypeAsync, method, QVariantMap(), this);
}

JsonReply *JsonHandler::createErrorReply(const QString &error)
{
    // An error reply is an immediate reply with an empty data map and the error text set.
    JsonReply *reply = createReply();
    reply->setError(error);
    return reply;
}
