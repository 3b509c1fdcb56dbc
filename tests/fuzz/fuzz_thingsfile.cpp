// SPDX-License-Identifier: GPL-3.0-or-later
// The things file that zoltad loads at start. Each input is loaded into an empty thing manager and energy
// manager; when the file is accepted, the things are listed the way "Things.GetThings" answers, and the
// plug-in's manager starts on them, adopting every charger and its states as the daemon's plug-in would.
#include "chargingsessionsmanager.h"
#include "energymanager.h"
#include "fuzzhost.h"
#include "jsonreply.h"
#include "thingmanager.h"
#include "thingsfile.h"
#include "thingsjsonhandler.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdint>

namespace {

// libFuzzer enters through plain functions: the host lives as long as the process.
FuzzHost *host = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    host = new FuzzHost(FuzzHost::Bus::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ThingManager thingManager;
    EnergyManager energyManager;
    QString error;
    if (!ThingsFile::loadData(QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)),
            &thingManager, &energyManager, &error))
        return 0;
    ThingsJsonHandler handler(&thingManager);
    delete handler.GetThings({});
    {
        ChargingSessionsManager manager(&energyManager, &thingManager);
        // The restart recovery and the first schedule check, both queued at start.
        QCoreApplication::processEvents();
    }
    // Each input starts from an empty store: sessions left open by one would otherwise pile up in the
    // restart recovery of every later one.
    QFile::remove(host->dataDir() + QStringLiteral("/charging-sessions.sqlite"));
    return 0;
}
