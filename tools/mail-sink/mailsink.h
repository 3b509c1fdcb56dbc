// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MAILSINK_H
#define MAILSINK_H

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;

// Accepts mail requests the way the mail web service does (POST of a multipart form to
// "/v3/<domain>/messages" with Basic authorization), checks them and stores every accepted message
// with its attachments in a folder of its own.
class MailSink : public QObject
{
    Q_OBJECT
public:
    enum class Answer { Accept, ServerError, Unauthorized, Hang };

    MailSink(const QString &storeDir, const QByteArray &username, const QByteArray &key, QObject *parent = nullptr);

    bool listen(quint16 port);
    quint16 port() const;
    QString errorString() const;

    void setAnswer(Answer answer);
    static bool parseAnswer(const QString &text, Answer *answer);

signals:
    void messageStored(const QString &directory);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void handleRequest(QTcpSocket *socket, const QByteArray &head, const QByteArray &body);
    void respond(QTcpSocket *socket, int status, const QByteArray &reason, const QByteArray &body);

    QTcpServer *m_server = nullptr;
    QString m_storeDir;
    QByteArray m_expectedAuthorization;
    Answer m_answer = Answer::Accept;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    int m_messageCount = 0;
};

#endif // MAILSINK_H
