// SPDX-License-Identifier: GPL-3.0-or-later
#include "chargingsessionsdatabase.h"
#include "chargingsessionsdbusinterface.h"
#include "chargingsessionsmanager.h"
#include "energymanager.h"
#include "fetchdatareply.h"
#include "thingmanager.h"
#include "zoltasettings.h"

#include "privatesystembus.h"
#include "sessionfixture.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// Milliseconds, for the bus call and for waiting on child tools; call() waits one second longer so
// that the bus's own timeout answer can arrive first.
constexpr int callTimeout = 20000;

const QString service = QStringLiteral("io.zolta.energy.chargingsessions");
const QString path = QStringLiteral("/io/zolta/energy/chargingsessions");
const QString interfaceName = QStringLiteral("io.zolta.energy.chargingsessions");
// The standard error name every refused or failed call is expected to carry to a remote caller.
const QString failedError = QStringLiteral("org.freedesktop.DBus.Error.Failed");

const QString carA = QStringLiteral("1a2b3c4d-0000-4000-8000-0000000000a1");
const QString carB = QStringLiteral("1a2b3c4d-0000-4000-8000-0000000000b2");
// The fixture's start and end times are offsets in seconds from this value.
const qint64 base = 1772000000; // 2026-02-25, a Wednesday

// Trigger user and tag default to empty texts, which the fixture stores as NULL.
SessionFixture::Row session(const QString &carUuid, const QString &carName, qint64 start, const QVariant &end,
    double energy, const QString &user = {}, const QString &trigger = {}, const QString &tag = {})
{
    SessionFixture::Row row;
    row.carUuid = carUuid;
    row.carName = carName;
    row.start = start;
    row.end = end;
    row.sessionEnergy = energy;
    row.authorizedUsername = user;
    row.triggerUsername = trigger;
    row.authorizedTagHash = tag;
    return row;
}

// Ids count from 1 in this order; listed newest start first they are 5, 4, 2, 3, 1.
QList<SessionFixture::Row> fixtureRows()
{
    const SessionFixture::Row one = session(carA, QStringLiteral("Family car"), base + 1000, base + 2000, 7.25,
        QStringLiteral("alice"), QStringLiteral("alice"), QStringLiteral("t1"));
    const SessionFixture::Row two = session(carA, QStringLiteral("Family car"), base + 5000, base + 6000, 3.5,
        QStringLiteral("bob"), QString(), QStringLiteral("t2"));
    const SessionFixture::Row three = session(carB, QStringLiteral("Company car"), base + 3000, base + 4000, 11.0,
        QStringLiteral("alice"), QStringLiteral("carol"));
    // Car B's second session carries a very small energy value, still stored and returned like the
    // others.
    const SessionFixture::Row four = session(carB, QStringLiteral("Company car"), base + 7000, base + 8000, 0.0004);
    // A session without a car: stored with an empty car id, it shows up only when every car is
    // selected.
    const SessionFixture::Row five = session(QString(), QString(), base + 9000, base + 9500, 1.0);
    return {one, two, three, four, five};
}

// Random ids in the braced form that match no row; 1000 is the most a call accepts and 1001 the
// first count refused.
QStringList distinctCarIds(int count)
{
    QStringList ids;
    for (int i = 0; i < count; ++i)
        ids << QUuid::createUuid().toString();
    return ids;
}

// The "sessionId" of every dictionary of a reply's "av", in order.
QStringList sessionIds(const QVariantList &sessions)
{
    QStringList ids;
    for (const QVariant &element : sessions)
        ids << element.toMap().value(QStringLiteral("sessionId")).toString();
    return ids;
}

// A remote reply keeps its "av" as a QDBusArgument, and each element is again a marshalled a{sv},
// so both levels are unpacked by hand. An error reply has no arguments and gives an empty list.
QVariantList sessionsOf(const QDBusMessage &reply)
{
    QVariantList result;
    if (reply.arguments().isEmpty())
        return result;
    const QDBusArgument array = reply.arguments().constFirst().value<QDBusArgument>();
    array.beginArray();
    while (!array.atEnd()) {
        QVariant element;
        array >> element;
        QVariantMap map;
        element.value<QDBusArgument>() >> map;
        result << QVariant(map);
    }
    array.endArray();
    return result;
}

// A store reply that fails for one car: the seam shows what a failing query does to the whole answer. The
// reply fails later, from the event loop, or before the query call returns (replies may come back finished).
class FailingCarInterface : public ChargingSessionsDBusInterface
{
public:
    // failingCar is the only car whose query fails; failAtOnce chooses whether the reply is
    // already finished when fetchCarSessions() returns.
    FailingCarInterface(ChargingSessionsManager *manager, const ThingId &failingCar, bool failAtOnce)
        : ChargingSessionsDBusInterface(manager)
        , m_failingCar(failingCar)
        , m_failAtOnce(failAtOnce)
    {
    }

protected:
    FetchDataReply *fetchCarSessions(const ThingId &carId, const QDateTime &from, const QDateTime &to,
        const QString &authorizedUsername, const QString &triggerUsername, const QString &authorizedTagHash) override
    {
        // Every other car takes the real query, so only one part of a multi-car answer fails.
        if (carId != m_failingCar) {
            return ChargingSessionsDBusInterface::fetchCarSessions(
                carId, from, to, authorizedUsername, triggerUsername, authorizedTagHash);
        }
        // Parented to the interface, so it is deleted with the interface if nothing else deletes
        // it first.
        auto *reply = new FetchDataReply(this);
        auto fail = [reply] { reply->finishReply(ChargingSessionsManager::ChargingSessionsErrorInternalError); };
        if (m_failAtOnce)
            fail();
        else
            QTimer::singleShot(0, reply, fail);
        return reply;
    }

private:
    ThingId m_failingCar;
    bool m_failAtOnce = false;
};

} // namespace

class TestChargingSessionsDBusInterface : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void filters_data();
    void filters();
    void localCall();
    void failingQueryAnswersOnlyTheError_data();
    void failingQueryAnswersOnlyTheError();
    void replyAboveSizeBound();
    void sizeCountsUtf8Bytes_data();
    void sizeCountsUtf8Bytes();
    void largeHistoryKeepsConnection();
    void foreignClient();

private:
    void startStore(const QList<SessionFixture::Row> &rows);
    void stopStore();
    QDBusMessage call(const QVariantList &arguments);
    QByteArray runTool(const QString &program, const QStringList &arguments, int *exitCode = nullptr);

    // Declared first so that it is destroyed last, after the caller, interface and store that use
    // the bus.
    PrivateSystemBus m_bus;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ThingManager> m_thingManager;
    std::unique_ptr<EnergyManager> m_energyManager;
    std::unique_ptr<ChargingSessionsManager> m_manager;
    std::unique_ptr<ChargingSessionsDBusInterface> m_interface;
    std::unique_ptr<QDBusConnection> m_caller;
};

// Order matters: the private bus first, then the managers the store needs, then the store and its
// service, then a second connection that calls in from outside.
void TestChargingSessionsDBusInterface::initTestCase()
{
    // Before anything in this process touches QDBusConnection::systemBus(): it would keep the machine's bus.
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    // These two outlive every store restart; startStore() and stopStore() recreate only the
    // directory, manager and interface.
    m_thingManager = std::make_unique<ThingManager>();
    m_energyManager = std::make_unique<EnergyManager>();
    startStore(fixtureRows());
    // A failed QVERIFY inside startStore() returns only from that helper, so its success is
    // checked here through the interface it would have made.
    QVERIFY(m_interface);

    // A peer of its own, so that calls are remote ones with a delayed reply.
    m_caller = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("remote-caller")));
    QVERIFY(m_caller->isConnected());
    // Proves the interface registered its service name on the private bus.
    QVERIFY(m_caller->interface()->isServiceRegistered(service));
}

// The named caller connection goes before the store, so no call is in flight while the service is
// torn down.
void TestChargingSessionsDBusInterface::cleanupTestCase()
{
    m_caller.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("remote-caller"));
    stopStore();
}

// The session file is written before the manager exists, so the manager opens a file that already
// holds the rows; the settings and storage paths point it at this directory.
void TestChargingSessionsDBusInterface::startStore(const QList<SessionFixture::Row> &rows)
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QString error;
    QVERIFY2(SessionFixture::write(m_dir->filePath(QStringLiteral("charging-sessions.sqlite")), rows, &error),
        qPrintable(error));
    ZoltaSettings::setSettingsPath(m_dir->path());
    ZoltaSettings::setStoragePath(m_dir->path());
    m_manager = std::make_unique<ChargingSessionsManager>(m_energyManager.get(), m_thingManager.get());
    m_interface = std::make_unique<ChargingSessionsDBusInterface>(m_manager.get());
}

// The interface goes before the manager it uses, and the directory last, once nothing holds the
// file open.
void TestChargingSessionsDBusInterface::stopStore()
{
    m_interface.reset();
    m_manager.reset();
    m_dir.reset();
}

// Goes through m_caller, so the service sees a call from another peer and may answer it later,
// after its queries finish.
QDBusMessage TestChargingSessionsDBusInterface::call(const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interfaceName, QStringLiteral("GetSessions"));
    message.setArguments(arguments);
    // Waiting runs the event loop: the service lives on this thread.
    QDBusPendingCallWatcher watcher(m_caller->asyncCall(message, callTimeout));
    if (!QTest::qWaitFor([&] { return watcher.isFinished(); }, callTimeout + 1000))
        qWarning() << "GetSessions got no answer";
    return watcher.reply();
}

// exitCode becomes -1 when the tool crashed or was killed, so a caller can tell that apart from
// any real exit code.
QByteArray TestChargingSessionsDBusInterface::runTool(
    const QString &program, const QStringList &arguments, int *exitCode)
{
    QProcess process;
    process.start(program, arguments);
    // Not waitForFinished(): the service it calls runs on this thread's event loop.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, callTimeout))
        qWarning() << program << "did not finish";
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    const QByteArray errors = process.readAllStandardError();
    if (!errors.isEmpty())
        qInfo().noquote() << program << "said:" << errors;
    return process.readAllStandardOutput();
}

// An empty expectedError means the call must succeed with exactly expectedIds, in that order.
void TestChargingSessionsDBusInterface::filters_data()
{
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QStringList>("expectedIds");
    QTest::addColumn<QString>("expectedError");

    // Every fixture session, newest start first: 5 (9000), 4 (7000), 2 (5000), 3 (3000), 1 (1000).
    const QStringList all = {"5", "4", "2", "3", "1"};
    const QStringList none;
    auto ids = [](const QStringList &list) { return QVariant(list); };
    auto seconds = [](qint64 offset) { return QVariant(qlonglong(base + offset)); };
    // Zero means no bound: "to only" passes it as the start and gets every session up to its end
    // time.
    const QVariant open = QVariant(qlonglong(0));
    // An empty user or tag text filters nothing.
    const QVariant noText = QVariant(QString());
    // Ten texts that parse as no car id.
    QStringList notIds;
    for (int i = 0; i < 10; ++i)
        notIds << QStringLiteral("bay %1").arg(i);

    QTest::newRow("only the car list, empty: every car") << QVariantList {ids({})} << all << QString();
    QTest::newRow("one car") << QVariantList {ids({carA})} << QStringList {"2", "1"} << QString();
    QTest::newRow("braces and upper case")
        << QVariantList {ids({"{" + carA.toUpper() + "}"})} << QStringList {"2", "1"} << QString();
    // Car B's sessions come before car A's: the answer follows the order of the cars given, newest
    // first within each car, and is not merged by time.
    QTest::newRow("two cars, in the order asked")
        << QVariantList {ids({carB, carA})} << QStringList {"4", "3", "2", "1"} << QString();
    QTest::newRow("same id twice") << QVariantList {ids({carA, carA})} << QStringList {"2", "1"} << QString();
    QTest::newRow("same id in two forms")
        << QVariantList {ids({carA, "{" + carA + "}", carA.toUpper()})} << QStringList {"2", "1"} << QString();
    QTest::newRow("empty texts are skipped")
        << QVariantList {ids({"", carB, ""})} << QStringList {"4", "3"} << QString();
    QTest::newRow("only empty texts: every car") << QVariantList {ids({""})} << all << QString();
    // One text that is no id widens the call to every car, and car A and car B are not listed a
    // second time.
    QTest::newRow("a text that is no id selects every car, once")
        << QVariantList {ids({carA, "garage", carB})} << all << QString();
    QTest::newRow("ten texts that are no id: the history once") << QVariantList {ids(notIds)} << all << QString();
    // Sessions that overlap the range count: session 2 (5000 to 6000) ends after 5500 and is kept.
    QTest::newRow("from only") << QVariantList {ids({}), seconds(5500)} << QStringList {"5", "4", "2"} << QString();
    QTest::newRow("to only") << QVariantList {ids({}), open, seconds(3000)} << QStringList {"3", "1"} << QString();
    QTest::newRow("range: overlapping sessions")
        << QVariantList {ids({}), seconds(3500), seconds(5500)} << QStringList {"2", "3"} << QString();
    // Both bounds are inclusive: from = to = 5000 matches session 2, which starts at exactly 5000.
    QTest::newRow("range of one second") << QVariantList {ids({}), seconds(5000), seconds(5000)} << QStringList {"2"}
                                         << QString();
    // An end of -5 counts as no upper bound, so start 8000 still matches session 4, which ends at
    // 8000.
    QTest::newRow("start after a non-positive end: no upper bound")
        << QVariantList {ids({}), seconds(8000), QVariant(qlonglong(-5))} << QStringList {"5", "4"} << QString();
    QTest::newRow("authorized user") << QVariantList {ids({}), open, open, QStringLiteral("alice")}
                                     << QStringList {"3", "1"} << QString();
    QTest::newRow("user names compare exactly")
        << QVariantList {ids({}), open, open, QStringLiteral("Alice")} << none << QString();
    QTest::newRow("trigger user") << QVariantList {ids({}), open, open, noText, QStringLiteral("carol")}
                                  << QStringList {"3"} << QString();
    QTest::newRow("tag") << QVariantList {ids({}), open, open, noText, noText, QStringLiteral("t2")}
                         << QStringList {"2"} << QString();
    QTest::newRow("all six arguments") << QVariantList {ids({carA, carB}), seconds(0), seconds(10000),
        QStringLiteral("alice"), QStringLiteral("alice"), QStringLiteral("t1")}
                                       << QStringList {"1"} << QString();
    QTest::newRow("car and user without a match")
        << QVariantList {ids({carB}), open, open, QStringLiteral("bob")} << none << QString();
    QTest::newRow("a thousand distinct cars") << QVariantList {ids(distinctCarIds(1000))} << none << QString();

    QTest::newRow("start after end") << QVariantList {ids({}), seconds(5000), seconds(4999)} << none
                                     << QStringLiteral("Invalid timerange");
    QTest::newRow("more than a thousand distinct cars")
        << QVariantList {ids(distinctCarIds(1001))} << none
        << QStringLiteral("Too many car ids: 1001 distinct ids given, at most 1000 per call");
}

// Error rows return before the signature check, since an error reply carries no "av".
void TestChargingSessionsDBusInterface::filters()
{
    QFETCH(QVariantList, arguments);
    QFETCH(QStringList, expectedIds);
    QFETCH(QString, expectedError);

    const QDBusMessage reply = call(arguments);
    if (!expectedError.isEmpty()) {
        QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
        QCOMPARE(reply.errorName(), failedError);
        QCOMPARE(reply.errorMessage(), expectedError);
        return;
    }
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
    QCOMPARE(reply.signature(), QStringLiteral("av"));
    QCOMPARE(sessionIds(sessionsOf(reply)), expectedIds);
}

// m_bus started before anything touched systemBus(), so this is the private bus, and the call goes
// to a service in this very process.
void TestChargingSessionsDBusInterface::localCall()
{
    // The process calls its own service: the answer comes from the nested event loop.
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interfaceName, QStringLiteral("GetSessions"));
    message.setArguments({QStringList {carB, carA}});
    const QDBusMessage reply = QDBusConnection::systemBus().call(message, QDBus::Block, callTimeout);
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
    QCOMPARE(sessionIds(sessionsOf(reply)), QStringList({"4", "3", "2", "1"}));

    // A local caller gets no error reply: a refused call answers with an empty list.
    message.setArguments({QStringList(), qlonglong(base + 10), qlonglong(base)});
    // Start after end, which a remote caller gets as "Invalid timerange".
    const QDBusMessage refused = QDBusConnection::systemBus().call(message, QDBus::Block, callTimeout);
    QCOMPARE(refused.type(), QDBusMessage::ReplyMessage);
    QCOMPARE(refused.signature(), QStringLiteral("av"));
    QCOMPARE(sessionsOf(refused), QVariantList());

    // Called as a plain C++ slot, outside any D-Bus message.
    QCOMPARE(sessionIds(m_interface->GetSessions({carA})), QStringList({"2", "1"}));
}

void TestChargingSessionsDBusInterface::failingQueryAnswersOnlyTheError_data()
{
    QTest::addColumn<bool>("failAtOnce");
    QTest::newRow("fails later") << false;
    QTest::newRow("failed when returned") << true;
}

// Runs once for a failure that arrives later and once for a reply that is already finished.
void TestChargingSessionsDBusInterface::failingQueryAnswersOnlyTheError()
{
    QFETCH(bool, failAtOnce);
    // Reset first, so the old interface is destroyed before the replacement is built and the two
    // never exist at once.
    m_interface.reset();
    m_interface = std::make_unique<FailingCarInterface>(m_manager.get(), QUuid::fromString(carB), failAtOnce);

    // The failing car in the middle: the queries before and after it succeed.
    const QDBusMessage reply = call({QStringList {carA, carB, QUuid::createUuid().toString()}});
    QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(reply.errorName(), failedError);
    QCOMPARE(reply.errorMessage(), QStringLiteral("Failed to fetch sessions from database"));

    // A local caller gets an empty list, and is not left waiting.
    QCOMPARE(m_interface->GetSessions({carA, carB}), QVariantList());

    // The next call is served as usual.
    const QDBusMessage next = call({QStringList {carA}});
    QVERIFY2(next.type() == QDBusMessage::ReplyMessage, qPrintable(next.errorMessage()));
    QCOMPARE(sessionIds(sessionsOf(next)), QStringList({"2", "1"}));

    // Puts back the plain interface for the tests that follow.
    m_interface.reset();
    m_interface = std::make_unique<ChargingSessionsDBusInterface>(m_manager.get());
}

// The bound is met exactly by car A's reply, and the full five-session history must go over it.
void TestChargingSessionsDBusInterface::replyAboveSizeBound()
{
    // Bound the reply at exactly the size of car A's two sessions.
    const QVariantList carASessions = m_interface->GetSessions({carA});
    QCOMPARE(carASessions.size(), 2);
    // Four bytes for the array's length field, which D-Bus writes before the elements; each
    // session is then counted from the offset reached so far.
    qint64 size = 4;
    for (const QVariant &session : carASessions)
        size += ChargingSessionsDBusInterface::marshalledSize(session.toMap(), size);
    m_interface->setMaximumReplySize(size);

    const QDBusMessage fits = call({QStringList {carA}});
    QVERIFY2(fits.type() == QDBusMessage::ReplyMessage, qPrintable(fits.errorMessage()));
    QCOMPARE(sessionIds(sessionsOf(fits)), QStringList({"2", "1"}));

    const QDBusMessage tooLarge = call({QStringList()});
    QCOMPARE(tooLarge.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(tooLarge.errorName(), failedError);
    QVERIFY2(tooLarge.errorMessage().startsWith(QStringLiteral("The result is too large")),
        qPrintable(tooLarge.errorMessage()));
    QVERIFY(tooLarge.errorMessage().contains(QStringLiteral("Narrow the time range")));

    // Puts back the default so that later tests are not bounded by car A's size.
    m_interface->setMaximumReplySize(ChargingSessionsDBusInterface::defaultMaximumReplySize);
}

void TestChargingSessionsDBusInterface::sizeCountsUtf8Bytes_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << QStringLiteral("Garage wallbox");
    QTest::newRow("two-byte") << QStringLiteral("Grüße aus Köln");
    QTest::newRow("three-byte") << QStringLiteral("€ 5 · 車");
    QTest::newRow("surrogate pair") << QStringLiteral("Auto 🚗 ⚡");
    QTest::newRow("unpaired high surrogate") << (QStringLiteral("a") + QChar(0xD83D) + QStringLiteral("b"));
    QTest::newRow("unpaired low surrogate") << (QStringLiteral("a") + QChar(0xDE97));
    QTest::newRow("two highs, then a low") << (QString(QChar(0xD83D)) + QChar(0xD83D) + QChar(0xDE97));
}

// Measuring the same key with an empty and with a filled text leaves only the text's bytes. Lone
// surrogates must count exactly as many bytes as toUtf8() gives for them.
void TestChargingSessionsDBusInterface::sizeCountsUtf8Bytes()
{
    // The bound must never count fewer bytes than the bus is sent: D-Bus carries strings as UTF-8.
    QFETCH(QString, text);
    const qint64 empty = ChargingSessionsDBusInterface::marshalledSize({{QStringLiteral("carName"), QString()}}, 0);
    const qint64 filled = ChargingSessionsDBusInterface::marshalledSize({{QStringLiteral("carName"), text}}, 0);
    QCOMPARE(filled - empty, qint64(text.toUtf8().size()));
}

// 50000 hourly sessions, each half an hour long, alternating between the cars: odd indexes for car
// A, even ones for car B.
void TestChargingSessionsDBusInterface::largeHistoryKeepsConnection()
{
    // A garage's years of sessions, each with long names, under the default bound.
    QList<SessionFixture::Row> rows;
    const int count = 50000;
    rows.reserve(count);
    const QString longName = QStringLiteral("Underground garage level 2, bay ") + QString(200, QLatin1Char('x'));
    for (int i = 0; i < count; ++i) {
        SessionFixture::Row row = session(i % 2 ? carA : carB, QStringLiteral("Pool car %1").arg(i % 50),
            base + i * 3600, base + i * 3600 + 1800, 10.0, QStringLiteral("driver%1").arg(i % 80));
        row.chargerName = longName;
        rows << row;
    }
    stopStore();
    startStore(rows);

    const QDBusMessage tooLarge = call({QStringList()});
    QCOMPARE(tooLarge.type(), QDBusMessage::ErrorMessage);
    QVERIFY2(tooLarge.errorMessage().startsWith(QStringLiteral("The result is too large")),
        qPrintable(tooLarge.errorMessage()));

    // The host's connection is still on the bus, and a narrower range is answered.
    QVERIFY(QDBusConnection::systemBus().isConnected());
    QVERIFY(m_caller->interface()->isServiceRegistered(service));
    // From hour 100 to hour 820 overlaps sessions 100 to 820; car A's are the odd ones, 101 to
    // 819, which is 360, that is 30 * 12.
    const QDBusMessage month
        = call({QStringList {carA}, qlonglong(base + 3600 * 100), qlonglong(base + 3600 * (100 + 30 * 24))});
    QVERIFY2(month.type() == QDBusMessage::ReplyMessage, qPrintable(month.errorMessage()));
    QCOMPARE(sessionsOf(month).size(), 30 * 12);

    stopStore();
    startStore(fixtureRows());
}

// Tools outside Qt see the service as any D-Bus client does: the introspected signature, the typed
// values, and the error name.
void TestChargingSessionsDBusInterface::foreignClient()
{
    // gdbus shows the method with its argument names.
    int exitCode = -1;
    // runTool() waits with the event loop running, because the service gdbus introspects is served
    // by this thread.
    const QByteArray introspection = runTool(QStringLiteral("gdbus"),
        {QStringLiteral("introspect"), QStringLiteral("--address"), m_bus.address(), QStringLiteral("--dest"), service,
            QStringLiteral("--object-path"), path},
        &exitCode);
    QCOMPARE(exitCode, 0);
    // One method per number of arguments, the trailing ones optional; the longest names all six.
    const QString methods = QString::fromUtf8(introspection).simplified();
    QVERIFY2(methods.contains(QStringLiteral("GetSessions(in as carThingIds, in x startTimestamp, in x endTimestamp, "
                                             "in s authorizedUsername, in s triggerUsername, in s authorizedTagHash, "
                                             "out av arg_0);")),
        introspection.constData());
    QVERIFY(methods.contains(QStringLiteral("GetSessions(in as carThingIds, out av arg_0);")));

    // busctl gives every value with its D-Bus type.
    const QByteArray json = runTool(QStringLiteral("busctl"),
        {QStringLiteral("--address=") + m_bus.address(), QStringLiteral("--json=short"), QStringLiteral("call"),
            service, path, interfaceName, QStringLiteral("GetSessions"), QStringLiteral("asx"), QStringLiteral("1"),
            QStringLiteral("{") + carA + QStringLiteral("}"), QString::number(base + 5500)},
        &exitCode);
    QCOMPARE(exitCode, 0);
    const QJsonObject reply = QJsonDocument::fromJson(json).object();
    QCOMPARE(reply.value(QStringLiteral("type")).toString(), QStringLiteral("av"));
    const QJsonArray sessions = reply.value(QStringLiteral("data")).toArray().first().toArray();
    QCOMPARE(sessions.size(), 1);
    QCOMPARE(sessions.first().toObject().value(QStringLiteral("type")).toString(), QStringLiteral("a{sv}"));
    const QJsonObject session = sessions.first().toObject().value(QStringLiteral("data")).toObject();

    // Session 2's row as the fixture derives it: display name "BOB" from "bob", and the trigger
    // fields, stored as NULL, come back as empty texts.
    const QList<std::pair<QString, QJsonObject>> expected = {
        {"sessionId", {{"type", "s"}, {"data", "2"}}},
        {"chargerName", {{"type", "s"}, {"data", "Garage wallbox"}}},
        {"chargerSerialNumber", {{"type", "s"}, {"data", "SN-0042"}}},
        {"carName", {{"type", "s"}, {"data", "Family car"}}},
        {"startTimestamp", {{"type", "x"}, {"data", base + 5000}}},
        {"endTimestamp", {{"type", "x"}, {"data", base + 6000}}},
        {"sessionEnergy", {{"type", "d"}, {"data", 3.5}}},
        {"energyStart", {{"type", "d"}, {"data", 1000.0}}},
        {"energyEnd", {{"type", "d"}, {"data", 1003.5}}},
        {"authorizedUsername", {{"type", "s"}, {"data", "bob"}}},
        {"authorizedDisplayName", {{"type", "s"}, {"data", "BOB"}}},
        {"authorizedTagHash", {{"type", "s"}, {"data", "t2"}}},
        {"triggerUsername", {{"type", "s"}, {"data", ""}}},
        {"triggerDisplayName", {{"type", "s"}, {"data", ""}}},
        {"triggerSourceName", {{"type", "s"}, {"data", ""}}},
    };
    // Checking the count too means the reply may hold no key beyond these fifteen.
    QCOMPARE(session.size(), expected.size());
    for (const auto &[key, value] : expected)
        QCOMPARE(session.value(key).toObject(), value);

    // An error from the service reaches a foreign client under the standard name.
    QProcess gdbus;
    // Start 100 after end 99 is refused, and gdbus must print the standard error name and the
    // service's message and exit with a non-zero code.
    gdbus.start(QStringLiteral("gdbus"),
        {QStringLiteral("call"), QStringLiteral("--address"), m_bus.address(), QStringLiteral("--dest"), service,
            QStringLiteral("--object-path"), path, QStringLiteral("--method"), interfaceName + ".GetSessions",
            QStringLiteral("[]"), QStringLiteral("100"), QStringLiteral("99")});
    QVERIFY(QTest::qWaitFor([&] { return gdbus.state() == QProcess::NotRunning; }, callTimeout));
    QVERIFY(gdbus.exitCode() != 0);
    QVERIFY2(gdbus.readAllStandardError().contains("org.freedesktop.DBus.Error.Failed: Invalid timerange"),
        "gdbus did not show the service's error");
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestChargingSessionsDBusInterface)
#include "tst_chargingsessionsdbusinterface.moc"
