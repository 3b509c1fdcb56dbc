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
class JsonRpcConnection;
class JsonRpcTcpServer;

// The JSON-RPC server: calls "Namespace.Method" on the registered handlers and forwards their
// notifications to every client. Transport: TCP, one JSON object per line (UTF-8, ended by "\n").
// A client may shut down its sending side after its last request: it still gets every answer, and the
// server closes the connection after the last one (a request without a final "\n" counts as a line).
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
    void onHandlerNotification(const QVariantMap &params);

private:
    struct Client
    {
        QByteArray buffer;
        // Set after an over-long line: the rest of it, up to the next "\n", is skipped.
        bool discarding = false;
        // Answers still to come; a client that has finished sending is closed when none is left.
        int pendingReplies = 0;
    };

    void onNewConnection(qintptr socketDescriptor);
    void onReadFinished(JsonRpcConnection *connection);
    void onClosed(JsonRpcConnection *connection);
    void closeIfDone(JsonRpcConnection *connection);

    void processData(JsonRpcConnection *connection, const QByteArray &data);
    void processLine(JsonRpcConnection *connection, const QByteArray &line);
    void handleReply(JsonRpcConnection *connection, const QJsonValue &id, const QString &method, JsonReply *reply);
    // Checks the params against the method's description: required members present, and every value of
    // the published type and form (dates, times, enum values), so that a handler never sees a value it
    // would silently replace by a default.
    bool validateParams(const QVariantMap &description, const QJsonObject &params, QString *error) const;
    bool validate(const QVariant &description, const QJsonValue &value, const QString &path, QString *error) const;
    QString describe(const QVariant &description) const;

    void sendResponse(JsonRpcConnection *connection, const QJsonValue &id, const QVariantMap &params);
    void sendError(JsonRpcConnection *connection, const QJsonValue &id, const QString &error);
    void send(JsonRpcConnection *connection, const QVariantMap &message, const QJsonValue &id);

    JsonRpcTcpServer *m_server = nullptr;
    QHash<JsonRpcConnection *, Client> m_clients;
    QHash<QString, JsonHandler *> m_handlers;
    int m_notificationId = 0;
    int m_replyTimeout = JsonReply::defaultTimeout;
};

#endif // JSONRPCSERVER_H
