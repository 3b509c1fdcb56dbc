// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ENERGYMANAGERSERVICEFIXTURE_H
#define ENERGYMANAGERSERVICEFIXTURE_H

#include <QString>

#include <functional>
#include <memory>

class EnergyManager;
class EnergyManagerDbusService;
class QObject;
class QThread;

// An energy manager with its D-Bus service, as the host would run it, on a bus connection and a thread of its
// own. The own connection makes it a separate bus peer from the code under test; the own thread lets that code
// call it synchronously (as the energy-manager client does) without waiting on itself.
//
// The manager and the service live on the fixture's thread: touch them only inside run().
class EnergyManagerServiceFixture
{
public:
    // Connects to the bus at busAddress (e.g. PrivateSystemBus::address()); the service is not registered yet.
    explicit EnergyManagerServiceFixture(const QString &busAddress);
    ~EnergyManagerServiceFixture();
    EnergyManagerServiceFixture(const EnergyManagerServiceFixture &) = delete;
    EnergyManagerServiceFixture &operator=(const EnergyManagerServiceFixture &) = delete;

    bool isConnected() const;

    // Takes or releases "io.zolta.energymanager"; clients see the service come and go.
    bool registerService();
    void unregisterService();

    // Runs the function on the fixture's thread and returns when it has finished.
    void run(const std::function<void(EnergyManager *energyManager, EnergyManagerDbusService *service)> &function);

private:
    QString m_connectionName;
    std::unique_ptr<QThread> m_thread;
    QObject *m_context = nullptr;
    EnergyManager *m_energyManager = nullptr;
    EnergyManagerDbusService *m_service = nullptr;
    bool m_connected = false;
};

#endif // ENERGYMANAGERSERVICEFIXTURE_H
