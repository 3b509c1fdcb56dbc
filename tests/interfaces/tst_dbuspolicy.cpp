// SPDX-License-Identifier: GPL-3.0-or-later
// The D-Bus policy file that deployments install for the sessions service, enforced by a real bus daemon.
// The bus is a private one whose own rules allow everything (policy-test-bus.conf.in); the installed policy
// file is included after them, so every refusal below comes from that file. The service runs in this process as root,
// as the host does; gdbus calls it as root and, through setpriv, as the user nobody. Needs root (to switch users).

#include "chargingsessionsdbusinterface.h"
#include "chargingsessionsmanager.h"
#include "energymanager.h"
#include "privatesystembus.h"
#include "thingmanager.h"
#include "zoltasettings.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <memory>
#include <unistd.h>

namespace {

// Starts one private bus with the test bus configuration, then builds the thing, energy and
// charging sessions managers with settings and storage in a temporary directory, and puts the
// sessions D-Bus interface on the bus in this process. Each data row of callers is one gdbus
// command line, run either directly or through setpriv with a given uid and supplementary group. A
// row either expects a successful exit, or a failing one whose output names AccessDenied. The
// slots skip rather than fail when not run as root, when setpriv or gdbus is missing, or, for rows
// that need it, when the group zolta does not exist.
const QString serviceName = QStringLiteral("io.zolta.energy.chargingsessions");
// Given as a number, it serves as both the uid and the gid of nobody in the setpriv arguments.
const QString nobodyId = QStringLiteral("65534");

} // namespace

class TestDBusPolicy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void callers_data();
    void callers();

private:
    PrivateSystemBus m_bus;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ThingManager> m_thingManager;
    std::unique_ptr<EnergyManager> m_energyManager;
    std::unique_ptr<ChargingSessionsManager> m_manager;
};

void TestDBusPolicy::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("Switching to another user needs root");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("gdbus")).isEmpty())
        QSKIP("setpriv and gdbus are needed");

    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Must be set before start, since the bus daemon reads its configuration when launched.
    m_bus.setConfigFile(QStringLiteral(ZOLTA_POLICY_TEST_BUS_CONFIG));
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    // Other users may reach the socket: then only the policy stands between them and the service.
    QVERIFY(QFile::setPermissions(m_bus.socketDirectory(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ExeGroup
            | QFileDevice::ExeOther));

    // Both paths point at the temporary directory before any manager is constructed.
    ZoltaSettings::setSettingsPath(m_dir->path());
    ZoltaSettings::setStoragePath(m_dir->path());
    m_thingManager = std::make_unique<ThingManager>();
    m_energyManager = std::make_unique<EnergyManager>();
    m_manager = std::make_unique<ChargingSessionsManager>(m_energyManager.get(), m_thingManager.get());
    new ChargingSessionsDBusInterface(m_manager.get(), m_manager.get());
    // Checked straight away, without waiting: the name is already registered once the interface
    // constructor returns.
    QVERIFY(QDBusConnection::systemBus().interface()->isServiceRegistered(serviceName));
}

void TestDBusPolicy::cleanupTestCase()
{
    // The manager goes first, while the bus it is registered on still runs.
    m_manager.reset();
    m_bus.stop();
}

void TestDBusPolicy::callers_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QStringList>("call");
    QTest::addColumn<bool>("allowed");

    // GetSessions with an empty array as its only argument.
    const QStringList getSessions = {QStringLiteral("--dest"), serviceName, QStringLiteral("--object-path"),
        QStringLiteral("/io/zolta/energy/chargingsessions"), QStringLiteral("--method"),
        serviceName + QStringLiteral(".GetSessions"), QStringLiteral("[]")};
    // Asks the bus itself for the service name; flag 4 is the D-Bus do-not-queue flag, so the
    // request does not wait in a queue.
    const QStringList ownName = {QStringLiteral("--dest"), QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("--object-path"), QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("--method"),
        QStringLiteral("org.freedesktop.DBus.RequestName"), serviceName, QStringLiteral("4")};

    // An empty user means gdbus runs directly, as root.
    QTest::newRow("root calls GetSessions") << QString() << QString() << getSessions << true;
    QTest::newRow("nobody calls GetSessions") << nobodyId << nobodyId << getSessions << false;
    QTest::newRow("nobody in the zolta group calls GetSessions")
        << nobodyId << QStringLiteral("zolta") << getSessions << true;
    QTest::newRow("nobody takes the service name") << nobodyId << nobodyId << ownName << false;
    QTest::newRow("nobody in the zolta group takes the service name")
        << nobodyId << QStringLiteral("zolta") << ownName << false;
}

void TestDBusPolicy::callers()
{
    QFETCH(QString, user);
    QFETCH(QString, group);
    QFETCH(QStringList, call);
    QFETCH(bool, allowed);

    QString groupId = group;
    // A group name is resolved to its numeric gid for setpriv; the row is skipped where the group
    // does not exist.
    if (group == QLatin1String("zolta")) {
        const struct group *entry = ::getgrnam("zolta");
        if (!entry)
            QSKIP("This machine has no group zolta");
        groupId = QString::number(entry->gr_gid);
    }

    QStringList arguments = QStringList {QStringLiteral("call"), QStringLiteral("--system")} + call;
    QString program = QStringLiteral("gdbus");
    if (!user.isEmpty()) {
        // For "nobody in the zolta group" this gives setpriv --reuid=65534 --regid=65534
        // --groups=<gid of zolta> gdbus call --system ..., so only the supplementary group differs
        // from the plain nobody row.
        arguments = QStringList {QStringLiteral("--reuid=") + user, QStringLiteral("--regid=") + nobodyId,
                        QStringLiteral("--groups=") + groupId, program}
            + arguments;
        program = QStringLiteral("setpriv");
    }
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Makes gdbus --system reach the private bus instead of the machine's.
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_bus.address());
    client.setProcessEnvironment(environment);
    client.start(program, arguments);
    // The service answers from this process's event loop.
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QProcess::NotRunning, 15000);
    // Both streams together, since gdbus may print the error on either; used for the message and
    // the AccessDenied check.
    const QString output = QString::fromUtf8(client.readAllStandardOutput() + client.readAllStandardError());

    if (allowed) {
        // An allowed call needs a normal exit with code 0.
        QVERIFY2(client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0, qPrintable(output));
    } else {
        QVERIFY2(client.exitCode() != 0, qPrintable(output));
        // A failing exit alone could have other causes; the AccessDenied name shows the refusal
        // came from the bus policy.
        QVERIFY2(output.contains(QLatin1String("org.freedesktop.DBus.Error.AccessDenied")), qPrintable(output));
    }
}

QTEST_GUILESS_MAIN(TestDBusPolicy)
#include "tst_dbuspolicy.moc"
