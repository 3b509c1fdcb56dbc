// SPDX-License-Identifier: GPL-3.0-or-later
#include "energymanager.h"
#include "energymanagerdbusclient.h"
#include "energymanagerdbusservice.h"

#include "energymanagerservicefixture.h"
#include "privatesystembus.h"

#include <QDBusConnection>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Service method names passed to setReplyOverride and setMethodFailure to force their reply or
// error.
const QString configurationsMethod = QStringLiteral("chargingConfigurations");
const QString statesMethod = QStringLiteral("chargingStates");

// A mirrored entry. A null id leaves "evChargerId" out; the second key only makes versions distinguishable.
QVariantMap entry(const QVariant &evChargerId, const QString &assignedCarId)
{
    QVariantMap map {{QStringLiteral("assignedCarId"), assignedCarId}};
    if (!evChargerId.isNull())
        map.insert(QStringLiteral("evChargerId"), evChargerId);
    return map;
}

// Turns maps into the QVariantList the client's getters return, so QCOMPARE compares like types.
QVariantList list(const QList<QVariantMap> &maps)
{
    QVariantList result;
    for (const QVariantMap &map : maps)
        result.append(map);
    return result;
}

} // namespace

// A private system bus runs for the whole case, and each test gets a fresh
// EnergyManagerServiceFixture on it. Through run() a test changes the host's EnergyManager or
// drives the EnergyManagerDbusService directly, and registerService and unregisterService make the
// service appear on and leave the bus. A client then mirrors the charging configurations and
// charging states lists, filling them when built and following the service's signals. The tests
// compare its lists and its re-emitted signals, matching entries by evChargerId, for name loss,
// failing calls and odd replies.
class TestEnergyManagerDbusClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void mirrorsRunningServiceAtConstruction();
    void followsSignals_data();
    void followsSignals();
    void replyElementsBecomeMaps();
    void serviceLeavesAndReturns();
    void failingCallKeepsMirror_data();
    void failingCallKeepsMirror();
    void refreshWithoutServiceReportsUnavailable();
    void serviceOnSameConnection();

private:
    PrivateSystemBus m_bus;
    std::unique_ptr<EnergyManagerServiceFixture> m_service;
};

void TestEnergyManagerDbusClient::initTestCase()
{
    // Before anything in this process touches QDBusConnection::systemBus(): it would keep the machine's bus.
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    // Connecting here also shows that systemBus() now resolves to the private bus.
    QVERIFY(QDBusConnection::systemBus().isConnected());
}

void TestEnergyManagerDbusClient::init()
{
    // A new fixture per test, starting with the service unregistered, so state from one test
    // cannot reach the next.
    m_service = std::make_unique<EnergyManagerServiceFixture>(m_bus.address());
    QVERIFY(m_service->isConnected());
}

void TestEnergyManagerDbusClient::cleanup()
{
    m_service.reset();
}

void TestEnergyManagerDbusClient::mirrorsRunningServiceAtConstruction()
{
    const QVariantMap configuration = entry(QStringLiteral("charger-a"), QStringLiteral("car-1"));
    const QVariantMap state
        = {{QStringLiteral("evChargerId"), QStringLiteral("charger-a")}, {QStringLiteral("maxChargingCurrent"), 16}};
    // The content is set before registering, so the client built below finds it when it is made.
    m_service->run([&](EnergyManager *energyManager, EnergyManagerDbusService *) {
        energyManager->setChargingConfiguration(configuration);
        energyManager->setChargingState(state);
    });
    QVERIFY(m_service->registerService());

    EnergyManagerDbusClient client;
    // Compared right after construction with no wait: the client fetches both lists while it is
    // being built.
    QCOMPARE(client.chargingConfigurations(), list({configuration}));
    QCOMPARE(client.chargingStates(), list({state}));

    // The host's own changes reach the client through the service's signals.
    QSignalSpy added(&client, &EnergyManagerDbusClient::chargingConfigurationAdded);
    QSignalSpy removed(&client, &EnergyManagerDbusClient::chargingStateRemoved);
    const QVariantMap second = entry(QStringLiteral("charger-b"), QStringLiteral("car-2"));
    m_service->run([&](EnergyManager *energyManager, EnergyManagerDbusService *) {
        energyManager->setChargingConfiguration(second);
        energyManager->removeChargingState(QStringLiteral("charger-a"));
    });
    // The removal is the last change sent, so once it arrived the earlier addition has been
    // counted too.
    QTRY_COMPARE(removed.count(), 1);
    QCOMPARE(added.count(), 1);
    QCOMPARE(client.chargingConfigurations(), list({configuration, second}));
    // Removing charger-a's state leaves the states list empty.
    QCOMPARE(client.chargingStates(), QVariantList());
}

void TestEnergyManagerDbusClient::followsSignals_data()
{
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QVariant>("argument");
    QTest::addColumn<QVariantList>("initial");
    QTest::addColumn<QVariantList>("expected");
    QTest::addColumn<bool>("announced");

    const QString a = QStringLiteral("charger-a");
    const QString b = QStringLiteral("charger-b");
    const QVariantMap a1 = entry(a, QStringLiteral("car-1"));
    const QVariantMap a2 = entry(a, QStringLiteral("car-2"));
    const QVariantMap a3 = entry(a, QStringLiteral("car-3"));
    const QVariantMap b1 = entry(b, QStringLiteral("car-1"));
    const QVariantMap b2 = entry(b, QStringLiteral("car-2"));
    const QVariantMap anonymous1 = entry(QVariant(), QStringLiteral("car-1"));
    const QVariantMap anonymous2 = entry(QVariant(), QStringLiteral("car-2"));

    // Each row gives a signal and its argument, the list the service serves first, the expected
    // mirror afterwards, and whether the client re-emits. The rows show matching by evChargerId:
    // exact case, first match on duplicates, an entry without the key matched by the empty id, and
    // an unknown id appended on add or change but ignored on removal.
    QTest::newRow("configuration added") << "chargingConfigurationAdded" << QVariant(b1) << list({a1}) << list({a1, b1})
                                         << true;
    QTest::newRow("configuration added for present id replaces in place")
        << "chargingConfigurationAdded" << QVariant(a2) << list({a1, b1}) << list({a2, b1}) << true;
    QTest::newRow("configuration changed")
        << "chargingConfigurationChanged" << QVariant(b2) << list({a1, b1}) << list({a1, b2}) << true;
    QTest::newRow("configuration changed for unknown id appends")
        << "chargingConfigurationChanged" << QVariant(b1) << list({a1}) << list({a1, b1}) << true;
    QTest::newRow("configuration removed")
        << "chargingConfigurationRemoved" << QVariant(a) << list({a1, b1}) << list({b1}) << true;
    QTest::newRow("configuration removed for unknown id is ignored")
        << "chargingConfigurationRemoved" << QVariant(b) << list({a1}) << list({a1}) << false;
    QTest::newRow("configuration ids compare case-sensitively")
        << "chargingConfigurationRemoved" << QVariant(a.toUpper()) << list({a1}) << list({a1}) << false;
    QTest::newRow("duplicate ids: removal takes the first")
        << "chargingConfigurationRemoved" << QVariant(a) << list({a1, b1, a2}) << list({b1, a2}) << true;
    QTest::newRow("duplicate ids: change replaces the first")
        << "chargingConfigurationChanged" << QVariant(a3) << list({a1, a2}) << list({a3, a2}) << true;
    QTest::newRow("entry without id is removed by the empty id")
        << "chargingConfigurationRemoved" << QVariant(QString()) << list({anonymous1, a1}) << list({a1}) << true;
    QTest::newRow("entry without id is replaced by another without id")
        << "chargingConfigurationAdded" << QVariant(anonymous2) << list({a1, anonymous1}) << list({a1, anonymous2})
        << true;
    QTest::newRow("state added for present id replaces in place")
        << "chargingStateAdded" << QVariant(a2) << list({a1, b1}) << list({a2, b1}) << true;
    QTest::newRow("state changed for unknown id appends")
        << "chargingStateChanged" << QVariant(b1) << list({a1}) << list({a1, b1}) << true;
    QTest::newRow("state removed") << "chargingStateRemoved" << QVariant(a) << list({a1}) << QVariantList() << true;
    QTest::newRow("state removed for unknown id is ignored")
        << "chargingStateRemoved" << QVariant(b) << list({a1}) << list({a1}) << false;
}

void TestEnergyManagerDbusClient::followsSignals()
{
    QFETCH(QString, signal);
    QFETCH(QVariant, argument);
    QFETCH(QVariantList, initial);
    QFETCH(QVariantList, expected);
    QFETCH(bool, announced);

    // The signal's prefix chooses which of the two lists the row is about.
    const bool configurations = signal.startsWith(QStringLiteral("chargingConfiguration"));
    m_service->run([&](EnergyManager *, EnergyManagerDbusService *service) {
        // The override makes the client's first fetch return exactly the row's initial list.
        service->setReplyOverride(configurations ? configurationsMethod : statesMethod, initial);
    });
    QVERIFY(m_service->registerService());

    EnergyManagerDbusClient client;
    QCOMPARE(configurations ? client.chargingConfigurations() : client.chargingStates(), initial);

    // Every change signal of the affected list, so that a wrong or an extra one shows.
    const QByteArray prefix = configurations ? "chargingConfiguration" : "chargingState";
    // String signatures with the "2" prefix are what Qt's SIGNAL() macro produces, so the name can
    // be assembled per list: for states this is "2chargingStateAdded(QVariantMap)".
    QSignalSpy added(&client, QByteArray("2" + prefix + "Added(QVariantMap)").constData());
    QSignalSpy changed(&client, QByteArray("2" + prefix + "Changed(QVariantMap)").constData());
    QSignalSpy removed(&client, QByteArray("2" + prefix + "Removed(QString)").constData());
    // With the "s" this builds chargingConfigurationsUpdated or chargingStatesUpdated.
    QSignalSpy updated(&client, QByteArray("2" + prefix + "sUpdated(QVariantList)").constData());
    QSignalSpy errors(&client, &EnergyManagerDbusClient::errorOccurred);
    // A change of the other list, sent after the one under test, tells when the client has seen both.
    QSignalSpy marker(&client,
        configurations ? &EnergyManagerDbusClient::chargingStateChanged
                       : &EnergyManagerDbusClient::chargingConfigurationChanged);

    m_service->run([&](EnergyManager *, EnergyManagerDbusService *service) {
        const QByteArray name = signal.toLatin1();
        // Removal signals carry the id as a string and the others a whole map, so the argument's
        // type decides which signature is invoked.
        if (argument.typeId() == QMetaType::QString)
            QMetaObject::invokeMethod(service, name.constData(), Q_ARG(QString, argument.toString()));
        else
            QMetaObject::invokeMethod(service, name.constData(), Q_ARG(QVariantMap, argument.toMap()));
        // Uses the id "marker" in the other list, so it cannot touch the entries under test.
        const QVariantMap markerEntry = entry(QStringLiteral("marker"), QString());
        if (configurations)
            emit service->chargingStateChanged(markerEntry);
        else
            emit service->chargingConfigurationChanged(markerEntry);
    });
    // Signals from one sender arrive in order, so when the marker is seen the signal under test
    // has been handled.
    QVERIFY(marker.wait());

    QCOMPARE(configurations ? client.chargingConfigurations() : client.chargingStates(), expected);
    QSignalSpy *announcement = signal.endsWith(QStringLiteral("Added"))
        ? &added
        : (signal.endsWith(QStringLiteral("Changed")) ? &changed : &removed);
    // Each of the three spies fires once only if it is the matching one and the row is announced,
    // so an extra or wrong signal fails.
    for (QSignalSpy *spy : {&added, &changed, &removed})
        QCOMPARE(spy->count(), announced && spy == announcement ? 1 : 0);
    QCOMPARE(updated.count(), announced ? 1 : 0);
    if (announced) {
        // The re-emitted argument equals what the service sent, and the updated signal carries the
        // whole resulting list.
        QCOMPARE(announcement->first().first(), argument);
        QCOMPARE(updated.first().first().toList(), expected);
    }
    QCOMPARE(errors.count(), 0);
}

void TestEnergyManagerDbusClient::replyElementsBecomeMaps()
{
    const QVariantMap a1 = entry(QStringLiteral("charger-a"), QStringLiteral("car-1"));
    const QVariantMap a2 = entry(QStringLiteral("charger-a"), QStringLiteral("car-2"));
    const QVariantMap nested = {{QStringLiteral("evChargerId"), QStringLiteral("charger-b")},
        {QStringLiteral("limits"), QStringList {QStringLiteral("6"), QStringLiteral("16")}}};
    m_service->run([&](EnergyManager *, EnergyManagerDbusService *service) {
        // 42 and the string are not maps and come back as empty maps, at their positions; the
        // empty map stays as it is.
        service->setReplyOverride(
            configurationsMethod, {a1, 42, QStringLiteral("not a map"), QVariantMap(), a2, nested});
    });
    QVERIFY(m_service->registerService());

    EnergyManagerDbusClient client;
    // One map per element, in reply order; duplicates are kept as they came.
    QCOMPARE(client.chargingConfigurations(), list({a1, {}, {}, {}, a2, nested}));
}

void TestEnergyManagerDbusClient::serviceLeavesAndReturns()
{
    const QVariantMap configuration = entry(QStringLiteral("charger-a"), QStringLiteral("car-1"));
    const QVariantMap state = entry(QStringLiteral("charger-a"), QString());
    m_service->run([&](EnergyManager *energyManager, EnergyManagerDbusService *) {
        energyManager->setChargingConfiguration(configuration);
        energyManager->setChargingState(state);
    });

    // Built before the service is registered, so it starts empty and must pick the service up when
    // it appears.
    EnergyManagerDbusClient client;
    QCOMPARE(client.chargingConfigurations(), QVariantList());

    QSignalSpy configurationsUpdated(&client, &EnergyManagerDbusClient::chargingConfigurationsUpdated);
    QSignalSpy statesUpdated(&client, &EnergyManagerDbusClient::chargingStatesUpdated);
    QSignalSpy errors(&client, &EnergyManagerDbusClient::errorOccurred);

    // Two rounds show that losing and regaining the service can repeat.
    for (int round = 0; round < 2; ++round) {
        QVERIFY(m_service->registerService());
        // Configurations are fetched before states, so once states have updated, configurations
        // have too.
        QTRY_COMPARE(statesUpdated.count(), 1);
        QCOMPARE(configurationsUpdated.count(), 1);
        QCOMPARE(client.chargingConfigurations(), list({configuration}));
        QCOMPARE(client.chargingStates(), list({state}));
        configurationsUpdated.clear();
        statesUpdated.clear();

        // When the name leaves the bus, both lists are emptied and each is announced once with an
        // empty list.
        m_service->unregisterService();
        QTRY_COMPARE(statesUpdated.count(), 1);
        QCOMPARE(configurationsUpdated.count(), 1);
        QCOMPARE(configurationsUpdated.first().first().toList(), QVariantList());
        QCOMPARE(statesUpdated.first().first().toList(), QVariantList());
        QCOMPARE(client.chargingConfigurations(), QVariantList());
        QCOMPARE(client.chargingStates(), QVariantList());
        configurationsUpdated.clear();
        statesUpdated.clear();
    }
    QCOMPARE(errors.count(), 0);
}

void TestEnergyManagerDbusClient::failingCallKeepsMirror_data()
{
    QTest::addColumn<QString>("failingMethod");
    QTest::newRow("configurations") << configurationsMethod;
    // Here configurations are fetched without error, yet neither list changes below: the client
    // keeps both unless both fetches succeed.
    QTest::newRow("states after configurations succeeded") << statesMethod;
}

void TestEnergyManagerDbusClient::failingCallKeepsMirror()
{
    QFETCH(QString, failingMethod);

    const QVariantMap configuration = entry(QStringLiteral("charger-a"), QStringLiteral("car-1"));
    const QVariantMap state = entry(QStringLiteral("charger-a"), QString());
    m_service->run([&](EnergyManager *energyManager, EnergyManagerDbusService *) {
        energyManager->setChargingConfiguration(configuration);
        energyManager->setChargingState(state);
    });
    QVERIFY(m_service->registerService());
    EnergyManagerDbusClient client;
    QCOMPARE(client.chargingConfigurations(), list({configuration}));

    // The service now has other content for both lists, but one of them cannot be fetched.
    const QString message = QStringLiteral("energy manager is busy");
    const QVariantMap replacement = entry(QStringLiteral("charger-b"), QStringLiteral("car-2"));
    m_service->run([&](EnergyManager *, EnergyManagerDbusService *service) {
        service->setReplyOverride(configurationsMethod, list({replacement}));
        service->setReplyOverride(statesMethod, list({replacement}));
        service->setMethodFailure(failingMethod, message);
    });

    QSignalSpy errors(&client, &EnergyManagerDbusClient::errorOccurred);
    QSignalSpy configurationsUpdated(&client, &EnergyManagerDbusClient::chargingConfigurationsUpdated);
    QSignalSpy statesUpdated(&client, &EnergyManagerDbusClient::chargingStatesUpdated);
    // The refresh runs synchronously, so errors and updates can be counted without waiting.
    client.refreshChargingData();

    QCOMPARE(errors.count(), 1);
    // The error text is the message the service failed with.
    QCOMPARE(errors.first().first().toString(), message);
    QCOMPARE(client.chargingConfigurations(), list({configuration}));
    QCOMPARE(client.chargingStates(), list({state}));
    QCOMPARE(configurationsUpdated.count(), 0);
    QCOMPARE(statesUpdated.count(), 0);
}

// The fixture exists but never registers, so no service is on the bus.
void TestEnergyManagerDbusClient::refreshWithoutServiceReportsUnavailable()
{
    EnergyManagerDbusClient client;
    QSignalSpy errors(&client, &EnergyManagerDbusClient::errorOccurred);
    QSignalSpy configurationsUpdated(&client, &EnergyManagerDbusClient::chargingConfigurationsUpdated);

    client.refreshChargingData();
    // The refresh reports the missing service at once instead of calling it.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("EnergyManager DBus interface is not available"));
    QCOMPARE(configurationsUpdated.count(), 0);
}

// The daemon serves the energy manager on the very connection its plug-in's client uses.
void TestEnergyManagerDbusClient::serviceOnSameConnection()
{
    EnergyManager energyManager;
    // The service uses the same systemBus() connection the client uses, not the fixture's own
    // connection.
    EnergyManagerDbusService service(&energyManager, QDBusConnection::systemBus());
    const QVariantMap first = entry(QStringLiteral("charger-a"), QStringLiteral("car-1"));
    energyManager.setChargingConfiguration(first);
    QVERIFY(service.registerService());

    EnergyManagerDbusClient client;
    QCOMPARE(client.chargingConfigurations(), list({first}));

    QSignalSpy changed(&client, &EnergyManagerDbusClient::chargingConfigurationChanged);
    const QVariantMap second = entry(QStringLiteral("charger-a"), QStringLiteral("car-2"));
    // Same id, so this reaches the client as a change, not an addition.
    energyManager.setChargingConfiguration(second);
    QVERIFY(changed.wait());
    QCOMPARE(client.chargingConfigurations(), list({second}));

    QSignalSpy configurationsUpdated(&client, &EnergyManagerDbusClient::chargingConfigurationsUpdated);
    // Dropping the name on the shared connection is still noticed: the client empties its
    // configurations.
    service.unregisterService();
    QTRY_COMPARE(configurationsUpdated.count(), 1);
    QCOMPARE(client.chargingConfigurations(), QVariantList());
}

QTEST_GUILESS_MAIN(TestEnergyManagerDbusClient)
#include "tst_energymanagerdbusclient.moc"
