// SPDX-License-Identifier: GPL-3.0-or-later
#include "energymanager.h"
#include "energymanagerjsonhandler.h"
#include "jsonrpcserver.h"
#include "jsonrpctestclient.h"
#include "thingmanager.h"
#include "thingsfile.h"
#include "thingsjsonhandler.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

namespace {

// The braced text form. The loader and the API report ids in this form even when the input spelled
// them without braces, so results are compared against this exact string.
const QString chargerId = QStringLiteral("{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e8f}");
// In the fixture the car's own id is written without braces, while the configuration's
// assignedCarId has them. Both spellings must resolve to this one id.
const QString carId = QStringLiteral("{1a2b3c4d-0000-4000-8000-000000000001}");

// The wallbox declares four state types but gives values for only two. phases falls back to its
// defaultValue of 3, and authorizedUsername, with no default, to an empty string.
// authorizedUsername also carries an explicit id, which typeIdsAreStable checks against the
// name-derived ids. The car's class declares no state types, so its states object is empty.
const QByteArray thingsFile = R"({
  "things": [
    { "id": "{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e8f}", "name": "Garage wallbox",
      "thingClass": { "name": "wallbox", "interfaces": ["evcharger", "rfid"],
        "stateTypes": [ {"name": "pluggedIn", "type": "bool"}, {"name": "sessionEnergy", "type": "double"},
                        {"name": "phases", "type": "int", "defaultValue": 3},
                        {"name": "authorizedUsername", "type": "QString",
                         "id": "{99999999-0000-4000-8000-000000000009}"} ],
        "actionTypes": [ {"name": "power", "paramTypes": [ {"name": "power", "type": "bool"} ]} ],
        "paramTypes": [ {"name": "serialNumber", "type": "QString"} ] },
      "params": { "serialNumber": "SN-0042" },
      "states": { "pluggedIn": true, "sessionEnergy": 2 } },
    { "id": "1a2b3c4d-0000-4000-8000-000000000001", "name": "Family car",
      "thingClass": { "name": "car", "interfaces": ["electricvehicle"] } }
  ],
  "chargingConfigurations": [ { "evChargerId": "0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e8f",
                                "assignedCarId": "{1a2b3c4d-0000-4000-8000-000000000001}" } ]
})";

} // namespace

// Exercises the things file loader and the JSON-RPC API of both handlers against managers and a
// server that init builds anew before every test function.
class TestHostApi : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void loadsThingsFile();
    void typeIdsAreStable();
    void rejectsMalformedFile_data();
    void rejectsMalformedFile();

    void getThings();
    void setStateValue();
    void executeAction();
    void chargingConfigurations();
    void refusedCalls_data();
    void refusedCalls();

private:
    // Each pointer is created in init and deleted in cleanup, so no state carries over from one
    // test function to the next.
    ThingManager *m_thingManager = nullptr;
    EnergyManager *m_energyManager = nullptr;
    JsonRpcServer *m_server = nullptr;
    JsonRpcTestClient *m_client = nullptr;
    // Owned by m_thingManager; the pointer is valid only until cleanup deletes that manager.
    Thing *m_charger = nullptr;
};

// Loads the fixture, keeps the wallbox, registers both handlers on a server and connects a client
// to it. Tests that change states or configurations can therefore rely on the fixture's values at
// their start.
void TestHostApi::init()
{
    m_thingManager = new ThingManager(this);
    m_energyManager = new EnergyManager(this);
    QString error;
    // QVERIFY2 prints the loader's error text when loading fails.
    QVERIFY2(ThingsFile::loadData(thingsFile, m_thingManager, m_energyManager, &error), qPrintable(error));
    m_charger = m_thingManager->findThing(QUuid::fromString(chargerId));
    QVERIFY(m_charger);

    m_server = new JsonRpcServer(this);
    // The handler is given the thing manager as well as the energy manager, because charging
    // configuration calls check their charger and car ids against the known things. The refused
    // calls below answer with "Unknown thing" for such ids.
    m_server->registerHandler(new ThingsJsonHandler(m_thingManager, m_server));
    m_server->registerHandler(new EnergyManagerJsonHandler(m_energyManager, m_thingManager, m_server));
    // Port 0 lets the system choose a free port; serverPort() then reports the one actually bound.
    QVERIFY(m_server->listen(0));
    // The client has no parent, unlike the other objects, so cleanup must delete it explicitly.
    m_client = new JsonRpcTestClient;
    QVERIFY(m_client->connectTo(m_server->serverPort()));
}

void TestHostApi::cleanup()
{
    // The client goes first, while the server it is connected to still exists. The managers go
    // last, after the server whose handlers were given pointers to them.
    delete m_client;
    delete m_server;
    delete m_thingManager;
    delete m_energyManager;
}

// Uses local managers instead of init's, so that the signal connections exist before loading
// starts and see every thing as it is added.
void TestHostApi::loadsThingsFile()
{
    ThingManager thingManager;
    EnergyManager energyManager;
    // Creating a thing announces it, but not its initial states.
    int stateChanges = 0;
    QVariant pluggedInWhenAdded;
    // Reading pluggedIn inside the thingAdded handler shows that a thing's states from the file
    // are already set when it is announced.
    connect(&thingManager, &ThingManager::thingAdded, this, [&](Thing *thing) {
        if (thing->hasState(QStringLiteral("pluggedIn")))
            pluggedInWhenAdded = thing->stateValue(QStringLiteral("pluggedIn"));
        // Any stateValueChanged during loading would count here; the expected total is zero.
        connect(thing, &Thing::stateValueChanged, this, [&] { ++stateChanges; });
    });
    QSignalSpy configurationsAdded(&energyManager, &EnergyManager::chargingConfigurationAdded);
    QString error;
    QVERIFY(ThingsFile::loadData(thingsFile, &thingManager, &energyManager, &error));

    QCOMPARE(thingManager.things().count(), 2);
    QCOMPARE(pluggedInWhenAdded, QVariant(true));
    QCOMPARE(stateChanges, 0);

    Thing *charger = thingManager.findThing(QUuid::fromString(chargerId));
    QVERIFY(charger);
    QCOMPARE(charger->name(), QStringLiteral("Garage wallbox"));
    QCOMPARE(charger->thingClass().interfaces(), QStringList({"evcharger", "rfid"}));
    QCOMPARE(charger->paramValue(QStringLiteral("serialNumber")), QVariant(QStringLiteral("SN-0042")));
    // Values take the declared type: 2 in the file is a double state.
    QCOMPARE(charger->stateValue(QStringLiteral("sessionEnergy")).metaType().id(), int(QMetaType::Double));
    QCOMPARE(charger->stateValue(QStringLiteral("sessionEnergy")).toDouble(), 2.0);
    // phases has no value in the file, so this 3 comes from the state type's defaultValue.
    QCOMPARE(charger->stateValue(QStringLiteral("phases")), QVariant(3));
    // No value and no default yields an empty QString of the declared type, not an invalid
    // QVariant.
    QCOMPARE(charger->stateValue(QStringLiteral("authorizedUsername")), QVariant(QString()));
    // Asking for an undeclared state name returns an invalid QVariant rather than failing.
    QVERIFY(!charger->stateValue(QStringLiteral("nope")).isValid());

    QVERIFY(thingManager.findThing(QUuid::fromString(carId)));
    // Only the wallbox lists evcharger among its interfaces; the car's class has only
    // electricvehicle.
    QCOMPARE(thingManager.things().filterByInterface(QStringLiteral("evcharger")).count(), 1);

    // Ids are kept in one text form, so the configuration's identity compares equal with the thing's id.
    QCOMPARE(configurationsAdded.count(), 1);
    // The list holds maps keyed by evChargerId and assignedCarId.
    const QVariantMap configuration = energyManager.chargingConfigurations().value(0).toMap();
    // The file wrote evChargerId without braces, yet it reads back in the braced form of
    // chargerId.
    QCOMPARE(configuration.value("evChargerId").toString(), chargerId);
    QCOMPARE(configuration.value("assignedCarId").toString(), carId);
}

// Type ids are derived from a path string such as "class/wallbox/state/pluggedIn". Comparing
// against ThingsFile::typeId of that path shows the same path always yields the same id.
void TestHostApi::typeIdsAreStable()
{
    const StateType pluggedIn = m_charger->thingClass().stateTypes().findByName(QStringLiteral("pluggedIn"));
    QCOMPARE(pluggedIn.id(), ThingsFile::typeId(QStringLiteral("class/wallbox/state/pluggedIn")));
    // The declared "bool" is stored as QMetaType::Bool, the same type names the loader accepts in
    // stateTypes.
    QCOMPARE(pluggedIn.type(), QMetaType::Bool);
    QCOMPARE(m_charger->thingClass().id(), ThingsFile::typeId(QStringLiteral("class/wallbox")));
    QCOMPARE(m_charger->thingClass().actionTypes().findByName("power").paramTypes().findByName("power").id(),
        ThingsFile::typeId(QStringLiteral("class/wallbox/action/power/param/power")));
    // A name-based id is a fixed value, the same in every process.
    QCOMPARE(ThingsFile::typeId(QStringLiteral("class/wallbox")),
        QUuid::createUuidV5(
            QUuid::fromString(u"{d77b9ec3-35ef-4fa1-a4a7-616bcc075f14}"), QStringLiteral("class/wallbox")));
    // Sha1 marks a version 5, name-based UUID, which agrees with the comparison against
    // createUuidV5 above.
    QCOMPARE(ThingsFile::typeId(QStringLiteral("class/wallbox")).version(), QUuid::Sha1);
    // An id given in the file wins.
    QCOMPARE(m_charger->thingClass().stateTypes().findByName(QStringLiteral("authorizedUsername")).id(),
        QUuid::fromString(u"{99999999-0000-4000-8000-000000000009}"));
}

// Each row pairs a malformed document with a fragment of the expected error. The test checks only
// that the error contains the fragment, so rows give just the distinctive part. Location prefixes
// such as "things[0].thingClass" name where in the document the problem was found.
void TestHostApi::rejectsMalformedFile_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");

    const QByteArray cls = R"("thingClass": {"name": "c", "stateTypes": [{"name": "on", "type": "bool"}],
                               "paramTypes": [{"name": "p", "type": "int"}]})";
    // Builds a one-thing document whose class is cls and appends extra inside the thing object.
    // For example, thing(", \"params\": {\"q\": 1}") places params next to thingClass before the
    // closing braces.
    const auto thing = [&](const QByteArray &extra) {
        return QByteArray(R"({"things": [{"id": "{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e8f}", "name": "A", )") + cls + extra
            + "}]}";
    };
    QTest::newRow("not JSON") << QByteArray("{things") << "not valid JSON";
    QTest::newRow("not an object") << QByteArray("[]") << "must hold a JSON object";
    QTest::newRow("things not a list") << QByteArray(R"({"things": {}})") << "\"things\" must be an array";
    QTest::newRow("thing not an object") << QByteArray(R"({"things": [1]})") << "things[0]: must be an object";
    // Both a missing id and the non-UUID "x" in the next row produce the same message.
    QTest::newRow("thing without id") << QByteArray(R"({"things": [{"name": "A", "thingClass": {"name": "c"}}]})")
                                      << "things[0]: \"id\" must be a UUID";
    QTest::newRow("thing with a bad id") << QByteArray(
        R"({"things": [{"id": "x", "name": "A", "thingClass": {"name": "c"}}]})")
                                         << "things[0]: \"id\" must be a UUID";
    QTest::newRow("thing without name") << QByteArray(
        R"({"things": [{"id": "{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e8f}", "thingClass": {"name": "c"}}]})")
                                        << "things[0]: \"name\" must be a non-empty string";
    QTest::newRow("thing without class") << QByteArray(
        R"({"things": [{"id": "{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e8f}", "name": "A"}]})")
                                         << "things[0].thingClass: must be an object";
    // The second entry repeats the first id without braces. Because ids are compared as UUIDs, not
    // text, it counts as a duplicate and is reported at index 1.
    QTest::newRow("duplicate thing id") << QByteArray(
        R"({"things": [{"id": "{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e8f}", "name": "A", "thingClass": {"name": "c"}},
                                     {"id": "0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e8f", "name": "B", "thingClass": {"name": "c"}}]})")
                                        << "things[1]: duplicate thing id";
    // "float" is not among the accepted type names; the fixture uses bool, double, int and
    // QString.
    QTest::newRow("unknown state type") << QByteArray(
        R"({"things": [{"id": "{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e8f}", "name": "A",
                          "thingClass": {"name": "c", "stateTypes": [{"name": "on", "type": "float"}]}}]})")
                                        << "things[0].thingClass.stateTypes[0]: \"type\" must be one of";
    QTest::newRow("interfaces not strings")
        << QByteArray(R"({"things": [{"id": "{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e8f}", "name": "A",
                          "thingClass": {"name": "c", "interfaces": [1]}}]})")
        << "\"interfaces\" must hold strings";
    QTest::newRow("unknown state") << thing(R"(, "states": {"off": true})") << "state \"off\" is not a state type";
    QTest::newRow("state of the wrong type")
        << thing(R"(, "states": {"on": "yes"})") << "state \"on\" does not fit its type";
    QTest::newRow("unknown param") << thing(R"(, "params": {"q": 1})") << "param \"q\" is not a param type";
    // 1.5 has a fraction, so it cannot be the declared int.
    QTest::newRow("param of the wrong type") << thing(R"(, "params": {"p": 1.5})") << "param \"p\" does not fit";
    // 1e10 exceeds the int maximum of 2147483647, so it is refused rather than truncated.
    QTest::newRow("int param beyond int") << thing(R"(, "params": {"p": 1e10})") << "param \"p\" does not fit";
    // This document has no things at all, so the charger named by the configuration is unknown.
    QTest::newRow("configuration for an unknown charger")
        << QByteArray(R"({"chargingConfigurations": [{"evChargerId": "{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e8f}"}]})")
        << "chargingConfigurations[0]: \"evChargerId\" must be the id of a thing";
    QTest::newRow("configuration with an unknown car") << thing("").replace(
        "]}", R"(], "chargingConfigurations": [{"evChargerId": "{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e8f}",
                                                                     "assignedCarId": "nope"}]})")
                                                       << "\"assignedCarId\" must be the id of a thing";
}

// Uses fresh managers for each row, so the counts at the end show what the failed load left
// behind.
void TestHostApi::rejectsMalformedFile()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);

    ThingManager thingManager;
    EnergyManager energyManager;
    QString errorString;
    QVERIFY(!ThingsFile::loadData(json, &thingManager, &energyManager, &errorString));
    QVERIFY2(errorString.contains(error), qPrintable(errorString));
    // All or nothing.
    QCOMPARE(thingManager.things().count(), 0);
    QCOMPARE(energyManager.chargingConfigurations().count(), 0);
}

// Things are listed in file order, which is why index 0 is the wallbox. Params and states are
// objects keyed by type name, not by type id.
void TestHostApi::getThings()
{
    const QJsonObject response = m_client->call(QStringLiteral("Things.GetThings"));
    QCOMPARE(response.value("status").toString(), QStringLiteral("success"));
    const QJsonArray things = response.value("params").toObject().value("things").toArray();
    QCOMPARE(things.size(), 2);
    const QJsonObject charger = things.at(0).toObject();
    QCOMPARE(charger.value("id").toString(), chargerId);
    QCOMPARE(charger.value("name").toString(), QStringLiteral("Garage wallbox"));
    QCOMPARE(charger.value("interfaces").toArray(), QJsonArray({"evcharger", "rfid"}));
    QCOMPARE(charger.value("params").toObject(), QJsonObject({{"serialNumber", "SN-0042"}}));
    // sessionEnergy is written as the double 2.0, phases comes from its default, and the null
    // authorizedUsername is sent as an empty string.
    QCOMPARE(charger.value("states").toObject(),
        QJsonObject({{"pluggedIn", true}, {"sessionEnergy", 2.0}, {"phases", 3}, {"authorizedUsername", ""}}));
    // The car's class declares no state types, so its states object is empty rather than missing.
    QCOMPARE(things.at(1).toObject().value("states").toObject(), QJsonObject());
}

// Changes two wallbox states over the API and follows each one through the thing's
// stateValueChanged signal.
void TestHostApi::setStateValue()
{
    QSignalSpy changed(m_charger, &Thing::stateValueChanged);
    // Thing ids are taken with or without braces; 7 becomes the state's double.
    const QJsonObject response = m_client->call(QStringLiteral("Things.SetStateValue"),
        {{"thingId", QUuid::fromString(chargerId).toString(QUuid::WithoutBraces)}, {"stateName", "sessionEnergy"},
            {"value", 7}});
    QCOMPARE(response.value("status").toString(), QStringLiteral("success"));
    QCOMPARE(changed.count(), 1);
    // The first signal argument is the state type id, not the state's name.
    QCOMPARE(
        changed.at(0).at(0).value<QUuid>(), ThingsFile::typeId(QStringLiteral("class/wallbox/state/sessionEnergy")));
    // The int 7 sent by the client arrives as a double, converted to the state's declared type
    // before the signal is emitted.
    QCOMPARE(changed.at(0).at(1).metaType().id(), int(QMetaType::Double));
    QCOMPARE(changed.at(0).at(1).toDouble(), 7.0);
    QCOMPARE(m_charger->stateValue(QStringLiteral("sessionEnergy")).toDouble(), 7.0);

    QCOMPARE(m_client
                 ->call(QStringLiteral("Things.SetStateValue"),
                     {{"thingId", chargerId}, {"stateName", "authorizedUsername"}, {"value", "alice"}})
                 .value("status")
                 .toString(),
        QStringLiteral("success"));
    QCOMPARE(m_charger->stateValue(QStringLiteral("authorizedUsername")), QVariant(QStringLiteral("alice")));
    // One signal per successful call; the string state took no conversion.
    QCOMPARE(changed.count(), 2);
}

// ExecuteAction runs nothing itself. It builds an Action from the call's params and actor fields
// and emits actionExecuted with it, together with the status the caller chose, which defaults to
// ThingErrorNoError when omitted.
void TestHostApi::executeAction()
{
    QSignalSpy executed(m_thingManager, &ThingManager::actionExecuted);
    QCOMPARE(m_client
                 ->call(QStringLiteral("Things.ExecuteAction"),
                     {{"thingId", chargerId}, {"actionName", "power"}, {"params", QJsonObject {{"power", true}}},
                         {"actorUsername", "alice"}, {"actorDisplayName", "Alice"}, {"sourceName", "app"}})
                 .value("status")
                 .toString(),
        QStringLiteral("success"));
    QCOMPARE(executed.count(), 1);
    const Action action = executed.at(0).at(0).value<Action>();
    QCOMPARE(action.thingId(), QUuid::fromString(chargerId));
    QCOMPARE(action.actionTypeId(), ThingsFile::typeId(QStringLiteral("class/wallbox/action/power")));
    // Action params are keyed by param type id, derived from the path through class, action and
    // param name.
    QCOMPARE(action.params().paramValue(ThingsFile::typeId(QStringLiteral("class/wallbox/action/power/param/power"))),
        QVariant(true));
    QCOMPARE(action.actorUsername(), QStringLiteral("alice"));
    QCOMPARE(action.actorDisplayName(), QStringLiteral("Alice"));
    QCOMPARE(action.sourceName(), QStringLiteral("app"));
    QCOMPARE(executed.at(0).at(1).value<Thing::ThingError>(), Thing::ThingErrorNoError);

    // The status may be given by name or by number.
    m_client->call(QStringLiteral("Things.ExecuteAction"),
        {{"thingId", chargerId}, {"actionName", "power"}, {"status", "ThingErrorHardwareFailure"}});
    // The responses of these two calls are not checked; only the signals they cause are.
    m_client->call(
        QStringLiteral("Things.ExecuteAction"), {{"thingId", chargerId}, {"actionName", "power"}, {"status", 3}});
    QCOMPARE(executed.count(), 3);
    QCOMPARE(executed.at(1).at(1).value<Thing::ThingError>(), Thing::ThingErrorHardwareFailure);
    // 3 selects ThingErrorInvalidParameter, the fourth name in the ThingError list that the
    // "status out of range" error spells out.
    QCOMPARE(executed.at(2).at(1).value<Thing::ThingError>(), Thing::ThingErrorInvalidParameter);
    // The second call passed no actor fields, so the first call's values are not carried over.
    QVERIFY(executed.at(1).at(0).value<Action>().actorUsername().isEmpty());
}

// The fixture already holds a configuration for the wallbox. The first Set therefore changes it,
// Remove deletes it, and the last Set adds a new one.
void TestHostApi::chargingConfigurations()
{
    QSignalSpy added(m_energyManager, &EnergyManager::chargingConfigurationAdded);
    QSignalSpy changed(m_energyManager, &EnergyManager::chargingConfigurationChanged);
    QSignalSpy removed(m_energyManager, &EnergyManager::chargingConfigurationRemoved);

    // Assign no car: the configuration is replaced, keeping the identity's text form.
    QCOMPARE(m_client
                 ->call(QStringLiteral("EnergyManager.SetChargingConfiguration"),
                     {{"evChargerId", QUuid::fromString(chargerId).toString(QUuid::WithoutBraces)}})
                 .value("status")
                 .toString(),
        QStringLiteral("success"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(added.count(), 0);
    // The omitted car becomes a null QString, and the charger id sent without braces is reported
    // in braced form.
    QCOMPARE(changed.at(0).at(0).toMap(), QVariantMap({{"evChargerId", chargerId}, {"assignedCarId", QString()}}));

    QCOMPARE(m_client
                 ->call(QStringLiteral("EnergyManager.RemoveChargingConfiguration"),
                     {{"evChargerId", QUuid::fromString(chargerId).toString(QUuid::WithoutBraces)}})
                 .value("status")
                 .toString(),
        QStringLiteral("success"));
    QCOMPARE(removed.count(), 1);
    // The removed signal carries only the charger id, as a string.
    QCOMPARE(removed.at(0).at(0).toString(), chargerId);

    QCOMPARE(m_client
                 ->call(QStringLiteral("EnergyManager.SetChargingConfiguration"),
                     {{"evChargerId", chargerId}, {"assignedCarId", carId}})
                 .value("status")
                 .toString(),
        QStringLiteral("success"));
    QCOMPARE(added.count(), 1);
    QCOMPARE(added.at(0).at(0).toMap(), QVariantMap({{"evChargerId", chargerId}, {"assignedCarId", carId}}));
    // Removing and adding again leaves exactly one configuration, as at the start.
    QCOMPARE(m_energyManager->chargingConfigurations().count(), 1);
}

// Each row names a method, its params and the exact error text. refusedCalls compares the whole
// error string, unlike the fragment match in rejectsMalformedFile.
void TestHostApi::refusedCalls_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QJsonObject>("params");
    QTest::addColumn<QString>("error");

    const QString unknownThing = QStringLiteral("{55555555-0000-4000-8000-000000000005}");
    QTest::newRow("state of an unknown thing")
        << "Things.SetStateValue"
        << QJsonObject {{"thingId", unknownThing}, {"stateName", "pluggedIn"}, {"value", true}}
        << QStringLiteral("Unknown thing \"%1\"").arg(unknownThing);
    // An id that is not a UUID gets the same "Unknown thing" answer as an unknown UUID, quoting
    // the text as sent.
    QTest::newRow("thing id that is no UUID")
        << "Things.SetStateValue" << QJsonObject {{"thingId", "garage"}, {"stateName", "pluggedIn"}, {"value", true}}
        << "Unknown thing \"garage\"";
    QTest::newRow("unknown state") << "Things.SetStateValue"
                                   << QJsonObject {{"thingId", chargerId}, {"stateName", "nope"}, {"value", true}}
                                   << "Unknown state \"nope\" of thing \"Garage wallbox\"";
    // The string "false" is not converted to a bool.
    QTest::newRow("state value of the wrong type")
        << "Things.SetStateValue"
        << QJsonObject {{"thingId", chargerId}, {"stateName", "pluggedIn"}, {"value", "false"}}
        << "Invalid value for state \"pluggedIn\": expected bool";
    // -3e9 is below the int minimum of -2147483648, so phases refuses it.
    QTest::newRow("int state value beyond int")
        << "Things.SetStateValue" << QJsonObject {{"thingId", chargerId}, {"stateName", "phases"}, {"value", -3e9}}
        << "Invalid value for state \"phases\": expected int";
    // A missing value is refused by the method's parameter check. That check names the method and
    // the declared parameter type instead of the state.
    QTest::newRow("missing state value") << "Things.SetStateValue"
                                         << QJsonObject {{"thingId", chargerId}, {"stateName", "phases"}}
                                         << "Invalid params of Things.SetStateValue: \"value\" is required and must "
                                            "be of type Variant";
    QTest::newRow("action of an unknown thing")
        << "Things.ExecuteAction" << QJsonObject {{"thingId", unknownThing}, {"actionName", "power"}}
        << QStringLiteral("Unknown thing \"%1\"").arg(unknownThing);
    QTest::newRow("unknown action") << "Things.ExecuteAction"
                                    << QJsonObject {{"thingId", chargerId}, {"actionName", "reboot"}}
                                    << "Unknown action \"reboot\" of thing \"Garage wallbox\"";
    QTest::newRow("unknown action param")
        << "Things.ExecuteAction"
        << QJsonObject {{"thingId", chargerId}, {"actionName", "power"}, {"params", QJsonObject {{"level", 1}}}}
        << "Unknown param \"level\" of action \"power\"";
    // The number 1 is not taken as true for a bool param.
    QTest::newRow("action param of the wrong type")
        << "Things.ExecuteAction"
        << QJsonObject {{"thingId", chargerId}, {"actionName", "power"}, {"params", QJsonObject {{"power", 1}}}}
        << "Invalid value for param \"power\": expected bool";
    // 99 names no ThingError; the message lists every valid name.
    QTest::newRow("status out of range")
        << "Things.ExecuteAction" << QJsonObject {{"thingId", chargerId}, {"actionName", "power"}, {"status", 99}}
        << "Invalid params of Things.ExecuteAction: \"status\" must be a value of "
           "ThingError (ThingErrorNoError, ThingErrorThingNotFound, ThingErrorActionTypeNotFound, "
           "ThingErrorInvalidParameter, ThingErrorHardwareFailure)";
    QTest::newRow("configuration of an unknown charger")
        << "EnergyManager.SetChargingConfiguration" << QJsonObject {{"evChargerId", unknownThing}}
        << QStringLiteral("Unknown thing \"%1\"").arg(unknownThing);
    QTest::newRow("configuration with an unknown car")
        << "EnergyManager.SetChargingConfiguration"
        << QJsonObject {{"evChargerId", chargerId}, {"assignedCarId", unknownThing}}
        << QStringLiteral("Unknown thing \"%1\"").arg(unknownThing);
    QTest::newRow("removing a configuration that does not exist")
        << "EnergyManager.RemoveChargingConfiguration" << QJsonObject {{"evChargerId", unknownThing}}
        << QStringLiteral("No charging configuration for charger \"%1\"").arg(unknownThing);
}

// Sends request id 5 to show that errors echo the caller's id. The spies then show that a refused
// call emits no state, action or configuration change.
void TestHostApi::refusedCalls()
{
    QFETCH(QString, method);
    QFETCH(QJsonObject, params);
    QFETCH(QString, error);

    QSignalSpy stateChanged(m_charger, &Thing::stateValueChanged);
    QSignalSpy executed(m_thingManager, &ThingManager::actionExecuted);
    QSignalSpy configurationChanged(m_energyManager, &EnergyManager::chargingConfigurationChanged);
    const QJsonObject response = m_client->call(method, params, 5);
    QCOMPARE(response.value("status").toString(), QStringLiteral("error"));
    QCOMPARE(response.value("id").toInt(), 5);
    QCOMPARE(response.value("error").toString(), error);
    QCOMPARE(stateChanged.count(), 0);
    QCOMPARE(executed.count(), 0);
    QCOMPARE(configurationChanged.count(), 0);
}

QTEST_GUILESS_MAIN(TestHostApi)
#include "tst_hostapi.moc"
