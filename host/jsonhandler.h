// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef JSONHANDLER_H
#define JSONHANDLER_H

#include "jsonreply.h"

#include <QHash>
#include <QLocale>
#include <QMetaEnum>
#include <QObject>
#include <QVariantMap>

// Base of every JSON-RPC namespace.
//
// A subclass registers what it publishes in its constructor. Methods are Q_INVOKABLE members named like
// the method, taking `const QVariantMap &params` and returning a `JsonReply *`; notifications are
// signals named like the notification with one `const QVariantMap &params` argument.
//
// Type descriptions: a basic type name (enumValueName(BasicType)), "$ref:Name" of a registered enum or
// object, a one-element list for "list of", or a map of member descriptions. A member key prefixed "o:"
// is optional, one prefixed "r:" is read-only (ignored on input).
//
// Objects are Q_GADGETs described by their properties; a USER property is optional and left out of the
// packed form while its value is null. A list type is a Q_GADGET with `Q_PROPERTY(int count READ count)`,
// `Q_INVOKABLE QVariant get(int index) const` and `Q_INVOKABLE void put(const QVariant &item)`; it is
// registered together with its item type by registerObject<Item, List>().
class JsonHandler : public QObject
{
    Q_OBJECT
public:
    enum BasicType {
        Variant = 0,
        String = 10,
        StringList = 11,
        Int = 12,
        Uint = 13,
        Double = 14,
        Bool = 15,
        Object = 16,
        Date = 20,
        Time = 21,
        DateTime = 22,
        Uuid = 30,
    };
    Q_ENUM(BasicType)

    explicit JsonHandler(QObject *parent = nullptr);
    ~JsonHandler() override = default;

    // The namespace, e.g. "Things".
    virtual QString name() const = 0;
    // Hashes of cacheable method results, keyed by method name; none by default.
    virtual QHash<QString, QString> cacheHashes() const;
    // Lets a handler localise a notification's params for one client; unchanged by default.
    virtual QVariantMap translateNotification(
        const QString &notification, const QVariantMap &params, const QLocale &locale);

    QVariantMap jsonEnums() const { return m_enums; }
    QVariantMap jsonObjects() const { return m_objects; }
    QVariantMap jsonMethods() const { return m_methods; }
    QVariantMap jsonNotifications() const { return m_notifications; }

    template<typename T>
    static QString enumRef();
    template<typename T>
    static QString objectRef();
    static QString objectRef(const QString &objectName);
    template<typename T>
    static QString enumValueName(T value);
    static QString basicTypeName(BasicType type);
    // Whether unpack() reads the text as a value of the type: "yyyy-MM-dd" for a Date, "hh:mm" (or ISO 8601)
    // for a Time, ISO 8601 for a DateTime, and the empty text for the null value of each. Other types: true.
    static bool isValidText(BasicType type, const QString &text);
    // Whether the number is a value of the enum registered under that name.
    bool hasEnumValue(const QString &enumName, int value) const;

    // The JSON form of the gadget (or list gadget) at `value`, described by `metaObject`.
    static QVariant pack(const QMetaObject &metaObject, const void *value);
    // A JSON value (or a list of values) in their JSON forms, e.g. a list of UUIDs.
    static QVariant packValue(const QVariant &value);

    // The record read from its JSON form; a value that does not make a whole record gives T().
    template<typename T>
    static T unpack(const QVariant &value);
    static bool unpack(const QMetaObject &metaObject, const QVariant &value, void *target);

protected:
    template<typename T>
    void registerEnum();
    void registerEnum(const QMetaEnum &metaEnum);
    void registerObject(const QMetaObject &metaObject);
    template<typename ObjectType, typename ListType>
    void registerObject();
    void registerMethod(const QString &name, const QString &description, const QVariantMap &params,
        const QVariantMap &returns, int permissionScope = 0, const QString &deprecationInfo = QString());
    void registerNotification(const QString &name, const QString &description, const QVariantMap &params,
        const QString &deprecationInfo = QString());

    JsonReply *createReply(const QVariantMap &data = QVariantMap());
    JsonReply *createAsyncReply(const QString &method);
    // An immediate reply that the server answers as {"status": "error", "error": text}.
    JsonReply *createErrorReply(const QString &error);

private:
    static void registerListType(const QMetaObject &listMetaObject, const QMetaObject &itemMetaObject);

    QVariantMap m_enums;
    QHash<QString, QList<int>> m_enumValues;
    QVariantMap m_objects;
    QVariantMap m_methods;
    QVariantMap m_notifications;
};

template<typename T>
QString JsonHandler::enumRef()
{
    return QStringLiteral("$ref:%1").arg(QString::fromLatin1(QMetaEnum::fromType<T>().name()));
}

template<typename T>
QString JsonHandler::objectRef()
{
    const QString className = QString::fromLatin1(T::staticMetaObject.className());
    return objectRef(className.split(QStringLiteral("::")).last());
}

template<typename T>
QString JsonHandler::enumValueName(T value)
{
    return QString::fromLatin1(QMetaEnum::fromType<T>().valueToKey(static_cast<int>(value)));
}

template<typename T>
T JsonHandler::unpack(const QVariant &value)
{
    T result;
    if (!unpack(T::staticMetaObject, value, &result))
        return T();
    return result;
}

template<typename T>
void JsonHandler::registerEnum()
{
    registerEnum(QMetaEnum::fromType<T>());
}

template<typename ObjectType, typename ListType>
void JsonHandler::registerObject()
{
    registerObject(ObjectType::staticMetaObject);
    registerListType(ListType::staticMetaObject, ObjectType::staticMetaObject);
    const QString className = QString::fromLatin1(ListType::staticMetaObject.className());
    m_objects.insert(className.split(QStringLiteral("::")).last(), QVariantList {objectRef<ObjectType>()});
}

#endif // JSONHANDLER_H
