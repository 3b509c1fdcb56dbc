// SPDX-License-Identifier: GPL-3.0-or-later
// The content of the settings file "chargingsessions.conf" as the manager loads it at start: the reporter
// configuration and the report profiles. Each input is written as the file, a manager starts on it (with
// the example things, so that selected chargers and cars can match), its first schedule check runs, and
// the configuration and profiles are read back the way "GetConfiguration" and "GetReportProfiles" hand
// them to a client.
#include "chargingsessionsjsonhandler.h"
#include "chargingsessionsmanager.h"
#include "fuzzhost.h"
#include "jsonreply.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct SettingsTarget
{
    FuzzHost host {FuzzHost::Bus::None};
    QString settingsFile = host.dataDir() + QStringLiteral("/chargingsessions.conf");

    void run(const QByteArray &content)
    {
        QFile file(settingsFile);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
            std::fprintf(stderr, "zolta-fuzz: cannot write %s\n", qPrintable(settingsFile));
            std::abort();
        }
        file.close();

        auto manager = std::make_unique<ChargingSessionsManager>(host.energyManager(), host.thingManager());
        ChargingSessionsJsonHandler handler(manager.get());
        // The schedule check that the manager queues at start.
        QCoreApplication::processEvents();
        delete handler.GetConfiguration({});
        delete handler.GetReportProfiles({});
    }
};

// libFuzzer enters through plain functions: the target lives as long as the process.
SettingsTarget *target = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    target = new SettingsTarget;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    target->run(QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)));
    return 0;
}
