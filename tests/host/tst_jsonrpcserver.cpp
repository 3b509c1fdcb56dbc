// SPDX-License-Identifier: GPL-3.0-or-later
#include "jsonhandler.h"
#include "jsonrpcconnection.h"
#include "jsonrpcserver.h"
#include "jsonrpctestclient.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Tests JsonRpcServer end to end over real TCP connections: each test talks to a server listening
// on a free port through JsonRpcTestClient, while a second client, connected in init, shows that
// other connections keep being served. TestHandler registers a "Test" namespace whose methods
// answer at once (Echo), later (Later) or with an error (Fail), plus a notification, so the tests
// can cover parameter checks, asynchronous replies, timeouts, broadcasts and introspection. init
// and cleanup build and tear down the server, the handler and the second client for every test
// function, so no state carries over between tests.
class TestHandler : public JsonHandler
{
    Q_OBJECT
public:
    enum Level { LevelLow, LevelHigh };
    Q_ENUM(Level)

    TestHandler()
    {
        registerEnum<Level>();
        // Keys prefixed "o:" are optional: badInput_data shows a missing "text" rejected, while
        // calls that leave out every "o:" key succeed. A one-element list such as {Uuid} means
        // "list of Uuid", and a nested map is checked member by member ("nested.value").
        registerMethod(QStringLiteral("Echo"), QStringLiteral("Answers with the params it got."),
            {{QStringLiteral("text"), basicTypeName(String)}, {QStringLiteral("o:count"), basicTypeName(Int)},
                {QStringLiteral("o:ids"), QVariantList {basicTypeName(Uuid)}},
                {QStringLiteral("o:level"), enumRef<Level>()}, {QStringLiteral("o:flag"), basicTypeName(Bool)},
                {QStringLiteral("o:day"), basicTypeName(Date)}, {QStringLiteral("o:at"), basicTypeName(Time)},
                {QStringLiteral("o:nested"), QVariantMap {{QStringLiteral("value"), basicTypeName(Double)}}}},
            {{QStringLiteral("echo"), basicTypeName(Object)}});
        // Takes no parameters and returns nothing declared; the test finishes its reply through
        // finishPending.
        registerMethod(QStringLiteral("Later"), QStringLiteral("Answers when the test finishes it."), {}, {});
        registerMethod(QStringLiteral("Fail"), QStringLiteral("Always fails."), {}, {});
        registerNotification(QStringLiteral("Happened"), QStringLiteral("Something happened."),
            {{QStringLiteral("thingId"), basicTypeName(Uuid)}});
    }

    QString name() const override { return QStringLiteral("Test"); }

    // Sends the validated params back unchanged under "echo", so callsMethodsByName can compare
    // them with exactly what it sent.
    Q_INVOKABLE JsonReply *Echo(const QVariantMap &params) { return createReply({{"echo", params}}); }
    Q_INVOKABLE JsonReply *Later(const QVariantMap &)
    {
        // Kept in a QPointer so the tests can both finish the reply later and see when the server
        // destroys it: the pointer turns null once the reply object is deleted.
        pending = createAsyncReply(QStringLiteral("Later"));
        return pending;
    }
    Q_INVOKABLE JsonReply *Fail(const QVariantMap &) { return createErrorReply(QStringLiteral("it failed")); }

    // Requires a pending reply from an earlier Later call. The data are set before finished is
    // emitted because the answer then sent carries exactly these data as its params (see
    // pendingReply).
    void finishPending(const QVariantMap &data)
    {
        pending->setData(data);
        emit pending->finished();
    }

    QPointer<JsonReply> pending;

signals:
    // Emitting this signal makes the server send a "Test.Happened" notification to every connected
    // client, as notificationsReachEveryClient checks.
    void Happened(const QVariantMap &params);
};

class TestJsonRpcServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void callsMethodsByName();
    void badInput_data();
    void badInput();
    void handlerError();
    void overlongLine();
    void pendingReply();
    void clientGoneBeforePendingReply();
    void clientThatFinishedSendingGetsItsAnswers();
    void clientThatStopsReadingIsDropped();
    void pendingReplyTimesOut();
    void notificationsReachEveryClient();
    void introspect();

private:
    JsonRpcServer *m_server = nullptr;
    TestHandler *m_handler = nullptr;
    // Second client, connected in init, that stays untouched by each test's own client and so
    // shows whether the server still serves others.
    JsonRpcTestClient *m_other = nullptr;

    // The other client is still answered: a bad request spoils nothing for anybody else.
    void verifyOtherClientServed();
};

void TestJsonRpcServer::init()
{
    m_server = new JsonRpcServer(this);
    // Parented to the server, so deleting the server in cleanup deletes the handler as well.
    m_handler = new TestHandler();
    m_handler->setParent(m_server);
    QVERIFY(m_server->registerHandler(m_handler, 0, 2));
    // Port 0 lets the system choose a free port; the tests always read it back through
    // serverPort().
    QVERIFY(m_server->listen(0));
    QVERIFY(m_server->serverPort() != 0);
    m_other = new JsonRpcTestClient;
    QVERIFY(m_other->connectTo(m_server->serverPort()));
}

void TestJsonRpcServer::cleanup()
{
    // The client goes first, while the server it is connected to still exists.
    delete m_other;
    m_other = nullptr;
    delete m_server;
    m_server = nullptr;
}

void TestJsonRpcServer::verifyOtherClientServed()
{
    // The unusual id 99 makes sure the answer read belongs to this call and not to anything sent
    // earlier.
    const QJsonObject response = m_other->call(QStringLiteral("Test.Echo"), {{"text", "still here"}}, 99);
    QCOMPARE(response.value("id").toInt(), 99);
    QCOMPARE(response.value("status").toString(), QStringLiteral("success"));
    QCOMPARE(response.value("params").toObject().value("echo").toObject().value("text").toString(),
        QStringLiteral("still here"));
}

void TestJsonRpcServer::callsMethodsByName()
{
    JsonRpcTestClient client;
    QVERIFY(client.connectTo(m_server->serverPort()));
    // The optional "flag", "day" and "at" are left out, and the enum is given by name; the echoed
    // object must still equal this one exactly.
    const QJsonObject params {{"text", "hi"}, {"count", 3},
        {"ids", QJsonArray {"8f6c1a2e-3b4d-4e5f-9a0b-1c2d3e4f5a6b"}}, {"level", "LevelHigh"},
        {"nested", QJsonObject {{"value", 2.5}}}};
    const QJsonObject response = client.call(QStringLiteral("Test.Echo"), params, 7);
    QCOMPARE(response.value("id").toInt(), 7);
    QCOMPARE(response.value("status").toString(), QStringLiteral("success"));
    QCOMPARE(response.value("params").toObject().value("echo").toObject(), params);

    // A request without params is a call with empty params; enum values may come as numbers.
    QCOMPARE(client.call(QStringLiteral("Test.Echo"), {{"text", "x"}, {"level", 1}}).value("status").toString(),
        QStringLiteral("success"));
    // Raw line without a "params" member; JSONRPC.Introspect needs none, so the call still
    // succeeds.
    client.sendLine(R"({"id": 8, "method": "JSONRPC.Introspect"})");
    QCOMPARE(client.next().value("status").toString(), QStringLiteral("success"));
}

void TestJsonRpcServer::badInput_data()
{
    QTest::addColumn<QByteArray>("line");
    // Expected "id" of the error answer: null whenever the line cannot be read as an object,
    // otherwise the id the request carried.
    QTest::addColumn<QJsonValue>("id");
    // Only a part of the error text; badInput checks that the answer contains it.
    QTest::addColumn<QString>("error");

    const QJsonValue null(QJsonValue::Null);
    QTest::newRow("not JSON") << QByteArray("hello") << null << "Failed to parse JSON data";
    QTest::newRow("truncated JSON") << QByteArray(R"({"id": 1, "method": )") << null << "Failed to parse JSON data";
    // Two JSON values separated by a comma are not one document, so the whole line fails to parse.
    QTest::newRow("two values on one line")
        << QByteArray(R"({"id": 1, "method": "Test.Echo"},{"id": 2})") << null << "Failed to parse JSON data";
    QTest::newRow("array") << QByteArray(R"([{"id": 1, "method": "Test.Echo"}])") << null << "not a JSON object";
    QTest::newRow("string") << QByteArray(R"("Test.Echo")") << null << "not a JSON object";
    QTest::newRow("number") << QByteArray("42") << null << "not a JSON object";
    QTest::newRow("no method") << QByteArray(R"({"id": 2})") << QJsonValue(2) << "Missing or invalid \"method\"";
    QTest::newRow("method not a string") << QByteArray(R"({"id": 3, "method": 5})") << QJsonValue(3)
                                         << "Missing or invalid \"method\"";
    QTest::newRow("method without namespace")
        << QByteArray(R"({"id": 4, "method": "Echo"})") << QJsonValue(4) << "Invalid method \"Echo\"";
    QTest::newRow("unknown namespace") << QByteArray(R"({"id": 5, "method": "Nope.Echo"})") << QJsonValue(5)
                                       << "Unknown namespace \"Nope\"";
    QTest::newRow("unknown method") << QByteArray(R"({"id": 6, "method": "Test.Nope"})") << QJsonValue(6)
                                    << "Unknown method \"Test.Nope\"";
    // deleteLater is invocable on any QObject, but only registered methods may be called by name.
    QTest::newRow("base class member is no method") << QByteArray(R"({"id": 6, "method": "Test.deleteLater"})")
                                                    << QJsonValue(6) << "Unknown method \"Test.deleteLater\"";
    QTest::newRow("params an array") << QByteArray(R"({"id": 7, "method": "Test.Echo", "params": []})") << QJsonValue(7)
                                     << "\"params\" must be a JSON object";
    QTest::newRow("params a string") << QByteArray(R"({"id": 8, "method": "Test.Echo", "params": "x"})")
                                     << QJsonValue(8) << "\"params\" must be a JSON object";
    QTest::newRow("string given a number") << QByteArray(R"({"id": 9, "method": "Test.Echo", "params": {"text": 1}})")
                                           << QJsonValue(9) << "\"text\" must be of type String";
    QTest::newRow("int given a fraction")
        << QByteArray(R"({"id": 10, "method": "Test.Echo", "params": {"text": "t", "count": 1.5}})") << QJsonValue(10)
        << "\"count\" must be of type Int";
    QTest::newRow("list given a string") << QByteArray(
        R"({"id": 11, "method": "Test.Echo", "params": {"text": "t", "ids": "x"}})")
                                         << QJsonValue(11) << "\"ids\" must be a list of of type Uuid";
    QTest::newRow("list item of the wrong type")
        << QByteArray(R"({"id": 12, "method": "Test.Echo", "params": {"text": "t", "ids": ["a", 2]}})")
        << QJsonValue(12) << "\"ids[1]\" must be of type Uuid";
    QTest::newRow("unknown enum value") << QByteArray(
        R"({"id": 13, "method": "Test.Echo", "params": {"text": "t", "level": "LevelHuge"}})")
                                        << QJsonValue(13) << "\"level\" must be a value of Level (LevelLow, LevelHigh)";
    QTest::newRow("bool given a string") << QByteArray(
        R"({"id": 14, "method": "Test.Echo", "params": {"text": "t", "flag": "true"}})")
                                         << QJsonValue(14) << "\"flag\" must be of type Bool";
    QTest::newRow("nested member of the wrong type")
        << QByteArray(R"({"id": 15, "method": "Test.Echo", "params": {"text": "t", "nested": {"value": "x"}}})")
        << QJsonValue(15) << "\"nested.value\" must be of type Double";
    // Level's values are 0 (LevelLow) and 1 (LevelHigh), so 1 is accepted in callsMethodsByName
    // while 7 matches no value.
    QTest::newRow("enum number that is no value")
        << QByteArray(R"({"id": 16, "method": "Test.Echo", "params": {"text": "t", "level": 7}})") << QJsonValue(16)
        << "\"level\" must be a value of Level";
    QTest::newRow("date in another form")
        << QByteArray(R"({"id": 17, "method": "Test.Echo", "params": {"text": "t", "day": "31.12.2026"}})")
        << QJsonValue(17) << "\"day\" must be a date as text \"yyyy-MM-dd\"";
    // The hour 25 is out of range, so the text does not count as a time of day.
    QTest::newRow("time out of range") << QByteArray(
        R"({"id": 18, "method": "Test.Echo", "params": {"text": "t", "at": "25:00"}})")
                                       << QJsonValue(18) << "\"at\" must be a time of day as text \"hh:mm\"";
    QTest::newRow("required param missing") << QByteArray(R"({"id": 19, "method": "Test.Echo", "params": {}})")
                                            << QJsonValue(19) << "\"text\" is required and must be of type String";
    // A null value counts as missing for a required parameter, just as in the row before.
    QTest::newRow("required param null") << QByteArray(R"({"id": 20, "method": "Test.Echo", "params": {"text": null}})")
                                         << QJsonValue(20) << "\"text\" is required";
    // A string id is sent back as it came, not only numeric ids.
    QTest::newRow("string id is echoed") << QByteArray(R"({"id": "abc", "method": "Nope.X"})") << QJsonValue("abc")
                                         << "Unknown namespace";
}

void TestJsonRpcServer::badInput()
{
    QFETCH(QByteArray, line);
    QFETCH(QJsonValue, id);
    QFETCH(QString, error);

    JsonRpcTestClient client;
    QVERIFY(client.connectTo(m_server->serverPort()));
    client.sendLine(line);
    const QJsonObject response = client.next();
    QCOMPARE(response.value("status").toString(), QStringLiteral("error"));
    QCOMPARE(response.value("id"), id);
    // The full error text is printed if the check fails, which helps when only the expected part
    // is missing.
    QVERIFY2(response.value("error").toString().contains(error), qPrintable(response.value("error").toString()));

    // The same connection and the others go on working.
    QCOMPARE(client.call(QStringLiteral("Test.Echo"), {{"text", "again"}}, 20).value("status").toString(),
        QStringLiteral("success"));
    verifyOtherClientServed();
}

void TestJsonRpcServer::handlerError()
{
    // A failing handler answers with exactly id, status and error, with no "params" member, as the
    // whole-object comparison shows.
    const QJsonObject response = m_other->call(QStringLiteral("Test.Fail"), {}, 3);
    QCOMPARE(response, QJsonObject({{"id", 3}, {"status", "error"}, {"error", "it failed"}}));
}

void TestJsonRpcServer::overlongLine()
{
    JsonRpcTestClient client;
    QVERIFY(client.connectTo(m_server->serverPort()));

    // Three times the limit without a line end, in pieces: one error, and the rest of the line is dropped.
    const QByteArray piece(256 * 1024, 'x');
    // 12 pieces of 262144 bytes make 3145728 bytes, three times the 1048576-byte limit, and no
    // newline ever arrives.
    for (int i = 0; i < 12; ++i)
        client.sendRaw(piece);
    const QJsonObject error = client.next();
    QCOMPARE(error.value("status").toString(), QStringLiteral("error"));
    // No request could be read from the line, so there is no id to echo.
    QCOMPARE(error.value("id"), QJsonValue(QJsonValue::Null));
    QVERIFY(error.value("error").toString().contains(QStringLiteral("exceeds the limit of 1048576 bytes")));
    verifyOtherClientServed();

    // The end of the long line is not parsed as a request of its own: the next answer is for the next request.
    client.sendRaw("tail\n");
    const QJsonObject next = client.call(QStringLiteral("Test.Echo"), {{"text", "after"}}, 21);
    QCOMPARE(next.value("id").toInt(), 21);
    QCOMPARE(next.value("status").toString(), QStringLiteral("success"));

    // A line just at the limit is still read.
    QByteArray atLimit = R"({"id": 22, "method": "Test.Echo", "params": {"text": ")";
    // Worked size: prefix length p, plus maxLineLength - p - 3 filler bytes, plus the 3 bytes of
    // the closing quote and two braces, gives exactly maxLineLength; sendLine's newline is not
    // part of that count.
    atLimit.append(QByteArray(JsonRpcServer::maxLineLength - atLimit.size() - 3, 'y'));
    atLimit.append("\"}}");
    QCOMPARE(atLimit.size(), JsonRpcServer::maxLineLength);
    client.sendLine(atLimit);
    // A longer wait than usual, because the server has to read, check and echo a line of this
    // size.
    const QJsonObject big = client.next(20000);
    QCOMPARE(big.value("id").toInt(), 22);
    QCOMPARE(big.value("status").toString(), QStringLiteral("success"));
}

void TestJsonRpcServer::pendingReply()
{
    JsonRpcTestClient client;
    QVERIFY(client.connectTo(m_server->serverPort()));
    client.sendLine(R"({"id": 30, "method": "Test.Later"})");
    // Waits until the server has dispatched the request and the handler has created its
    // asynchronous reply.
    QTRY_VERIFY(m_handler->pending);

    // Other calls are not held up by the pending one.
    QCOMPARE(client.call(QStringLiteral("Test.Echo"), {{"text", "meanwhile"}}, 31).value("id").toInt(), 31);

    // Separate guard for the reply object, so the test can see it destroyed after the answer has
    // gone out.
    QPointer<JsonReply> reply = m_handler->pending;
    m_handler->finishPending({{"done", true}});
    const QJsonObject response = client.next();
    QCOMPARE(response, QJsonObject({{"id", 30}, {"status", "success"}, {"params", QJsonObject {{"done", true}}}}));
    // QTRY gives deferred deletions a chance to run before the reply is required to be gone.
    QTRY_VERIFY(!reply);
}

void TestJsonRpcServer::clientGoneBeforePendingReply()
{
    auto *client = new JsonRpcTestClient;
    QVERIFY(client->connectTo(m_server->serverPort()));
    client->sendLine(R"({"id": 40, "method": "Test.Later"})");
    QTRY_VERIFY(m_handler->pending);
    client->socket().disconnectFromHost();
    // The request is still pending in the handler while its connection goes away.
    delete client;

    // Let the server see the disconnection before the reply finishes.
    verifyOtherClientServed();
    QPointer<JsonReply> reply = m_handler->pending;
    m_handler->finishPending({{"done", true}});
    // The reply is finished for a connection that no longer exists; it must still be destroyed,
    // and the server must keep serving.
    QTRY_VERIFY(!reply);
    verifyOtherClientServed();
}

void TestJsonRpcServer::clientThatFinishedSendingGetsItsAnswers()
{
    // As `printf '...' | nc -N` does: the requests, the last one without its line end, then the sending side
    // shut down while the client still reads.
    JsonRpcTestClient client;
    QVERIFY(client.connectTo(m_server->serverPort()));
    client.sendRaw(
        "{\"id\": 60, \"method\": \"Test.Later\"}\n{\"id\": 61, \"method\": \"Test.Echo\", "
        "\"params\": {\"text\": \"a\"}}\n{\"id\": 62, \"method\": \"Test.Echo\", \"params\": {\"text\": \"b\"}}");
    // Every byte must have left the socket before the sending side is shut down.
    QVERIFY(client.socket().waitForBytesWritten(5000));
    // Half-closes the connection: the server sees the end of the stream while the client can still
    // read answers.
    QCOMPARE(::shutdown(static_cast<int>(client.socket().socketDescriptor()), SHUT_WR), 0);

    // 61 and 62 are answered before the pending 60; 62 had no line end, so the end of the stream
    // alone completes it as a request.
    QCOMPARE(client.next().value("id").toInt(), 61);
    QCOMPARE(client.next().value("id").toInt(), 62);
    QTRY_VERIFY(m_handler->pending);
    verifyOtherClientServed();
    // With an answer still pending, the server keeps the half-closed connection open.
    QCOMPARE(client.socket().state(), QAbstractSocket::ConnectedState);

    // The pending answer still comes, and then the server closes the connection.
    m_handler->finishPending({{"done", true}});
    const QJsonObject late = client.next();
    QCOMPARE(late.value("id").toInt(), 60);
    QCOMPARE(late.value("params").toObject().value("done").toBool(), true);
    // After its last outstanding answer the server closes the connection itself.
    QTRY_COMPARE(client.socket().state(), QAbstractSocket::UnconnectedState);
    verifyOtherClientServed();
}

void TestJsonRpcServer::clientThatStopsReadingIsDropped()
{
    // A peer that sends requests and never reads: its answers pile up in the server until the cap, and
    // the server then drops it instead of growing without bound.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    QVERIFY(descriptor >= 0);
    // A small receive buffer lets only a little of the answers sit in this side's kernel, so the
    // rest accumulates in the server.
    const int smallBuffer = 4096;
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof(smallBuffer));
    // Many requests per turn of the event loop, so that the cap is reached in a few seconds.
    const int largeBuffer = 16 * 1024 * 1024;
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &largeBuffer, sizeof(largeBuffer));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_server->serverPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address));

    // Each answer carries half a megabyte back: the cap is reached after about 130 of them.
    const QByteArray request = QJsonDocument(QJsonObject {{"id", 1}, {"method", "Test.Echo"},
                                                 {"params", QJsonObject {{"text", QString(512 * 1024, 'x')}}}})
                                   .toJson(QJsonDocument::Compact)
        + '\n';
    // Enough half-megabyte answers to fill the server's output cap, plus 64 more, so more output
    // is asked for than the cap holds.
    const qsizetype requests = JsonRpcConnection::maxPendingOutput / (512 * 1024) + 64;
    QByteArray pending = request.repeated(requests);
    // The expected warning is announced so it does not fail the test; the pattern must match the
    // end of the message.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("does not read its messages; dropping the connection$"));
    bool dropped = false;
    // The server lives on this thread: it reads, answers and queues while the loop below runs its events.
    QElapsedTimer waited;
    waited.start();
    // Gives up after 60 seconds; the check after the loop then fails.
    while (!dropped && waited.elapsed() < 60000) {
        while (!pending.isEmpty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
            // SIGPIPE that would end the test process.
            const ssize_t count = ::send(descriptor, pending.constData(), size_t(pending.size()), MSG_NOSIGNAL);
            if (count > 0) {
                pending.remove(0, count);
                continue;
            }
            // Any other error, such as EAGAIN on a full send buffer, just ends this round; the
            // event loop then lets the server read.
            if (errno == EPIPE || errno == ECONNRESET)
                dropped = true;
            break;
        }
        // Once everything is sent, the drop shows as a reset or the end of the stream.
        char byte;
        // Peeking leaves any data unread: 0 means the server ended the stream, a negative result
        // other than EAGAIN means a reset, and EAGAIN means still connected with nothing to read.
        if (pending.isEmpty() && ::recv(descriptor, &byte, 1, MSG_PEEK) <= 0 && errno != EAGAIN)
            dropped = true;
        // The server runs on this thread, so it only reads, answers and notices the cap while
        // events are processed here, for at most 50 ms per round.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    QVERIFY(dropped);
    ::close(descriptor);
    verifyOtherClientServed();
}

void TestJsonRpcServer::pendingReplyTimesOut()
{
    // A reply timeout of 50 makes the Later call time out within the test.
    m_server->setReplyTimeout(50);
    JsonRpcTestClient client;
    QVERIFY(client.connectTo(m_server->serverPort()));
    client.sendLine(R"({"id": 50, "method": "Test.Later"})");
    const QJsonObject response = client.next();
    QCOMPARE(response.value("id").toInt(), 50);
    QCOMPARE(response.value("status").toString(), QStringLiteral("error"));
    QVERIFY(response.value("error").toString().contains(QStringLiteral("Timed out")));

    // The handler may still finish it later: no second answer, and the reply goes away then (not before,
    // since the handler holds it).
    QPointer<JsonReply> reply = m_handler->pending;
    // The timeout answered the client but did not delete the reply, since the handler still holds
    // it.
    QVERIFY(reply);
    m_handler->finishPending({{"late", true}});
    QTRY_VERIFY(!reply);
    // The connection goes on working after the late finish, and no second answer for id 50 comes
    // before this one.
    QCOMPARE(client.call(QStringLiteral("Test.Echo"), {{"text", "next"}}, 51).value("id").toInt(), 51);
}

void TestJsonRpcServer::notificationsReachEveryClient()
{
    JsonRpcTestClient client;
    QVERIFY(client.connectTo(m_server->serverPort()));
    verifyOtherClientServed(); // both connections are known to the server now
    // A finished call shows the new connection is fully set up before notifications are sent.
    QCOMPARE(client.call(QStringLiteral("Test.Echo"), {{"text", "x"}}).value("status").toString(),
        QStringLiteral("success"));

    const QUuid thingId = QUuid::fromString(u"8f6c1a2e-3b4d-4e5f-9a0b-1c2d3e4f5a6b");
    emit m_handler->Happened({{"thingId", thingId}});
    // A null QUuid is sent as well; the test then only checks that both notifications arrive in
    // order.
    emit m_handler->Happened({{"thingId", QUuid()}});
    const QJsonObject first = client.next();
    const QJsonObject second = client.next();
    const QJsonObject firstOther = m_other->next();
    QCOMPARE(first.value("notification").toString(), QStringLiteral("Test.Happened"));
    QCOMPARE(first.value("params").toObject().value("thingId").toString(), thingId.toString());
    // Both clients get an identical object, including the notification's id.
    QCOMPARE(firstOther, first);
    QCOMPARE(m_other->next(), second);
    QVERIFY(first.value("id").isDouble());
    // Notification ids are numbers that grow with each notification sent.
    QVERIFY(second.value("id").toInt() > first.value("id").toInt());
}

void TestJsonRpcServer::introspect()
{
    const QJsonObject response = m_other->call(QStringLiteral("JSONRPC.Introspect"));
    QCOMPARE(response.value("status").toString(), QStringLiteral("success"));
    const QJsonObject result = response.value("params").toObject();
    const QJsonObject echo = result.value("methods").toObject().value("Test.Echo").toObject();
    QCOMPARE(echo.value("description").toString(), QStringLiteral("Answers with the params it got."));
    // A list type is described as an array holding its element type's name.
    QCOMPARE(echo.value("params").toObject().value("o:ids").toArray(), QJsonArray {"Uuid"});
    // An enum parameter refers to the enum by "$ref:" and its name; the values are listed under
    // "enums".
    QCOMPARE(echo.value("params").toObject().value("o:level").toString(), QStringLiteral("$ref:Level"));
    QCOMPARE(echo.value("returns").toObject().value("echo").toString(), QStringLiteral("Object"));
    // The server's own built-in method is listed next to the handler's methods.
    QVERIFY(result.value("methods").toObject().contains("JSONRPC.Introspect"));
    QCOMPARE(result.value("notifications").toObject().value("Test.Happened").toObject().value("params").toObject(),
        QJsonObject({{"thingId", "Uuid"}}));
    QCOMPARE(result.value("enums").toObject().value("Level").toArray(), QJsonArray({"LevelLow", "LevelHigh"}));
    QVERIFY(result.value("types").isObject());
}

QTEST_GUILESS_MAIN(TestJsonRpcServer)
#include "tst_jsonrpcserver.moc"
