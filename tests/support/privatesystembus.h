// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PRIVATESYSTEMBUS_H
#define PRIVATESYSTEMBUS_H

#include <QByteArray>
#include <QString>

#include <memory>

class QProcess;
class QTemporaryDir;

// A dbus-daemon of our own that stands in for the system bus, with its socket in a temporary directory.
//
// start() points DBUS_SYSTEM_BUS_ADDRESS at it. QDBusConnection::systemBus() connects once per process and
// keeps that connection, so a test must start the bus before anything touches the system bus: in main() or
// in initTestCase(), before any QDBusConnection::systemBus() call and before creating objects that make one.
// Consequently one bus serves the whole test binary; stop() (or the destructor) ends it by its pid and
// restores the previous environment.
class PrivateSystemBus
{
public:
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus &) = delete;
    PrivateSystemBus &operator=(const PrivateSystemBus &) = delete;

    // False, with the reason in errorString(), when the daemon did not start or print its address.
    bool start();
    void stop();

    bool isRunning() const;
    QString address() const;
    qint64 pid() const;
    QString errorString() const;

    // The bus configuration in the source tree.
    static QString configFile();
    // Another configuration for the next start(), for tests of bus policies.
    void setConfigFile(const QString &fileName);
    // The directory of the socket; only its owner may enter it, which keeps other users off the bus.
    QString socketDirectory() const;

private:
    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<QProcess> m_daemon;
    QString m_configFile = configFile();
    QString m_address;
    QString m_errorString;
    QByteArray m_previousAddress;
    bool m_hadPreviousAddress = false;
};

#endif // PRIVATESYSTEMBUS_H
