// SPDX-License-Identifier: GPL-3.0-or-later
#include "hostfixture.h"
#include "jsonrpctestclient.h"

#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

class TestZoltad : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void servesAndStopsOnSignal_data();
    void servesAndStopsOnSignal();
    void refusesMalformedThingsFile();

private:
    // Starts zoltad and returns the JSON-RPC port it announces, or 0.
    quint16 start(const QString &thingsFile);

    QTemporaryDir *m_dir = nullptr;
    QProcess *m_process = nullptr;
    QByteArray m_stdout;
    QByteArray m_stderr;
};

void TestZoltad::init()
{
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
    m_process = new QProcess;
    m_stdout.clear();
    m_stderr.clear();
    connect(m_process, &QProcess::readyReadStandardOutput, this,
        [this] { m_stdout += m_process->readAllStandardOutput(); });
    connect(
        m_process, &QProcess::readyReadStandardError, this, [this] { m_stderr += m_process->readAllStandardError(); });
}

void TestZoltad::cleanup()
{
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    delete m_process;
    delete m_dir;
}

quint16 TestZoltad::start(const QString &thingsFile)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("ChargingSessions.debug=true"));
    m_process->setProcessEnvironment(environment);
    m_process->start(QStringLiteral(ZOLTAD_EXECUTABLE),
        {QStringLiteral("--data-dir"), m_dir->filePath(QStringLiteral("data")), QStringLiteral("--things"), thingsFile,
            QStringLiteral("--jsonrpc-port"), QStringLiteral("0")});
    const QRegularExpression listening(QStringLiteral("JSON-RPC server listening on 127\\.0\\.0\\.1:(\\d+)"));
    QRegularExpressionMatch match;
    const bool settled = QTest::qWaitFor(
        [&] {
            match = listening.match(QString::fromUtf8(m_stdout));
            return match.hasMatch() || m_process->state() == QProcess::NotRunning;
        },
        30000);
    if (!settled)
        qWarning() << "zoltad neither announced its port nor stopped";
    return match.hasMatch() ? match.captured(1).toUShort() : 0;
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
    QVERIFY2(port != 0, m_stdout + m_stderr);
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
    QCOMPARE(after.at(0).toObject().value("states").toObject().value("pluggedIn"), QJsonValue(true));

    client.sendLine("this is not json");
    const QJsonObject error = client.next();
    QCOMPARE(error.value("status").toString(), QStringLiteral("error"));
    QCOMPARE(error.value("id"), QJsonValue(QJsonValue::Null));
    QCOMPARE(
        client.call(QStringLiteral("Things.SetStateValue"), {{"thingId", garage}, {"stateName", "nope"}, {"value", 1}})
            .value("error")
            .toString(),
        QStringLiteral("Unknown state \"nope\" of thing \"Garage wallbox\""));

    ::kill(static_cast<pid_t>(m_process->processId()), signalNumber);
    QVERIFY(m_process->waitForFinished(30000));
    m_stderr += m_process->readAllStandardError();
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 0);

    // The plug-in adopted each qualifying charger once, and nothing else.
    QCOMPARE(m_stderr.count("Start monitoring charging sessions for"), homeQualifyingChargers);
    QVERIFY(!m_stderr.contains("Socket charger"));
}

void TestZoltad::refusesMalformedThingsFile()
{
    const QString thingsFile = m_dir->filePath(QStringLiteral("broken.json"));
    QFile file(thingsFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"things": [{"id": "x"}]})");
    file.close();

    QCOMPARE(start(thingsFile), quint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(m_process->state(), QProcess::NotRunning, 30000);
    m_stderr += m_process->readAllStandardError();
    QCOMPARE(m_process->exitCode(), 1);
    QVERIFY2(m_stderr.contains("broken.json: things[0]: \"id\" must be a UUID"), m_stderr);
}

QTEST_GUILESS_MAIN(TestZoltad)
#include "tst_zoltad.moc"
