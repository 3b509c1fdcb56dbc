// SPDX-License-Identifier: GPL-3.0-or-later
#include "jsonrpcserver.h"

#include "jsonhandler.h"
#include "jsonreply.h"
#include "jsonrpcconnection.h"
#include "jsonrpchandler.h"
#include "jsonrpctcpserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QPointer>

// Accepts TCP connections, splits each client's bytes into newline-ended lines, parses each line
// as one JSON request naming "Namespace.Method", checks its params against the method's published
// description and calls the matching invokable on the registered handler. Per-connection state in
// m_clients holds a line buffer, a discarding flag for over-long lines and a count of async
// replies still pending, which together decide when a client that has ended its input is closed.
// Replies go out at once or, if async, when they finish or time out; handler notifications go to
// every client. Every message is one compact JSON object plus "\n", carrying the request's id or
// null.
Q_LOGGING_CATEGORY(dcJsonRpc, "JsonRpc", QtInfoMsg)

namespace {

// Removes any number of leading "o:" or "r:" markers from a description key to get the JSON member
// name, e.g. "o:r:name" becomes "name".
QString stripPrefixes(QString key)
{
    while (key.startsWith(QLatin1String("o:")) || key.startsWith(QLatin1String("r:")))
        key.remove(0, 2);
    return key;
}

// True for a JSON number without fraction, e.g. 3.0 passes while 3.5 and "3" fail.
bool isIntegral(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    return d == static_cast<double>(static_cast<qint64>(d));
}

} // namespace

JsonRpcServer::JsonRpcServer(QObject *parent)
    : QObject(parent)
    , m_server(new JsonRpcTcpServer(this))
{
    connect(m_server, &JsonRpcTcpServer::connectionAccepted, this, &JsonRpcServer::onNewConnection);
    // The JSONRPC namespace is registered at construction, so Introspect is callable before any
    // other handler is added.
    registerHandler(new JsonRpcHandler(this), 0, 0);
}

JsonRpcServer::~JsonRpcServer()
{
    // Connections are children of the server object; forget them before they go, so no slot sees a dangling one.
    for (JsonRpcConnection *connection : m_clients.keys())
        disconnect(connection, nullptr, this, nullptr);
    for (JsonHandler *handler : std::as_const(m_handlers))
        disconnect(handler, nullptr, this, nullptr);
    m_clients.clear();
}

// Returns false for a null handler or a second handler with the same name(); the map entry is
// removed when the handler is destroyed. Each key of jsonNotifications() must match a signal
// "key(QVariantMap)" on the handler; matches are connected to onHandlerNotification(), the others
// are logged and skipped.
bool JsonRpcServer::registerHandler(JsonHandler *handler, int permissionScope, int minimumScope)
{
    Q_UNUSED(permissionScope)
    Q_UNUSED(minimumScope)
    if (!handler)
        return false;
    const QString nameSpace = handler->name();
    if (m_handlers.contains(nameSpace)) {
        qCWarning(dcJsonRpc()) << "A handler for the namespace" << nameSpace << "is registered already";
        return false;
    }
    m_handlers.insert(nameSpace, handler);
    connect(handler, &QObject::destroyed, this, [this, nameSpace] { m_handlers.remove(nameSpace); });

    const QMetaObject *metaObject = handler->metaObject();
    // Looked up as a QMetaMethod so it can be connected to signals that are found only at run time
    // by name.
    const QMetaMethod slot
        = staticMetaObject.method(staticMetaObject.indexOfSlot("onHandlerNotification(QVariantMap)"));
    const QVariantMap notifications = handler->jsonNotifications();
    for (auto it = notifications.cbegin(); it != notifications.cend(); ++it) {
        // For the key "StateChanged" this looks for the signal "StateChanged(QVariantMap)".
        const QByteArray signature
            = QMetaObject::normalizedSignature((it.key() + QStringLiteral("(QVariantMap)")).toLatin1());
        const int index = metaObject->indexOfSignal(signature.constData());
        if (index < 0) {
            qCWarning(dcJsonRpc()) << "Notification" << nameSpace + QLatin1Char('.') + it.key() << "has no signal"
                                   << signature;
            continue;
        }
        connect(handler, metaObject->method(index), this, slot);
    }
    qCDebug(dcJsonRpc()) << "Registered JSON-RPC namespace" << nameSpace;
    return true;
}

JsonHandler *JsonRpcServer::handler(const QString &nameSpace) const
{
    return m_handlers.value(nameSpace);
}

bool JsonRpcServer::listen(quint16 port, const QHostAddress &address)
{
    if (!m_server->listen(address, port)) {
        qCWarning(dcJsonRpc()) << "Cannot listen on" << address.toString() << port << m_server->errorString();
        return false;
    }
    return true;
}

quint16 JsonRpcServer::serverPort() const
{
    return m_server->serverPort();
}

QString JsonRpcServer::errorString() const
{
    return m_server->errorString();
}

// Methods and notifications are keyed "Namespace.Name", e.g. "JSONRPC.Introspect", while enums and
// types keep their bare names, so for a name defined by two handlers only one entry survives.
QVariantMap JsonRpcServer::introspect() const
{
    QVariantMap methods;
    QVariantMap notifications;
    QVariantMap enums;
    QVariantMap types;
    for (JsonHandler *handler : m_handlers) {
        const QString prefix = handler->name() + QLatin1Char('.');
        const QVariantMap handlerMethods = handler->jsonMethods();
        for (auto it = handlerMethods.cbegin(); it != handlerMethods.cend(); ++it)
            methods.insert(prefix + it.key(), it.value());
        const QVariantMap handlerNotifications = handler->jsonNotifications();
        for (auto it = handlerNotifications.cbegin(); it != handlerNotifications.cend(); ++it)
            notifications.insert(prefix + it.key(), it.value());
        enums.insert(handler->jsonEnums());
        types.insert(handler->jsonObjects());
    }
    return {{QStringLiteral("methods"), methods}, {QStringLiteral("notifications"), notifications},
        {QStringLiteral("enums"), enums}, {QStringLiteral("types"), types}};
}

void JsonRpcServer::onNewConnection(qintptr socketDescriptor)
{
    // The lambdas below capture the raw pointer, which stays valid until onClosed() schedules its
    // deletion.
    auto *connection = new JsonRpcConnection(socketDescriptor, this);
    m_clients.insert(connection, Client());
    connect(connection, &JsonRpcConnection::received, this,
        [this, connection](const QByteArray &data) { processData(connection, data); });
    connect(connection, &JsonRpcConnection::readFinished, this, [this, connection] { onReadFinished(connection); });
    connect(connection, &JsonRpcConnection::closed, this, [this, connection] { onClosed(connection); });
    qCDebug(dcJsonRpc()) << "Client connected from" << connection->peerName();
}

// The client entry may already be gone if the connection closed while processing; then nothing is
// done.
void JsonRpcServer::onReadFinished(JsonRpcConnection *connection)
{
    auto client = m_clients.find(connection);
    if (client == m_clients.end())
        return;
    // The last request may lack its "\n" (`printf '{...}' | nc -N`): the end of input ends the line too.
    const QByteArray rest = client->discarding ? QByteArray() : client->buffer;
    client->buffer.clear();
    client->discarding = false;
    // Whitespace-only remainders, such as a lone "\r", are not treated as a request.
    if (!rest.trimmed().isEmpty())
        processLine(connection, rest);
    closeIfDone(connection);
}

// deleteLater() because closed() is emitted from inside the connection's own methods, which
// continue running after the emit.
void JsonRpcServer::onClosed(JsonRpcConnection *connection)
{
    qCDebug(dcJsonRpc()) << "Client" << connection->peerName() << "disconnected";
    m_clients.remove(connection);
    connection->deleteLater();
}

// Closes only when the peer has ended its input and no async reply is outstanding;
// closeAfterWrites() still sends everything queued.
void JsonRpcServer::closeIfDone(JsonRpcConnection *connection)
{
    const auto client = m_clients.constFind(connection);
    if (client != m_clients.cend() && connection->isReadFinished() && client->pendingReplies == 0)
        connection->closeAfterWrites();
}

// Splits a chunk at each "\n" and keeps an unended tail in the client's buffer for the next chunk.
// The entry is looked up on each pass because processLine() can lead to an abort whose closed()
// removes it from m_clients.
void JsonRpcServer::processData(JsonRpcConnection *connection, const QByteArray &data)
{
    qsizetype start = 0;
    while (start < data.size()) {
        auto client = m_clients.find(connection);
        if (client == m_clients.end())
            return;
        const qsizetype newline = data.indexOf('\n', start);
        if (newline < 0) {
            if (!client->discarding) {
                client->buffer.append(data.mid(start));
                // Once the buffered partial line passes maxLineLength it is dropped and one error
                // sent, and discarding skips input up to the next "\n"; a 3 MiB line without a
                // newline thus yields a single error.
                if (client->buffer.size() > maxLineLength) {
                    client->buffer.clear();
                    client->discarding = true;
                    sendError(connection, QJsonValue(),
                        QStringLiteral("Request exceeds the limit of %1 bytes").arg(maxLineLength));
                }
            }
            return;
        }
        const QByteArray piece = data.mid(start, newline - start);
        start = newline + 1;
        // The piece ending at this "\n" is the tail of the discarded line, so it is skipped and
        // parsing resumes after it.
        if (client->discarding) {
            client->discarding = false;
            continue;
        }
        QByteArray line = client->buffer + piece;
        client->buffer.clear();
        // A line completed within one chunk can exceed the limit without being buffered first; it
        // gets the same error.
        if (line.size() > maxLineLength) {
            sendError(
                connection, QJsonValue(), QStringLiteral("Request exceeds the limit of %1 bytes").arg(maxLineLength));
            continue;
        }
        processLine(connection, line);
    }
}

// Checks run in a fixed order and stop at the first problem: JSON syntax, object shape, method
// string, namespace, method name, params form, params content. Errors before the object is known
// carry a null id; later ones echo the request's id.
void JsonRpcServer::processLine(JsonRpcConnection *connection, const QByteArray &line)
{
    if (line.trimmed().isEmpty())
        return;

    // Parsed inside an array, because QJsonDocument takes only objects and arrays at the top: that way a
    // bare string or number is reported as a value that is not an object, not as broken JSON.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson('[' + line + ']', &parseError);
    // The line "abc" becomes ["abc"] and is reported as not an object, while {},{} becomes an
    // array of two values and is refused as more than one value.
    if (parseError.error != QJsonParseError::NoError || document.array().size() != 1) {
        const QString reason = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                            : QStringLiteral("more than one value");
        sendError(connection, QJsonValue(), QStringLiteral("Failed to parse JSON data: %1").arg(reason));
        return;
    }
    const QJsonValue value = document.array().first();
    if (!value.isObject()) {
        sendError(connection, QJsonValue(), QStringLiteral("Request is not a JSON object"));
        return;
    }

    const QJsonObject request = value.toObject();
    const QJsonValue id = request.value(QStringLiteral("id"));
    const QJsonValue methodValue = request.value(QStringLiteral("method"));
    if (!methodValue.isString()) {
        sendError(
            connection, id, QStringLiteral("Missing or invalid \"method\": expected a string \"Namespace.Method\""));
        return;
    }
    const QString fullMethod = methodValue.toString();
    const qsizetype dot = fullMethod.indexOf(QLatin1Char('.'));
    // At least one character must stand on each side of the first dot: ".X" and "X." are refused,
    // and "A.B.C" splits into namespace "A" and method "B.C".
    if (dot <= 0 || dot == fullMethod.size() - 1) {
        sendError(
            connection, id, QStringLiteral("Invalid method \"%1\": expected \"Namespace.Method\"").arg(fullMethod));
        return;
    }
    const QString nameSpace = fullMethod.left(dot);
    const QString methodName = fullMethod.mid(dot + 1);
    JsonHandler *handler = m_handlers.value(nameSpace);
    if (!handler) {
        sendError(connection, id, QStringLiteral("Unknown namespace \"%1\"").arg(nameSpace));
        return;
    }
    const QVariantMap methods = handler->jsonMethods();
    if (!methods.contains(methodName)) {
        sendError(connection, id, QStringLiteral("Unknown method \"%1\"").arg(fullMethod));
        return;
    }

    const QJsonValue paramsValue = request.value(QStringLiteral("params"));
    // Absent or null params become an empty object through toObject() below.
    if (!paramsValue.isUndefined() && !paramsValue.isNull() && !paramsValue.isObject()) {
        sendError(
            connection, id, QStringLiteral("Invalid params of %1: \"params\" must be a JSON object").arg(fullMethod));
        return;
    }
    // A method without a "params" entry gets an empty description, which accepts any params
    // object.
    const QVariantMap paramsDescription = methods.value(methodName).toMap().value(QStringLiteral("params")).toMap();
    QString validationError;
    if (!validateParams(paramsDescription, paramsValue.toObject(), &validationError)) {
        sendError(connection, id, QStringLiteral("Invalid params of %1: %2").arg(fullMethod, validationError));
        return;
    }

    JsonReply *reply = nullptr;
    // DirectConnection runs the handler synchronously; a name missing from its meta-object or a
    // null reply is answered as an internal error.
    const bool invoked = QMetaObject::invokeMethod(handler, methodName.toLatin1().constData(), Qt::DirectConnection,
        Q_RETURN_ARG(JsonReply *, reply), Q_ARG(QVariantMap, paramsValue.toObject().toVariantMap()));
    if (!invoked || !reply) {
        qCWarning(dcJsonRpc()) << "Method" << fullMethod << "is registered but could not be called";
        sendError(connection, id, QStringLiteral("Internal error: %1 could not be called").arg(fullMethod));
        return;
    }
    handleReply(connection, id, fullMethod, reply);
}

void JsonRpcServer::handleReply(
    JsonRpcConnection *connection, const QJsonValue &id, const QString &method, JsonReply *reply)
{
    // Synchronous or already finished replies are answered at once; others stay pending for the
    // client until they finish or time out.
    if (!reply->isAsync() || reply->isFinished()) {
        if (reply->hasError())
            sendError(connection, id, reply->error());
        else
            sendResponse(connection, id, reply->data());
        reply->deleteLater();
        return;
    }

    // The client may be gone by the time the reply finishes: then nothing is sent. The reply is deleted
    // only once its handler has finished it, since the handler still holds it until then.
    QPointer<JsonRpcConnection> client(connection);
    // Counted so closeIfDone() waits for this answer even if the client ends its input meanwhile.
    const auto entry = m_clients.find(connection);
    if (entry != m_clients.end())
        entry->pendingReplies++;
    // Counts the reply down and may close the client; the finished lambda skips it when
    // isTimedOut() is true, so a reply that first timed out is not counted down twice.
    const auto answered = [this, client] {
        if (!client)
            return;
        auto entry = m_clients.find(client);
        if (entry == m_clients.end())
            return;
        entry->pendingReplies--;
        closeIfDone(client);
    };
    connect(reply, &JsonReply::timedOut, this, [this, client, id, method, answered] {
        qCWarning(dcJsonRpc()) << "No reply for" << method << "in time";
        if (client)
            sendError(client, id, QStringLiteral("Timed out waiting for the reply of %1").arg(method));
        answered();
    });
    connect(reply, &JsonReply::finished, this, [this, client, id, reply, answered] {
        // Cuts both lambdas from this reply before it is deleted.
        disconnect(reply, nullptr, this, nullptr);
        if (!reply->isTimedOut()) {
            if (client) {
                if (reply->hasError())
                    sendError(client, id, reply->error());
                else
                    sendResponse(client, id, reply->data());
            }
            answered();
        }
        reply->deleteLater();
    });
    // m_replyTimeout is read here, so setReplyTimeout() affects only replies started after it.
    reply->startWait(m_replyTimeout);
}

bool JsonRpcServer::validateParams(const QVariantMap &description, const QJsonObject &params, QString *error) const
{
    // A required param stands for something the method acts on: without it, a default would be acted on
    // instead (an empty configuration stored, say), so it is refused, also as JSON null. Inside records,
    // absent or null members keep their defaults.
    for (auto it = description.cbegin(); it != description.cend(); ++it) {
        // Keys marked "o:" or "r:" are not required; every other member must be present and
        // non-null, and a missing one yields an error naming it and its expected form.
        if (it.key().startsWith(QLatin1String("o:")) || it.key().startsWith(QLatin1String("r:")))
            continue;
        const QJsonValue value = params.value(it.key());
        if (value.isUndefined() || value.isNull()) {
            *error = QStringLiteral("\"%1\" is required and must be %2").arg(it.key(), describe(it.value()));
            return false;
        }
    }
    // Then the whole object is checked with an empty path, which fail() reports as "params".
    return validate(description, params, QString(), error);
}

// Checks one value recursively: a map describes an object, a list describes an array of its first
// entry, and a string is either "$ref:Name" or a basic type name. path names the value in errors,
// e.g. "config.items[2]".
bool JsonRpcServer::validate(
    const QVariant &description, const QJsonValue &value, const QString &path, QString *error) const
{
    const auto fail = [&] {
        *error = QStringLiteral("\"%1\" must be %2")
                     .arg(path.isEmpty() ? QStringLiteral("params") : path, describe(description));
        return false;
    };
    // JSON null stands for "no value": the handler takes its default.
    if (value.isNull() || value.isUndefined())
        return true;

    if (description.metaType().id() == QMetaType::QVariantMap) {
        if (!value.isObject())
            return fail();
        const QVariantMap members = description.toMap();
        const QJsonObject object = value.toObject();
        for (auto it = members.cbegin(); it != members.cend(); ++it) {
            // At this nested level every member is checked only when present, and "r:" members are
            // not checked at all.
            if (it.key().startsWith(QLatin1String("r:")))
                continue;
            const QString key = stripPrefixes(it.key());
            if (!object.contains(key))
                continue;
            if (!validate(it.value(), object.value(key), path.isEmpty() ? key : path + QLatin1Char('.') + key, error))
                return false;
        }
        return true;
    }
    if (description.metaType().id() == QMetaType::QVariantList) {
        if (!value.isArray())
            return fail();
        const QVariantList itemDescription = description.toList();
        // An empty list description accepts any array; otherwise every item is checked against the
        // first entry.
        if (itemDescription.isEmpty())
            return true;
        const QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            if (!validate(itemDescription.first(), array.at(i), QStringLiteral("%1[%2]").arg(path).arg(i), error))
                return false;
        }
        return true;
    }

    const QString type = description.toString();
    // The first handler that defines the name decides: an enum value passes as an integer the
    // handler accepts or as one of the enum's key strings, and an object type is checked like an
    // inline map. A name no handler defines passes.
    if (type.startsWith(QLatin1String("$ref:"))) {
        const QString name = type.mid(5);
        for (JsonHandler *handler : m_handlers) {
            const QVariantMap enums = handler->jsonEnums();
            if (enums.contains(name)) {
                if (isIntegral(value) && handler->hasEnumValue(name, value.toInt()))
                    return true;
                if (value.isString() && enums.value(name).toStringList().contains(value.toString()))
                    return true;
                return fail();
            }
            const QVariantMap objects = handler->jsonObjects();
            if (objects.contains(name))
                return validate(objects.value(name), value, path, error);
        }
        return true;
    }

    bool ok = false;
    const auto basicType = static_cast<JsonHandler::BasicType>(
        QMetaEnum::fromType<JsonHandler::BasicType>().keyToValue(type.toLatin1().constData(), &ok));
    // A type name that is not a BasicType key is not checked.
    if (!ok)
        return true;
    switch (basicType) {
    case JsonHandler::String:
    case JsonHandler::Uuid:
        return value.isString() || fail();
    case JsonHandler::Date:
    case JsonHandler::Time:
    case JsonHandler::DateTime:
        // The text format is checked by JsonHandler::isValidText().
        return (value.isString() && JsonHandler::isValidText(basicType, value.toString())) || fail();
    case JsonHandler::StringList:
        if (!value.isArray())
            return fail();
        for (const QJsonValue &item : value.toArray()) {
            if (!item.isString())
                return fail();
        }
        return true;
    case JsonHandler::Int:
        return isIntegral(value) || fail();
    case JsonHandler::Uint:
        // 0 and 5 pass, while -1 and 2.5 fail.
        return (isIntegral(value) && value.toDouble() >= 0) || fail();
    case JsonHandler::Double:
        return value.isDouble() || fail();
    case JsonHandler::Bool:
        return value.isBool() || fail();
    case JsonHandler::Object:
        return value.isObject() || fail();
    case JsonHandler::Variant:
        return true;
    }
    return true;
}

// Builds the expected-form part of error messages: [{...}] reads "a list of an object", an enum
// reference lists its keys, date and time types give their text format, and other names read "of
// type X".
QString JsonRpcServer::describe(const QVariant &description) const
{
    if (description.metaType().id() == QMetaType::QVariantMap)
        return QStringLiteral("an object");
    if (description.metaType().id() == QMetaType::QVariantList) {
        const QVariantList items = description.toList();
        return items.isEmpty() ? QStringLiteral("a list") : QStringLiteral("a list of %1").arg(describe(items.first()));
    }
    const QString type = description.toString();
    if (type.startsWith(QLatin1String("$ref:"))) {
        const QString name = type.mid(5);
        for (JsonHandler *handler : m_handlers) {
            if (handler->jsonEnums().contains(name))
                return QStringLiteral("a value of %1 (%2)")
                    .arg(name, handler->jsonEnums().value(name).toStringList().join(QStringLiteral(", ")));
        }
        return QStringLiteral("a %1").arg(name);
    }
    if (type == JsonHandler::basicTypeName(JsonHandler::Date))
        return QStringLiteral("a date as text \"yyyy-MM-dd\"");
    if (type == JsonHandler::basicTypeName(JsonHandler::Time))
        return QStringLiteral("a time of day as text \"hh:mm\"");
    if (type == JsonHandler::basicTypeName(JsonHandler::DateTime))
        return QStringLiteral("a date and time as ISO 8601 text");
    return QStringLiteral("of type %1").arg(type);
}

// The signal that fired is found through senderSignalIndex(), so StateChanged of namespace "X"
// goes out as "X.StateChanged". Each client gets the same id, which counts up once per
// notification, not per client.
void JsonRpcServer::onHandlerNotification(const QVariantMap &params)
{
    auto *handler = qobject_cast<JsonHandler *>(sender());
    if (!handler)
        return;
    const QString notification = QString::fromLatin1(handler->metaObject()->method(senderSignalIndex()).name());
    const QString fullName = handler->name() + QLatin1Char('.') + notification;
    const int id = m_notificationId++;
    qCDebug(dcJsonRpc()) << "Sending notification" << fullName;
    for (JsonRpcConnection *connection : m_clients.keys()) {
        const QVariantMap translated = handler->translateNotification(notification, params, QLocale());
        send(connection,
            {{QStringLiteral("notification"), fullName},
                {QStringLiteral("params"), JsonHandler::packValue(translated)}},
            QJsonValue(id));
    }
}

void JsonRpcServer::sendResponse(JsonRpcConnection *connection, const QJsonValue &id, const QVariantMap &params)
{
    send(connection,
        {{QStringLiteral("status"), QStringLiteral("success")},
            {QStringLiteral("params"), JsonHandler::packValue(params)}},
        id);
}

void JsonRpcServer::sendError(JsonRpcConnection *connection, const QJsonValue &id, const QString &error)
{
    qCDebug(dcJsonRpc()) << "Error response:" << error;
    send(connection, {{QStringLiteral("status"), QStringLiteral("error")}, {QStringLiteral("error"), error}}, id);
}

// Drops the message if the connection is null or closed; an undefined id, as for errors before
// parsing, becomes JSON null so every message has an id.
void JsonRpcServer::send(JsonRpcConnection *connection, const QVariantMap &message, const QJsonValue &id)
{
    if (!connection || !connection->isOpen())
        return;
    QJsonObject object = QJsonObject::fromVariantMap(message);
    object.insert(QStringLiteral("id"), id.isUndefined() ? QJsonValue(QJsonValue::Null) : id);
    // The compact form contains no raw newline, so the "\n" terminator keeps one message per line.
    connection->write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}
