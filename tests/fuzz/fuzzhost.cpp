// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzzhost.h"

#include "energymanager.h"
#include "privatesystembus.h"
#include "thingmanager.h"
#include "thingsfile.h"
#include "zoltasettings.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

// QCoreApplication keeps a reference to argc and the argv array for its whole life.
int applicationArgc = 1;
char applicationName[] = "zolta-fuzz";
char *applicationArgv[] = {applicationName, nullptr};

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &)
{
}

} // namespace

FuzzHost::FuzzHost(Bus bus)
{
    qputenv("TZ", "Europe/Berlin");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (bus == Bus::None)
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zolta-fuzz-no-system-bus");
    m_application = std::make_unique<QCoreApplication>(applicationArgc, applicationArgv);
    if (bus == Bus::Private) {
        m_bus = std::make_unique<PrivateSystemBus>();
        if (!m_bus->start()) {
            std::fprintf(stderr, "zolta-fuzz: %s\n", qPrintable(m_bus->errorString()));
            std::abort();
        }
    }
    if (!m_dataDir.isValid()) {
        std::fprintf(stderr, "zolta-fuzz: no temporary directory\n");
        std::abort();
    }
    ZoltaSettings::setSettingsPath(m_dataDir.path());
    ZoltaSettings::setStoragePath(m_dataDir.path());

    m_thingManager = std::make_unique<ThingManager>();
    m_energyManager = std::make_unique<EnergyManager>();
    QString error;
    if (!ThingsFile::load(
            QStringLiteral(ZOLTA_FUZZ_THINGS_FILE), m_thingManager.get(), m_energyManager.get(), &error)) {
        std::fprintf(stderr, "zolta-fuzz: %s\n", qPrintable(error));
        std::abort();
    }
    // Set only now, so that a setup failure above still shows its own message. ZOLTA_FUZZ_LOG=1 keeps the
    // log, for looking into one input.
    if (qEnvironmentVariableIntValue("ZOLTA_FUZZ_LOG") != 1)
        qInstallMessageHandler(dropMessage);
}

FuzzHost::~FuzzHost() = default;

QString FuzzHost::dataDir() const
{
    return m_dataDir.path();
}

ThingManager *FuzzHost::thingManager() const
{
    return m_thingManager.get();
}

EnergyManager *FuzzHost::energyManager() const
{
    return m_energyManager.get();
}

bool FuzzHost::processEventsUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Wakes a loop that waits for events once the time is over.
    QTimer wakeUp;
    wakeUp.setSingleShot(true);
    wakeUp.start(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}
