// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef JSONRPCTCPSERVER_H
#define JSONRPCTCPSERVER_H

#include <QTcpServer>

// A listening socket that hands out accepted connections as bare socket descriptors, so that the
// JSON-RPC server can keep writing to a client that has shut down its sending side (JsonRpcConnection).
class JsonRpcTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit JsonRpcTcpServer(QObject *parent = nullptr);

signals:
    // The receiver owns the descriptor.
    void connectionAccepted(qintptr socketDescriptor);

protected:
    void incomingConnection(qintptr socketDescriptor) override;
};

#endif // JSONRPCTCPSERVER_H
