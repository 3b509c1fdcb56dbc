// SPDX-License-Identifier: GPL-3.0-or-later
// What the daemon shows of people and secrets: its log, the files it writes and where its JSON-RPC port
// answers. The first case is one run like the demo, with the plug-in's debug log switched on: a session
// with an authorized user, an RFID tag and a user who switched charging on, a configuration and a report
// profile with e-mail addresses, reports mailed, a refused address, a report refused by the mail service
// for a wrong key and one refused for an incomplete configuration. Every line at info level or above must
// be free of the mail service key, tag hashes, e-mail addresses and the people's names; debug lines may
// hold them, and they are off unless switched on.

#include "hostfixture.h"
#include "jsonrpctestclient.h"
#include "mailsinkprocess.h"
#include "privatesystembus.h"
#include "zoltadprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString wallboxId = QStringLiteral("{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e81}");
const QString familyCarId = QStringLiteral("{1a2b3c4d-0000-4000-8000-000000000001}");
const QString tagHash = QStringLiteral("4f2a9c51d0e7b3a8");
const QString wrongKey = QStringLiteral("wrong-key-5e1f0c");

QString errorName(const QJsonObject &response)
{
    return response.value("params").toObject().value("chargingSessionsError").toString();
}

} // namespace

class TestZoltadPrivacy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void noPersonalDataAtInfoLevel();
    void filesForTheDaemonOnly();
    void noDebugLinesByDefault();
    void jsonRpcOnLoopbackOnly();

private:
    bool call(const QString &method, const QJsonObject &params, const QString &expectedError = QString());
    bool setState(const QString &stateName, const QJsonValue &value);

    PrivateSystemBus m_bus;
    MailSinkProcess m_sink;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ZoltadProcess> m_zoltad;
    std::unique_ptr<JsonRpcTestClient> m_client;
};

void TestZoltadPrivacy::initTestCase()
{
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    QVERIFY(m_sink.start());
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_zoltad = std::make_unique<ZoltadProcess>(m_bus.address());
    m_zoltad->setEnvironmentValue(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{type}|%{message}"));
}

void TestZoltadPrivacy::cleanupTestCase()
{
    m_client.reset();
    m_zoltad.reset();
    m_sink.stop();
}

bool TestZoltadPrivacy::call(const QString &method, const QJsonObject &params, const QString &expectedError)
{
    // Reports answer once the mail service has answered.
    const QJsonObject reply = m_client->request(method, params, 30000);
    if (reply.value("status").toString() != QLatin1String("success")) {
        qWarning() << method << reply;
        return false;
    }
    if (!expectedError.isEmpty() && errorName(reply) != expectedError) {
        qWarning() << method << "answered" << errorName(reply) << "instead of" << expectedError;
        return false;
    }
    return true;
}

bool TestZoltadPrivacy::setState(const QString &stateName, const QJsonValue &value)
{
    return m_client->setStateValue(wallboxId, stateName, value);
}

void TestZoltadPrivacy::noPersonalDataAtInfoLevel()
{
    const QString dataDir = m_dir->filePath(QStringLiteral("data"));
    QVERIFY(QDir().mkpath(dataDir));
    QVERIFY(m_sink.writeSettings(dataDir));
    const QString things = m_dir->filePath(QStringLiteral("things.json"));
    QFile file(things);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(homeThingsFile()) > 0);
    file.close();
    const quint16 port = m_zoltad->start(dataDir, things);
    QVERIFY2(port != 0, m_zoltad->standardError().constData());
    m_client = std::make_unique<JsonRpcTestClient>();
    QVERIFY(m_client->connectTo(port));

    const QString ok = QStringLiteral("ChargingSessionsErrorNoError");
    QVERIFY(call(QStringLiteral("Things.ExecuteAction"),
        {{"thingId", wallboxId}, {"actionName", "power"}, {"params", QJsonObject {{"power", true}}},
            {"actorUsername", "alice"}, {"actorDisplayName", "Alice Liddell"}, {"sourceName", "app"}}));
    QVERIFY(setState("pluggedIn", true));
    QVERIFY(setState("authorizedUsername", "alice"));
    QVERIFY(setState("authorizedDisplayName", "Alice Liddell"));
    QVERIFY(setState("authorizedTagHash", tagHash));
    QVERIFY(setState("totalEnergyConsumed", 1007.25));
    QVERIFY(setState("sessionEnergy", 7.25));
    QVERIFY(setState("pluggedIn", false));
    QVERIFY(m_zoltad->waitForLog("Logged successfully the end"));

    const QJsonObject configuration {{"reporterName", "Fleet office"}, {"reporterEmail", "office@example.org"},
        {"recipientEmails", QJsonArray {"accounting@example.org"}}};
    QVERIFY(call("ChargingSessions.SetConfiguration", {{"configuration", configuration}}, ok));
    QVERIFY(call("ChargingSessions.SendReport", {}, ok));

    QJsonObject refused = configuration;
    refused.insert("recipientEmails", QJsonArray {"jane.doe(at)example.org"});
    QVERIFY(call("ChargingSessions.SetConfiguration", {{"configuration", refused}},
        QStringLiteral("ChargingSessionsErrorInvalidEmail")));

    const QJsonObject profile {{"name", "Family car, monthly"}, {"enabled", true}, {"reporterName", "Alice Liddell"},
        {"recipientEmails", QJsonArray {"fleet@example.org"}}, {"selectionType", "ReportSelectionTypeCars"},
        {"selectedThingIds", QJsonArray {familyCarId}}, {"reportPeriod", "ReportPeriodMonthly"}, {"sendTime", "06:30"}};
    const QJsonObject added = m_client->request("ChargingSessions.AddReportProfile", {{"reportProfile", profile}});
    QCOMPARE(errorName(added), ok);
    const QString profileId
        = added.value("params").toObject().value("reportProfile").toObject().value("reportProfileId").toString();
    QVERIFY(call("ChargingSessions.SendReportProfile", {{"reportProfileId", profileId}}, ok));
    QTRY_COMPARE(m_sink.messages().size(), 2);

    // The mail service refuses a wrong key; the daemon reads its settings at every send.
    QVERIFY(m_sink.writeSettings(dataDir, 0, wrongKey));
    QVERIFY(call("ChargingSessions.SendReport", {}, QStringLiteral("ChargingSessionsErrorSendEmailFailed")));
    QJsonObject incomplete = configuration;
    incomplete.insert("reporterEmail", "");
    QVERIFY(call("ChargingSessions.SetConfiguration", {{"configuration", incomplete}}, ok));
    QVERIFY(call("ChargingSessions.SendReport", {}, QStringLiteral("ChargingSessionsErrorConfigurationIncomplete")));

    QVERIFY(m_zoltad->stop(SIGTERM));
    const QStringList lines = QString::fromUtf8(m_zoltad->standardError()).split(QLatin1Char('\n'));

    // A message of several lines keeps the level of its first one.
    QString level;
    QStringList shown;
    int debugLines = 0;
    for (const QString &line : lines) {
        const qsizetype bar = line.indexOf(QLatin1Char('|'));
        const QString prefix = line.left(bar);
        if (bar > 0 && QStringList {"debug", "info", "warning", "critical", "fatal"}.contains(prefix))
            level = prefix;
        if (level == QLatin1String("debug"))
            ++debugLines;
        else if (!line.isEmpty())
            shown << line;
    }
    // The run reached every part that logs: the lines above are the daemon's real ones.
    QVERIFY(debugLines > 0);
    QVERIFY2(shown.filter(QStringLiteral("Stopped")).size() == 1, qPrintable(shown.join('\n')));
    QVERIFY2(shown.filter(QStringLiteral("configuration is incomplete")).size() == 1, qPrintable(shown.join('\n')));
    QVERIFY2(shown.filter(QStringLiteral("invalid recipient email address")).size() == 1, qPrintable(shown.join('\n')));

    const QByteArray credential = QByteArray(MailSinkProcess::username) + ':' + MailSinkProcess::key;
    const QStringList secrets
        = {QString::fromLatin1(MailSinkProcess::key), wrongKey, QString::fromLatin1(credential.toBase64()), tagHash,
            QStringLiteral("alice"), QStringLiteral("Liddell"), QStringLiteral("jane.doe")};
    const QRegularExpression emailAddress(
        QStringLiteral("[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}"), QRegularExpression::CaseInsensitiveOption);
    for (const QString &line : std::as_const(shown)) {
        QVERIFY2(!emailAddress.match(line).hasMatch(), qPrintable(line));
        for (const QString &secret : secrets)
            QVERIFY2(!line.contains(secret, Qt::CaseInsensitive), qPrintable(line));
    }
}

// Runs after the demo-like run above: its data directory holds the store and the settings.
void TestZoltadPrivacy::filesForTheDaemonOnly()
{
    const QString dataDir = m_dir->filePath(QStringLiteral("data"));
    const QStringList files = {QStringLiteral("charging-sessions.sqlite"), QStringLiteral("chargingsessions.conf")};
    const QFileDevice::Permissions others
        = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther;
    for (const QString &name : files) {
        const QFileInfo info(QDir(dataDir).filePath(name));
        QVERIFY2(info.exists(), qPrintable(name));
        QVERIFY2(!(info.permissions() & others), qPrintable(name));
    }
}

// Without logging rules of its own, a deployed daemon writes no debug lines: they hold the personal data.
void TestZoltadPrivacy::noDebugLinesByDefault()
{
    m_client.reset();
    QVERIFY(m_zoltad->stop(SIGTERM));
    m_zoltad->setEnvironmentValue(QStringLiteral("QT_LOGGING_RULES"), QString());
    m_zoltad->setEnvironmentValue(
        QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{type}|%{category}|%{message}"));
    const QString dataDir = m_dir->filePath(QStringLiteral("data"));
    const quint16 port = m_zoltad->start(dataDir, m_dir->filePath(QStringLiteral("things.json")));
    QVERIFY2(port != 0, m_zoltad->standardError().constData());
    m_client = std::make_unique<JsonRpcTestClient>();
    QVERIFY(m_client->connectTo(port));

    const QJsonObject configuration {{"reporterName", "Fleet office"}, {"reporterEmail", "office@example.org"},
        {"recipientEmails", QJsonArray {"someone.else@example.org"}}};
    QVERIFY(call("ChargingSessions.SetConfiguration", {{"configuration", configuration}},
        QStringLiteral("ChargingSessionsErrorNoError")));
    QVERIFY(m_zoltad->stop(SIGTERM));

    const QString log = QString::fromUtf8(m_zoltad->standardError());
    QVERIFY2(log.contains(QLatin1String("|Stopped")), qPrintable(log));
    QVERIFY2(!log.contains(QLatin1String("debug|ChargingSessions|")), qPrintable(log));
    QVERIFY2(!log.contains(QLatin1String("someone.else@example.org")), qPrintable(log));
}

// The JSON-RPC port answers on 127.0.0.1 and on no other address of the machine.
void TestZoltadPrivacy::jsonRpcOnLoopbackOnly()
{
    QHostAddress otherAddress;
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (!address.isLoopback() && address.protocol() == QAbstractSocket::IPv4Protocol) {
            otherAddress = address;
            break;
        }
    }
    if (otherAddress.isNull())
        QSKIP("This machine has no address besides loopback");

    m_client.reset();
    const quint16 port = m_zoltad->start(m_dir->filePath(QStringLiteral("data")), m_dir->filePath("things.json"));
    QVERIFY2(port != 0, m_zoltad->standardError().constData());
    JsonRpcTestClient loopback;
    QVERIFY(loopback.connectTo(port));

    QTcpSocket outside;
    outside.connectToHost(otherAddress, port);
    QTRY_COMPARE_WITH_TIMEOUT(outside.state(), QAbstractSocket::UnconnectedState, 10000);
    QCOMPARE(outside.error(), QAbstractSocket::ConnectionRefusedError);
    QVERIFY(m_zoltad->stop(SIGTERM));
}

QTEST_GUILESS_MAIN(TestZoltadPrivacy)
#include "tst_zoltadprivacy.moc"
