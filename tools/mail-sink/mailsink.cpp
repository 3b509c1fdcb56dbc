// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailsink.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>

namespace {

// A request larger than this is refused; reports are far smaller.
constexpr qsizetype maximumRequestBytes = 64 * 1024 * 1024;

// One section of a multipart/form-data body: its header lines in order, the raw
// Content-Disposition value, the name and filename taken from it, and the bytes between the blank
// line and the next delimiter.
struct Part
{
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray disposition;
    QString name;
    QString fileName;
    // Tells filename="" apart from a part that has no filename parameter at all.
    bool hasFileName = false;
    QByteArray body;
};

QByteArray headerValue(const QByteArray &head, const QByteArray &name)
{
    const QList<QByteArray> lines = head.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

// The value of a parameter such as name="to" in a Content-Disposition header.
bool dispositionParameter(const QByteArray &disposition, const QString &parameter, QString *value)
{
    // Only quoted values are found. The match must start at the beginning or after ';', so looking
    // up name in `form-data; filename="x"` fails: after the ';' and blank comes "filename", not
    // "name".
    const QRegularExpression expression(QStringLiteral("(?:^|;)\\s*%1=\"([^\"]*)\"").arg(parameter));
    const QRegularExpressionMatch match = expression.match(QString::fromUtf8(disposition));
    if (!match.hasMatch())
        return false;
    *value = match.captured(1);
    return true;
}

// Text before the first delimiter is ignored. After each delimiter, "--" ends the body
// successfully and CRLF starts a part; any other bytes, a part without a blank line before the
// next delimiter, or a header line without a colon fails the whole body.
bool parseMultipart(const QByteArray &body, const QByteArray &boundary, QList<Part> *parts)
{
    const QByteArray delimiter = "--" + boundary;
    qsizetype position = body.indexOf(delimiter);
    if (position < 0)
        return false;
    while (true) {
        position += delimiter.size();
        if (body.mid(position, 2) == "--")
            return true;
        if (body.mid(position, 2) != "\r\n")
            return false;
        position += 2;
        const qsizetype headEnd = body.indexOf("\r\n\r\n", position);
        // The CRLF in front of the delimiter belongs to the delimiter, so it is not part of the
        // body.
        const qsizetype next = body.indexOf("\r\n" + delimiter, position);
        if (headEnd < 0 || next < 0 || headEnd > next)
            return false;
        Part part;
        // A part with an empty header block yields one empty line with no colon, so every part
        // needs at least one header.
        for (const QByteArray &line : body.mid(position, headEnd - position).split('\n')) {
            const int colon = line.indexOf(':');
            if (colon <= 0)
                return false;
            part.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            if (line.left(colon).trimmed().toLower() == "content-disposition")
                part.disposition = line.mid(colon + 1).trimmed();
        }
        // A part without a name parameter keeps an empty name.
        dispositionParameter(part.disposition, QStringLiteral("name"), &part.name);
        part.hasFileName = dispositionParameter(part.disposition, QStringLiteral("filename"), &part.fileName);
        part.body = body.mid(headEnd + 4, next - headEnd - 4);
        parts->append(part);
        // next + 2 points at the delimiter itself, which the next turn of the loop steps over.
        position = next + 2;
    }
}

// Stored attachment names stay inside the message folder.
QString storedFileName(const QString &fileName, const QDir &directory)
{
    // "../x" becomes "..-x"; an empty name, "." or ".." becomes "attachment"; a second
    // "report.csv" becomes "report.csv.2", then "report.csv.3".
    QString name = fileName;
    name.replace(QLatin1Char('/'), QLatin1Char('-')).replace(QLatin1Char('\\'), QLatin1Char('-'));
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("attachment");
    QString candidate = name;
    for (int i = 2; directory.exists(candidate); ++i)
        candidate = QStringLiteral("%1.%2").arg(name).arg(i);
    return candidate;
}

} // namespace

// The expected Authorization header is built once and later compared byte for byte with the one
// received.
MailSink::MailSink(const QString &storeDir, const QByteArray &username, const QByteArray &key, QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
    , m_storeDir(storeDir)
    , m_expectedAuthorization("Basic " + (username + ':' + key).toBase64())
{
    connect(m_server, &QTcpServer::newConnection, this, &MailSink::onNewConnection);
}

bool MailSink::listen(quint16 port)
{
    // Listens on the loopback address only; with port 0 the system picks a port, which port() then
    // reports.
    return m_server->listen(QHostAddress::LocalHost, port);
}

quint16 MailSink::port() const
{
    return m_server->serverPort();
}

QString MailSink::errorString() const
{
    return m_server->errorString();
}

void MailSink::setAnswer(Answer answer)
{
    m_answer = answer;
}

// On an unknown text, returns false and leaves *answer unchanged.
bool MailSink::parseAnswer(const QString &text, Answer *answer)
{
    if (text == QLatin1String("ok"))
        *answer = Answer::Accept;
    else if (text == QLatin1String("500"))
        *answer = Answer::ServerError;
    else if (text == QLatin1String("401"))
        *answer = Answer::Unauthorized;
    else if (text == QLatin1String("hang"))
        *answer = Answer::Hang;
    else
        return false;
    return true;
}

void MailSink::onNewConnection()
{
    // Takes every pending connection, not only one per signal.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // The socket's unfinished request is dropped with it.
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void MailSink::onReadyRead(QTcpSocket *socket)
{
    // The per-socket buffer collects bytes across readyRead calls, and the loop answers every
    // complete request it holds, one after another.
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    while (true) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            // Without an end of headers, data beyond the limit is refused; below it the code waits
            // for more bytes.
            if (buffer.size() > maximumRequestBytes)
                respond(socket, 413, "Payload Too Large", "request too large\n");
            return;
        }
        const QByteArray head = buffer.left(headEnd);
        bool ok = false;
        // A missing header gives an empty value, toLongLong fails, and the request is answered
        // with 411.
        const qsizetype length = headerValue(head, "Content-Length").toLongLong(&ok);
        if (!ok || length < 0 || length > maximumRequestBytes) {
            respond(socket, 411, "Length Required", "a Content-Length up to 64 MiB is required\n");
            buffer.clear();
            return;
        }
        // The body is incomplete; the code waits for the next readyRead.
        if (buffer.size() < headEnd + 4 + length)
            return;
        const QByteArray body = buffer.mid(headEnd + 4, length);
        // The consumed request is removed, so a following request's head starts the buffer.
        buffer.remove(0, headEnd + 4 + length);
        handleRequest(socket, head, body);
    }
}

void MailSink::handleRequest(QTcpSocket *socket, const QByteArray &head, const QByteArray &body)
{
    // The request line is split on blanks into method and path; missing parts become empty arrays.
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    const QByteArray method = requestLine.value(0);
    const QByteArray path = requestLine.value(1);
    std::printf("request %s %s\n", method.constData(), path.constData());
    std::fflush(stdout);

    // Hang and ServerError apply to every request, before the method, path and authorization
    // checks.
    if (m_answer == Answer::Hang)
        return; // The connection stays open and unanswered until the client gives up.
    if (m_answer == Answer::ServerError)
        return respond(socket, 500, "Internal Server Error", "{\"message\": \"Internal server error\"}\n");
    if (method != "POST")
        return respond(socket, 405, "Method Not Allowed", "only POST is served\n");
    static const QRegularExpression messagesPath(QStringLiteral("^/v3/[^/]+/messages$"));
    const QString domainPath = QString::fromUtf8(path);
    if (!messagesPath.match(domainPath).hasMatch())
        return respond(socket, 404, "Not Found", "not a messages endpoint\n");
    // Unauthorized answers 401 even when the credentials match.
    if (m_answer == Answer::Unauthorized || headerValue(head, "Authorization") != m_expectedAuthorization)
        return respond(socket, 401, "Unauthorized", "Forbidden");

    const QByteArray contentType = headerValue(head, "Content-Type");
    const QByteArray boundaryKey = "boundary=";
    // The boundary is taken as the rest of the header after "boundary=", trimmed.
    const qsizetype boundaryAt = contentType.indexOf(boundaryKey);
    QList<Part> parts;
    if (!contentType.startsWith("multipart/form-data;") || boundaryAt < 0
        || !parseMultipart(body, contentType.mid(boundaryAt + boundaryKey.size()).trimmed(), &parts)) {
        return respond(socket, 400, "Bad Request", "{\"message\": \"malformed multipart form\"}\n");
    }

    QJsonObject message;
    QJsonArray to;
    QJsonArray partList;
    QList<const Part *> attachments;
    // "to" may repeat and is collected into an array; parts named "attachment" are stored as
    // files; other parts without a filename become message fields, a later duplicate replacing an
    // earlier one; every part is listed under "parts".
    for (const Part &part : parts) {
        QJsonObject entry {{"name", part.name}, {"disposition", QString::fromUtf8(part.disposition)},
            {"headerCount", part.headers.size()}, {"size", part.body.size()}};
        if (part.hasFileName)
            entry.insert(QStringLiteral("filename"), part.fileName);
        partList.append(entry);
        if (part.name == QLatin1String("to"))
            to.append(QString::fromUtf8(part.body));
        else if (part.name == QLatin1String("attachment"))
            attachments.append(&part);
        else if (!part.hasFileName)
            message.insert(part.name, QString::fromUtf8(part.body));
    }
    if (!message.contains(QStringLiteral("from")) || to.isEmpty() || !message.contains(QStringLiteral("subject")))
        return respond(socket, 400, "Bad Request", "{\"message\": \"from, to and subject are required\"}\n");

    // The counter is zero-padded to 4 digits and followed by the current milliseconds, e.g.
    // "message-0003-<ms>"; it advances even if storing fails later.
    const QString id = QStringLiteral("message-%1-%2")
                           .arg(++m_messageCount, 4, 10, QLatin1Char('0'))
                           .arg(QDateTime::currentMSecsSinceEpoch());
    QDir directory(m_storeDir);
    if (!directory.mkpath(id) || !directory.cd(id))
        return respond(socket, 500, "Internal Server Error", "{\"message\": \"cannot store the message\"}\n");

    QJsonArray storedAttachments;
    for (const Part *attachment : attachments) {
        // storedFileName looks at files already written, so two attachments with the same name in
        // one message do not overwrite each other.
        const QString name = storedFileName(attachment->fileName, directory);
        QFile file(directory.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(attachment->body) != attachment->body.size())
            return respond(socket, 500, "Internal Server Error", "{\"message\": \"cannot store an attachment\"}\n");
        storedAttachments.append(name);
    }
    message.insert(QStringLiteral("to"), to);
    message.insert(QStringLiteral("path"), domainPath);
    message.insert(QStringLiteral("parts"), partList);
    message.insert(QStringLiteral("attachments"), storedAttachments);
    message.insert(QStringLiteral("received"), QDateTime::currentDateTime().toString(Qt::ISODateWithMs));

    // Written last: a message folder with message.json in it is complete.
    QFile json(directory.filePath(QStringLiteral("message.json.part")));
    if (!json.open(QIODevice::WriteOnly) || json.write(QJsonDocument(message).toJson()) < 0 || !json.flush()) {
        return respond(socket, 500, "Internal Server Error", "{\"message\": \"cannot store the message\"}\n");
    }
    json.close();
    json.rename(directory.filePath(QStringLiteral("message.json")));

    std::printf("stored %s with %lld attachments\n", qPrintable(directory.absolutePath()),
        static_cast<long long>(storedAttachments.size()));
    std::fflush(stdout);
    // Emitted only after message.json is in place.
    emit messageStored(directory.absolutePath());
    // The reply carries the generated id in angle brackets with the reserved .invalid domain.
    respond(socket, 200, "OK",
        QJsonDocument(QJsonObject {{"id", QStringLiteral("<%1@mail-sink.invalid>").arg(id)},
                          {"message", QStringLiteral("Queued. Thank you.")}})
            .toJson(QJsonDocument::Compact));
}

// Every reply closes the connection, so a client gets one answer per connection.
void MailSink::respond(QTcpSocket *socket, int status, const QByteArray &reason, const QByteArray &body)
{
    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    // JSON is assumed exactly when the body starts with '{'.
    response += "Content-Type: " + QByteArray(body.startsWith('{') ? "application/json" : "text/plain") + "\r\n";
    response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    response += "Connection: close\r\n\r\n";
    response += body;
    socket->write(response);
    socket->disconnectFromHost();
}
