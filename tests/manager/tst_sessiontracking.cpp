// SPDX-License-Identifier: GPL-3.0-or-later
// Drives the real manager, the real store in a temporary directory and host things through state
// changes and executed actions as the host delivers them, and reads back what reached the file.

#include "chargingsessionsdatabase.h"
#include "chargingsessionsmanager.h"
#include "energymanager.h"
#include "energymanagerdbusclient.h"
#include "energymanagerdbusservice.h"
#include "energymanagerservicefixture.h"
#include "fetchdatareply.h"
#include "logcapture.h"
#include "privatesystembus.h"
#include "testthings.h"
#include "thingmanager.h"
#include "zoltasettings.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <limits>
#include <memory>

using namespace TestThings;

namespace {
// Integration tests that run a ChargingSessionsManager against a real SQLite store in a fresh
// temporary directory per test, with an energy manager service on a private system bus and test
// chargers and cars in a ThingManager. initTestCase starts the bus and registers the service once.
// init gives every test a new directory, settings and storage paths, ThingManager, EnergyManager
// and an empty configuration list. Each test adds things and configurations, calls startManager,
// then drives plug changes, readings and executed actions while moving m_now, which the manager
// reads as its clock. The outcome is read straight from the SQLite file with rows(), usually after
// stopManager or waitForStoreIdle has drained the store's queue.
const ThingId chargerId(QStringLiteral("{11111111-0000-4000-8000-000000000001}"));
const ThingId secondChargerId(QStringLiteral("{11111111-0000-4000-8000-000000000002}"));
const ThingId carId(QStringLiteral("{22222222-0000-4000-8000-000000000001}"));
const ThingId otherCarId(QStringLiteral("{22222222-0000-4000-8000-000000000002}"));

// Strips the braces, because the store's uuid columns are compared against this form, e.g.
// chargerUuid against bare(chargerId).
QString bare(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces);
}

// One charging configuration with only the charger id (braced string) and the assigned car string;
// an empty car string means a configuration that names no car.
QVariantMap configuration(const ThingId &charger, const QString &car)
{
    return {{QStringLiteral("evChargerId"), charger.toString()}, {QStringLiteral("assignedCarId"), car}};
}
} // namespace

// Each private slot is one test case, and each *_data slot supplies rows for the test of the same
// name; the private helpers share the fixture fields below.
class tst_SessionTracking : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void plugInEnergyUnplug_data();
    void plugInEnergyUnplug();
    void carAttribution_data();
    void carAttribution();
    void carAssignedDuringSession();
    void authorization_data();
    void authorization();
    void triggerAttribution_data();
    void triggerAttribution();
    void firstTriggerWins();
    void restart_data();
    void restart();
    void plugInAgainWithoutUnplug();
    void twoOpenSessionsAfterRestart();
    void sessionInProgress_data();
    void sessionInProgress();
    void readoptedSessionTakesCurrentReadings();
    void unplugBeforeIdArrives();
    void readingsBeforeIdArrives_data();
    void readingsBeforeIdArrives();
    void energyWithoutSession();
    void sessionEnergyThreshold_data();
    void sessionEnergyThreshold();
    void nonFiniteEnergies_data();
    void nonFiniteEnergies();
    void readingsAfterUnplugStayOut();
    void energyManagerServiceGoesAndComes();

private:
    // Creates the manager on the current things and configurations; anything that must be seen by
    // restart recovery has to exist before this call.
    void startManager();
    void stopManager();
    void waitForStoreIdle();
    void setConfigurations(const QVariantList &configurations);
    void assignCarLive(const ThingId &charger, const ThingId &car);
    Thing *addCharger(const ThingId &id, bool pluggedIn, double totalEnergy, bool withSessionEnergy = true,
        bool withTotalEnergy = true, bool withRfid = false);
    void addCars();
    void plug(Thing *charger, bool pluggedIn);
    uint plugInAndWait(Thing *charger);
    void setStateAndWait(Thing *charger, const QString &state, const QVariant &value);
    void executePower(
        Thing *charger, bool power, const QString &username, Thing::ThingError status = Thing::ThingErrorNoError);
    QList<QVariantMap> rows() const;

    // Started once in initTestCase and kept for the whole process, since the system bus connection
    // is made only once.
    PrivateSystemBus m_bus;
    // Hosts the energy manager service on the private bus; unregistering and registering it again
    // makes clients re-read the charging configurations.
    std::unique_ptr<EnergyManagerServiceFixture> m_service;
    // A client separate from the manager's, used only to wait until a configuration change has
    // been delivered over the bus.
    std::unique_ptr<EnergyManagerDbusClient> m_observer;
    // Holds the settings and the charging-sessions.sqlite file for one test; reset last in
    // cleanup, which deletes the file.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ThingManager> m_thingManager;
    std::unique_ptr<EnergyManager> m_energyManager;
    // Destroyed and recreated within a test to model a daemon restart against the same file.
    std::unique_ptr<ChargingSessionsManager> m_manager;
    // The test's clock, handed to the manager through setSessionClock; every stored timestamp
    // comes from its value at the moment of the event.
    QDateTime m_now;
};

void tst_SessionTracking::initTestCase()
{
    // The system bus connection is made once per process: the private bus must exist first.
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    // The fixture connects to the private bus by address, so the bus must already be running here.
    m_service = std::make_unique<EnergyManagerServiceFixture>(m_bus.address());
    QVERIFY(m_service->isConnected());
    QVERIFY(m_service->registerService());
    // Created before any manager, so it sees every configuration change first.
    m_observer = std::make_unique<EnergyManagerDbusClient>();
}

void tst_SessionTracking::init()
{
    // A new directory per test, so no session rows carry over from one test to the next.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Both paths point at the temporary directory before any manager exists; rows() later opens
    // the store's file from this same directory.
    ZoltaSettings::setSettingsPath(m_dir->path());
    ZoltaSettings::setStoragePath(m_dir->path());
    m_thingManager = std::make_unique<ThingManager>();
    m_energyManager = std::make_unique<EnergyManager>();
    // A fixed time on whole seconds, so stored second-precision timestamps compare exactly with
    // toSecsSinceEpoch of m_now.
    m_now = QDateTime(QDate(2026, 3, 10), QTime(8, 0, 0));
    // Clears any configurations a previous test published, so no test gets a car attributed by
    // accident.
    setConfigurations({});
}

void tst_SessionTracking::cleanup()
{
    // The manager goes first: its destruction drains the store while the thing manager and energy
    // manager it was given still exist.
    stopManager();
    m_thingManager.reset();
    m_energyManager.reset();
    // Removing the directory deletes the SQLite file together with it.
    m_dir.reset();
}

void tst_SessionTracking::startManager()
{
    // The manager receives raw pointers; the test keeps ownership of both, and cleanup destroys
    // the manager before them.
    m_manager = std::make_unique<ChargingSessionsManager>(m_energyManager.get(), m_thingManager.get());
    // The lambda reads m_now when it is called, not when it is set, so moving m_now between events
    // changes the next timestamp the manager records.
    m_manager->setSessionClock([this] { return m_now; });
    // Returns only after restart recovery has run, so tests can inspect rows or plug in without
    // racing it.
    waitForStoreIdle();
}

void tst_SessionTracking::stopManager()
{
    // Destruction drains the store's queue, so everything handed to it is in the file afterwards.
    m_manager.reset();
}

// Jobs run in order: once a query enqueued now has finished, every earlier job and its handler
// (the restart recovery among them) has run.
void tst_SessionTracking::waitForStoreIdle()
{
    // The open sessions it returns are ignored; the query exists only so its finished signal marks
    // the point where the queue has run through.
    FetchDataReply *reply = m_manager->database()->fetchOpenSessions();
    QSignalSpy finished(reply, &ProcessReply::finished);
    // Fails the test if the reply does not finish within QSignalSpy's default wait.
    QVERIFY(finished.wait());
}

void tst_SessionTracking::setConfigurations(const QVariantList &configurations)
{
    // The override makes the service answer the chargingConfigurations query with exactly this
    // list.
    m_service->run([&](EnergyManager *, EnergyManagerDbusService *service) {
        service->setReplyOverride(QStringLiteral("chargingConfigurations"), configurations);
    });
    // Make the observer (and any manager) re-read the list: the service leaves and comes back.
    QSignalSpy updated(m_observer.get(), &EnergyManagerDbusClient::chargingConfigurationsUpdated);
    m_service->unregisterService();
    QVERIFY(m_service->registerService());
    // Polls until an update arrived and the observer holds this exact list, so an earlier update
    // with older content does not satisfy the wait.
    QTRY_VERIFY(!updated.isEmpty() && m_observer->chargingConfigurations() == configurations);
}

void tst_SessionTracking::assignCarLive(const ThingId &charger, const ThingId &car)
{
    QSignalSpy changed(m_observer.get(), &EnergyManagerDbusClient::chargingConfigurationsUpdated);
    m_service->run([&](EnergyManager *energyManager, EnergyManagerDbusService *service) {
        // Hooks are cleared first so the published list comes from the energy manager's own
        // configuration rather than the override set by setConfigurations.
        service->clearTestHooks();
        energyManager->setChargingConfiguration(configuration(charger, car.toString()));
    });
    QVERIFY(changed.wait());
    // The manager's client got the same signal in the same dispatch.
    QCoreApplication::processEvents();
}

Thing *tst_SessionTracking::addCharger(
    const ThingId &id, bool pluggedIn, double totalEnergy, bool withSessionEnergy, bool withTotalEnergy, bool withRfid)
{
    // The name takes the last two digits of the braced id, e.g. chargerId gives "Wallbox 01", the
    // name matched in nonFiniteEnergies' warnings; the serial number is checked in
    // plugInEnergyUnplug.
    return addThing(m_thingManager.get(), id, QStringLiteral("Wallbox %1").arg(id.toString().mid(35, 2)),
        chargerClass(withSessionEnergy, withTotalEnergy, withRfid),
        chargerStates(pluggedIn, totalEnergy, withSessionEnergy, withTotalEnergy),
        {{QStringLiteral("SerialNumber"), QStringLiteral("SN-0042")}});
}

void tst_SessionTracking::addCars()
{
    // Both cars share a class with the electricvehicle interface and no states; a random uuid in
    // carAttribution matches neither.
    const ThingClass carClass = makeClass(QStringLiteral("car"), {QStringLiteral("electricvehicle")}, {});
    addThing(m_thingManager.get(), carId, QStringLiteral("Company car"), carClass, {});
    addThing(m_thingManager.get(), otherCarId, QStringLiteral("Family car"), carClass, {});
}

void tst_SessionTracking::plug(Thing *charger, bool pluggedIn)
{
    // Only changes the state; the manager reacts to the state change. Setting the value a thing
    // already has reports nothing, which is why some tests call onEvChargerPluggedInChanged
    // directly.
    charger->setStateValue(QStringLiteral("pluggedIn"), pluggedIn);
}

uint tst_SessionTracking::plugInAndWait(Thing *charger)
{
    // The spy exists before the plug-in, so a session-added signal is caught however soon after
    // the state change it is emitted.
    QSignalSpy added(m_manager->database(), &ChargingSessionsDatabase::databaseSessionAdded);
    plug(charger, true);
    if (!added.wait())
        return 0;
    // The session id is the signal's second argument; 0 means nothing arrived within the wait, so
    // callers check for a value above 0.
    return added.first().at(1).toUInt();
}

void tst_SessionTracking::setStateAndWait(Thing *charger, const QString &state, const QVariant &value)
{
    charger->setStateValue(state, value);
    // The store runs jobs in order, so once the idle wait returns, the write this state change
    // caused is already in the file.
    waitForStoreIdle();
}

void tst_SessionTracking::executePower(Thing *charger, bool power, const QString &username, Thing::ThingError status)
{
    // A power action for this charger's class, executed through the thing manager, so the manager
    // sees it as the host would deliver it.
    Action action(powerActionTypeId(charger->thingClass()), charger->id());
    action.setParams(ParamList({Param(powerParamTypeId(charger->thingClass()), power)}));
    action.setActorUsername(username);
    // The display name is the upper-cased username, which triggerAttribution relies on when it
    // compares triggerDisplayName with expected.toUpper(); an empty username gives a null display
    // name.
    action.setActorDisplayName(username.isEmpty() ? QString() : username.toUpper());
    // status is the result the host reports for the action; triggerAttribution shows that a failed
    // action is not attributed.
    m_thingManager->executeAction(action, status);
}

QList<QVariantMap> tst_SessionTracking::rows() const
{
    QList<QVariantMap> result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
        db.setDatabaseName(m_dir->filePath(QStringLiteral("charging-sessions.sqlite")));
        // If the file cannot be opened, the result is empty, as it is when no session was ever
        // stored.
        if (db.open()) {
            // Ordered by id, so index 0 is the session the store inserted first.
            QSqlQuery query(QStringLiteral("SELECT * FROM chargingSessions ORDER BY id"), db);
            while (query.next()) {
                QVariantMap row;
                const QSqlRecord record = query.record();
                for (int i = 0; i < record.count(); ++i)
                    row.insert(record.fieldName(i), record.value(i));
                result.append(row);
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("reader"));
    return result;
}

void tst_SessionTracking::plugInEnergyUnplug_data()
{
    QTest::addColumn<bool>("withSessionEnergy");
    QTest::addColumn<bool>("withTotalEnergy");
    QTest::addColumn<double>("energyStart");
    QTest::addColumn<double>("energyEnd");
    QTest::addColumn<double>("sessionEnergy");

    // The meter delta (rounded to 4 places) wins over the reported session energy when both meter ends are known.
    QTest::newRow("both states") << true << true << 1000.0 << 1012.34567 << 12.3457;
    // Without a meter state energyStart and energyEnd are stored as 0, and the reported 11.5 is
    // what the session keeps.
    QTest::newRow("session energy only") << true << false << 0.0 << 0.0 << 11.5;
    // Without a sessionEnergy state the meter delta alone gives the same 12.3457.
    QTest::newRow("meter only") << false << true << 1000.0 << 1012.34567 << 12.3457;
}

void tst_SessionTracking::plugInEnergyUnplug()
{
    QFETCH(bool, withSessionEnergy);
    QFETCH(bool, withTotalEnergy);
    QFETCH(double, energyStart);
    QFETCH(double, energyEnd);
    QFETCH(double, sessionEnergy);

    addCars();
    // Published before startManager, so the manager's client already holds the car assignment when
    // the plug-in happens.
    setConfigurations({configuration(chargerId, carId.toString())});
    Thing *charger = addCharger(chargerId, false, 1000.0, withSessionEnergy, withTotalEnergy);
    startManager();

    // Timeline: plug-in at start, readings 1800 s later, unplug after another 1800 s; endTimestamp
    // and lastUpdate both end up at the unplug time.
    const QDateTime start = m_now;
    QVERIFY(plugInAndWait(charger) > 0);

    m_now = m_now.addSecs(1800);
    if (withSessionEnergy)
        setStateAndWait(charger, QStringLiteral("sessionEnergy"), 11.5);
    if (withTotalEnergy)
        setStateAndWait(charger, QStringLiteral("totalEnergyConsumed"), 1012.34567);

    m_now = m_now.addSecs(1800);
    // Created before the unplug so the session-finished signal cannot be missed.
    QSignalSpy finished(m_manager->database(), &ChargingSessionsDatabase::databaseSessionFinished);
    plug(charger, false);
    QVERIFY(finished.wait());

    const QList<QVariantMap> stored = rows();
    QCOMPARE(stored.size(), 1);
    const QVariantMap row = stored.first();
    QCOMPARE(row.value("chargerUuid").toString(), bare(chargerId));
    QCOMPARE(row.value("chargerName").toString(), charger->name());
    QCOMPARE(row.value("chargerSerialNumber").toString(), QStringLiteral("SN-0042"));
    QCOMPARE(row.value("carUuid").toString(), bare(carId));
    QCOMPARE(row.value("carName").toString(), QStringLiteral("Company car"));
    QCOMPARE(row.value("startTimestamp").toLongLong(), start.toSecsSinceEpoch());
    QCOMPARE(row.value("endTimestamp").toLongLong(), m_now.toSecsSinceEpoch());
    QCOMPARE(row.value("lastUpdate").toLongLong(), m_now.toSecsSinceEpoch());
    QCOMPARE(row.value("energyStart").toDouble(), energyStart);
    QCOMPARE(row.value("energyEnd").toDouble(), energyEnd);
    QCOMPARE(row.value("sessionEnergy").toDouble(), sessionEnergy);
    // No tag and no power action were presented, so both attribution columns stay NULL.
    QVERIFY(row.value("authorizedUsername").isNull());
    QVERIFY(row.value("triggerUsername").isNull());
}

void tst_SessionTracking::carAttribution_data()
{
    QTest::addColumn<QVariantList>("configurations");
    QTest::addColumn<QString>("expectedCar");

    // A car is found only from a configuration of this charger with a non-empty assignment naming
    // a known car; each of the first four rows fails one of these conditions.
    QTest::newRow("no configuration") << QVariantList() << QString();
    QTest::newRow("empty assignment") << QVariantList {configuration(chargerId, QString())} << QString();
    QTest::newRow("other charger") << QVariantList {configuration(secondChargerId, carId.toString())} << QString();
    QTest::newRow("unknown car") << QVariantList {configuration(chargerId, QUuid::createUuid().toString())}
                                 << QString();
    // In list order the empty assignment is skipped and otherCarId comes before carId, so the
    // family car is attributed.
    QTest::newRow("first non-empty wins") << QVariantList {configuration(chargerId, QString()),
        configuration(chargerId, otherCarId.toString()), configuration(chargerId, carId.toString())}
                                          << bare(otherCarId);
}

void tst_SessionTracking::carAttribution()
{
    QFETCH(QVariantList, configurations);
    QFETCH(QString, expectedCar);

    addCars();
    setConfigurations(configurations);
    Thing *charger = addCharger(chargerId, false, 10.0);
    startManager();

    // The warning about a missing car is expected exactly in the rows that attribute no car.
    if (expectedCar.isEmpty())
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("^Started charging session ID .* but there is no car associated yet\\.$"));
    QVERIFY(plugInAndWait(charger) > 0);
    // Stopping drains the store, so the start write is in the file before rows() reads it.
    stopManager();

    // A session without a car reads back as an empty string here.
    QCOMPARE(rows().first().value("carUuid").toString(), expectedCar);
}

void tst_SessionTracking::carAssignedDuringSession()
{
    addCars();
    Thing *charger = addCharger(chargerId, false, 10.0);
    startManager();

    // No configuration exists yet, so the session starts without a car.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));
    QVERIFY(plugInAndWait(charger) > 0);
    QCOMPARE(rows().first().value("carUuid").toString(), QString());

    // The car is assigned only while the session is open; the unplug write then carries the car id
    // and name, as the checks below show.
    assignCarLive(chargerId, carId);
    QSignalSpy finished(m_manager->database(), &ChargingSessionsDatabase::databaseSessionFinished);
    plug(charger, false);
    QVERIFY(finished.wait());

    const QVariantMap row = rows().first();
    QCOMPARE(row.value("carUuid").toString(), bare(carId));
    QCOMPARE(row.value("carName").toString(), QStringLiteral("Company car"));
}

void tst_SessionTracking::authorization_data()
{
    QTest::addColumn<bool>("withRfid");
    QTest::addColumn<bool>("beforePlugIn");
    QTest::addColumn<QString>("username");
    // The tag is stored only when the charger has the RFID states and a non-empty username is
    // reported.
    QTest::addColumn<QStringList>("expected"); // username, display name, tag hash; empty: all NULL

    const QStringList stored {QStringLiteral("alice"), QStringLiteral("Alice"), QStringLiteral("tag-1")};
    const QStringList none;
    QTest::newRow("tag at plug-in") << true << true << "alice" << stored;
    // The tag states are set after the plug-in but before the store has answered with the session
    // id; they still reach the row.
    QTest::newRow("tag before the id arrives") << true << false << "alice" << stored;
    QTest::newRow("charger without rfid") << false << true << "alice" << none;
    // Display name and tag hash are set here too, yet all three columns stay NULL because the
    // username is empty.
    QTest::newRow("tag without user") << true << true << "" << none;
}

void tst_SessionTracking::authorization()
{
    QFETCH(bool, withRfid);
    QFETCH(bool, beforePlugIn);
    QFETCH(QString, username);
    QFETCH(QStringList, expected);

    Thing *charger = addCharger(chargerId, false, 10.0, true, true, withRfid);
    startManager();

    // The username is set last, after the display name and tag hash.
    auto presentTag = [&] {
        charger->setStateValue(QStringLiteral("authorizedDisplayName"), QStringLiteral("Alice"));
        charger->setStateValue(QStringLiteral("authorizedTagHash"), QStringLiteral("tag-1"));
        charger->setStateValue(QStringLiteral("authorizedUsername"), username);
    };

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));
    QSignalSpy added(m_manager->database(), &ChargingSessionsDatabase::databaseSessionAdded);
    // The tag is presented either before the plug-in or right after it in the same turn, before
    // added.wait() lets the store answer.
    if (beforePlugIn)
        presentTag();
    plug(charger, true);
    if (!beforePlugIn)
        presentTag(); // the store has not answered with the id yet
    QVERIFY(added.wait());
    // Drains the store so whatever write carried the tag is in the file.
    stopManager();

    const QVariantMap row = rows().first();
    const QVariantList stored {
        row.value("authorizedUsername"), row.value("authorizedDisplayName"), row.value("authorizedTagHash")};
    if (expected.isEmpty()) {
        for (const QVariant &value : stored)
            QVERIFY(value.isNull());
    } else {
        QCOMPARE(QStringList({stored.at(0).toString(), stored.at(1).toString(), stored.at(2).toString()}), expected);
    }
}

void tst_SessionTracking::triggerAttribution_data()
{
    QTest::addColumn<int>("offsetSeconds"); // of the action, relative to the plug-in
    QTest::addColumn<bool>("power");
    QTest::addColumn<QString>("username");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("expected");

    // The window is 600 s on either side of the plug-in, inclusive: 600 s counts, 601 s does not.
    QTest::newRow("600 s before") << -600 << true << "bob" << 0 << "bob";
    QTest::newRow("601 s before") << -601 << true << "bob" << 0 << "";
    QTest::newRow("600 s after") << 600 << true << "bob" << 0 << "bob";
    QTest::newRow("601 s after") << 601 << true << "bob" << 0 << "";
    // Offset 0 means the action follows the plug-in before the store has answered with the session
    // id.
    QTest::newRow("before the id arrives") << 0 << true << "bob" << 0 << "bob";
    // Only a successful switch-on with a non-empty username is attributed; switching off, a failed
    // action and an anonymous one all leave the column empty.
    QTest::newRow("switching off") << -10 << false << "bob" << 0 << "";
    QTest::newRow("failed action") << -10 << true << "bob" << int(Thing::ThingErrorHardwareFailure) << "";
    QTest::newRow("nobody") << -10 << true << "" << 0 << "";
}

void tst_SessionTracking::triggerAttribution()
{
    QFETCH(int, offsetSeconds);
    QFETCH(bool, power);
    QFETCH(QString, username);
    QFETCH(int, status);
    QFETCH(QString, expected);

    Thing *charger = addCharger(chargerId, false, 10.0);
    startManager();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));

    const QDateTime plugInTime = m_now;
    // Negative offset: the action is executed at the earlier clock value, then the clock goes back
    // to the plug-in time before plugging in.
    if (offsetSeconds < 0) {
        m_now = plugInTime.addSecs(offsetSeconds);
        executePower(charger, power, username, Thing::ThingError(status));
        m_now = plugInTime;
        QVERIFY(plugInAndWait(charger) > 0);
    } else if (offsetSeconds == 0) {
        QSignalSpy added(m_manager->database(), &ChargingSessionsDatabase::databaseSessionAdded);
        plug(charger, true);
        executePower(charger, power, username, Thing::ThingError(status));
        QVERIFY(added.wait());
    } else {
        // Positive offset: the session already has its id when the later action arrives.
        QVERIFY(plugInAndWait(charger) > 0);
        m_now = plugInTime.addSecs(offsetSeconds);
        executePower(charger, power, username, Thing::ThingError(status));
    }
    stopManager();

    const QVariantMap row = rows().first();
    QCOMPARE(row.value("triggerUsername").toString(), expected);
    // For rows expecting nobody, toUpper of an empty string is empty, matching a NULL display
    // name.
    QCOMPARE(row.value("triggerDisplayName").toString(), expected.toUpper());
}

void tst_SessionTracking::firstTriggerWins()
{
    Thing *charger = addCharger(chargerId, false, 10.0);
    startManager();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));

    // The first action is 60 s before the plug-in and the second 60 s after; both are inside the
    // 600 s window, yet only the first is kept.
    executePower(charger, true, QStringLiteral("first"));
    m_now = m_now.addSecs(60);
    QVERIFY(plugInAndWait(charger) > 0);
    m_now = m_now.addSecs(60);
    executePower(charger, true, QStringLiteral("second"));
    stopManager();

    QCOMPARE(rows().first().value("triggerUsername").toString(), QStringLiteral("first"));
}

void tst_SessionTracking::restart_data()
{
    QTest::addColumn<QString>("afterRestart");
    QTest::addColumn<bool>("closedAtStart");

    // Only a charger that is still plugged in after the restart keeps its session open; in every
    // other case recovery closes it at start.
    QTest::newRow("still plugged in") << "plugged" << false;
    QTest::newRow("unplugged") << "unplugged" << true;
    QTest::newRow("charger removed") << "removed" << true;
    // A thing with the charger's id but a socket class with the smartmeterconsumer interface is no
    // longer treated as a charger.
    QTest::newRow("no longer a charger") << "notcharger" << true;
}

void tst_SessionTracking::restart()
{
    QFETCH(QString, afterRestart);
    QFETCH(bool, closedAtStart);

    addCars();
    setConfigurations({configuration(chargerId, carId.toString())});
    Thing *charger = addCharger(chargerId, false, 100.0);
    startManager();
    // Timeline: plug-in with meter 100, session energy 4.25 reported 600 s later, then the manager
    // stops; it restarts 3600 s after that.
    const QDateTime start = m_now;
    QVERIFY(plugInAndWait(charger) > 0);
    m_now = m_now.addSecs(600);
    setStateAndWait(charger, QStringLiteral("sessionEnergy"), 4.25);
    const QDateTime lastUpdate = m_now;

    // The daemon dies with the car plugged in.
    stopManager();
    // A new thing manager gives the restarted manager the things as the host would present them
    // after a restart.
    m_thingManager = std::make_unique<ThingManager>();
    addCars();
    // For "removed" no charger with this id is added at all.
    if (afterRestart == QLatin1String("plugged"))
        charger = addCharger(chargerId, true, 104.0);
    else if (afterRestart == QLatin1String("unplugged"))
        charger = addCharger(chargerId, false, 104.0);
    else if (afterRestart == QLatin1String("notcharger"))
        charger = addThing(m_thingManager.get(), chargerId, QStringLiteral("Socket"),
            makeClass(QStringLiteral("socket"), {QStringLiteral("smartmeterconsumer")}, chargerStates(true, 104.0)),
            chargerStates(true, 104.0));

    // The clock moves on by an hour, so a close at lastUpdate can be told apart from a close at
    // restart time.
    m_now = m_now.addSecs(3600);
    startManager();

    if (closedAtStart) {
        stopManager(); // drains the closing writes of the recovery
        const QVariantMap row = rows().first();
        // Closed with what the store knew: the last update, and the meter start plus the session energy.
        QCOMPARE(row.value("endTimestamp").toLongLong(), lastUpdate.toSecsSinceEpoch());
        // 100 at the start plus 4.25 reported gives 104.25, not the 104 the charger reports after
        // the restart.
        QCOMPARE(row.value("energyEnd").toDouble(), 104.25);
        QCOMPARE(row.value("sessionEnergy").toDouble(), 4.25);
        return;
    }

    QVariantMap row = rows().first();
    QVERIFY(row.value("endTimestamp").isNull());
    // Re-adopted: energy goes on being written, and the unplug ends it normally.
    setStateAndWait(charger, QStringLiteral("totalEnergyConsumed"), 106.5);
    QSignalSpy finished(m_manager->database(), &ChargingSessionsDatabase::databaseSessionFinished);
    plug(charger, false);
    QVERIFY(finished.wait());
    QCOMPARE(rows().size(), 1);
    row = rows().first();
    QCOMPARE(row.value("startTimestamp").toLongLong(), start.toSecsSinceEpoch());
    QCOMPARE(row.value("endTimestamp").toLongLong(), m_now.toSecsSinceEpoch());
    QCOMPARE(row.value("energyEnd").toDouble(), 106.5);
    // Re-adopted sessions keep their start time and meter start: 106.5 - 100 = 6.5.
    QCOMPARE(row.value("sessionEnergy").toDouble(), 6.5);
}

void tst_SessionTracking::plugInAgainWithoutUnplug()
{
    Thing *charger = addCharger(chargerId, false, 100.0);
    startManager();
    // Registered twice, once for each of the two sessions started without a car.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));
    QVERIFY(plugInAndWait(charger) > 0);
    m_now = m_now.addSecs(600);
    setStateAndWait(charger, QStringLiteral("sessionEnergy"), 2.5);
    // Timeline: first plug-in at 08:00 with 2.5 reported at 08:10, second plug-in at 08:20 with
    // 1.25, unplug at 08:30.
    const QDateTime lastUpdate = m_now;

    // The unplug never reached the host: the next plug-in closes the open session where the store
    // last heard of it, before its own session starts.
    m_now = m_now.addSecs(600);
    QSignalSpy added(m_manager->database(), &ChargingSessionsDatabase::databaseSessionAdded);
    // Watching from here: the earlier session may be closed in the same turn of the event loop as the
    // new one is announced.
    QSignalSpy finished(m_manager->database(), &ChargingSessionsDatabase::databaseSessionFinished);
    // Called directly because pluggedIn is already true, and setting the same value again would
    // report nothing.
    m_manager->onEvChargerPluggedInChanged(charger, true);
    QVERIFY(added.wait());
    setStateAndWait(charger, QStringLiteral("sessionEnergy"), 1.25);
    m_now = m_now.addSecs(600);
    plug(charger, false);
    // Two finishes: the first session closed by the second plug-in, and the second closed by the
    // unplug.
    QTRY_COMPARE(finished.count(), 2);

    const QList<QVariantMap> stored = rows();
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.at(0).value("endTimestamp").toLongLong(), lastUpdate.toSecsSinceEpoch());
    QCOMPARE(stored.at(0).value("sessionEnergy").toDouble(), 2.5);
    QCOMPARE(stored.at(1).value("startTimestamp").toLongLong(), m_now.addSecs(-600).toSecsSinceEpoch());
    QCOMPARE(stored.at(1).value("endTimestamp").toLongLong(), m_now.toSecsSinceEpoch());
    QCOMPARE(stored.at(1).value("sessionEnergy").toDouble(), 1.25);
}

void tst_SessionTracking::twoOpenSessionsAfterRestart()
{
    Thing *charger = addCharger(chargerId, false, 100.0);
    startManager();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));
    QVERIFY(plugInAndWait(charger) > 0);
    stopManager();
    // A second open session of the same charger, a minute later, as a crashed run can leave behind.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("writer"));
        db.setDatabaseName(m_dir->filePath(QStringLiteral("charging-sessions.sqlite")));
        QVERIFY(db.open());
        QSqlQuery query(db);
        // Copies every row with its start and lastUpdate moved 60 s later and no end, so one
        // charger has two open sessions.
        QVERIFY(query.exec(QStringLiteral(
            "INSERT INTO chargingSessions (chargerUuid, chargerName, carUuid, startTimestamp, lastUpdate, "
            "sessionEnergy, energyStart) SELECT chargerUuid, chargerName, carUuid, startTimestamp + 60, "
            "lastUpdate + 60, sessionEnergy, energyStart FROM chargingSessions;")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("writer"));

    m_thingManager = std::make_unique<ThingManager>();
    // The charger comes back plugged in, so recovery can re-adopt only one of the two open
    // sessions.
    charger = addCharger(chargerId, true, 100.0);
    startManager();

    m_now = m_now.addSecs(3600);
    // An hour later the unplug ends the re-adopted session; stopManager then drains that write.
    plug(charger, false);
    stopManager();

    // The first one listed was re-adopted and ends now; the other was closed as stale at its start.
    const QList<QVariantMap> stored = rows();
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.at(0).value("endTimestamp").toLongLong(), m_now.toSecsSinceEpoch());
    // An end equal to the start marks the session recovery closed as stale.
    QCOMPARE(stored.at(1).value("endTimestamp").toLongLong(), stored.at(1).value("startTimestamp").toLongLong());
}

void tst_SessionTracking::sessionInProgress_data()
{
    QTest::addColumn<bool>("adoptedLater");

    QTest::newRow("plugged in at start") << false;
    QTest::newRow("adopted later while plugged in") << true;
}

void tst_SessionTracking::sessionInProgress()
{
    QFETCH(bool, adoptedLater);

    addCars();
    setConfigurations({configuration(chargerId, carId.toString())});
    // In the adoptedLater row the charger does not exist until after startManager.
    Thing *charger = adoptedLater ? nullptr : addCharger(chargerId, true, 100.0);
    // Created before startManager so messages logged during startup are counted.
    LogCapture log;
    startManager();
    QSignalSpy added(m_manager->database(), &ChargingSessionsDatabase::databaseSessionAdded);
    if (adoptedLater) {
        m_now = m_now.addSecs(300);
        // The charger appears 300 s after startup, already plugged in, and the session starts at
        // that moment.
        charger = addCharger(chargerId, true, 100.0);
    }
    QVERIFY(added.wait());
    // The session in progress is reported once, whether found at startup or when the charger
    // appears.
    QCOMPARE(log.count("Found charging session in progress on"), 1);

    // An ordinary session from here on: energy is written and the unplug ends it.
    const QDateTime start = m_now;
    m_now = m_now.addSecs(1800);
    setStateAndWait(charger, QStringLiteral("totalEnergyConsumed"), 107.5);
    QSignalSpy finished(m_manager->database(), &ChargingSessionsDatabase::databaseSessionFinished);
    plug(charger, false);
    QVERIFY(finished.wait());
    stopManager();

    const QList<QVariantMap> stored = rows();
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().value("startTimestamp").toLongLong(), start.toSecsSinceEpoch());
    QCOMPARE(stored.first().value("endTimestamp").toLongLong(), m_now.toSecsSinceEpoch());
    QCOMPARE(stored.first().value("energyStart").toDouble(), 100.0);
    // The meter delta at the unplug: 107.5 - 100 = 7.5.
    QCOMPARE(stored.first().value("sessionEnergy").toDouble(), 7.5);
    QCOMPARE(stored.first().value("carUuid").toString(), bare(carId));
}

void tst_SessionTracking::readoptedSessionTakesCurrentReadings()
{
    Thing *charger = addCharger(chargerId, false, 100.0);
    startManager();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));
    QVERIFY(plugInAndWait(charger) > 0);
    setStateAndWait(charger, QStringLiteral("sessionEnergy"), 1.0);
    stopManager();

    // Down for an hour while the car charged on; the charger reports where it stands now.
    m_now = m_now.addSecs(3600);
    m_thingManager = std::make_unique<ThingManager>();
    charger = addCharger(chargerId, true, 106.0);
    // Set before startManager, so the re-adoption reads 106 and 6.0 as the charger's current
    // readings.
    charger->setStateValue(QStringLiteral("sessionEnergy"), 6.0);
    startManager();
    // A second wait catches writes queued by the recovery's own handler after startManager's wait
    // had finished.
    waitForStoreIdle();
    const QVariantMap readopted = rows().first();
    // Re-adoption writes the restart time and the current readings rather than the 1.0 stored
    // before the stop.
    QCOMPARE(readopted.value("lastUpdate").toLongLong(), m_now.toSecsSinceEpoch());
    QCOMPARE(readopted.value("energyEnd").toDouble(), 106.0);
    QCOMPARE(readopted.value("sessionEnergy").toDouble(), 6.0);

    // Down again, and the car left meanwhile: the stale close ends with the re-adoption's readings.
    stopManager();
    m_thingManager = std::make_unique<ThingManager>();
    // Unplugged this time, so recovery closes the session as stale.
    addCharger(chargerId, false, 106.0);
    m_now = m_now.addSecs(3600);
    startManager();
    stopManager();
    const QList<QVariantMap> stored = rows();
    QCOMPARE(stored.size(), 1);
    // The stale close ends at the last update, which is the re-adoption time an hour before this
    // restart.
    QCOMPARE(stored.first().value("endTimestamp").toLongLong(), m_now.addSecs(-3600).toSecsSinceEpoch());
    QCOMPARE(stored.first().value("energyEnd").toDouble(), 106.0);
    QCOMPARE(stored.first().value("sessionEnergy").toDouble(), 6.0);
}

void tst_SessionTracking::unplugBeforeIdArrives()
{
    addCars();
    setConfigurations({configuration(chargerId, carId.toString())});
    Thing *charger = addCharger(chargerId, false, 50.0);
    startManager();

    QSignalSpy finished(m_manager->database(), &ChargingSessionsDatabase::databaseSessionFinished);
    // The store has not yet answered with an id when the unplug arrives right after the plug-in.
    plug(charger, true);
    // Unplugged before the store answered with the session's id.
    m_now = m_now.addSecs(42);
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 51.5);
    plug(charger, false);
    QVERIFY(finished.wait());

    const QVariantMap row = rows().first();
    QCOMPARE(row.value("endTimestamp").toLongLong(), m_now.toSecsSinceEpoch());
    QCOMPARE(row.value("energyEnd").toDouble(), 51.5);
    // 51.5 - 50 = 1.5, taken from the meter even though the session had no id when the reading
    // came in.
    QCOMPARE(row.value("sessionEnergy").toDouble(), 1.5);
    QCOMPARE(row.value("carUuid").toString(), bare(carId));

    // The charger is idle again: the next session is a normal one.
    QVERIFY(plugInAndWait(charger) > 0);
    QCOMPARE(rows().size(), 2);
}

void tst_SessionTracking::readingsBeforeIdArrives_data()
{
    QTest::addColumn<bool>("withTotalEnergy");
    QTest::addColumn<bool>("unplugged");
    QTest::addColumn<double>("energyEnd");
    QTest::addColumn<double>("sessionEnergy");

    // Without a meter, the reported session energy is the only record of what was charged.
    QTest::newRow("session energy only, unplugged") << false << true << 0.0 << 3.5;
    // While the session is open, the stored session energy is the last reported 3.5 rather than
    // the meter delta 52.25 - 50 = 2.25.
    QTest::newRow("meter and session energy, still charging") << true << false << 52.25 << 3.5;
}

void tst_SessionTracking::readingsBeforeIdArrives()
{
    QFETCH(bool, withTotalEnergy);
    QFETCH(bool, unplugged);
    QFETCH(double, energyEnd);
    QFETCH(double, sessionEnergy);

    Thing *charger = addCharger(chargerId, false, 50.0, true, withTotalEnergy);
    startManager();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));

    // Everything reported while the store has not answered the start yet (a busy file makes this long).
    QSignalSpy added(m_manager->database(), &ChargingSessionsDatabase::databaseSessionAdded);
    // Timeline: plug-in, meter reading 60 s later, session energy 120 s after plug-in, unplug at
    // 180 s in the unplugged row.
    plug(charger, true);
    m_now = m_now.addSecs(60);
    if (withTotalEnergy)
        charger->setStateValue(QStringLiteral("totalEnergyConsumed"), energyEnd);
    m_now = m_now.addSecs(60);
    charger->setStateValue(QStringLiteral("sessionEnergy"), sessionEnergy);
    const QDateTime lastReading = m_now;
    m_now = m_now.addSecs(60);
    if (unplugged)
        plug(charger, false);
    // Only now may the store answer; every reading above has to end up in the row.
    QVERIFY(added.wait());
    stopManager();

    const QVariantMap row = rows().first();
    QCOMPARE(row.value("energyEnd").toDouble(), energyEnd);
    QCOMPARE(row.value("sessionEnergy").toDouble(), sessionEnergy);
    // lastUpdate is the unplug time when unplugged, otherwise the time of the last reading.
    QCOMPARE(row.value("lastUpdate").toLongLong(), (unplugged ? m_now : lastReading).toSecsSinceEpoch());
    QCOMPARE(row.value("endTimestamp").isNull(), !unplugged);
}

void tst_SessionTracking::energyWithoutSession()
{
    Thing *charger = addCharger(chargerId, false, 50.0);
    startManager();
    // Created after startup, so only the messages from the readings below are counted.
    LogCapture log;

    // Readings that arrive with no open session are logged and not stored.
    charger->setStateValue(QStringLiteral("sessionEnergy"), 3.0);
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 53.0);
    QTest::ignoreMessage(QtWarningMsg,
        "Could not finish session due to plugged out event because there is no "
        "active session for this charger.");
    // An unplug whose plug-in the manager never saw (things report changes only, so call it directly).
    m_manager->onEvChargerPluggedInChanged(charger, false);
    waitForStoreIdle();

    QCOMPARE(log.count("Received session energy but there is no active session for this charger."), 1);
    // Neither the readings nor the unplug may create a row.
    QVERIFY(rows().isEmpty());
}

void tst_SessionTracking::sessionEnergyThreshold_data()
{
    QTest::addColumn<double>("reported");
    QTest::addColumn<double>("stored");

    // Reported values below 0.001, negative ones included, are stored as 0; 0.001 itself is kept.
    QTest::newRow("zero") << 0.0 << 0.0;
    QTest::newRow("just below") << 0.0009 << 0.0;
    QTest::newRow("negative") << -1.0 << 0.0;
    QTest::newRow("threshold") << 0.001 << 0.001;
}

void tst_SessionTracking::sessionEnergyThreshold()
{
    QFETCH(double, reported);
    QFETCH(double, stored);

    // Without a meter the reported session energy is what gets stored.
    Thing *charger = addCharger(chargerId, false, 0.0, true, false);
    startManager();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));
    QVERIFY(plugInAndWait(charger) > 0);
    setStateAndWait(charger, QStringLiteral("sessionEnergy"), reported);

    QCOMPARE(rows().first().value("sessionEnergy").toDouble(), stored);
}

void tst_SessionTracking::nonFiniteEnergies_data()
{
    QTest::addColumn<bool>("withTotalEnergy");
    QTest::addColumn<QString>("state");
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("ignored");
    QTest::addColumn<double>("energyEnd");
    QTest::addColumn<double>("sessionEnergy");

    const QString sessionEnergy = QStringLiteral("sessionEnergy");
    const QString meter = QStringLiteral("totalEnergyConsumed");
    const double infinity = std::numeric_limits<double>::infinity();
    // Without a meter the last written session energy is what the session bills.
    QTest::newRow("session energy NaN") << false << sessionEnergy << qQNaN() << true << 0.0 << 4.0;
    QTest::newRow("session energy infinite") << false << sessionEnergy << infinity << true << 0.0 << 4.0;
    // The unplug takes the meter reading the charger reports then: the last finite one.
    QTest::newRow("meter NaN") << true << meter << qQNaN() << true << 1004.0 << 4.0;
    QTest::newRow("meter infinite") << true << meter << infinity << true << 1004.0 << 4.0;
    QTest::newRow("meter minus infinity") << true << meter << -infinity << true << 1004.0 << 4.0;
    // Finite, but its delta to the start overflows: the reported session energy stays.
    QTest::newRow("meter 1e308") << true << meter << 1e308 << false << 1e308 << 4.0;
}

void tst_SessionTracking::nonFiniteEnergies()
{
    QFETCH(bool, withTotalEnergy);
    QFETCH(QString, state);
    QFETCH(double, value);
    QFETCH(bool, ignored);
    QFETCH(double, energyEnd);
    QFETCH(double, sessionEnergy);

    // The meter starts at 1000 and is raised to 1004 below, so 1004 is the last finite meter
    // value.
    Thing *charger = addCharger(chargerId, false, 1000.0, true, withTotalEnergy);
    startManager();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));
    QVERIFY(plugInAndWait(charger) > 0);
    setStateAndWait(charger, QStringLiteral("sessionEnergy"), 4.0);
    if (withTotalEnergy)
        setStateAndWait(charger, QStringLiteral("totalEnergyConsumed"), 1004.0);

    if (ignored) {
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("^Ignoring %1 .* of \"Wallbox 01\" because it is not a finite number. "
                                              "Keeping the last good value (1004|4)$")
                                   .arg(state)));
    }
    setStateAndWait(charger, state, value);
    // A rejected meter value is still the charger's current state, so the unplug warns a second
    // time when it reads it.
    if (ignored && state == QLatin1String("totalEnergyConsumed")) {
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("^The totalEnergyConsumed of \"Wallbox 01\" is .* which is not a finite number"));
    }
    QSignalSpy finished(m_manager->database(), &ChargingSessionsDatabase::databaseSessionFinished);
    plug(charger, false);
    QVERIFY(finished.wait());

    const QVariantMap row = rows().first();
    // Without a meter state energyStart is stored as 0.
    QCOMPARE(row.value("energyStart").toDouble(), withTotalEnergy ? 1000.0 : 0.0);
    QCOMPARE(row.value("energyEnd").toDouble(), energyEnd);
    QCOMPARE(row.value("sessionEnergy").toDouble(), sessionEnergy);
}

void tst_SessionTracking::readingsAfterUnplugStayOut()
{
    Thing *charger = addCharger(chargerId, false, 1000.0, true, true, true);
    startManager();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));
    QVERIFY(plugInAndWait(charger) > 0);
    setStateAndWait(charger, QStringLiteral("sessionEnergy"), 4.0);
    setStateAndWait(charger, QStringLiteral("totalEnergyConsumed"), 1004.0);
    // The unplug happens 60 s after the last reading, and the stored end and lastUpdate must both
    // be that time.
    const QDateTime end = m_now.addSecs(60);
    m_now = end;

    // The charger keeps reporting while its end is being stored: readings and a tag of whatever comes next.
    int tick = 0;
    // A zero interval fires on every pass through the event loop while the finish write is
    // pending, each tick moving the clock by one second.
    QTimer reporter;
    connect(&reporter, &QTimer::timeout, this, [&] {
        ++tick;
        m_now = end.addSecs(tick);
        charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 1004.0 + tick);
        charger->setStateValue(QStringLiteral("sessionEnergy"), 4.0 + tick);
        charger->setStateValue(QStringLiteral("authorizedUsername"), QStringLiteral("tag%1").arg(tick));
        // Each tick also presents a new tag and a power-on action; none may be attributed to the
        // closed session.
        executePower(charger, true, QStringLiteral("carol"));
    });
    QSignalSpy finished(m_manager->database(), &ChargingSessionsDatabase::databaseSessionFinished);
    plug(charger, false);
    reporter.start(0);
    QVERIFY(finished.wait());
    reporter.stop();
    // At least one report must have happened before the finish, or the test would prove nothing.
    QVERIFY(tick > 0);
    // Writes the ticks may have caused reach the file before it is read, so their absence below is
    // meaningful.
    waitForStoreIdle();

    const QList<QVariantMap> stored = rows();
    QCOMPARE(stored.size(), 1);
    const QVariantMap row = stored.first();
    QCOMPARE(row.value("endTimestamp").toLongLong(), end.toSecsSinceEpoch());
    QCOMPARE(row.value("lastUpdate").toLongLong(), end.toSecsSinceEpoch());
    QCOMPARE(row.value("energyEnd").toDouble(), 1004.0);
    QCOMPARE(row.value("sessionEnergy").toDouble(), 4.0);
    QVERIFY(row.value("authorizedUsername").isNull());
    QVERIFY(row.value("triggerUsername").isNull());
}

void tst_SessionTracking::energyManagerServiceGoesAndComes()
{
    addCars();
    const QVariantList configurations {configuration(chargerId, carId.toString())};
    setConfigurations(configurations);
    Thing *charger = addCharger(chargerId, false, 100.0);
    startManager();

    // Each round plugs in at the current meter, raises it by one and unplugs, so every session
    // stores 1.0: 100 to 101, 101 to 102, 102 to 103.
    const auto chargeOnce = [&](double meter) {
        QVERIFY(plugInAndWait(charger) > 0);
        setStateAndWait(charger, QStringLiteral("totalEnergyConsumed"), meter);
        QSignalSpy finished(m_manager->database(), &ChargingSessionsDatabase::databaseSessionFinished);
        plug(charger, false);
        QVERIFY(finished.wait());
    };
    chargeOnce(101.0);

    // The host's energy manager stops: its configurations are gone, sessions go on without a car.
    QSignalSpy emptied(m_observer.get(), &EnergyManagerDbusClient::chargingConfigurationsUpdated);
    m_service->unregisterService();
    QTRY_VERIFY(!emptied.isEmpty() && m_observer->chargingConfigurations().isEmpty());
    // Lets the manager's own client handle the same update before the next plug-in.
    QCoreApplication::processEvents();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));
    chargeOnce(102.0);

    // It comes back: the configurations are read again and the car is there for the next session.
    QVERIFY(m_service->registerService());
    QTRY_COMPARE(m_observer->chargingConfigurations(), configurations);
    QCoreApplication::processEvents();
    chargeOnce(103.0);

    const QList<QVariantMap> stored = rows();
    QCOMPARE(stored.size(), 3);
    QCOMPARE(stored.at(0).value("carUuid").toString(), bare(carId));
    // A session without a car stores the string form of the null QUuid here.
    QCOMPARE(stored.at(1).value("carUuid").toString(), bare(QUuid()));
    QCOMPARE(stored.at(2).value("carUuid").toString(), bare(carId));
    for (const QVariantMap &row : stored)
        QCOMPARE(row.value("sessionEnergy").toDouble(), 1.0);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_SessionTracking)
#include "tst_sessiontracking.moc"
