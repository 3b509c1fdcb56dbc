// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef JSONREPLY_H
#define JSONREPLY_H

#include <QObject>
#include <QTimer>
#include <QVariantMap>

// The answer of a JSON-RPC method. An immediate reply is complete when the method returns it; a pending
// (async) reply is completed later by its handler with setData() followed by emitting finished().
// A reply that carries an error text is answered as an error response.
class JsonReply : public QObject
{
    Q_OBJECT
public:
    enum Type { TypeSync, TypeAsync };
    Q_ENUM(Type)

    // How long the server waits for a pending reply before it answers the client with an error.
    static constexpr int defaultTimeout = 30000;

    JsonReply(Type type, const QString &method = QString(), const QVariantMap &data = QVariantMap(),
        QObject *parent = nullptr);

    bool isAsync() const { return m_type == TypeAsync; }
    QString method() const { return m_method; }

    QVariantMap data() const { return m_data; }
    void setData(const QVariantMap &data) { m_data = data; }

    bool hasError() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }
    void setError(const QString &error) { m_error = error; }

    // True once finished() was emitted (always true for an immediate reply).
    bool isFinished() const { return m_finished; }
    bool isTimedOut() const { return m_timedOut; }

    // Started by the server when it begins to wait; timedOut() fires once if finished() does not come in time.
    void startWait(int timeout = defaultTimeout);

signals:
    void finished();
    void timedOut();

private:
    void onFinished();
    void onTimeout();

    Type m_type;
    QString m_method;
    QVariantMap m_data;
    QString m_error;
    bool m_finished = false;
    bool m_timedOut = false;
    QTimer m_timer;
};

Q_DECLARE_METATYPE(JsonReply *)

#endif // JSONREPLY_H
