// SPDX-License-Identifier: GPL-3.0-or-later
// Which things the manager follows as chargers, and how state changes reach the session logic.

#include "chargingsessionsdatabase.h"
#include "chargingsessionsmanager.h"
#include "energymanager.h"
#include "fetchdatareply.h"
#include "logcapture.h"
#include "testthings.h"
#include "thingmanager.h"
#include "zoltasettings.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace TestThings;

// Every case builds fresh thing and energy managers over a new temporary directory, then puts a
// ChargingSessionsManager on the stack and judges it by counting captured log lines and by spying
// on its database's signals.
class tst_ChargerDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void qualification_data();
    void qualification();
    void adoptedOnceAtStartAndWhenAdded();
    void adoptingTwice();
    void removalForgetsTheCharger();
    void unlistedStateDoesNothing();

private:
    // Serves as both the settings and the storage path; cleanup destroys it last, after every
    // object that could still use its files.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ThingManager> m_thingManager;
    std::unique_ptr<EnergyManager> m_energyManager;
    // Counts captured messages containing a given text; counts begin only once it exists.
    std::unique_ptr<LogCapture> m_log;
};

void tst_ChargerDiscovery::initTestCase()
{
    // No test here needs a bus; keep the energy-manager client away from the machine's own.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zolta-test-no-system-bus");
}

void tst_ChargerDiscovery::init()
{
    // A new directory for each case, so no settings or stored sessions carry over from the
    // previous one.
    m_dir = std::make_unique<QTemporaryDir>();
    // Both paths are set before any manager is created, so whatever they read or write lands in
    // this case's directory.
    ZoltaSettings::setSettingsPath(m_dir->path());
    ZoltaSettings::setStoragePath(m_dir->path());
    m_thingManager = std::make_unique<ThingManager>();
    m_energyManager = std::make_unique<EnergyManager>();
    // Created after the managers, so the counts of a case start at zero.
    m_log = std::make_unique<LogCapture>();
}

void tst_ChargerDiscovery::cleanup()
{
    m_log.reset();
    m_thingManager.reset();
    m_energyManager.reset();
    // The directory goes last, once nothing that writes into it is left.
    m_dir.reset();
}

void tst_ChargerDiscovery::qualification_data()
{
    QTest::addColumn<QStringList>("interfaces");
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<bool>("monitored");

    // Each row changes one thing in a charger that qualifies: it needs the "evcharger" interface,
    // a "pluggedIn" state and at least one of "sessionEnergy" or "totalEnergyConsumed". Names are
    // matched with their case, and an extra interface such as "rfid" does not disqualify.
    const QStringList charger {"evcharger"};
    QTest::newRow("all states") << charger << QStringList {"pluggedIn", "sessionEnergy", "totalEnergyConsumed"} << true;
    QTest::newRow("session energy only") << charger << QStringList {"pluggedIn", "sessionEnergy"} << true;
    QTest::newRow("meter only") << charger << QStringList {"pluggedIn", "totalEnergyConsumed"} << true;
    QTest::newRow("with rfid") << QStringList {"evcharger", "rfid"} << QStringList {"pluggedIn", "sessionEnergy"}
                               << true;
    QTest::newRow("no pluggedIn") << charger << QStringList {"sessionEnergy", "totalEnergyConsumed"} << false;
    QTest::newRow("no energy state") << charger << QStringList {"pluggedIn", "currentPower"} << false;
    QTest::newRow("not an evcharger") << QStringList {"smartmeterconsumer"}
                                      << QStringList {"pluggedIn", "sessionEnergy", "totalEnergyConsumed"} << false;
    QTest::newRow("interface case differs")
        << QStringList {"EVCharger"} << QStringList {"pluggedIn", "sessionEnergy"} << false;
    QTest::newRow("state case differs") << charger << QStringList {"PluggedIn", "sessionEnergy"} << false;
}

void tst_ChargerDiscovery::qualification()
{
    QFETCH(QStringList, interfaces);
    QFETCH(QStringList, states);
    QFETCH(bool, monitored);

    QList<StateSpec> stateSpecs;
    // "pluggedIn" is typed Bool and every other state Double, so only the names differ between
    // rows.
    for (const QString &state : states)
        stateSpecs.append({state, state == QLatin1String("pluggedIn") ? QMetaType::Bool : QMetaType::Double, {}});
    const ThingClass thingClass = makeClass(QStringLiteral("candidate"), interfaces, stateSpecs);

    // The manager exists before the thing is added, so qualification runs through the thing-added
    // path, not the startup scan.
    ChargingSessionsManager manager(m_energyManager.get(), m_thingManager.get());
    addThing(m_thingManager.get(), QUuid::createUuid(), QStringLiteral("Candidate"), thingClass, stateSpecs);
    // One "Start monitoring" line when the thing qualifies, none otherwise.
    QCOMPARE(m_log->count(QStringLiteral("Start monitoring charging sessions for")), monitored ? 1 : 0);
}

void tst_ChargerDiscovery::adoptedOnceAtStartAndWhenAdded()
{
    Thing *existing = addThing(m_thingManager.get(), QUuid::createUuid(), QStringLiteral("Existing"), chargerClass(),
        chargerStates(false, 0.0));
    // The car has the "electricvehicle" interface and no states, so the startup scan must pass it
    // over.
    addThing(m_thingManager.get(), QUuid::createUuid(), QStringLiteral("Car"),
        makeClass(QStringLiteral("car"), {QStringLiteral("electricvehicle")}, {}), {});

    ChargingSessionsManager manager(m_energyManager.get(), m_thingManager.get());
    // Only the charger that existed before construction is adopted at start.
    QCOMPARE(m_log->count(QStringLiteral("Start monitoring charging sessions for")), 1);

    Thing *addedLater = addThing(m_thingManager.get(), QUuid::createUuid(), QStringLiteral("Added later"),
        chargerClass(), chargerStates(false, 0.0));
    // The charger added after construction is adopted through the thing-added path, which raises
    // the count to 2.
    QCOMPARE(m_log->count(QStringLiteral("Start monitoring charging sessions for")), 2);

    // Both are followed: plugging a car into either starts its session.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));
    // One expected warning for each plug-in, since neither charger has a car associated; each
    // ignoreMessage covers a single message.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));
    QSignalSpy added(manager.database(), &ChargingSessionsDatabase::databaseSessionAdded);
    existing->setStateValue(QStringLiteral("pluggedIn"), true);
    addedLater->setStateValue(QStringLiteral("pluggedIn"), true);
    // Sessions are added asynchronously, hence the polling; they arrive in plug-in order, and the
    // first signal argument carries the charger's id.
    QTRY_COMPARE(added.count(), 2);
    QCOMPARE(added.at(0).at(0).value<ThingId>(), existing->id());
    QCOMPARE(added.at(1).at(0).value<ThingId>(), addedLater->id());
}

void tst_ChargerDiscovery::adoptingTwice()
{
    Thing *charger = addThing(m_thingManager.get(), QUuid::createUuid(), QStringLiteral("Wallbox"), chargerClass(),
        chargerStates(false, 0.0));
    ChargingSessionsManager manager(m_energyManager.get(), m_thingManager.get());
    // Announcing an already adopted charger again must log no second start and connect nothing
    // twice.
    manager.onThingAdded(charger);
    QCOMPARE(m_log->count(QStringLiteral("Start monitoring charging sessions for")), 1);

    // One connection: a plug-in starts exactly one session.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));
    QSignalSpy added(manager.database(), &ChargingSessionsDatabase::databaseSessionAdded);
    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    QVERIFY(added.wait());
    // The database line appears once, so the state change reached the session logic through a
    // single connection.
    QCOMPARE(m_log->count(QStringLiteral("--> Logging the start of the session in the database")), 1);
}

void tst_ChargerDiscovery::removalForgetsTheCharger()
{
    Thing *charger = addThing(m_thingManager.get(), QUuid::createUuid(), QStringLiteral("Wallbox"), chargerClass(),
        chargerStates(false, 0.0));
    ChargingSessionsManager manager(m_energyManager.get(), m_thingManager.get());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("but there is no car associated yet"));
    QSignalSpy added(manager.database(), &ChargingSessionsDatabase::databaseSessionAdded);
    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    // A session is open before the removal.
    QVERIFY(added.wait());

    // The host announces the removal while the thing object still exists.
    manager.onThingRemoved(charger->id());
    QCOMPARE(m_log->count(QStringLiteral("Stop monitoring charging sessions for")), 1);

    // Its open session is forgotten (it stays open in the store) and its states no longer reach the manager.
    QTest::ignoreMessage(QtWarningMsg,
        "Could not finish session due to plugged out event because there is no "
        "active session for this charger.");
    // Called directly, the slot finds no active session for the removed charger and warns instead
    // of finishing one.
    manager.onEvChargerPluggedInChanged(charger, false);
    m_log->clear();
    charger->setStateValue(QStringLiteral("pluggedIn"), false);
    // Nothing is logged after the state change, so the connection to the charger's states was cut.
    QVERIFY(m_log->messages().isEmpty());

    // An id that is not monitored is ignored without a message.
    manager.onThingRemoved(QUuid::createUuid());
    QVERIFY(m_log->messages().isEmpty());
}

void tst_ChargerDiscovery::unlistedStateDoesNothing()
{
    Thing *charger = addThing(m_thingManager.get(), QUuid::createUuid(), QStringLiteral("Wallbox"), chargerClass(),
        chargerStates(false, 0.0));
    ChargingSessionsManager manager(m_energyManager.get(), m_thingManager.get());
    // The test waits for this reply before clearing the log, so messages logged until then are not
    // counted.
    QSignalSpy idle(manager.database()->fetchOpenSessions(), &ProcessReply::finished);
    QVERIFY(idle.wait());
    m_log->clear();

    charger->setStateValue(QStringLiteral("currentPower"), 7400.0);
    // "currentPower" is not a state the session logic acts on here, so changing it must log
    // nothing; on failure the message lists whatever was logged.
    QVERIFY2(m_log->messages().isEmpty(), qPrintable(m_log->messages().join('\n')));
}

QTEST_GUILESS_MAIN(tst_ChargerDiscovery)
#include "tst_chargerdiscovery.moc"
