// SPDX-License-Identifier: GPL-3.0-or-later
#include "hostfixture.h"
#include "jsonrpctestclient.h"
#include "mailsinkprocess.h"
#include "privatesystembus.h"
#include "zoltadprocess.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <memory>

#include <sys/socket.h>

namespace {

// Runs the daemon's ChargingSessions JSON-RPC namespace end to end against a private system bus
// and a mail sink. Each test gets a new temporary directory with a things file and data directory,
// and a daemon started from it. One client sends requests over TCP while a second client only
// collects notifications. startDaemon needs init to have built the directory and the process
// object; it recreates both clients, so a restart inside a test leaves them connected to the new
// port. The wallbox id names the thing whose states setWallboxState changes; badInput also sends
// the same text as a car that is not configured.
const QString wallboxId = QStringLiteral("{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e81}");
// Serves both as the only car the monthly profile selects and as a well-formed id a client tries
// to impose on a new profile, so a refusal cannot come from its format.
const QString familyCarId = QStringLiteral("{1a2b3c4d-0000-4000-8000-000000000001}");

// Builds the object SetConfiguration expects; recipients become a JSON array in the given order,
// and GetConfiguration replies are compared against this same object.
QJsonObject configuration(const QString &reporterName, const QString &reporterEmail, const QStringList &recipients)
{
    return {{"reporterName", reporterName}, {"reporterEmail", reporterEmail},
        {"recipientEmails", QJsonArray::fromStringList(recipients)}};
}

// A complete profile without reportProfileId, accepted by AddReportProfile as it is; tests copy it
// and overwrite single keys to build other profiles or invalid ones.
QJsonObject monthlyProfile()
{
    return {{"name", "Company car, monthly"}, {"enabled", true}, {"reporterName", "Alice"},
        {"recipientEmails", QJsonArray {"fleet@example.org"}}, {"selectionType", "ReportSelectionTypeCars"},
        {"selectedThingIds", QJsonArray {familyCarId}}, {"reportPeriod", "ReportPeriodMonthly"}, {"sendTime", "06:30"}};
}

// Yields an empty string when the reply has no params or no chargingSessionsError, as with an
// error-status response, so a comparison against ChargingSessionsErrorNoError then fails.
QString errorName(const QJsonObject &response)
{
    return response.value("params").toObject().value("chargingSessionsError").toString();
}

// Invalid JSON or a non-object document gives an empty object, whose missing id later reads as 0
// through toInt.
QJsonObject parseObject(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

// The ChargingSessions namespace of the real daemon, driven over TCP as a client would, with a second client
// watching the notifications.
class TestZoltadJsonRpc : public QObject
{
    Q_OBJECT

private slots:
    // initTestCase runs once per run, while init and cleanup wrap every test, so every test
    // function starts with a fresh daemon, directory and clients.
    void initTestCase();
    void init();
    void cleanup();

    void introspection();
    void configurationKeptAcrossRestart();
    void reportProfilesWithNotifications();
    // Supplies the rows badInput runs; each row gets its own init, daemon and stored state.
    void badInput_data();
    void badInput();
    void clientThatFinishedSendingGetsItsAnswers();
    void sessionRecordedAndReported();

private:
    bool startDaemon();
    // The daemon's settings file in the data directory; badInput compares its bytes before and
    // after a refused request.
    QString settingsFile() const { return m_dir->filePath(QStringLiteral("data/chargingsessions.conf")); }
    QByteArray settingsContents() const;
    // Goes through m_client, so it needs a started daemon and a connected client.
    bool setWallboxState(const QString &stateName, const QJsonValue &value);
    // Report files left in the daemon's temporary directory.
    QStringList reportFiles() const;

    // Started once and shared by every daemon the tests start, including restarts.
    PrivateSystemBus m_bus;
    // Started once; its settings are written into each new data directory and its messages cleared
    // before each test.
    MailSinkProcess m_mail;
    // The daemon's temporary directory, where report files are written while they are sent.
    QTemporaryDir m_temporaryDir;
    // Per-test directory holding things.json and data; kept across a restart within a test so the
    // new daemon reads what the old one stored.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ZoltadProcess> m_zoltad;
    // Port returned by the last start; 0 means the start failed.
    quint16 m_port = 0;
    std::unique_ptr<JsonRpcTestClient> m_client;
    // Only listens; tests read or drain its notifications to see what the server announced.
    std::unique_ptr<JsonRpcTestClient> m_watcher;
};

// The shared temporary directory is created with the object itself, so only its validity is
// checked; it outlives every test, which is why reportFiles expects it to end each test empty.
void TestZoltadJsonRpc::initTestCase()
{
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    QVERIFY(m_mail.start());
    QVERIFY(m_temporaryDir.isValid());
}

// The things file and data directory with the mail settings must exist before the daemon starts,
// since start is handed both paths. TMPDIR points the daemon at the shared directory so
// reportFiles can look for its report files.
void TestZoltadJsonRpc::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QFile things(m_dir->filePath(QStringLiteral("things.json")));
    QVERIFY(things.open(QIODevice::WriteOnly));
    things.write(homeThingsFile());
    things.close();
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("data"))));
    QVERIFY(m_mail.writeSettings(m_dir->filePath(QStringLiteral("data"))));
    m_mail.clearMessages();
    m_zoltad = std::make_unique<ZoltadProcess>(m_bus.address());
    m_zoltad->setEnvironmentValue(QStringLiteral("TMPDIR"), m_temporaryDir.path());
    QVERIFY(startDaemon());
}

// Clients go first, then the process object, and the directory it was handed goes last, so the
// data directory is not removed while the process object still refers to it.
void TestZoltadJsonRpc::cleanup()
{
    m_client.reset();
    m_watcher.reset();
    m_zoltad.reset();
    m_dir.reset();
}

// Drops old clients first because they are connected to the previous port; a restart returns a new
// port.
bool TestZoltadJsonRpc::startDaemon()
{
    m_client.reset();
    m_watcher.reset();
    // start hands the daemon its data directory and things file; a return of 0 ends here with
    // false, and the test fails through QVERIFY.
    m_port = m_zoltad->start(m_dir->filePath(QStringLiteral("data")), m_dir->filePath(QStringLiteral("things.json")));
    if (m_port == 0)
        return false;
    m_client = std::make_unique<JsonRpcTestClient>();
    m_watcher = std::make_unique<JsonRpcTestClient>();
    // The watcher's round trip makes sure the server knows it before anything it should hear of happens.
    return m_client->connectTo(m_port) && m_watcher->connectTo(m_port)
        && m_watcher->request(QStringLiteral("ChargingSessions.GetConfiguration")).value("status") == "success";
}

// An unreadable or missing file gives an empty array, so two reads before the daemon wrote it
// compare equal.
QByteArray TestZoltadJsonRpc::settingsContents() const
{
    QFile file(settingsFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool TestZoltadJsonRpc::setWallboxState(const QString &stateName, const QJsonValue &value)
{
    return m_client->setStateValue(wallboxId, stateName, value);
}

// Includes hidden files and walks subdirectories, so dot-named or nested files the daemon leaves
// behind are found too; paths are absolute, and an empty list means nothing is left.
QStringList TestZoltadJsonRpc::reportFiles() const
{
    QStringList files;
    QDirIterator it(m_temporaryDir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    return files;
}

void TestZoltadJsonRpc::introspection()
{
    // Checks the published schema rather than behaviour: method signatures, permission scopes,
    // notifications, enums and types.
    const QJsonObject response = m_client->request(QStringLiteral("JSONRPC.Introspect"));
    QCOMPARE(response.value("status").toString(), QStringLiteral("success"));
    const QJsonObject api = response.value("params").toObject();

    // One expected method entry; params and returns hold the exact JSON the daemon must publish,
    // keys with their prefixes compared verbatim.
    struct Method
    {
        const char *name;
        int permissionScope;
        QJsonObject params;
        QJsonObject returns;
    };
    const QString error = QStringLiteral("$ref:ChargingSessionsError");
    // Exact QJsonObject comparison means an extra, missing or renamed field in any params or
    // returns fails the test.
    const QList<Method> methods {
        {"GetConfiguration", 0, {}, {{"configuration", "$ref:ChargingSessionsConfiguration"}}},
        {"SetConfiguration", 0, {{"configuration", "$ref:ChargingSessionsConfiguration"}},
            {{"chargingSessionsError", error}}},
        {"GetReportProfiles", 3, {}, {{"reportProfiles", "$ref:ReportProfiles"}}},
        {"AddReportProfile", 3, {{"reportProfile", "$ref:ReportProfile"}},
            {{"chargingSessionsError", error}, {"o:reportProfile", "$ref:ReportProfile"}}},
        {"UpdateReportProfile", 3, {{"reportProfile", "$ref:ReportProfile"}},
            {{"chargingSessionsError", error}, {"o:reportProfile", "$ref:ReportProfile"}}},
        {"RemoveReportProfile", 3, {{"reportProfileId", "Uuid"}}, {{"chargingSessionsError", error}}},
        {"SendReport", 0, {{"o:carThingIds", QJsonArray {"Uuid"}}}, {{"chargingSessionsError", error}}},
        {"SendReportProfile", 3, {{"reportProfileId", "Uuid"}}, {{"chargingSessionsError", error}}},
    };
    const QJsonObject published = api.value("methods").toObject();
    // A method that is not published gives an empty entry, so the description check fails first
    // and names the method.
    for (const Method &method : methods) {
        const QJsonObject entry = published.value(QStringLiteral("ChargingSessions.") + method.name).toObject();
        QVERIFY2(!entry.value("description").toString().isEmpty(), method.name);
        QCOMPARE(entry.value("permissionScope").toInt(), method.permissionScope);
        QCOMPARE(entry.value("params").toObject(), method.params);
        QCOMPARE(entry.value("returns").toObject(), method.returns);
    }
    // The description is compared word for word, so rewording it on the server needs this text
    // changed too.
    QCOMPARE(published.value("ChargingSessions.UpdateReportProfile").toObject().value("description").toString(),
        QStringLiteral("Update a report profile. Server-owned state is preserved."));

    const QJsonObject notifications = api.value("notifications").toObject();
    QCOMPARE(notifications.value("ChargingSessions.ConfigurationChanged").toObject().value("params").toObject(),
        QJsonObject({{"configuration", "$ref:ChargingSessionsConfiguration"}}));
    // Each profile notification must carry only the profile id, nothing else.
    for (const char *name : {"ReportProfileAdded", "ReportProfileChanged", "ReportProfileRemoved"}) {
        QCOMPARE(notifications.value(QStringLiteral("ChargingSessions.") + name).toObject().value("params").toObject(),
            QJsonObject({{"reportProfileId", "Uuid"}}));
    }

    const QJsonObject enums = api.value("enums").toObject();
    // Enum values are compared as ordered arrays, so reordering or inserting a value on the server
    // fails here.
    QCOMPARE(enums.value("ChargingSessionsError").toArray(),
        QJsonArray({"ChargingSessionsErrorNoError", "ChargingSessionsErrorInvalidEmail",
            "ChargingSessionsErrorUnknownCarThingId", "ChargingSessionsErrorConfigurationIncomplete",
            "ChargingSessionsErrorSendEmailFailed", "ChargingSessionsErrorInternalError",
            "ChargingSessionsErrorInvalidReportProfile", "ChargingSessionsErrorReportProfileNotFound",
            "ChargingSessionsErrorInvalidThingId"}));
    QCOMPARE(enums.value("ReportPeriod").toArray(),
        QJsonArray({"ReportPeriodWeekly", "ReportPeriodMonthly", "ReportPeriodQuarterly", "ReportPeriodCustomDays"}));
    QCOMPARE(enums.value("ReportSelectionType").toArray(),
        QJsonArray({"ReportSelectionTypeAll", "ReportSelectionTypeChargers", "ReportSelectionTypeCars"}));

    const QJsonObject types = api.value("types").toObject();
    // QJsonObject::keys returns keys sorted, so this list is alphabetical whatever order the
    // daemon publishes.
    QCOMPARE(types.value("ChargingSessionsConfiguration").toObject().keys(),
        QStringList({"recipientEmails", "reporterEmail", "reporterName"}));
    const QJsonObject profile = types.value("ReportProfile").toObject();
    QCOMPARE(profile.value("o:reportProfileId").toString(), QStringLiteral("Uuid"));
    QCOMPARE(profile.value("r:lastAutomaticSentTimestamp").toString(), QStringLiteral("DateTime"));
    QCOMPARE(profile.value("reportPeriod").toString(), QStringLiteral("$ref:ReportPeriod"));
    // Pins the number of ReportProfile fields at 13; adding or removing a field needs this count
    // updated.
    QCOMPARE(profile.count(), 13);
    QCOMPARE(types.value("ReportProfiles").toArray(), QJsonArray {"$ref:ReportProfile"});
}

void TestZoltadJsonRpc::configurationKeptAcrossRestart()
{
    // The second recipient has a display name around its address, and it must be accepted as well.
    const QJsonObject accepted
        = configuration("Alice", "alice@example.org", {"fleet@example.org", "Bob <bob@example.org>"});
    QCOMPARE(errorName(m_client->request("ChargingSessions.SetConfiguration", {{"configuration", accepted}})),
        QStringLiteral("ChargingSessionsErrorNoError"));
    // The watcher was registered by startDaemon's round trip, so it must receive this
    // notification.
    const QJsonObject changed = m_watcher->nextNotification();
    QCOMPARE(changed.value("notification").toString(), QStringLiteral("ChargingSessions.ConfigurationChanged"));
    QCOMPARE(changed.value("params").toObject().value("configuration").toObject(), accepted);

    // The same configuration again is accepted without a notification.
    QCOMPARE(errorName(m_client->request("ChargingSessions.SetConfiguration", {{"configuration", accepted}})),
        QStringLiteral("ChargingSessionsErrorNoError"));
    // Draining the queue must find nothing, since an identical configuration changes nothing.
    QVERIFY(m_watcher->takeNotifications().isEmpty());

    // The restart reuses the same data directory, so GetConfiguration after it must read what the
    // first daemon stored.
    QVERIFY(m_zoltad->stop(SIGTERM));
    QVERIFY(startDaemon());
    const QJsonObject reply = m_client->request("ChargingSessions.GetConfiguration");
    QCOMPARE(reply.value("params").toObject().value("configuration").toObject(), accepted);
}

void TestZoltadJsonRpc::reportProfilesWithNotifications()
{
    // Consumes exactly one notification and requires both its name and its params, which must hold
    // the id and nothing more.
    const auto notified = [this](const char *notification, const QString &id) {
        const QJsonObject message = m_watcher->nextNotification();
        return message.value("notification").toString() == QStringLiteral("ChargingSessions.") + notification
            && message.value("params").toObject() == QJsonObject {{"reportProfileId", id}};
    };

    // An id sent by the client is not taken: the server assigns one.
    QJsonObject input = monthlyProfile();
    input.insert("reportProfileId", familyCarId);
    QJsonObject reply = m_client->request("ChargingSessions.AddReportProfile", {{"reportProfile", input}});
    QCOMPARE(errorName(reply), QStringLiteral("ChargingSessionsErrorNoError"));
    const QJsonObject monthly = reply.value("params").toObject().value("reportProfile").toObject();
    const QString monthlyId = monthly.value("reportProfileId").toString();
    // QUuid::fromString gives a null uuid for unparsable text, so this proves the server returned
    // a real id.
    QVERIFY(!QUuid::fromString(monthlyId).isNull());
    QVERIFY(monthlyId != familyCarId);
    QCOMPARE(monthly.value("sendTime").toString(), QStringLiteral("06:30"));
    QCOMPARE(monthly.value("selectedThingIds").toArray(), QJsonArray {familyCarId});
    // The server fills in the next automatic send time itself; only its ISO form is checked here.
    QVERIFY(QDateTime::fromString(monthly.value("nextAutomaticSendTimestamp").toString(), Qt::ISODate).isValid());
    QVERIFY(notified("ReportProfileAdded", monthlyId));

    QJsonObject weeklyInput = monthlyProfile();
    weeklyInput.insert("name", "Everything, weekly");
    weeklyInput.insert("selectionType", "ReportSelectionTypeAll");
    // An empty selection together with ReportSelectionTypeAll is valid, unlike the empty
    // recipients further down.
    weeklyInput.insert("selectedThingIds", QJsonArray());
    weeklyInput.insert("reportPeriod", "ReportPeriodWeekly");
    reply = m_client->request("ChargingSessions.AddReportProfile", {{"reportProfile", weeklyInput}});
    const QJsonObject weekly = reply.value("params").toObject().value("reportProfile").toObject();
    const QString weeklyId = weekly.value("reportProfileId").toString();
    QVERIFY(notified("ReportProfileAdded", weeklyId));

    reply = m_client->request("ChargingSessions.GetReportProfiles");
    // The list must equal the two add replies, in the order the profiles were added.
    QCOMPARE(reply.value("params").toObject().value("reportProfiles").toArray(), QJsonArray({monthly, weekly}));

    // An update keeps the server's own state: a delivery time sent by the client is ignored.
    QJsonObject update = monthly;
    update.insert("name", "Company car");
    update.insert("sendTime", "07:15");
    update.insert("lastAutomaticSentTimestamp", "2026-01-01T06:30:00+01:00");
    reply = m_client->request("ChargingSessions.UpdateReportProfile", {{"reportProfile", update}});
    QCOMPARE(errorName(reply), QStringLiteral("ChargingSessionsErrorNoError"));
    const QJsonObject updated = reply.value("params").toObject().value("reportProfile").toObject();
    QCOMPARE(updated.value("name").toString(), QStringLiteral("Company car"));
    QCOMPARE(updated.value("sendTime").toString(), QStringLiteral("07:15"));
    // toString gives an empty string for an absent or null key, so either form passes; a
    // client-set timestamp must not survive.
    QCOMPARE(updated.value("lastAutomaticSentTimestamp").toString(), QString());
    QVERIFY(notified("ReportProfileChanged", monthlyId));

    // Refusals carry the error only and notify nobody.
    QJsonObject unknown = monthly;
    // A freshly made random uuid, so no stored profile can have it.
    unknown.insert("reportProfileId", QUuid::createUuid().toString());
    reply = m_client->request("ChargingSessions.UpdateReportProfile", {{"reportProfile", unknown}});
    // The whole params object is compared, so a refusal may carry no profile next to its error.
    QCOMPARE(reply.value("params").toObject(),
        QJsonObject({{"chargingSessionsError", "ChargingSessionsErrorReportProfileNotFound"}}));
    QJsonObject incomplete = monthlyProfile();
    incomplete.insert("recipientEmails", QJsonArray());
    reply = m_client->request("ChargingSessions.AddReportProfile", {{"reportProfile", incomplete}});
    QCOMPARE(reply.value("params").toObject(),
        QJsonObject({{"chargingSessionsError", "ChargingSessionsErrorInvalidReportProfile"}}));
    // Notifications of the accepted calls were already consumed by notified, so anything here came
    // from the refusals.
    QVERIFY(m_watcher->takeNotifications().isEmpty());

    reply = m_client->request("ChargingSessions.RemoveReportProfile", {{"reportProfileId", monthlyId}});
    QCOMPARE(errorName(reply), QStringLiteral("ChargingSessionsErrorNoError"));
    QVERIFY(notified("ReportProfileRemoved", monthlyId));
    // Removing the same id a second time must report it as not found.
    reply = m_client->request("ChargingSessions.RemoveReportProfile", {{"reportProfileId", monthlyId}});
    QCOMPARE(errorName(reply), QStringLiteral("ChargingSessionsErrorReportProfileNotFound"));

    // What is left comes back after a restart.
    QVERIFY(m_zoltad->stop(SIGTERM));
    QVERIFY(startDaemon());
    reply = m_client->request("ChargingSessions.GetReportProfiles");
    // After the restart only the weekly profile remains, equal to its add reply, so the stored
    // fields including the server's own timestamps are kept.
    QCOMPARE(reply.value("params").toObject().value("reportProfiles").toArray(), QJsonArray({weekly}));
}

// Params are raw JSON text so rows can send shapes the QJsonObject helpers cannot build, like a
// list as params.
void TestZoltadJsonRpc::badInput_data()
{
    // "%ID%" stands for the id of the stored profile. An expectation that starts with
    // "ChargingSessionsError" is the answered error name, any other a part of the error response's text.
    QTest::addColumn<QString>("method");
    QTest::addColumn<QByteArray>("params");
    QTest::addColumn<QString>("expected");

    // Rows of the first kind expect an error-status response whose text contains the expectation;
    // rows naming ChargingSessionsError expect success with that error.
    QTest::newRow("configuration a string")
        << "SetConfiguration" << QByteArray(R"({"configuration": "x"})") << R"("configuration" must be)";
    QTest::newRow("configuration absent") << "SetConfiguration" << QByteArray("{}") << R"("configuration" is required)";
    QTest::newRow("configuration null") << "SetConfiguration" << QByteArray(R"({"configuration": null})")
                                        << R"("configuration" is required)";
    QTest::newRow("recipients a list of numbers")
        << "SetConfiguration" << QByteArray(R"({"configuration": {"reporterName": "M", "recipientEmails": [1, 2]}})")
        << R"("configuration.recipientEmails" must be)";
    // One bad recipient among valid ones is enough to refuse the whole configuration.
    QTest::newRow("recipient not an address")
        << "SetConfiguration" << QByteArray(R"({"configuration": {"reporterName": "M", "reporterEmail": "m@example.org",
                          "recipientEmails": ["fleet@example.org", "nobody"]}})")
        << "ChargingSessionsErrorInvalidEmail";
    QTest::newRow("params a list") << "SetConfiguration" << QByteArray("[]") << R"("params" must be a JSON object)";
    QTest::newRow("profile a string") << "AddReportProfile" << QByteArray(R"({"reportProfile": "monthly"})")
                                      << R"("reportProfile" must be)";
    // Only the yyyy-MM-dd form is accepted for the anchor date; a day-first form is refused as a
    // type error, not a ChargingSessionsError.
    QTest::newRow("anchor date in another form")
        << "UpdateReportProfile" << QByteArray(R"({"reportProfile": {"reportProfileId": "%ID%", "name": "Renamed",
                          "reportPeriod": "ReportPeriodCustomDays", "customDayCount": 10,
                          "customAnchorDate": "31.12.2026"}})")
        << R"("reportProfile.customAnchorDate" must be a date as text "yyyy-MM-dd")";
    QTest::newRow("send time in another form")
        << "UpdateReportProfile"
        << QByteArray(R"({"reportProfile": {"reportProfileId": "%ID%", "name": "Renamed", "sendTime": "6:30 pm"}})")
        << R"("reportProfile.sendTime" must be a time of day)";
    QTest::newRow("period that does not exist")
        << "UpdateReportProfile"
        << QByteArray(R"({"reportProfile": {"reportProfileId": "%ID%", "reportPeriod": "ReportPeriodYearly"}})")
        << R"("reportProfile.reportPeriod" must be a value of ReportPeriod)";
    // A number where an enum name is expected is refused even though enums have numeric positions.
    QTest::newRow("selection number that is no value")
        << "AddReportProfile" << QByteArray(R"({"reportProfile": {"name": "x", "selectionType": 7}})")
        << R"("reportProfile.selectionType" must be a value of ReportSelectionType)";
    // A negative count fails the Uint type check before any profile validation.
    QTest::newRow("negative day count")
        << "UpdateReportProfile"
        << QByteArray(R"({"reportProfile": {"reportProfileId": "%ID%", "customDayCount": -1}})")
        << R"("reportProfile.customDayCount" must be of type Uint)";
    // The path names the failing element by index, so the first bad id is reported as [0].
    QTest::newRow("selected ids a list of numbers")
        << "UpdateReportProfile"
        << QByteArray(R"({"reportProfile": {"reportProfileId": "%ID%", "selectedThingIds": [1]}})")
        << R"("reportProfile.selectedThingIds[0]" must be of type Uuid)";
    // A complete profile whose id text is not a uuid passes the type check and is refused with
    // InvalidThingId, unlike the number in the previous row.
    QTest::newRow("selected ids that are no ids")
        << "UpdateReportProfile"
        << QByteArray(R"({"reportProfile": {"reportProfileId": "%ID%", "name": "x", "enabled": true,
                          "reporterName": "A", "recipientEmails": ["fleet@example.org"],
                          "selectionType": "ReportSelectionTypeCars", "selectedThingIds": ["car"],
                          "sendTime": "06:30"}})")
        << "ChargingSessionsErrorInvalidThingId";
    // Recipients present but empty make the profile invalid rather than a type error.
    QTest::newRow("profile without recipients")
        << "UpdateReportProfile"
        << QByteArray(R"({"reportProfile": {"reportProfileId": "%ID%", "name": "x", "reporterName": "A",
                          "recipientEmails": [], "sendTime": "06:30"}})")
        << "ChargingSessionsErrorInvalidReportProfile";
    QTest::newRow("car ids a list of numbers")
        << "SendReport" << QByteArray(R"({"carThingIds": [1, 2]})") << R"("carThingIds[0]" must be of type Uuid)";
    QTest::newRow("car ids a string") << "SendReport" << QByteArray(R"({"carThingIds": "all"})")
                                      << R"("carThingIds" must be a list)";
    // For SendReport a text that is no id gives UnknownCarThingId, not InvalidThingId as for
    // profiles.
    QTest::newRow("car id that is no id")
        << "SendReport" << QByteArray(R"({"carThingIds": ["family car"]})") << "ChargingSessionsErrorUnknownCarThingId";
    // The text is the wallbox's id: a known thing, but not a configured car.
    QTest::newRow("car that is not configured")
        << "SendReport" << QByteArray(R"({"carThingIds": ["{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e81}"]})")
        << "ChargingSessionsErrorUnknownCarThingId";
    // A well-formed uuid that no stored profile has.
    QTest::newRow("send an unknown profile")
        << "SendReportProfile" << QByteArray(R"({"reportProfileId": "{00000000-0000-4000-8000-000000000001}"})")
        << "ChargingSessionsErrorReportProfileNotFound";
    QTest::newRow("send a profile given as object")
        << "SendReportProfile" << QByteArray(R"({"reportProfileId": {"id": "%ID%"}})")
        << R"("reportProfileId" must be of type Uuid)";
    // A number fails the Uuid type check, while the next row's text passes it and is simply not
    // found.
    QTest::newRow("remove with a number") << "RemoveReportProfile" << QByteArray(R"({"reportProfileId": 5})")
                                          << R"("reportProfileId" must be of type Uuid)";
    QTest::newRow("remove with a text that is no id")
        << "RemoveReportProfile" << QByteArray(R"({"reportProfileId": "monthly"})")
        << "ChargingSessionsErrorReportProfileNotFound";
}

// Each row first stores a configuration and one profile, so refusals are checked against real
// stored state.
void TestZoltadJsonRpc::badInput()
{
    QFETCH(QString, method);
    QFETCH(QByteArray, params);
    QFETCH(QString, expected);

    const QJsonObject stored = configuration("Alice", "alice@example.org", {"fleet@example.org"});
    QCOMPARE(errorName(m_client->request("ChargingSessions.SetConfiguration", {{"configuration", stored}})),
        QStringLiteral("ChargingSessionsErrorNoError"));
    const QJsonObject added
        = m_client->request("ChargingSessions.AddReportProfile", {{"reportProfile", monthlyProfile()}});
    const QString id
        = added.value("params").toObject().value("reportProfile").toObject().value("reportProfileId").toString();
    QVERIFY(!id.isEmpty());
    // Drops the notifications of the setup above, so only those caused by the bad request could be
    // seen later.
    m_watcher->takeNotifications();
    // Snapshots of the settings bytes and the profile list, compared after the bad request.
    const QByteArray settingsBefore = settingsContents();
    const QJsonValue profilesBefore
        = m_client->request("ChargingSessions.GetReportProfiles").value("params").toObject().value("reportProfiles");

    // Rows without the placeholder are sent unchanged.
    params.replace("%ID%", id.toUtf8());
    // simplified() collapses the raw strings' line breaks and indentation, so the request goes out
    // as one line; id 77 picks its answer out.
    m_client->sendLine(R"({"id": 77, "method": "ChargingSessions.)" + method.toUtf8() + R"(", "params": )"
        + params.simplified() + "}");
    const QJsonObject response = m_client->response(77);
    if (expected.startsWith(QLatin1String("ChargingSessionsError"))) {
        QCOMPARE(response.value("status").toString(), QStringLiteral("success"));
        QCOMPARE(response.value("params").toObject(), QJsonObject({{"chargingSessionsError", expected}}));
    } else {
        QCOMPARE(response.value("status").toString(), QStringLiteral("error"));
        // Only part of the error text is matched, so wording around the quoted field name may
        // change.
        QVERIFY2(response.value("error").toString().contains(expected), qPrintable(response.value("error").toString()));
    }

    // Nothing changed, nobody was told of a change, and both clients are still served.
    QCOMPARE(m_watcher->takeNotifications(), QList<QJsonObject>());
    QCOMPARE(settingsContents(), settingsBefore);
    QCOMPARE(m_client->request("ChargingSessions.GetConfiguration").value("params").toObject().value("configuration"),
        QJsonValue(stored));
    QCOMPARE(m_client->request("ChargingSessions.GetReportProfiles").value("params").toObject().value("reportProfiles"),
        profilesBefore);
    // A refused SendReport must not have mailed anything or left a report file behind.
    QCOMPARE(m_mail.messages().size(), 0);
    QCOMPARE(reportFiles(), QStringList());
}

void TestZoltadJsonRpc::clientThatFinishedSendingGetsItsAnswers()
{
    // As `printf '...' | nc -N` sends: the requests, the last one without its line end, then the end of its
    // sending side while it still reads.
    const QJsonObject stored = configuration("Alice", "alice@example.org", {"fleet@example.org"});
    QTcpSocket socket;
    // A plain socket instead of the test client, so the test controls when its sending side
    // closes.
    socket.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(socket.waitForConnected(5000));
    // Four lines: a configuration with id 1, a report with id 2 that has no params, a line that is
    // not JSON, and id 4 without a line end.
    socket.write(R"({"id": 1, "method": "ChargingSessions.SetConfiguration", "params": {"configuration": )"
        + QJsonDocument(stored).toJson(QJsonDocument::Compact) + "}}\n"
        + R"({"id": 2, "method": "ChargingSessions.SendReport"})" + "\nnot json\n"
        + R"({"id": 4, "method": "ChargingSessions.GetConfiguration"})");
    QVERIFY(socket.waitForBytesWritten(5000));
    // SHUT_WR half-closes the connection: the daemon sees the end of its input but can still write
    // answers; socketDescriptor returns qintptr, hence the cast.
    QCOMPARE(::shutdown(static_cast<int>(socket.socketDescriptor()), SHUT_WR), 0);

    // Every answer comes, the report's when its mail was taken, and then the daemon closes the connection.
    QByteArray received;
    // Reads on every pass so no data is lost before the close; up to 30 s since the report's
    // answer waits for the mail service.
    QVERIFY(QTest::qWaitFor(
        [&] {
            received += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        30000));
    // Data that arrived together with the close is read here.
    received += socket.readAll();
    QHash<int, QJsonObject> answers; // by id; the unparsable line's answer has id null, here 0
    // trimmed drops the final line end, so split yields no empty last piece.
    for (const QByteArray &line : received.trimmed().split('\n')) {
        const QJsonObject message = parseObject(line);
        // Notifications such as a configuration change may reach this client too and carry no id,
        // so they are skipped.
        if (!message.contains("notification"))
            answers.insert(message.value("id").toInt(), message);
    }
    QCOMPARE(answers.size(), 4);
    QCOMPARE(errorName(answers.value(1)), QStringLiteral("ChargingSessionsErrorNoError"));
    QCOMPARE(errorName(answers.value(2)), QStringLiteral("ChargingSessionsErrorNoError"));
    QCOMPARE(answers.value(0).value("status").toString(), QStringLiteral("error"));
    QCOMPARE(answers.value(4).value("params").toObject().value("configuration").toObject(), stored);
    // Exactly one mail, from request 2.
    QCOMPARE(m_mail.messages().size(), 1);
}

void TestZoltadJsonRpc::sessionRecordedAndReported()
{
    QCOMPARE(errorName(m_client->request("ChargingSessions.SetConfiguration",
                 {{"configuration", configuration("Alice", "alice@example.org", {"fleet@example.org"})}})),
        QStringLiteral("ChargingSessionsErrorNoError"));
    const QJsonObject added
        = m_client->request("ChargingSessions.AddReportProfile", {{"reportProfile", monthlyProfile()}});
    const QString profileId
        = added.value("params").toObject().value("reportProfile").toObject().value("reportProfileId").toString();
    QVERIFY(!profileId.isEmpty());

    // The family car charges 7.25 kWh at the garage wallbox.
    QVERIFY(setWallboxState("pluggedIn", true));
    QVERIFY(m_zoltad->waitForLog("Logged successfully new charging session start"));
    // A total of 1007.25 after a 7.25 session puts the meter at 1000 when the session started, as
    // the CSV row below expects.
    QVERIFY(setWallboxState("totalEnergyConsumed", 1007.25));
    QVERIFY(setWallboxState("sessionEnergy", 7.25));
    QVERIFY(setWallboxState("pluggedIn", false));
    QVERIFY(m_zoltad->waitForLog("Logged successfully the end of the charging session"));
    // The profile report on demand is asked for at once: a session that ended in the current second is in it.

    // A client that goes away while its report waits changes nothing for the others.
    {
        // Destroyed at the end of the block right after its request was written, while its report
        // still waits; it is counted among the three mails below.
        JsonRpcTestClient leaving;
        QVERIFY(leaving.connectTo(m_port));
        leaving.sendLine(R"({"id": 1, "method": "ChargingSessions.SendReport", "params": {}})");
        QVERIFY(leaving.socket().waitForBytesWritten(5000));
    }

    // Both reports wait behind the first; each answer comes when its mail was taken.
    m_client->sendLine(R"({"id": 501, "method": "ChargingSessions.SendReport", "params": {"carThingIds": [")"
        + familyCarId.toUtf8() + R"("]}})");
    m_client->sendLine(R"({"id": 502, "method": "ChargingSessions.SendReportProfile", "params": {"reportProfileId": ")"
        + profileId.toUtf8() + R"("}})");
    // Each answer may wait for the mail of reports queued before it, hence 30 s.
    QCOMPARE(errorName(m_client->response(501, 30000)), QStringLiteral("ChargingSessionsErrorNoError"));
    QCOMPARE(errorName(m_client->response(502, 30000)), QStringLiteral("ChargingSessionsErrorNoError"));
    // Three mails: the leaving client's report, 501 and 502.
    QTRY_COMPARE_WITH_TIMEOUT(m_mail.messages().size(), 3, 10000);

    // Each mail has one recipient and one attachment, a CSV of a header and one session row.
    for (const QJsonObject &message : m_mail.messages()) {
        QCOMPARE(message.value("to").toArray().size(), 1);
        const QJsonArray attachments = message.value("attachments").toArray();
        QCOMPARE(attachments.size(), 1);
        // The attachment name is relative to the message's directory.
        QFile csv(message.value("directory").toString() + QLatin1Char('/') + attachments.first().toString());
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = csv.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        // Fields are separated by semicolons, with a decimal comma and four places: 7,2500 session
        // energy, then meter readings at start and end.
        QVERIFY2(lines.at(1).contains("Garage wallbox") && lines.at(1).contains("Family car")
                && lines.at(1).contains(";7,2500;1000,0000;1007,2500;"),
            lines.at(1));
    }
    // The third mail is the profile report, addressed to the profile's recipient with its name
    // ending the subject.
    QCOMPARE(m_mail.messages().at(2).value("to").toArray().first().toString(), QStringLiteral("fleet@example.org"));
    QVERIFY(m_mail.messages().at(2).value("subject").toString().endsWith(QLatin1String("Company car, monthly")));
    // Retried because report files may still be deleted after the mail sink took the mail.
    QTRY_COMPARE(reportFiles(), QStringList());
}

// Runs on a QCoreApplication event loop, which the sockets and process waits need; no GUI is
// created.
QTEST_GUILESS_MAIN(TestZoltadJsonRpc)
#include "tst_zoltadjsonrpc.moc"
