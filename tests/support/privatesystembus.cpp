// SPDX-License-Identifier: GPL-3.0-or-later
#include "privatesystembus.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

namespace {

// Bounds for a daemon that never answers; a healthy one prints its address within milliseconds.
constexpr int startTimeoutMs = 10000;
// Used for both the terminate and the kill wait, so stop() can take up to twice this long.
constexpr int stopTimeoutMs = 5000;

} // namespace

PrivateSystemBus::PrivateSystemBus() = default;

PrivateSystemBus::~PrivateSystemBus()
{
    stop();
}

QString PrivateSystemBus::configFile()
{
    // The path is fixed at build time from ZOLTA_TEST_SUPPORT_DIR, and m_configFile starts from
    // it.
    return QStringLiteral(ZOLTA_TEST_SUPPORT_DIR "/private-system-bus.conf");
}

void PrivateSystemBus::setConfigFile(const QString &fileName)
{
    m_configFile = fileName;
}

QString PrivateSystemBus::socketDirectory() const
{
    return m_directory ? m_directory->path() : QString();
}

bool PrivateSystemBus::start()
{
    // A second start() on a running bus keeps the same daemon and address.
    if (isRunning())
        return true;

    m_errorString.clear();
    // Each start gets a new socket directory, which stop() removes.
    m_directory = std::make_unique<QTemporaryDir>();
    if (!m_directory->isValid()) {
        m_errorString = QStringLiteral("cannot create a temporary directory: ") + m_directory->errorString();
        return false;
    }

    m_daemon = std::make_unique<QProcess>();
    m_daemon->setProgram(QStringLiteral("dbus-daemon"));
    // --print-address=1 writes the address to stdout, which the loop below reads. --nofork keeps
    // the daemon as the child whose pid QProcess tracks.
    m_daemon->setArguments({QStringLiteral("--config-file=") + m_configFile,
        QStringLiteral("--address=unix:dir=") + m_directory->path(), QStringLiteral("--nofork"),
        QStringLiteral("--nopidfile"), QStringLiteral("--nosyslog"), QStringLiteral("--print-address=1")});
    m_daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
#ifdef Q_OS_LINUX
    // A test binary that crashes or is killed never reaches stop(); the daemon must not outlive it.
    m_daemon->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
    m_daemon->start();
    if (!m_daemon->waitForStarted(startTimeoutMs)) {
        m_errorString = QStringLiteral("cannot run dbus-daemon: ") + m_daemon->errorString();
        // The process never ran, so there is nothing to stop; m_address stays empty.
        m_daemon.reset();
        return false;
    }

    QByteArray output;
    const QDeadlineTimer deadline(startTimeoutMs);
    // Reading stops at the first newline, when the daemon exits, or at the deadline.
    // remainingTime() shares one deadline across all the waits, so their total stays within
    // startTimeoutMs.
    while (!output.contains('\n') && m_daemon->state() == QProcess::Running && !deadline.hasExpired()) {
        m_daemon->waitForReadyRead(int(deadline.remainingTime()));
        output += m_daemon->readAllStandardOutput();
    }
    // Only the text before the first newline is the address, with whitespace and the newline
    // trimmed.
    const QString address = QString::fromUtf8(output).section(QLatin1Char('\n'), 0, 0).trimmed();
    if (address.isEmpty()) {
        m_errorString = QStringLiteral("dbus-daemon printed no address");
        // stop() ends the daemon and removes the directory. m_address is still empty, so the
        // environment is left untouched.
        stop();
        return false;
    }

    m_address = address;
    // Both whether the variable existed and its value are kept, so stop() can tell an unset
    // variable from an empty one.
    m_hadPreviousAddress = qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS");
    m_previousAddress = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toUtf8());
    return true;
}

void PrivateSystemBus::stop()
{
    if (!m_daemon)
        return;

    // QProcess::terminate() sends SIGTERM to exactly the pid it started.
    if (m_daemon->state() != QProcess::NotRunning) {
        m_daemon->terminate();
        if (!m_daemon->waitForFinished(stopTimeoutMs)) {
            m_daemon->kill();
            m_daemon->waitForFinished(stopTimeoutMs);
        }
    }
    m_daemon.reset();
    m_directory.reset();

    // The environment is restored only if start() got as far as setting it; a failed start leaves
    // it as it was.
    if (!m_address.isEmpty()) {
        if (m_hadPreviousAddress)
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_previousAddress);
        else
            qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    m_address.clear();
}

bool PrivateSystemBus::isRunning() const
{
    // A daemon that runs but printed no address does not count as running.
    return m_daemon && m_daemon->state() == QProcess::Running && !m_address.isEmpty();
}

QString PrivateSystemBus::address() const
{
    return m_address;
}

qint64 PrivateSystemBus::pid() const
{
    // 0 when there is no daemon.
    return m_daemon ? m_daemon->processId() : 0;
}

QString PrivateSystemBus::errorString() const
{
    return m_errorString;
}
