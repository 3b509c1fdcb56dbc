// SPDX-License-Identifier: GPL-3.0-or-later
#include "privatesystembus.h"
#include "sessionfixture.h"
#include "zoltadprocess.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Limits each tool run and each wait for the service to appear or leave.
constexpr int waitTimeout = 20000;

// The name the daemon takes on the bus; its absence is what serviceAbsent checks.
const QString service = QStringLiteral("io.zolta.energy.chargingsessions");
// carA owns sessions 1 and 3, carB session 2, which the car filters below rely on.
const QString carA = QStringLiteral("1a2b3c4d-0000-4000-8000-0000000000a1");
const QString carB = QStringLiteral("1a2b3c4d-0000-4000-8000-0000000000b2");

struct ToolResult
{
    // Stays -1 when the tool hung or did not exit normally, so no expected code can match it.
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

// Three sessions with awkward texts: a ";" in a charger name, line breaks (LF, CR LF, a lone CR), non-ASCII,
// and energies that show the rounding and clamping. Times are local (the tests run in Europe/Berlin); the third
// session starts after the change to summer time.
QList<SessionFixture::Row> fixtureRows()
{
    // alice is both the authorized and the triggering user here, so "--user alice" and
    // "--trigger-user alice" each match only this session.
    SessionFixture::Row first;
    first.carUuid = carA;
    first.carName = QStringLiteral("Zoë's car");
    first.chargerName = QStringLiteral("Garage; West");
    first.start = 1772348400; // 2026-03-01 08:00
    first.end = qint64(1772353800); // 09:30
    first.sessionEnergy = 12.3456;
    first.authorizedUsername = QStringLiteral("alice");
    first.authorizedDisplayName = QStringLiteral("Alice Ünal");
    first.authorizedTagHash = QStringLiteral("4f2a9c");
    first.triggerUsername = QStringLiteral("alice");

    SessionFixture::Row second;
    second.carUuid = carB;
    second.carName = QStringLiteral("Company\ncar");
    second.chargerName = QStringLiteral("Carport\r\ncharger");
    second.start = 1772490600; // 2026-03-02 23:30
    second.end = qint64(1772496900); // 2026-03-03 01:15
    second.sessionEnergy = 0.0004;
    // This session has no authorized user or tag, only a trigger source, so no user or tag filter
    // matches it.
    second.triggerSourceName = QStringLiteral("night\rschedule");

    SessionFixture::Row third;
    third.carUuid = carA;
    third.carName = QStringLiteral("Zoë's car");
    third.chargerName = QStringLiteral("Garage; West");
    third.start = 1774987200; // 2026-03-31 22:00
    third.end = qint64(1775001600); // 2026-04-01 02:00
    third.sessionEnergy = 1234.5;
    third.authorizedUsername = QStringLiteral("bob");
    third.authorizedTagHash = QStringLiteral("b0b");
    // The tests expect these rows as session ids 1, 2 and 3 in this order.
    return {first, second, third};
}

QByteArray golden(const QString &name)
{
    // GOLDEN_DIR is fixed at build time. A missing file gives an empty array, so the comparison
    // fails and shows the actual output.
    QFile file(QStringLiteral(GOLDEN_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qWarning() << "cannot read" << file.fileName();
    return file.readAll();
}

} // namespace

class TestChargingSessionsTool : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void formats_data();
    void formats();
    void filters_data();
    void filters();
    void exitCodes_data();
    void exitCodes();
    void serviceAbsent();

private:
    ToolResult run(const QStringList &arguments, const QString &busAddress = QString());

    PrivateSystemBus m_bus;
    QTemporaryDir m_dir;
    std::unique_ptr<ZoltadProcess> m_zoltad;
};

void TestChargingSessionsTool::initTestCase()
{
    // The bus must be up before any systemBus() call, since that connection is kept for the whole
    // process.
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("data")));
    QString error;
    QVERIFY2(
        SessionFixture::write(m_dir.filePath(QStringLiteral("data/charging-sessions.sqlite")), fixtureRows(), &error),
        qPrintable(error));
    QFile things(m_dir.filePath(QStringLiteral("things.json")));
    QVERIFY(things.open(QIODevice::WriteOnly));
    // The daemon starts without things, so every session listed comes from the database written
    // above.
    things.write(R"({ "things": [], "chargingConfigurations": [] })");
    things.close();

    m_zoltad = std::make_unique<ZoltadProcess>(m_bus.address());
    QVERIFY(m_zoltad->start(m_dir.filePath(QStringLiteral("data")), m_dir.filePath(QStringLiteral("things.json"))));
    // The daemon registers its name some time after it starts; tests run only once it is there.
    QVERIFY(QTest::qWaitFor(
        [] { return QDBusConnection::systemBus().interface()->isServiceRegistered(service).value(); }, waitTimeout));
}

void TestChargingSessionsTool::cleanupTestCase()
{
    // The daemon is ended before the bus it uses, which m_bus's destructor stops.
    m_zoltad.reset();
}

ToolResult TestChargingSessionsTool::run(const QStringList &arguments, const QString &busAddress)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Every run uses the private bus unless a test gives another address; the rest of the
    // environment is inherited.
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress.isEmpty() ? m_bus.address() : busAddress);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(CHARGING_SESSIONS_EXECUTABLE), arguments);
    ToolResult result;
    // A hung tool is killed, and the result keeps exitCode -1 and empty output, so the test's
    // comparisons fail.
    if (!process.waitForFinished(waitTimeout)) {
        qWarning() << "charging-sessions did not finish";
        process.kill();
        process.waitForFinished();
        return result;
    }
    // A crash gives -1, so it cannot pass as a real exit code.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    return result;
}

void TestChargingSessionsTool::formats_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("goldenFile");

    // No arguments checks the default format.
    QTest::newRow("table is the default") << QStringList() << QStringLiteral("sessions.table");
    QTest::newRow("csv") << QStringList {QStringLiteral("--format"), QStringLiteral("csv")}
                         << QStringLiteral("sessions.csv");
    QTest::newRow("json") << QStringList {QStringLiteral("--format=json")} << QStringLiteral("sessions.json");
}

void TestChargingSessionsTool::formats()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, goldenFile);

    const ToolResult result = run(arguments);
    QVERIFY2(result.exitCode == 0, result.errors.constData());
    QCOMPARE(result.errors, QByteArray());
    // Compared as text, so a failure prints a readable difference.
    QCOMPARE(QString::fromUtf8(result.output), QString::fromUtf8(golden(goldenFile)));
}

void TestChargingSessionsTool::filters_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expectedIds");

    // By default the newest session comes first.
    QTest::newRow("every session") << QStringList() << QStringList {"3", "2", "1"};
    // The id is accepted with braces here and in upper case in the next row.
    QTest::newRow("one car, with braces") << QStringList {"--car", "{" + carA + "}"} << QStringList {"3", "1"};
    // The order of the --car options sets the order of the groups: carB's session 2 first, then
    // carA's 3 and 1.
    QTest::newRow("two cars, in the order given")
        << QStringList {"--car", carB, "--car", carA.toUpper()} << QStringList {"2", "3", "1"};
    // A date alone as --from means the start of that day; session 1 ends before it.
    QTest::newRow("from a date: its start") << QStringList {"--from", "2026-03-02"} << QStringList {"3", "2"};
    // A date as --to covers that day to its end, so session 2, which starts late that day, is
    // kept.
    QTest::newRow("to a date: the whole day") << QStringList {"--to", "2026-03-02"} << QStringList {"2", "1"};
    // --from equals session 2's end and --to lies one minute before session 3 starts. Session 2 is
    // kept because the bound touches it; session 3 is not.
    QTest::newRow("local date-times, bounds included")
        << QStringList {"--from", "2026-03-03T01:15", "--to", "2026-03-31 21:59"} << QStringList {"2"};
    // The explicit offset gives an instant one hour before session 3 ends, after the end of
    // sessions 1 and 2.
    QTest::newRow("date-time with an offset") << QStringList {"--from", "2026-04-01T01:00+02:00"} << QStringList {"3"};
    // The epoch value equals session 1's start, and the inclusive bound keeps it alone.
    QTest::newRow("seconds since the epoch") << QStringList {"--to", "1772348400"} << QStringList {"1"};
    QTest::newRow("authorized user") << QStringList {"--user", "alice"} << QStringList {"1"};
    QTest::newRow("trigger user") << QStringList {"--trigger-user", "alice"} << QStringList {"1"};
    QTest::newRow("tag") << QStringList {"--tag", "b0b"} << QStringList {"3"};
    // All filters must hold at once.
    QTest::newRow("filters together") << QStringList {"--car", carA, "--from", "2026-03-01", "--to", "2026-03-31",
        "--user", "bob"} << QStringList {"3"};
    // No match still succeeds with an empty array.
    QTest::newRow("no match") << QStringList {"--user", "carol"} << QStringList();
}

void TestChargingSessionsTool::filters()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expectedIds);

    // JSON is always asked for, so the ids can be read from "sessionId".
    const ToolResult result = run(arguments << QStringLiteral("--format") << QStringLiteral("json"));
    QVERIFY2(result.exitCode == 0, result.errors.constData());
    QStringList ids;
    for (const QJsonValue &session : QJsonDocument::fromJson(result.output).array())
        ids << session.toObject().value(QStringLiteral("sessionId")).toString();
    QCOMPARE(ids, expectedIds);
}

void TestChargingSessionsTool::exitCodes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("expectedExitCode");
    QTest::addColumn<QString>("expectedError");

    QStringList manyCars;
    // 1001 ids are more than the service takes. The rejection comes from the service and gives
    // exit code 1, unlike argument errors, which give 2.
    for (int i = 0; i < 1001; ++i)
        manyCars << QStringLiteral("--car") << QUuid::createUuid().toString();

    QTest::newRow("help") << QStringList {"--help"} << 0 << QString();
    QTest::newRow("service error") << manyCars << 1 << QStringLiteral("charging-sessions: Too many car ids: 1001");
    QTest::newRow("car that is no id") << QStringList {"--car", "garage"} << 2
                                       << QStringLiteral("--car: \"garage\" is not a car id");
    QTest::newRow("time that is no time")
        << QStringList {"--from", "yesterday"} << 2 << QStringLiteral("--from: \"yesterday\" is not a time");
    QTest::newRow("day that does not exist")
        << QStringList {"--to", "2026-02-30"} << 2 << QStringLiteral("--to: \"2026-02-30\" is not a time");
    // Zero seconds since the epoch is not accepted as a time.
    QTest::newRow("epoch itself") << QStringList {"--from", "0"} << 2 << QStringLiteral("--from: \"0\" is not a time");
    // The message shows --from resolved to the start of its day.
    QTest::newRow("from after to") << QStringList {"--from", "2026-03-02", "--to", "2026-03-01"} << 2
                                   << QStringLiteral("--from (2026-03-02T00:00:00) is later than --to");
    QTest::newRow("unknown format") << QStringList {"--format", "xml"} << 2
                                    << QStringLiteral("--format: \"xml\" is not one of table, csv, json");
    QTest::newRow("unknown option") << QStringList {"--bogus"} << 2 << QStringLiteral("Unknown option 'bogus'");
    QTest::newRow("missing value") << QStringList {"--car"} << 2 << QStringLiteral("Missing value after '--car'");
    QTest::newRow("stray argument") << QStringList {"sessions"} << 2
                                    << QStringLiteral("unexpected argument \"sessions\"");
}

void TestChargingSessionsTool::exitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, expectedExitCode);
    QFETCH(QString, expectedError);

    const ToolResult result = run(arguments);
    QCOMPARE(result.exitCode, expectedExitCode);
    // Help goes to stdout with exit code 0; every failing row must leave stdout empty.
    if (expectedExitCode == 0) {
        QVERIFY(result.output.contains("Examples:"));
        QCOMPARE(result.errors, QByteArray());
    } else {
        // Only requires the sentence to appear somewhere in stderr.
        QVERIFY2(QString::fromUtf8(result.errors).contains(expectedError), result.errors.constData());
        QCOMPARE(result.output, QByteArray());
    }
}

void TestChargingSessionsTool::serviceAbsent()
{
    const QString sentence = QStringLiteral("is not on the system bus");

    // No bus at all.
    ToolResult result = run({}, QStringLiteral("unix:path=/nonexistent/zolta-test-no-bus"));
    QCOMPARE(result.exitCode, 3);
    QVERIFY2(QString::fromUtf8(result.errors).contains(sentence), result.errors.constData());

    // The bus without the daemon.
    QVERIFY(m_zoltad->stop(SIGTERM));
    QVERIFY(QTest::qWaitFor(
        [] { return !QDBusConnection::systemBus().interface()->isServiceRegistered(service).value(); }, waitTimeout));
    result = run({QStringLiteral("--format"), QStringLiteral("csv")});
    QCOMPARE(result.exitCode, 3);
    QVERIFY2(QString::fromUtf8(result.errors).contains(sentence), result.errors.constData());
    // Only the case with a bus but no service adds this hint.
    QVERIFY(result.errors.contains("start the daemon"));
    QCOMPARE(result.output, QByteArray());
}

QTEST_GUILESS_MAIN(TestChargingSessionsTool)
#include "tst_chargingsessionstool.moc"
