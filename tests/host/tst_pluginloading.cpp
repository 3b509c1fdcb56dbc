// SPDX-License-Identifier: GPL-3.0-or-later
#include "energymanager.h"
#include "energyplugin.h"
#include "hostfixture.h"
#include "jsonrpcserver.h"
#include "loggingcategories.h"
#include "privatesystembus.h"
#include "thingmanager.h"
#include "thingsfile.h"
#include "zoltasettings.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QPluginLoader>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Messages of the plug-in's category; filled by the message handler below.
QStringList s_pluginMessages;
// Loads the built ChargingSessions plug-in through QPluginLoader, checks its metadata, then hands
// it a host made of a ThingManager, an EnergyManager and a JsonRpcServer filled from the home
// things file. A process-wide message handler copies every message of the "ChargingSessions"
// category into s_pluginMessages and still passes it on to the handler it replaced; counting those
// messages shows which things the plug-in adopts or lets go. initTestCase must run first: it
// starts the private system bus, enables the category's debug output and installs the handler,
// which cleanupTestCase restores.
QtMessageHandler s_previousHandler = nullptr;

void collectMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Only messages whose category name is exactly "ChargingSessions" are recorded; every message,
    // recorded or not, is still forwarded.
    if (qstrcmp(context.category, "ChargingSessions") == 0)
        s_pluginMessages.append(message);
    s_previousHandler(type, context, message);
}

int countMessages(const QString &text)
{
    // Counts messages containing the text anywhere; a message mentioning it twice still counts
    // once.
    return static_cast<int>(std::count_if(s_pluginMessages.cbegin(), s_pluginMessages.cend(),
        [&](const QString &message) { return message.contains(text); }));
}

} // namespace

class TestPluginLoading : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void metadata();
    void initAgainstTheHost();

private:
    // The plug-in's energy-manager client connects to the system bus, which must never be the machine's.
    PrivateSystemBus m_bus;
};

void TestPluginLoading::initTestCase()
{
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    // Turns on the category's debug output so the plug-in's monitoring lines reach
    // collectMessages.
    QLoggingCategory::setFilterRules(QStringLiteral("ChargingSessions.debug=true"));
    s_previousHandler = qInstallMessageHandler(collectMessages);
}

void TestPluginLoading::cleanupTestCase()
{
    qInstallMessageHandler(s_previousHandler);
}

void TestPluginLoading::metadata()
{
    // Only the embedded metadata is read here; the plug-in is not instantiated.
    QPluginLoader loader(QStringLiteral(CHARGINGSESSIONS_PLUGIN_FILE));
    const QJsonObject metaData = loader.metaData();
    QCOMPARE(metaData.value("IID").toString(), QStringLiteral("io.zolta.EnergyPlugin"));
    QCOMPARE(metaData.value("className").toString(), QStringLiteral("EnergyPluginChargingSessions"));
}

void TestPluginLoading::initAgainstTheHost()
{
    QTemporaryDir dataDir;
    QVERIFY(dataDir.isValid());
    // Settings and storage go to the temporary directory before anything below reads or writes
    // them.
    ZoltaSettings::setSettingsPath(dataDir.path());
    ZoltaSettings::setStoragePath(dataDir.path());

    ThingManager thingManager;
    EnergyManager energyManager;
    JsonRpcServer jsonRpcServer;
    QString error;
    QVERIFY2(ThingsFile::loadData(homeThingsFile(), &thingManager, &energyManager, &error), qPrintable(error));

    QPluginLoader loader(QStringLiteral(CHARGINGSESSIONS_PLUGIN_FILE));
    // Guarded, so deleting the plug-in later can be checked through the pointer turning null.
    QPointer<EnergyPlugin> plugin = qobject_cast<EnergyPlugin *>(loader.instance());
    QVERIFY2(plugin, qPrintable(loader.errorString()));
    // Loading the library registered its category with the host.
    QVERIFY(zoltaLoggingCategories().contains(QStringLiteral("ChargingSessions")));

    // Cleared so only messages from this host setup and init are counted.
    s_pluginMessages.clear();
    plugin->setHost(&thingManager, &energyManager, &jsonRpcServer);
    plugin->init();
    QCOMPARE(plugin->thingManager(), &thingManager);
    // init created at least one direct child object of the plug-in.
    QVERIFY(plugin->findChild<QObject *>(QString(), Qt::FindDirectChildrenOnly));

    // Every qualifying charger, and nothing else, is adopted.
    QCOMPARE(countMessages(QStringLiteral("Start monitoring charging sessions for")), homeQualifyingChargers);
    QCOMPARE(countMessages(QStringLiteral("Socket charger")), 0);
    QCOMPARE(countMessages(QStringLiteral("Heat pump")), 0);

    // A charger added later is adopted too; one removed is let go.
    const ThingId lateId = QUuid::fromString(u"{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e89}");
    const QByteArray lateCharger
        = R"({"things": [{"id": "{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e89}", "name": "Late charger",
        "thingClass": {"name": "late", "interfaces": ["evcharger"],
                       "stateTypes": [{"name": "pluggedIn", "type": "bool"},
                                      {"name": "sessionEnergy", "type": "double"}]}}]})";
    // Loading into the existing managers adds the late charger to them; the plug-in, already
    // running, must notice it.
    QVERIFY(ThingsFile::loadData(lateCharger, &thingManager, &energyManager, &error));
    QCOMPARE(countMessages(QStringLiteral("Start monitoring charging sessions for")), homeQualifyingChargers + 1);
    QVERIFY(thingManager.removeThing(lateId));
    QCOMPARE(countMessages(QStringLiteral("Stop monitoring charging sessions for")), 1);

    // State changes reach a running plug-in, and nothing breaks once it is gone.
    Thing *garage = thingManager.findThing(QUuid::fromString(u"{0b0f2b36-1c1d-4e2e-8f3f-4a4b5c6d7e81}"));
    QVERIFY(garage->setStateValue(QStringLiteral("pluggedIn"), true));
    delete plugin;
    QVERIFY(!plugin);
    // A state change after the plug-in is deleted must not reach it any more.
    QVERIFY(garage->setStateValue(QStringLiteral("pluggedIn"), false));
}

QTEST_GUILESS_MAIN(TestPluginLoading)
#include "tst_pluginloading.moc"
