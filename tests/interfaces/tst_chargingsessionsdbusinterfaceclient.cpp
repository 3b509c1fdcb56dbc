// SPDX-License-Identifier: GPL-3.0-or-later
#include "chargingsessionsdbusinterfaceclient.h"

#include "privatesystembus.h"
#include "sessionfixture.h"
#include "zoltadprocess.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Runs the charging sessions D-Bus client against a real zoltad daemon on a private system bus,
// with a three-row SQLite session file and an empty things file as its data. initTestCase builds
// the bus, the temporary directory and the data once and starts the daemon, so every test slot
// shares that daemon. startDaemon and stopDaemon do not return when the process starts or stops,
// but when the service name appears on or leaves the bus. Each test makes its own client and
// watches sessionsReceived and errorOccurred with signal spies. The slots run in declaration
// order, so daemonLogTellsWhoHasTheName relies on the daemon being up again after
// followsTheServiceAcrossRestarts.
constexpr int waitTimeout = 20000;

const QString service = QStringLiteral("io.zolta.energy.chargingsessions");
const QString carA = QStringLiteral("1a2b3c4d-0000-4000-8000-0000000000a1");
const QString carB = QStringLiteral("1a2b3c4d-0000-4000-8000-0000000000b2");
// Start time in seconds of the oldest fixture session; the other rows are offsets from it, so
// range filters below can be written as base plus or minus a few seconds.
const qint64 base = 1772000000;

// Each row lasts 1800 seconds from its start. Any uuid other than carA gets the second car name,
// and the user defaults to none.
SessionFixture::Row session(const QString &carUuid, qint64 start, double energy, const QString &user = {})
{
    SessionFixture::Row row;
    row.carUuid = carUuid;
    row.carName = carUuid == carA ? QStringLiteral("Family car") : QStringLiteral("Company car");
    row.start = start;
    row.end = start + 1800;
    row.sessionEnergy = energy;
    row.authorizedUsername = user;
    return row;
}

// Keeps the order of the reply, so comparisons check both which sessions came back and how they
// are ordered.
QStringList idsOf(const QList<QVariantMap> &sessions)
{
    QStringList ids;
    for (const QVariantMap &session : sessions)
        ids << session.value(QStringLiteral("sessionId")).toString();
    return ids;
}

} // namespace

// The client against the real daemon: zoltad with the plug-in, on a private system bus.
class TestChargingSessionsDBusInterfaceClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void receivesSessions();
    void serviceErrorKeepsStoredList();
    void followsTheServiceAcrossRestarts();
    void daemonLogTellsWhoHasTheName();

private:
    bool startDaemon();
    bool stopDaemon();

    PrivateSystemBus m_bus;
    QTemporaryDir m_dir;
    // Created in initTestCase once the bus address is known, and released in cleanupTestCase.
    std::unique_ptr<ZoltadProcess> m_zoltad;
};

void TestChargingSessionsDBusInterfaceClient::initTestCase()
{
    // The bus starts first because the daemon is handed its address.
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    QVERIFY(m_dir.isValid());
    // The daemon is given this directory as its data path, and the sessions file below must sit
    // inside it.
    QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("data")));
    QString error;
    // Written in this order, the rows come back with ids 1 to 3: carA at base with user alice,
    // carB one hour later, carA two hours after base.
    QVERIFY2(SessionFixture::write(m_dir.filePath(QStringLiteral("data/charging-sessions.sqlite")),
                 {session(carA, base, 7.25, QStringLiteral("alice")), session(carB, base + 3600, 11.0),
                     session(carA, base + 7200, 3.5)},
                 &error),
        qPrintable(error));
    QFile things(m_dir.filePath(QStringLiteral("things.json")));
    QVERIFY(things.open(QIODevice::WriteOnly));
    // No things and no charging configurations, so the daemon starts with only the sessions file
    // as content.
    things.write(R"({ "things": [], "chargingConfigurations": [] })");
    things.close();
    m_zoltad = std::make_unique<ZoltadProcess>(m_bus.address());
    QVERIFY(startDaemon());
}

void TestChargingSessionsDBusInterfaceClient::cleanupTestCase()
{
    m_zoltad.reset();
}

bool TestChargingSessionsDBusInterfaceClient::startDaemon()
{
    // A zero result counts as a failed start; the daemon's standard error is printed to show why.
    if (m_zoltad->start(m_dir.filePath(QStringLiteral("data")), m_dir.filePath(QStringLiteral("things.json"))) == 0) {
        qWarning().noquote() << m_zoltad->standardError();
        return false;
    }
    // Waits up to waitTimeout for the name, since the daemon claims it only some time after the
    // process is running.
    return QTest::qWaitFor(
        [] { return QDBusConnection::systemBus().interface()->isServiceRegistered(service).value(); }, waitTimeout);
}

bool TestChargingSessionsDBusInterfaceClient::stopDaemon()
{
    // The && means nothing is awaited if the signal cannot be sent. Otherwise it waits until the
    // bus reports the name gone.
    return m_zoltad->stop(SIGTERM)
        && QTest::qWaitFor(
            [] { return !QDBusConnection::systemBus().interface()->isServiceRegistered(service).value(); },
            waitTimeout);
}

void TestChargingSessionsDBusInterfaceClient::receivesSessions()
{
    ChargingSessionsDBusInterfaceClient client;
    QSignalSpy received(&client, &ChargingSessionsDBusInterfaceClient::sessionsReceived);
    QSignalSpy errors(&client, &ChargingSessionsDBusInterfaceClient::errorOccurred);

    // Without arguments: every car, no range, no filter.
    client.getSessions();
    QVERIFY(received.wait(waitTimeout));
    // All three rows, newest start first: 3 (base+7200), 2 (base+3600), 1 (base).
    QCOMPARE(idsOf(received.last().at(0).value<QList<QVariantMap>>()), QStringList({"3", "2", "1"}));
    QCOMPARE(client.sessions(), received.last().at(0).value<QList<QVariantMap>>());

    // The last entry is the oldest session, row 1. Its fields show the D-Bus types: the start
    // arrives as qlonglong and the energy as double, not as strings.
    const QVariantMap first = client.sessions().constLast();
    QCOMPARE(first.value(QStringLiteral("startTimestamp")).metaType(), QMetaType::fromType<qlonglong>());
    QCOMPARE(first.value(QStringLiteral("startTimestamp")).toLongLong(), base);
    QCOMPARE(first.value(QStringLiteral("sessionEnergy")).metaType(), QMetaType::fromType<double>());
    QCOMPARE(first.value(QStringLiteral("sessionEnergy")).toDouble(), 7.25);
    QCOMPARE(first.value(QStringLiteral("authorizedUsername")).toString(), QStringLiteral("alice"));

    // Two calls in flight: each answer replaces the list, the last one to arrive stays.
    client.getSessions({"{" + carA + "}"}, base + 3000);
    client.getSessions({carB});
    // Three answers in all: the one above plus one for each call in flight.
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 3, waitTimeout);
    QCOMPARE(idsOf(received.at(1).at(0).value<QList<QVariantMap>>()), QStringList({"3"}));
    QCOMPARE(client.sessions(), received.last().at(0).value<QList<QVariantMap>>());

    // An empty answer is an answer: it clears the list.
    client.getSessions({}, 0, 0, QStringLiteral("nobody"));
    QVERIFY(received.wait(waitTimeout));
    QCOMPARE(received.last().at(0).value<QList<QVariantMap>>(), QList<QVariantMap>());
    QCOMPARE(client.sessions(), QList<QVariantMap>());
    QCOMPARE(errors.count(), 0);
}

void TestChargingSessionsDBusInterfaceClient::serviceErrorKeepsStoredList()
{
    ChargingSessionsDBusInterfaceClient client;
    QSignalSpy received(&client, &ChargingSessionsDBusInterfaceClient::sessionsReceived);
    QSignalSpy errors(&client, &ChargingSessionsDBusInterfaceClient::errorOccurred);
    client.getSessions({carA});
    QVERIFY(received.wait(waitTimeout));
    const QList<QVariantMap> stored = client.sessions();
    // carA has rows 1 and 3.
    QCOMPARE(stored.size(), 2);

    // A start after the end (base+100 against base) makes the service answer with an error instead
    // of a list.
    client.getSessions({}, base + 100, base);
    QVERIFY(errors.wait(waitTimeout));
    QCOMPARE(errors.last().at(0).toString(), QStringLiteral("Invalid timerange"));
    QCOMPARE(client.sessions(), stored);
    // Only the first answer was received; the error did not add an emission of sessionsReceived.
    QCOMPARE(received.count(), 1);
}

void TestChargingSessionsDBusInterfaceClient::followsTheServiceAcrossRestarts()
{
    ChargingSessionsDBusInterfaceClient client;
    QSignalSpy received(&client, &ChargingSessionsDBusInterfaceClient::sessionsReceived);
    QSignalSpy errors(&client, &ChargingSessionsDBusInterfaceClient::errorOccurred);
    client.getSessions({carB});
    QVERIFY(received.wait(waitTimeout));

    QVERIFY(stopDaemon());
    // The watcher's notice arrives through the event loop; by then the client knows the service is gone and
    // says so before getSessions() returns.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // Cleared on each attempt so that only the errors of this call are counted; until the
            // client has noticed the loss, the call may not error at once.
            errors.clear();
            client.getSessions();
            return errors.count() == 1;
        }(),
        waitTimeout);
    QCOMPARE(errors.last().at(0).toString(), QStringLiteral("Charging sessions DBus interface is not available"));
    // The list kept from before the stop, carB's only session.
    QCOMPARE(idsOf(client.sessions()), QStringList({"2"}));

    // The same client, unchanged, must find the service again; each attempt waits up to a second
    // for an answer and retries.
    QVERIFY(startDaemon());
    errors.clear();
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            client.getSessions({carA, carB});
            return received.wait(1000);
        }(),
        waitTimeout);
    // Here carA's sessions (3, then 1) come before carB's (2), following the order of the uuids
    // passed.
    QCOMPARE(idsOf(client.sessions()), QStringList({"3", "1", "2"}));

    // A client made while the service is away finds it once it is back.
    QVERIFY(stopDaemon());
    // Built while the name is absent, so at construction it has no service to bind to.
    ChargingSessionsDBusInterfaceClient lateClient;
    QSignalSpy lateReceived(&lateClient, &ChargingSessionsDBusInterfaceClient::sessionsReceived);
    QVERIFY(startDaemon());
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            lateClient.getSessions();
            return lateReceived.wait(1000);
        }(),
        waitTimeout);
    // With no filter it gets all three rows.
    QCOMPARE(lateClient.sessions().size(), 3);
}

void TestChargingSessionsDBusInterfaceClient::daemonLogTellsWhoHasTheName()
{
    // Reads the first daemon's log. The escaped quote matches the quote that opens the service
    // name in that line.
    QVERIFY(m_zoltad->waitForLog("Charging sessions DBus interface registered at \"" + service.toUtf8()));

    // A second daemon on the same bus finds the name taken, and says by whom.
    QTemporaryDir secondDir;
    QVERIFY(secondDir.isValid());
    ZoltadProcess second(m_bus.address());
    // The second daemon gets an empty data directory of its own and the same things file.
    QVERIFY(second.start(secondDir.path(), m_dir.filePath(QStringLiteral("things.json"))));
    // The unique name of the connection that holds the service, which the second daemon's log must
    // name.
    const QString owner = QDBusConnection::systemBus().interface()->serviceOwner(service);
    QVERIFY(!owner.isEmpty());
    QVERIFY2(second.waitForLog("The DBus service name " + service.toUtf8() + " is owned by another connection ("
                 + owner.toUtf8() + ")"),
        second.standardError().constData());
    // Only the second daemon stops; the first keeps the name for the rest of the run.
    QVERIFY(second.stop(SIGTERM));
}

QTEST_GUILESS_MAIN(TestChargingSessionsDBusInterfaceClient)
#include "tst_chargingsessionsdbusinterfaceclient.moc"
