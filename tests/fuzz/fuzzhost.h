// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef FUZZHOST_H
#define FUZZHOST_H

#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class EnergyManager;
class PrivateSystemBus;
class QCoreApplication;
class ThingManager;

// What every fuzz target's process holds from its first to its last input: the application object, a data
// directory of its own (settings and store), the example things of data/things.json and, where a target
// calls over D-Bus, a private system bus. Log output is dropped unless ZOLTA_FUZZ_LOG=1: one line per input
// would dominate the run time, and a finding is a sanitizer report or a crash, not a log line.
class FuzzHost
{
public:
    enum class Bus { None, Private };

    explicit FuzzHost(Bus bus);
    ~FuzzHost();
    FuzzHost(const FuzzHost &) = delete;
    FuzzHost &operator=(const FuzzHost &) = delete;

    QString dataDir() const;
    ThingManager *thingManager() const;
    EnergyManager *energyManager() const;

    // Runs the event loop until the condition holds or the time is over; false on time-out.
    static bool processEventsUntil(const std::function<bool()> &condition, int timeoutMs = 10000);

private:
    std::unique_ptr<QCoreApplication> m_application;
    std::unique_ptr<PrivateSystemBus> m_bus;
    QTemporaryDir m_dataDir;
    std::unique_ptr<ThingManager> m_thingManager;
    std::unique_ptr<EnergyManager> m_energyManager;
};

#endif // FUZZHOST_H
