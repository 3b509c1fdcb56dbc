// SPDX-License-Identifier: GPL-3.0-or-later
#include "energymanager.h"
#include "energymanagerdbusservice.h"
#include "energymanagerjsonhandler.h"
#include "energyplugin.h"
#include "jsonrpcserver.h"
#include "pluginloader.h"
#include "signalhandler.h"
#include "thingmanager.h"
#include "thingsfile.h"
#include "thingsjsonhandler.h"
#include "zoltasettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace {

const quint16 defaultJsonRpcPort = 2222;

// The build tree's plug-ins for a zoltad run from the build tree, the installed ones for an installed zoltad,
// also on a machine where the build tree still exists.
QString defaultPluginDir()
{
    const QString buildDir = QStringLiteral(ZOLTA_PLUGIN_BUILD_DIR);
    const QString runtimeBuildDir = QStringLiteral(ZOLTA_RUNTIME_BUILD_DIR);
    if (QFileInfo(QCoreApplication::applicationDirPath()) == QFileInfo(runtimeBuildDir) && QFileInfo(buildDir).isDir())
        return buildDir;
    return QStringLiteral(ZOLTA_PLUGIN_INSTALL_DIR);
}

int fail(const QString &message)
{
    std::fprintf(stderr, "zoltad: %s\n", qPrintable(message));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // Whatever the daemon creates (the session database, the settings with e-mail addresses, report files)
    // holds personal data: it is for the daemon's own user only.
    ::umask(0077);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zoltad"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Home energy host daemon: loads energy plug-ins and serves "
                                                    "JSON-RPC on 127.0.0.1."));
    parser.addHelpOption();
    const QCommandLineOption dataDirOption(QStringLiteral("data-dir"),
        QStringLiteral("Directory for settings and storage (created if missing)."), QStringLiteral("DIR"));
    const QCommandLineOption thingsOption(
        QStringLiteral("things"), QStringLiteral("Things file (JSON)."), QStringLiteral("FILE"));
    const QCommandLineOption portOption(QStringLiteral("jsonrpc-port"),
        QStringLiteral("TCP port of the JSON-RPC server; 0 picks a free one."), QStringLiteral("N"),
        QString::number(defaultJsonRpcPort));
    const QCommandLineOption pluginDirOption(QStringLiteral("plugin-dir"),
        QStringLiteral("Directory to load energy plug-ins from."), QStringLiteral("DIR"), defaultPluginDir());
    parser.addOptions({dataDirOption, thingsOption, portOption, pluginDirOption});
    parser.process(app);

    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    if (!parser.isSet(dataDirOption) || !parser.isSet(thingsOption))
        return fail(QStringLiteral("--data-dir and --things are required (see --help)"));
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535)
        return fail(QStringLiteral("invalid --jsonrpc-port \"%1\"").arg(parser.value(portOption)));

    const QString dataDir = QDir(parser.value(dataDirOption)).absolutePath();
    if (!QDir().mkpath(dataDir))
        return fail(QStringLiteral("cannot create the data directory %1").arg(dataDir));
    ZoltaSettings::setSettingsPath(dataDir);
    ZoltaSettings::setStoragePath(dataDir);

    // A file that reaches the size limit (RLIMIT_FSIZE, a quota) fails the write with EFBIG instead of
    // killing the daemon: the store reports the failed statement and everything else goes on.
    ::signal(SIGXFSZ, SIG_IGN);

    SignalHandler signalHandler;
    if (!signalHandler.isValid())
        return fail(QStringLiteral("cannot install the signal handler"));
    QObject::connect(&signalHandler, &SignalHandler::terminationRequested, &app, [](int signalNumber) {
        qInfo() << "Received signal" << signalNumber << "- shutting down";
        QCoreApplication::quit();
    });

    // Declared in this order so that they are destroyed in the reverse one: plug-ins first (their database
    // queue drains while the things they watch still exist), then the server, then the managers.
    auto thingManager = std::make_unique<ThingManager>();
    auto energyManager = std::make_unique<EnergyManager>();
    auto jsonRpcServer = std::make_unique<JsonRpcServer>();
    std::vector<std::unique_ptr<EnergyPlugin>> plugins;

    QString error;
    if (!ThingsFile::load(parser.value(thingsOption), thingManager.get(), energyManager.get(), &error))
        return fail(error);
    qInfo() << "Loaded" << thingManager->things().count() << "things and"
            << energyManager->chargingConfigurations().count() << "charging configurations";

    jsonRpcServer->registerHandler(new ThingsJsonHandler(thingManager.get(), jsonRpcServer.get()), 0, 0);
    jsonRpcServer->registerHandler(
        new EnergyManagerJsonHandler(energyManager.get(), thingManager.get(), jsonRpcServer.get()), 0, 0);

    // Registered before the plug-ins start, so that they find the charging configurations at once.
    EnergyManagerDbusService energyManagerService(energyManager.get(), QDBusConnection::systemBus());
    if (!energyManagerService.registerService())
        qWarning() << "The energy manager D-Bus service could not be registered on the system bus";

    const QString pluginDir = parser.value(pluginDirOption);
    for (EnergyPlugin *plugin : PluginLoader::loadEnergyPlugins(pluginDir)) {
        plugins.emplace_back(plugin);
        plugin->setHost(thingManager.get(), energyManager.get(), jsonRpcServer.get());
        plugin->init();
    }
    if (plugins.empty())
        qWarning().noquote() << "No energy plug-ins found in" << pluginDir;

    if (!jsonRpcServer->listen(static_cast<quint16>(port)))
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(jsonRpcServer->errorString()));
    std::printf("JSON-RPC server listening on 127.0.0.1:%u\n", jsonRpcServer->serverPort());
    std::fflush(stdout);

    const int result = app.exec();

    while (!plugins.empty())
        plugins.pop_back();
    qInfo() << "Stopped";
    return result;
}
