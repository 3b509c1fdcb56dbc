// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef JSONRPCTESTCLIENT_H
#define JSONRPCTESTCLIENT_H

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTest>

// A line-based JSON-RPC client for tests. It waits by running the event loop, so a server in the same
// thread keeps working while the test waits for its answer.
class JsonRpcTestClient
{
public:
    bool connectTo(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 5000);
    }

    void sendLine(const QByteArray &line) { m_socket.write(line + '\n'); }
    void sendRaw(const QByteArray &data) { m_socket.write(data); }

    // The next message, or an empty object when none comes within the timeout.
    QJsonObject next(int timeout = 5000)
    {
        if (!QTest::qWaitFor([this] { return m_socket.canReadLine(); }, timeout))
            return {};
        return QJsonDocument::fromJson(m_socket.readLine()).object();
    }

    QJsonObject call(const QString &method, const QJsonObject &params = QJsonObject(), int id = 1)
    {
        const QJsonObject request {{"id", id}, {"method", method}, {"params", params}};
        sendLine(QJsonDocument(request).toJson(QJsonDocument::Compact));
        return next();
    }

    QTcpSocket &socket() { return m_socket; }

private:
    QTcpSocket m_socket;
};

#endif // JSONRPCTESTCLIENT_H
