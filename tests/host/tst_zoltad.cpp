// SPDX-License-Identifier: GPL-3.0-or-later
#include "hostfixture.h"
#include "jsonrpctestclient.h"
#include "privatesystembus.h"
#include "zoltadprocess.h"

#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Runs zoltad as a separate process through ZoltadProcess, with its data in a fresh temporary
// directory and its D-Bus traffic on a private system bus. servesAndStopsOnSignal writes the home
// things file, starts the daemon, exercises its JSON-RPC interface and expects a clean exit on
// SIGTERM or SIGINT, then checks the plug-in's log lines on standard error.
// refusesMalformedThingsFile expects the daemon to refuse to start and to exit with code 1, naming
// the bad entry. initTestCase starts the bus once; init and cleanup create and destroy the
// directory and process for every test.
class TestZoltad : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void servesAndStopsOnSignal_data();
    void servesAndStopsOnSignal();
    void refusesMalformedThingsFile();

private:
    quint16 start(const QString &thingsFile)
    {
        // Returns the daemon's JSON-RPC port, or 0 when it did not come up, as
        // refusesMalformedThingsFile expects; the "data" subdirectory is where zoltad keeps its
        // data.
        return m_zoltad->start(m_dir->filePath(QStringLiteral("data")), thingsFile);
    }

    // zoltad owns "io.zolta.energymanager" on its system bus; that must never be the machine's.
    PrivateSystemBus m_bus;
    // Held by pointer so each test gets a new directory and process from init.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ZoltadProcess> m_zoltad;
};

void TestZoltad::initTestCase()
{
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
}

void TestZoltad::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_zoltad = std::make_unique<ZoltadProcess>(m_bus.address());
}

void TestZoltad::cleanup()
{
    // The process is stopped before the directory it writes in is removed.
    m_zoltad.reset();
    m_dir.reset();
}

void TestZoltad::servesAndStopsOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

void TestZoltad::servesAndStopsOnSignal()
{
    QFETCH(int, signalNumber);

    const QString thingsFile = m_dir->filePath(QStringLiteral("things.json"));
    QFile file(thingsFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(homeThingsFile());
    file.close();

    const quint16 port = start(thingsFile);
    // On failure the daemon's own output explains why it did not start.
    QVERIFY2(port != 0, m_zoltad->standardOutput() + m_zoltad->standardError());
    QVERIFY(QDir(m_dir->filePath(QStringLiteral("data"))).exists());

    JsonRpcTestClient client;
    QVERIFY(client.connectTo(port));

    const QJsonObject introspect = client.call(QStringLiteral("JSONRPC.Introspect"));
    const QJsonObject methods = introspect.value("params").toObject().value("methods").toObject();
    for (const char *method : {"Things.GetThings", "Things.SetStateValue", "Things.ExecuteAction",
             "EnergyManager.SetChargingConfiguration", "EnergyManager.RemoveChargingConfiguration"})
        QVERIFY2(methods.contains(QLatin1String(method)), method);

    const QJsonArray things
        = client.call(QStringLiteral("Things.GetThings")).value("params").toObject().value("things").toArray();
    // The home things file holds six things.
    QCOMPARE(things.size(), 6);

    const QString garage = QStringLiteral("{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e81}");
    QCOMPARE(client
                 .call(QStringLiteral("Things.SetStateValue"),
                     {{"thingId", garage}, {"stateName", "pluggedIn"}, {"value", true}})
                 .value("status")
                 .toString(),
        QStringLiteral("success"));
    const QJsonArray after
        = client.call(QStringLiteral("Things.GetThings")).value("params").toObject().value("things").toArray();
    // The check assumes the garage wallbox is listed first.
    QCOMPARE(after.at(0).toObject().value("states").toObject().value("pluggedIn"), QJsonValue(true));

    client.sendLine("this is not json");
    const QJsonObject error = client.next();
    QCOMPARE(error.value("status").toString(), QStringLiteral("error"));
    // Unparseable input gets an error with a null id, and the connection stays usable for the next
    // call.
    QCOMPARE(error.value("id"), QJsonValue(QJsonValue::Null));
    QCOMPARE(
        client.call(QStringLiteral("Things.SetStateValue"), {{"thingId", garage}, {"stateName", "nope"}, {"value", 1}})
            .value("error")
            .toString(),
        QStringLiteral("Unknown state \"nope\" of thing \"Garage wallbox\""));

    // Sends the row's signal; the daemon must then end normally with exit code 0.
    QVERIFY(m_zoltad->stop(signalNumber));
    QCOMPARE(m_zoltad->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_zoltad->process().exitCode(), 0);

    // The plug-in adopted each qualifying charger once, and nothing else.
    const QByteArray log = m_zoltad->standardError();
    // The daemon's log goes to standard error; the plug-in reports each adopted charger there
    // once.
    QCOMPARE(log.count("Start monitoring charging sessions for"), homeQualifyingChargers);
    QVERIFY(!log.contains("Socket charger"));
    // On the private bus the energy manager's service must have registered.
    QVERIFY2(!log.contains("energy manager D-Bus service could not be registered"), log);
}

void TestZoltad::refusesMalformedThingsFile()
{
    const QString thingsFile = m_dir->filePath(QStringLiteral("broken.json"));
    QFile file(thingsFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // "x" is no UUID, so loading the things file fails at its first thing.
    file.write(R"({"things": [{"id": "x"}]})");
    file.close();

    QCOMPARE(start(thingsFile), quint16(0));
    // The daemon must exit by itself, within up to 30 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(m_zoltad->process().state(), QProcess::NotRunning, 30000);
    QCOMPARE(m_zoltad->process().exitCode(), 1);
    // The error names the file, the entry's path inside it and what is wrong.
    QTRY_VERIFY2(
        m_zoltad->standardError().contains("broken.json: things[0]: \"id\" must be a UUID"), m_zoltad->standardError());
}

QTEST_GUILESS_MAIN(TestZoltad)
#include "tst_zoltad.moc"
