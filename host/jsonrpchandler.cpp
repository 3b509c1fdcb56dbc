// SPDX-License-Identifier: GPL-3.0-or-later
#include "jsonrpchandler.h"

#include "jsonrpcserver.h"

// Registers the server's own "JSONRPC" namespace with one method, Introspect, which takes no
// params and answers with the objects methods, notifications, enums and types; it forwards to
// JsonRpcServer::introspect(), so the answer covers the handlers registered at call time.
JsonRpcHandler::JsonRpcHandler(JsonRpcServer *server)
    : JsonHandler(server)
    , m_server(server)
{
    const QString object = basicTypeName(Object);
    registerMethod(QStringLiteral("Introspect"),
        QStringLiteral("Describe every method, notification, enum and type of this API."), {},
        {{QStringLiteral("methods"), object}, {QStringLiteral("notifications"), object},
            {QStringLiteral("enums"), object}, {QStringLiteral("types"), object}});
}

QString JsonRpcHandler::name() const
{
    return QStringLiteral("JSONRPC");
}

JsonReply *JsonRpcHandler::Introspect(const QVariantMap &params)
{
    Q_UNUSED(params)
    return createReply(m_server->introspect());
}
