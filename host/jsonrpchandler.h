// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef JSONRPCHANDLER_H
#define JSONRPCHANDLER_H

#include "jsonhandler.h"

// Declares the handler of the "JSONRPC" namespace, whose Introspect is invokable by name and
// answers from the server it keeps a pointer to.
class JsonRpcServer;

// The server's own namespace "JSONRPC".
class JsonRpcHandler : public JsonHandler
{
    Q_OBJECT
public:
    explicit JsonRpcHandler(JsonRpcServer *server);

    QString name() const override;

    Q_INVOKABLE JsonReply *Introspect(const QVariantMap &params);

private:
    JsonRpcServer *m_server = nullptr;
};

#endif // JSONRPCHANDLER_H
