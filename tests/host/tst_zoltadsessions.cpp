// SPDX-License-Identifier: GPL-3.0-or-later
#include "jsonrpctestclient.h"
#include "privatesystembus.h"
#include "zoltadprocess.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <memory>

namespace {

// Generous bounds for a loaded machine; every wait ends as soon as its condition holds.
constexpr int waitTimeout = 10000;

// Braced ids as the things file carries them; the database stores ids without braces, so
// comparisons go through withoutBraces.
const QString wallboxId = QStringLiteral("{5d1e6b52-7a0c-4c1e-9d8e-2f1a3b4c5d01}");
const QString carportId = QStringLiteral("{5d1e6b52-7a0c-4c1e-9d8e-2f1a3b4c5d02}");
const QString familyCarId = QStringLiteral("{5d1e6b52-7a0c-4c1e-9d8e-2f1a3b4c5d11}");
const QString companyCarId = QStringLiteral("{5d1e6b52-7a0c-4c1e-9d8e-2f1a3b4c5d12}");

// How the wallbox appears in the things file: unplugged, plugged in, or missing together with its
// charging configuration.
enum class Wallbox { Unplugged, PluggedIn, Absent };

// The wallbox (RFID, "power" action, serial number, meter and session energy), a carport charger, two cars;
// the family car is assigned to the wallbox.
QByteArray thingsFile(Wallbox wallbox)
{
    // The thing ends with a comma so it can be spliced in before the carport thing; for Absent an
    // empty string takes its place and the JSON stays valid.
    const QString wallboxThing = QStringLiteral(R"(
    { "id": "%1", "name": "Garage wallbox",
      "thingClass": { "name": "wallbox", "interfaces": ["evcharger", "rfid"],
        "stateTypes": [ {"name": "pluggedIn", "type": "bool"}, {"name": "sessionEnergy", "type": "double"},
                        {"name": "totalEnergyConsumed", "type": "double"},
                        {"name": "authorizedUsername", "type": "QString"},
                        {"name": "authorizedDisplayName", "type": "QString"},
                        {"name": "authorizedTagHash", "type": "QString"} ],
        "actionTypes": [ {"name": "power", "paramTypes": [ {"name": "power", "type": "bool"} ]} ],
        "paramTypes": [ {"name": "serialNumber", "type": "QString"} ] },
      "params": { "serialNumber": "SN-0042" },
      "states": { "pluggedIn": %2, "totalEnergyConsumed": 1000.0 } },)")
                                     .arg(wallboxId, wallbox == Wallbox::PluggedIn ? "true" : "false");
    // The carport spells its parameter SerialNumber and has no pluggedIn start state and no
    // assigned car; recordsSessions still expects its serial number in the row.
    return QStringLiteral(R"({ "things": [ %1
    { "id": "%2", "name": "Carport charger",
      "thingClass": { "name": "carport", "interfaces": ["evcharger"],
        "stateTypes": [ {"name": "pluggedIn", "type": "bool"}, {"name": "sessionEnergy", "type": "double"},
                        {"name": "totalEnergyConsumed", "type": "double"} ],
        "paramTypes": [ {"name": "SerialNumber", "type": "QString"} ] },
      "params": { "SerialNumber": "CP-7731" },
      "states": { "totalEnergyConsumed": 250.5 } },
    { "id": "%3", "name": "Family car", "thingClass": { "name": "car", "interfaces": ["electricvehicle"] } },
    { "id": "%4", "name": "Company car", "thingClass": { "name": "car", "interfaces": ["electricvehicle"] } } ],
  "chargingConfigurations": [ %5 ] })")
        .arg(wallbox == Wallbox::Absent ? QString() : wallboxThing, carportId, familyCarId, companyCarId,
            wallbox == Wallbox::Absent
                ? QString()
                : QStringLiteral(R"({ "evChargerId": "%1", "assignedCarId": "%2" })").arg(wallboxId, familyCarId))
        .toUtf8();
}

// Turns a braced id into the form stored in the chargerUuid and carUuid columns.
QString withoutBraces(const QString &id)
{
    return QUuid::fromString(id).toString(QUuid::WithoutBraces);
}

} // namespace

// Each test function gets a fresh directory and daemon from init and loses them in cleanup; only
// the private bus is shared by all of them.
class TestZoltadSessions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void recordsSessions();
    void recoversAfterRestart_data();
    void recoversAfterRestart();
    void terminationStoresAcceptedUnplug();
    void flappingPlug_data();
    void flappingPlug();
    void sessionInProgressAtStart_data();
    void sessionInProgressAtStart();
    void lockedDatabaseIsWaitedFor_data();
    void lockedDatabaseIsWaitedFor();
    void recordsWithoutSystemBus();

private:
    bool startDaemon(Wallbox wallbox);
    bool call(const QString &method, const QJsonObject &params);
    bool setState(const QString &thingId, const QString &stateName, const QJsonValue &value);
    // Every row of the daemon's database, in id order; read through a connection of our own while the
    // daemon runs, so that each wait sees what a user with sqlite3 would see.
    QList<QVariantMap> rows() const;
    // Moves the stored times of every session back, as if the daemon had stopped that long ago.
    bool ageSessions(qint64 seconds) const;
    // The last row whose chargerUuid matches, or an empty map when the charger has none yet.
    QVariantMap rowOf(const QString &chargerId) const;
    // Sends the state changes of the wallbox in one write, as a burst, and checks every answer.
    bool setStatesInOneWrite(const QList<std::pair<QString, QJsonValue>> &changes);
    // Runs a statement on a connection of our own to the daemon's file.
    bool execOnFile(const QString &connectionName, const QString &statement) const;
    // Every session is there once, closed, with start <= end, and later sessions start no earlier.
    void verifyAllClosedInOrder(int expectedCount) const;

    PrivateSystemBus m_bus;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ZoltadProcess> m_zoltad;
    // Replaced on each startDaemon; it talks JSON-RPC to the daemon's port.
    std::unique_ptr<JsonRpcTestClient> m_client;
};

void TestZoltadSessions::initTestCase()
{
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
}

// A fresh directory per test, so no test sees another test's database.
void TestZoltadSessions::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_zoltad = std::make_unique<ZoltadProcess>(m_bus.address());
}

// Client first, then the daemon, and only then the directory, so the daemon is gone before its
// files are deleted.
void TestZoltadSessions::cleanup()
{
    m_client.reset();
    m_zoltad.reset();
    m_dir.reset();
}

bool TestZoltadSessions::startDaemon(Wallbox wallbox)
{
    const QString things = m_dir->filePath(QStringLiteral("things.json"));
    QFile file(things);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(thingsFile(wallbox)) < 0)
        return false;
    file.close();

    // A port of 0 means the daemon did not come up.
    const quint16 port = m_zoltad->start(m_dir->filePath(QStringLiteral("data")), things);
    if (port == 0)
        return false;
    m_client = std::make_unique<JsonRpcTestClient>();
    return m_client->connectTo(port);
}

// True only for a reply whose status is success; anything else is logged with the request, so the
// failure shows in the test output.
bool TestZoltadSessions::call(const QString &method, const QJsonObject &params)
{
    const QJsonObject reply = m_client->call(method, params);
    if (reply.value("status").toString() == QLatin1String("success"))
        return true;
    qWarning() << method << params << reply;
    return false;
}

bool TestZoltadSessions::setState(const QString &thingId, const QString &stateName, const QJsonValue &value)
{
    return m_client->setStateValue(thingId, stateName, value);
}

// Each call opens and closes its own connection, so the QTRY loops poll the file afresh every
// time.
QList<QVariantMap> TestZoltadSessions::rows() const
{
    const QString databaseFile = m_dir->filePath(QStringLiteral("data/charging-sessions.sqlite"));
    const QString connectionName = QStringLiteral("tst_zoltadsessions");
    QList<QVariantMap> result;
    // Before the daemon has created the file there is nothing to read, and no connection is
    // registered.
    if (!QFileInfo::exists(databaseFile))
        return result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        db.setDatabaseName(databaseFile);
        // Read-only, so polling never writes to the file the daemon owns.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("SELECT * FROM chargingSessions ORDER BY id"))) {
                while (query.next()) {
                    const QSqlRecord record = query.record();
                    QVariantMap row;
                    for (int i = 0; i < record.count(); ++i)
                        row.insert(record.fieldName(i), record.value(i));
                    result.append(row);
                }
            }
        }
    }
    // Called after the scope that held the handle, so Qt does not warn that the connection is
    // still in use.
    QSqlDatabase::removeDatabase(connectionName);
    return result;
}

// Only start and lastUpdate move; the tests age open sessions, whose endTimestamp is NULL and
// stays NULL. The result is whether the statement ran, however many rows it changed.
bool TestZoltadSessions::ageSessions(qint64 seconds) const
{
    const QString connectionName = QStringLiteral("tst_zoltadsessions-writer");
    bool aged = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        db.setDatabaseName(m_dir->filePath(QStringLiteral("data/charging-sessions.sqlite")));
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare(QStringLiteral(
                "UPDATE chargingSessions SET startTimestamp = startTimestamp - ?, lastUpdate = lastUpdate - ?;"));
            query.addBindValue(seconds);
            query.addBindValue(seconds);
            aged = query.exec();
        }
    }
    QSqlDatabase::removeDatabase(connectionName);
    return aged;
}

// Reads all rows on every call; it is only meant for the few rows a test produces.
QVariantMap TestZoltadSessions::rowOf(const QString &chargerId) const
{
    QVariantMap found;
    for (const QVariantMap &row : rows()) {
        if (row.value("chargerUuid").toString() == withoutBraces(chargerId))
            found = row;
    }
    return found;
}

// Request ids start at 1001. All requests leave in one sendRaw, so the daemon gets them as one
// burst; then one reply is read per change, and only the status is checked, not the id.
bool TestZoltadSessions::setStatesInOneWrite(const QList<std::pair<QString, QJsonValue>> &changes)
{
    QByteArray requests;
    int id = 1000;
    for (const auto &[stateName, value] : changes) {
        const QJsonObject params {{"thingId", wallboxId}, {"stateName", stateName}, {"value", value}};
        const QJsonObject request {{"id", ++id}, {"method", "Things.SetStateValue"}, {"params", params}};
        requests += QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
    }
    m_client->sendRaw(requests);
    for (int i = 0; i < changes.size(); ++i) {
        const QJsonObject reply = m_client->next();
        if (reply.value("status").toString() != QLatin1String("success")) {
            qWarning() << reply;
            return false;
        }
    }
    return true;
}

// A connection already registered under the name is reused, so BEGIN EXCLUSIVE and a later COMMIT
// run on the same connection and the lock holds between calls. The caller removes the connection
// when done.
bool TestZoltadSessions::execOnFile(const QString &connectionName, const QString &statement) const
{
    QSqlDatabase db = QSqlDatabase::contains(connectionName) ? QSqlDatabase::database(connectionName)
                                                             : QSqlDatabase::addDatabase("QSQLITE", connectionName);
    if (!db.isOpen()) {
        db.setDatabaseName(m_dir->filePath(QStringLiteral("data/charging-sessions.sqlite")));
        if (!db.open())
            return false;
    }
    QSqlQuery query(db);
    if (!query.exec(statement)) {
        qWarning() << statement << query.lastError();
        return false;
    }
    return true;
}

// previousStart begins at 0, so the first row passes the order check whatever its start time.
void TestZoltadSessions::verifyAllClosedInOrder(int expectedCount) const
{
    const QList<QVariantMap> all = rows();
    QCOMPARE(all.size(), expectedCount);
    qint64 previousStart = 0;
    for (const QVariantMap &row : all) {
        QVERIFY2(!row.value("endTimestamp").isNull(), qPrintable(row.value("id").toString()));
        const qint64 start = row.value("startTimestamp").toLongLong();
        QVERIFY(previousStart <= start);
        QVERIFY(start <= row.value("endTimestamp").toLongLong());
        previousStart = start;
    }
}

void TestZoltadSessions::recordsSessions()
{
    // Lower bound for every stored start and end time.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QVERIFY(startDaemon(Wallbox::Unplugged));

    // Alice switches charging on shortly before plugging in: she becomes the trigger of the session.
    QVERIFY(call(QStringLiteral("Things.ExecuteAction"),
        {{"thingId", wallboxId}, {"actionName", "power"}, {"params", QJsonObject {{"power", true}}},
            {"actorUsername", "alice"}, {"actorDisplayName", "Alice"}, {"sourceName", "app"}}));
    // Both chargers are plugged in, so two sessions are open at the same time.
    QVERIFY(setState(wallboxId, "pluggedIn", true));
    QVERIFY(setState(carportId, "pluggedIn", true));

    // Energies and tags are written only once the manager knows the session's id.
    QTRY_VERIFY_WITH_TIMEOUT(!rowOf(wallboxId).isEmpty() && !rowOf(carportId).isEmpty(), waitTimeout);
    for (const QString &chargerId : {wallboxId, carportId}) {
        // The log line names the row id, so each wait ties the log to the row that was found in
        // the file.
        const QByteArray started = "Started charging session ID " + rowOf(chargerId).value("id").toByteArray() + " for";
        QVERIFY2(m_zoltad->waitForLog(started), m_zoltad->standardError());
    }

    // The authorization states arrive in three separate changes; all three must end up in the row.
    QVERIFY(setState(wallboxId, "authorizedDisplayName", "Bob B."));
    QVERIFY(setState(wallboxId, "authorizedTagHash", "9f86d081"));
    QVERIFY(setState(wallboxId, "authorizedUsername", "bob"));
    // The meter moves 1000.0 to 1003.5 to 1012.34567, and a session energy of 3.4 is reported in
    // between; the final meter reading decides.
    QVERIFY(setState(wallboxId, "totalEnergyConsumed", 1003.5));
    QVERIFY(setState(wallboxId, "sessionEnergy", 3.4));
    QVERIFY(setState(wallboxId, "totalEnergyConsumed", 1012.34567));
    QVERIFY(setState(carportId, "sessionEnergy", 4.2));
    QTRY_COMPARE_WITH_TIMEOUT(rowOf(wallboxId).value("energyEnd").toDouble(), 1012.34567, waitTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(
        rowOf(wallboxId).value("authorizedUsername").toString(), QStringLiteral("bob"), waitTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(rowOf(carportId).value("sessionEnergy").toDouble(), 4.2, waitTimeout);
    // The carport has no car assigned yet at this point.
    QCOMPARE(rowOf(carportId).value("carUuid").toString(), QString());

    // The company car is assigned to the carport mid-session; the car known at the unplug is the one stored.
    const qsizetype logOffset = m_zoltad->standardError().size();
    QVERIFY(call(QStringLiteral("EnergyManager.SetChargingConfiguration"),
        {{"evChargerId", carportId}, {"assignedCarId", companyCarId}}));
    QVERIFY2(m_zoltad->waitForLog(companyCarId.toUtf8(), logOffset), m_zoltad->standardError());

    QVERIFY(setState(wallboxId, "pluggedIn", false));
    QVERIFY(setState(carportId, "pluggedIn", false));
    QTRY_VERIFY_WITH_TIMEOUT(
        !rowOf(wallboxId).value("endTimestamp").isNull() && !rowOf(carportId).value("endTimestamp").isNull(),
        waitTimeout);
    // Upper bound for the stored times; taken after both ends are in the file.
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    QCOMPARE(rows().size(), 2);
    struct Expected
    {
        QString chargerId, chargerName, serialNumber, carId, carName;
        double energyStart, energyEnd, sessionEnergy;
        QVariant authorizedUsername, authorizedDisplayName, authorizedTagHash;
        QVariant triggerUsername, triggerDisplayName, triggerSourceName;
    };
    const QList<Expected> expected {
        // The meter delta, rounded to four places, beats the reported session energy.
        {wallboxId, "Garage wallbox", "SN-0042", familyCarId, "Family car", 1000.0, 1012.34567, 12.3457, "bob",
            "Bob B.", "9f86d081", "alice", "Alice", "app"},
        // No meter movement: the reported session energy stays. Nobody authorized or triggered it.
        {carportId, "Carport charger", "CP-7731", companyCarId, "Company car", 250.5, 250.5, 4.2, {}, {}, {}, {}, {},
            {}},
    };
    for (const Expected &session : expected) {
        const QVariantMap row = rowOf(session.chargerId);
        QCOMPARE(row.value("chargerName").toString(), session.chargerName);
        QCOMPARE(row.value("chargerSerialNumber").toString(), session.serialNumber);
        QCOMPARE(row.value("carUuid").toString(), withoutBraces(session.carId));
        QCOMPARE(row.value("carName").toString(), session.carName);
        const qint64 start = row.value("startTimestamp").toLongLong();
        const qint64 end = row.value("endTimestamp").toLongLong();
        // The message prints the four times in order, to show which bound was broken.
        QVERIFY2(before <= start && start <= end && end <= after,
            qPrintable(QStringLiteral("%1 <= %2 <= %3 <= %4").arg(before).arg(start).arg(end).arg(after)));
        // Closing a session sets lastUpdate to its end time.
        QCOMPARE(row.value("lastUpdate").toLongLong(), end);
        QCOMPARE(row.value("energyStart").toDouble(), session.energyStart);
        QCOMPARE(row.value("energyEnd").toDouble(), session.energyEnd);
        QCOMPARE(row.value("sessionEnergy").toDouble(), session.sessionEnergy);
        // Nullness is compared as well as text, so NULL and an empty string are told apart.
        for (const auto &[column, value] :
            {std::pair {"authorizedUsername", session.authorizedUsername},
                {"authorizedDisplayName", session.authorizedDisplayName},
                {"authorizedTagHash", session.authorizedTagHash}, {"triggerUsername", session.triggerUsername},
                {"triggerDisplayName", session.triggerDisplayName}, {"triggerSourceName", session.triggerSourceName}}) {
            QVERIFY2(row.value(column).isNull() == value.isNull(), column);
            QCOMPARE(row.value(column).toString(), value.toString());
        }
    }

    QVERIFY(m_zoltad->stop(SIGTERM));
    // Exit code 0 after SIGTERM shows a clean shutdown.
    QCOMPARE(m_zoltad->process().exitCode(), 0);
}

void TestZoltadSessions::recoversAfterRestart_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<Wallbox>("wallboxAfterRestart");
    // Without it, the charger reported only meter readings before the daemon went down.
    QTest::addColumn<bool>("sessionEnergyReported");
    // What a session closed as stale ends with.
    QTest::addColumn<double>("staleEnergyEnd");
    QTest::addColumn<double>("staleSessionEnergy");

    // Stale values: with a session energy of 5.5 reported, the end is 1000.0 + 5.5 = 1005.5; with
    // the meter alone, 1004.0 − 1000.0 = 4.0. The rows that are still plugged in end through a
    // live unplug, so their zeros are not used.
    QTest::newRow("killed, still plugged in") << int(SIGKILL) << Wallbox::PluggedIn << true << 0.0 << 0.0;
    QTest::newRow("killed, unplugged meanwhile") << int(SIGKILL) << Wallbox::Unplugged << true << 1005.5 << 5.5;
    QTest::newRow("killed, charger removed") << int(SIGKILL) << Wallbox::Absent << true << 1005.5 << 5.5;
    QTest::newRow("killed, unplugged meanwhile, meter only")
        << int(SIGKILL) << Wallbox::Unplugged << false << 1004.0 << 4.0;
    QTest::newRow("terminated, still plugged in") << int(SIGTERM) << Wallbox::PluggedIn << true << 0.0 << 0.0;
}

void TestZoltadSessions::recoversAfterRestart()
{
    QFETCH(int, signalNumber);
    QFETCH(Wallbox, wallboxAfterRestart);
    QFETCH(bool, sessionEnergyReported);
    QFETCH(double, staleEnergyEnd);
    QFETCH(double, staleSessionEnergy);

    QVERIFY(startDaemon(Wallbox::Unplugged));
    QVERIFY(setState(wallboxId, "pluggedIn", true));
    QTRY_VERIFY_WITH_TIMEOUT(!rowOf(wallboxId).isEmpty(), waitTimeout);
    const QByteArray id = rowOf(wallboxId).value("id").toByteArray();
    QVERIFY2(m_zoltad->waitForLog("Started charging session ID " + id + " for"), m_zoltad->standardError());
    // The meter reading comes before any session energy; in the meter-only rows it is the only
    // energy the session gets.
    QVERIFY(setState(wallboxId, "totalEnergyConsumed", 1004.0));
    if (sessionEnergyReported) {
        QVERIFY(setState(wallboxId, "sessionEnergy", 5.5));
        QTRY_COMPARE_WITH_TIMEOUT(rowOf(wallboxId).value("sessionEnergy").toDouble(), 5.5, waitTimeout);
    }
    // Waiting until the reading is in the file before the stop, so that even SIGKILL cannot lose
    // it.
    QTRY_COMPARE_WITH_TIMEOUT(rowOf(wallboxId).value("energyEnd").toDouble(), 1004.0, waitTimeout);

    QVERIFY(m_zoltad->stop(signalNumber));
    if (signalNumber == SIGTERM) {
        QCOMPARE(m_zoltad->process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_zoltad->process().exitCode(), 0);
    } else {
        QCOMPARE(m_zoltad->process().exitStatus(), QProcess::CrashExit);
    }
    QCOMPARE(rows().size(), 1);
    // After SIGKILL and after SIGTERM alike, the session stays open in the file.
    QVERIFY(rowOf(wallboxId).value("endTimestamp").isNull());

    // An hour passes before the restart, so that an end time taken from the clock stands out.
    QVERIFY(ageSessions(3600));
    // Read after aging, so it is an hour in the past; a stale close must reuse exactly this value.
    const qint64 lastUpdate = rowOf(wallboxId).value("lastUpdate").toLongLong();
    const qint64 restart = QDateTime::currentSecsSinceEpoch();
    QVERIFY(startDaemon(wallboxAfterRestart));
    if (wallboxAfterRestart == Wallbox::PluggedIn) {
        QVERIFY2(
            m_zoltad->waitForLog("Re-adopting open charging session ID " + id + " for"), m_zoltad->standardError());
        QVERIFY(rowOf(wallboxId).value("endTimestamp").isNull());
        QVERIFY(setState(wallboxId, "totalEnergyConsumed", 1009.25));
        QVERIFY(setState(wallboxId, "pluggedIn", false));
        QTRY_VERIFY_WITH_TIMEOUT(!rowOf(wallboxId).value("endTimestamp").isNull(), waitTimeout);
        const QVariantMap row = rowOf(wallboxId);
        // The end of a re-adopted session comes from the clock after the restart, not from the
        // aged lastUpdate.
        QVERIFY(row.value("endTimestamp").toLongLong() >= restart);
        QCOMPARE(row.value("energyEnd").toDouble(), 1009.25);
        // 1009.25 minus the energyStart of 1000.0 gives 9.25.
        QCOMPARE(row.value("sessionEnergy").toDouble(), 9.25);
    } else {
        // Stale: ended at its last update, with the energy it had reported by then.
        QTRY_VERIFY_WITH_TIMEOUT(!rowOf(wallboxId).value("endTimestamp").isNull(), waitTimeout);
        const QVariantMap row = rowOf(wallboxId);
        // The end equals the aged lastUpdate, an hour before the restart, not the time of the
        // restart.
        QCOMPARE(row.value("endTimestamp").toLongLong(), lastUpdate);
        QCOMPARE(row.value("energyEnd").toDouble(), staleEnergyEnd);
        QCOMPARE(row.value("sessionEnergy").toDouble(), staleSessionEnergy);
    }

    // Still the one session, with its start values, and nothing left open.
    const QList<QVariantMap> all = rows();
    QCOMPARE(all.size(), 1);
    QCOMPARE(all.first().value("id").toByteArray(), id);
    QCOMPARE(all.first().value("energyStart").toDouble(), 1000.0);
    QCOMPARE(all.first().value("carUuid").toString(), withoutBraces(familyCarId));

    QVERIFY(m_zoltad->stop(SIGTERM));
    QCOMPARE(m_zoltad->process().exitCode(), 0);
}

void TestZoltadSessions::terminationStoresAcceptedUnplug()
{
    QVERIFY(startDaemon(Wallbox::Unplugged));
    QVERIFY(setState(wallboxId, "pluggedIn", true));
    QTRY_VERIFY_WITH_TIMEOUT(!rowOf(wallboxId).isEmpty(), waitTimeout);
    const QByteArray id = rowOf(wallboxId).value("id").toByteArray();
    QVERIFY2(m_zoltad->waitForLog("Started charging session ID " + id + " for"), m_zoltad->standardError());

    // Once the daemon has answered, it has taken the unplug; a shutdown right after it must not lose the end,
    // although closing a session takes two statements, the second issued from the first one's result. The
    // meter readings and the unplug go out in one write, so the shutdown finds the store's queue still full.
    const auto setStateRequest = [](int id, const QString &stateName, const QJsonValue &value) {
        const QJsonObject params {{"thingId", wallboxId}, {"stateName", stateName}, {"value", value}};
        const QJsonObject request {{"id", id}, {"method", "Things.SetStateValue"}, {"params", params}};
        return QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
    };
    constexpr int readings = 100;
    QByteArray requests;
    for (int reading = 1; reading <= readings; ++reading)
        requests += setStateRequest(reading, QStringLiteral("totalEnergyConsumed"), 1000.0 + reading * 0.07);
    requests += setStateRequest(readings + 1, QStringLiteral("pluggedIn"), false);
    m_client->sendRaw(requests);
    // Every reply, the unplug's included, must come back as success before the stop is sent.
    for (int reply = 1; reply <= readings + 1; ++reply)
        QCOMPARE(m_client->next().value("status").toString(), QStringLiteral("success"));
    QVERIFY(m_zoltad->stop(SIGTERM));
    QCOMPARE(m_zoltad->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_zoltad->process().exitCode(), 0);

    const QVariantMap row = rowOf(wallboxId);
    QVERIFY(!row.value("endTimestamp").isNull());
    // The end has the last meter reading, so none of the queued writes was dropped by the
    // shutdown.
    QCOMPARE(row.value("energyEnd").toDouble(), 1007.0);
    QCOMPARE(row.value("sessionEnergy").toDouble(), 7.0);
}

void TestZoltadSessions::flappingPlug_data()
{
    // Sent in one write; the charger is unplugged for good later.
    QTest::addColumn<QList<bool>>("burst");
    // Inserts of sessions that start at this meter reading fail.
    QTest::addColumn<double>("failingEnergyStart");
    QTest::addColumn<QList<double>>("storedEnergyStarts");

    // For "in, out, in": starts at 1000.0, the unplug raises the meter to 1001.0, and the second
    // plug-in starts there. In the failing row, starts are 1000.0, 1001.0 (refused) and 1002.0, so
    // two rows remain.
    QTest::newRow("in, out, in") << QList<bool> {true, false, true} << 0.0 << QList<double> {1000.0, 1001.0};
    QTest::newRow("five times in and out, then in") << QList<bool> {true, false, true, false, true, false, true, false,
        true, false, true} << 0.0 << QList<double> {1000.0, 1001.0, 1002.0, 1003.0, 1004.0, 1005.0};
    QTest::newRow("the second insert fails")
        << QList<bool> {true, false, true, false, true} << 1001.0 << QList<double> {1000.0, 1002.0};
}

void TestZoltadSessions::flappingPlug()
{
    QFETCH(QList<bool>, burst);
    QFETCH(double, failingEnergyStart);
    QFETCH(QList<double>, storedEnergyStarts);

    QVERIFY(startDaemon(Wallbox::Unplugged));
    // The trigger needs the table, so it is created only after the daemon reports an initialized
    // database.
    if (failingEnergyStart > 0) {
        QVERIFY(m_zoltad->waitForLog("Database initialized successfully."));
        // A file the store cannot write this one row to, as a full disk would do.
        QVERIFY(execOnFile(QStringLiteral("tst_zoltadsessions-trigger"),
            QStringLiteral("CREATE TRIGGER failStart BEFORE INSERT ON chargingSessions WHEN NEW.energyStart = %1 "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END;")
                .arg(failingEnergyStart)));
        // The connection was closed when execOnFile returned; the trigger stays in the file.
        QSqlDatabase::removeDatabase(QStringLiteral("tst_zoltadsessions-trigger"));
    }

    // Each plug-in starts at a meter reading of its own, so that every row tells which one it is.
    QList<std::pair<QString, QJsonValue>> changes;
    double meter = 1000.0;
    for (const bool pluggedIn : std::as_const(burst)) {
        if (!pluggedIn) {
            // Every unplug first moves the meter by 1.0, so each plug-in after it starts one unit
            // higher.
            meter += 1.0;
            changes.append({QStringLiteral("totalEnergyConsumed"), meter});
        }
        changes.append({QStringLiteral("pluggedIn"), pluggedIn});
    }
    QVERIFY(setStatesInOneWrite(changes));
    // Rows are counted until the expected number is stored; a refused insert leaves no row.
    QTRY_COMPARE_WITH_TIMEOUT(rows().size(), storedEnergyStarts.size(), waitTimeout);
    // The final unplug is sent only once the last session is known to have started.
    QVERIFY2(m_zoltad->waitForLog("Started charging session ID " + rows().constLast().value("id").toByteArray()),
        m_zoltad->standardError());
    // The final session ends half a unit after the last burst reading, which sets it apart from
    // the others.
    QVERIFY(setState(wallboxId, "totalEnergyConsumed", meter + 0.5));
    QVERIFY(setState(wallboxId, "pluggedIn", false));
    QTRY_VERIFY_WITH_TIMEOUT(!rows().constLast().value("endTimestamp").isNull(), waitTimeout);
    QVERIFY(m_zoltad->stop(SIGTERM));

    verifyAllClosedInOrder(storedEnergyStarts.size());
    const QList<QVariantMap> all = rows();
    for (int i = 0; i < all.size(); ++i) {
        QCOMPARE(all.at(i).value("energyStart").toDouble(), storedEnergyStarts.at(i));
        // Every unplug closed the session of its own plug-in, with the meter reading taken at it.
        const double expectedEnd = i + 1 < all.size() ? storedEnergyStarts.at(i) + 1.0 : meter + 0.5;
        QCOMPARE(all.at(i).value("energyEnd").toDouble(), expectedEnd);
    }
    // Neither message may appear, not even when an insert was refused.
    QVERIFY(!m_zoltad->standardError().contains("Could not finish session"));
    QVERIFY(!m_zoltad->standardError().contains("could not be found any more"));
}

void TestZoltadSessions::sessionInProgressAtStart_data()
{
    QTest::addColumn<bool>("killedAfterPlugIn");

    QTest::newRow("plugged in while the daemon was down") << false;
    QTest::newRow("killed right after the plug-in") << true;
}

void TestZoltadSessions::sessionInProgressAtStart()
{
    QFETCH(bool, killedAfterPlugIn);

    // Only the killed case runs a first daemon; in the other case the wallbox is already plugged
    // in at the first start.
    if (killedAfterPlugIn) {
        QVERIFY(startDaemon(Wallbox::Unplugged));
        // Killed while the plug-in is on its way: its row may or may not be in the file.
        const QJsonObject params {{"thingId", wallboxId}, {"stateName", "pluggedIn"}, {"value", true}};
        // Sent without reading a reply; waitForBytesWritten only proves that the request left the
        // socket before the kill.
        m_client->sendLine(
            QJsonDocument(QJsonObject {{"id", 1}, {"method", "Things.SetStateValue"}, {"params", params}})
                .toJson(QJsonDocument::Compact));
        QVERIFY(m_client->socket().waitForBytesWritten(5000));
        QVERIFY(m_zoltad->stop(SIGKILL));
    }

    QVERIFY(startDaemon(Wallbox::PluggedIn));
    // Exactly one row either way: the row from before the kill is reused, never doubled.
    QTRY_COMPARE_WITH_TIMEOUT(rows().size(), 1, waitTimeout);
    // Recorded from now on, or re-adopted when its row made it into the file before the kill.
    QTRY_VERIFY_WITH_TIMEOUT(m_zoltad->standardError().contains("Started charging session ID")
            || m_zoltad->standardError().contains("Re-adopting open charging session ID"),
        waitTimeout);

    // A session energy of 3.75 is reported, but the meter moves 1000.0 to 1004.0, and 4.0 is what
    // the row must hold.
    QVERIFY(setState(wallboxId, "sessionEnergy", 3.75));
    QVERIFY(setState(wallboxId, "totalEnergyConsumed", 1004.0));
    QVERIFY(setState(wallboxId, "pluggedIn", false));
    QTRY_VERIFY_WITH_TIMEOUT(!rowOf(wallboxId).value("endTimestamp").isNull(), waitTimeout);

    // Stopped and started again: the closed session is not recorded a second time.
    QVERIFY(m_zoltad->stop(SIGTERM));
    QVERIFY(startDaemon(Wallbox::Unplugged));
    // The second start is checked on its own, so the closed row is not taken up again or copied.
    QVERIFY(m_zoltad->waitForLog("Database initialized successfully."));
    QVERIFY(m_zoltad->stop(SIGTERM));

    verifyAllClosedInOrder(1);
    const QVariantMap row = rowOf(wallboxId);
    QCOMPARE(row.value("energyStart").toDouble(), 1000.0);
    QCOMPARE(row.value("energyEnd").toDouble(), 1004.0);
    QCOMPARE(row.value("sessionEnergy").toDouble(), 4.0);
    QCOMPARE(row.value("carUuid").toString(), withoutBraces(familyCarId));
}

void TestZoltadSessions::lockedDatabaseIsWaitedFor_data()
{
    QTest::addColumn<bool>("lockedAtStart");
    // With the write-ahead log a lock blocks writers only, so the daemon starts and waits at the first
    // write; with a rollback journal (a file the daemon has not opened yet) it already waits at start.
    QTest::addColumn<bool>("rollbackJournal");

    QTest::newRow("locked while running") << false << false;
    QTest::newRow("locked when the daemon starts") << true << false;
    QTest::newRow("locked when the daemon starts, rollback journal") << true << true;
}

void TestZoltadSessions::lockedDatabaseIsWaitedFor()
{
    QFETCH(bool, lockedAtStart);
    QFETCH(bool, rollbackJournal);

    // Someone reads the file with the sqlite3 tool, or a backup copies it, while a car comes and goes.
    const QString locker = QStringLiteral("tst_zoltadsessions-locker");
    // A first run creates the file; the lock is taken while no daemon runs, so the next start
    // meets it.
    if (lockedAtStart) {
        QVERIFY(startDaemon(Wallbox::Unplugged));
        QVERIFY(m_zoltad->waitForLog("Database initialized successfully."));
        QVERIFY(m_zoltad->stop(SIGTERM));
        if (rollbackJournal)
            QVERIFY(execOnFile(locker, QStringLiteral("PRAGMA journal_mode = DELETE;")));
        // The exclusive transaction stays open on the locker's connection until the COMMIT below.
        QVERIFY(execOnFile(locker, QStringLiteral("BEGIN EXCLUSIVE;")));
        QVERIFY(startDaemon(Wallbox::Unplugged));
        if (rollbackJournal) {
            // With a rollback journal the warning comes during start, before any request is sent.
            QVERIFY(m_zoltad->waitForLog("is locked by another process"));
            QVERIFY(setState(wallboxId, "pluggedIn", true));
        } else {
            QVERIFY(m_zoltad->waitForLog("Database initialized successfully."));
            QVERIFY(setState(wallboxId, "pluggedIn", true));
            // With the write-ahead log start succeeds, and the warning follows the first write,
            // the plug-in.
            QVERIFY(m_zoltad->waitForLog("is locked by another process"));
        }
    } else {
        QVERIFY(startDaemon(Wallbox::Unplugged));
        QVERIFY(m_zoltad->waitForLog("Database initialized successfully."));
        QVERIFY(execOnFile(locker, QStringLiteral("BEGIN EXCLUSIVE;")));
        QVERIFY(setState(wallboxId, "pluggedIn", true));
        QVERIFY(m_zoltad->waitForLog("is locked by another process"));
    }
    // Sent while the store waits; 1002.5 minus 1000.0 gives the 2.5 checked at the end.
    QVERIFY(setState(wallboxId, "totalEnergyConsumed", 1002.5));
    QVERIFY(setState(wallboxId, "pluggedIn", false));
    // Requests that do not need the store are answered while it waits.
    QCOMPARE(m_client->call(QStringLiteral("Things.GetThings")).value("status").toString(), QStringLiteral("success"));
    QVERIFY(execOnFile(locker, QStringLiteral("COMMIT;")));
    // Closing before removeDatabase releases the file and avoids the warning about a connection in
    // use.
    QSqlDatabase::database(locker).close();
    QSqlDatabase::removeDatabase(locker);

    QVERIFY(m_zoltad->waitForLog("is writable again after"));
    // After the lock is released, the plug-in and the unplug queued during the wait are both
    // written.
    QTRY_VERIFY_WITH_TIMEOUT(!rowOf(wallboxId).value("endTimestamp").isNull(), waitTimeout);
    QVERIFY(m_zoltad->stop(SIGTERM));
    verifyAllClosedInOrder(1);
    QCOMPARE(rowOf(wallboxId).value("sessionEnergy").toDouble(), 2.5);
    // One warning for the whole wait, not one per attempt.
    QCOMPARE(m_zoltad->standardError().count("is locked by another process"), 1);
    QVERIFY(!m_zoltad->standardError().contains("Error log session"));
    // The wait must end in a normal write and not in an error path.
    QVERIFY(!m_zoltad->standardError().contains("is unusable"));
}

// init's daemon is replaced by one whose bus address points to a path that does not exist.
void TestZoltadSessions::recordsWithoutSystemBus()
{
    // A machine whose system bus is down when the daemon starts.
    m_zoltad = std::make_unique<ZoltadProcess>(QStringLiteral("unix:path=/nonexistent/zolta-no-system-bus"));
    QVERIFY(startDaemon(Wallbox::Unplugged));
    QVERIFY(setState(wallboxId, "pluggedIn", true));
    QTRY_VERIFY_WITH_TIMEOUT(!rowOf(wallboxId).isEmpty(), waitTimeout);
    QVERIFY(m_zoltad->waitForLog("Started charging session ID"));
    QVERIFY(setState(wallboxId, "totalEnergyConsumed", 1006.5));
    QVERIFY(setState(wallboxId, "pluggedIn", false));
    QTRY_VERIFY_WITH_TIMEOUT(!rowOf(wallboxId).value("endTimestamp").isNull(), waitTimeout);
    QVERIFY(m_zoltad->stop(SIGTERM));
    QCOMPARE(m_zoltad->process().exitCode(), 0);

    // Recorded without its car, which only the energy manager on the bus knows; the log says why.
    const QVariantMap row = rowOf(wallboxId);
    // 1006.5 minus the start of 1000.0 gives 6.5.
    QCOMPARE(row.value("sessionEnergy").toDouble(), 6.5);
    // The things file assigns the family car to the wallbox, yet the row has no car name.
    QCOMPARE(row.value("carName").toString(), QString());
    const QByteArray log = m_zoltad->standardError();
    QVERIFY2(log.contains("Cannot register DBus interface. System bus is not connected."), log);
    QVERIFY2(log.contains("Energy manager DBus client error: DBus system bus not connected."), log);
}

QTEST_GUILESS_MAIN(TestZoltadSessions)
#include "tst_zoltadsessions.moc"
