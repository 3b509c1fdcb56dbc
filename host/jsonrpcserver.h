// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef JSONRPCSERVER_H
#define JSONRPCSERVER_H

#include "jsonreply.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonValue>
#include <QObject>
#include <QVariantMap>

class JsonHandler;
class QTcpServer;
class QTcpSocket;

// The JSON-RPC server: calls "Namespace.Method" on the registered handlers and forwards their
// notifications to every client. Transport: TCP, one JSON object per line (UTF-8, ended by "\n").
class JsonRpcServer : public QObject
{
    Q_OBJECT
public:
    // A longer request line is answered with an error and dropped, so a client cannot grow our memory.
    static constexpr qsizetype maxLineLength = 1024 * 1024;

    explicit JsonRpcServer(QObject *parent = nullptr);
    ~JsonRpcServer() override;

    // Takes the handler into the API under its name(). The scopes are accepted and not enforced here.
    bool registerHandler(JsonHandler *handler, int permissionScope = 0, int minimumScope = 0);
    JsonHandler *handler(const QString &nameSpace) const;

    // Port 0 lets the system pick one; serverPort() tells which.
    bool listen(quint16 port, const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));
    quint16 serverPort() const;
    QString errorString() const;

    // How long a pending reply may take before the client gets an error instead (JsonReply::defaultTimeout).
    void setReplyTimeout(int milliseconds) { m_replyTimeout = milliseconds; }

    // Every registered method, notification, enum and type, as JSONRPC.Introspect answers.
    QVariantMap introspect() const;

private slots:
    void onNewConnection();
    void onReadyRead();
    void onDisconnected();
    void onHandlerNotification(const QVariantMap &params);

private:
    struct Client
    {
        QByteArray buffer;
        // Set after an over-long line: the rest of it, up to the next "\n", is skipped.
        bool discarding = false;
    };

    void processData(QTcpSocket *socket, const QByteArray &data);
    void processLine(QTcpSocket *socket, const QByteArray &line);
    void handleReply(QTcpSocket *socket, const QJsonValue &id, const QString &method, JsonReply *reply);
    bool validate(const QVariant &description, const QJsonValue &value, const QString &path, QString *error) const;
    QString describe(const QVariant &description) const;

    void sendResponse(QTcpSocket *socket, const QJsonValue &id, const QVariantMap &params);
    void sendError(QTcpSocket *socket, const QJsonValue &id, const QString &error);
    void send(QTcpSocket *socket, const QVariantMap &message, const QJsonValue &id);

    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, Client> m_clients;
    QHash<QString, JsonHandler *> m_handlers;
    int m_notificationId = 0;
    int m_replyTimeout = JsonReply::defaultTimeout;
};

#endif // JSONRPCSERVER_H
