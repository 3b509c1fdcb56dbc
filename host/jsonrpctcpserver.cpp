// SPDX-License-Identifier: GPL-3.0-or-later
#include "jsonrpctcpserver.h"

// Only sets the parent; the class's behaviour is all in incomingConnection.
JsonRpcTcpServer::JsonRpcTcpServer(QObject *parent)
    : QTcpServer(parent)
{
}

void JsonRpcTcpServer::incomingConnection(qintptr socketDescriptor)
{
    // Because the base implementation is not called, no QTcpSocket is created or queued for
    // nextPendingConnection; the receiver of this signal must wrap the descriptor itself.
    emit connectionAccepted(socketDescriptor);
}
