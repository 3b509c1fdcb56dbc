// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef JSONRPCTESTCLIENT_H
#define JSONRPCTESTCLIENT_H

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTcpSocket>
#include <QTest>

#include <utility>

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

    // The response to this request; notifications that arrive before it are kept for nextNotification().
    QJsonObject request(const QString &method, const QJsonObject &params = QJsonObject(), int timeout = 5000)
    {
        const int id = m_nextId++;
        sendLine(QJsonDocument(QJsonObject {{"id", id}, {"method", method}, {"params", params}})
                     .toJson(QJsonDocument::Compact));
        return response(id, timeout);
    }

    // Things.SetStateValue, as the thing's device would report it; true once the host took the value.
    bool setStateValue(const QString &thingId, const QString &stateName, const QJsonValue &value)
    {
        const QJsonObject reply = request(
            QStringLiteral("Things.SetStateValue"), {{"thingId", thingId}, {"stateName", stateName}, {"value", value}});
        if (reply.value("status").toString() == QLatin1String("success"))
            return true;
        qWarning() << "Things.SetStateValue" << thingId << stateName << value << reply;
        return false;
    }

    QJsonObject response(int id, int timeout = 5000)
    {
        for (;;) {
            const QJsonObject message = next(timeout);
            if (message.isEmpty() || (!message.contains("notification") && message.value("id").toInt() == id))
                return message;
            if (message.contains("notification"))
                m_notifications.append(message);
        }
    }

    // The next notification, or an empty object when none comes within the timeout.
    QJsonObject nextNotification(int timeout = 5000)
    {
        while (m_notifications.isEmpty()) {
            const QJsonObject message = next(timeout);
            if (message.isEmpty())
                return {};
            if (message.contains("notification"))
                m_notifications.append(message);
        }
        return m_notifications.takeFirst();
    }

    // Takes the notifications received so far; a round trip first makes sure that everything the server
    // sent before it has arrived.
    QList<QJsonObject> takeNotifications()
    {
        request(QStringLiteral("JSONRPC.Introspect"));
        return std::exchange(m_notifications, {});
    }

    QTcpSocket &socket() { return m_socket; }

private:
    QTcpSocket m_socket;
    QList<QJsonObject> m_notifications;
    int m_nextId = 1000;
};

#endif // JSONRPCTESTCLIENT_H
