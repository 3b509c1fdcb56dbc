// SPDX-License-Identifier: GPL-3.0-or-later
// The arguments of the D-Bus method GetSessions, as another process on the bus sends them. The plug-in's
// sessions service runs on a private bus over a store that holds a few finished and open sessions; each
// input becomes one call (one to six arguments: car ids, start and end, the three user filters) sent from a
// second connection, and the same arguments in one call from inside the process.
#include "chargingsessionsdbusinterface.h"
#include "chargingsessionsmanager.h"
#include "fuzzhost.h"
#include "sessionfixture.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

const QString familyCar = QStringLiteral("6590cea7-493a-439c-bcf5-a501ceccd354");
const QString companyCar = QStringLiteral("970386e6-ceb8-460c-87cd-6ef7f8157ecf");

QList<SessionFixture::Row> storedSessions()
{
    QList<SessionFixture::Row> rows;
    const auto row = [](const QString &car, const QString &name, qint64 start, const QVariant &end, double energy,
                         const QString &user, const QString &trigger, const QString &tag) {
        SessionFixture::Row r;
        r.carUuid = car;
        r.carName = name;
        r.start = start;
        r.end = end;
        r.sessionEnergy = energy;
        r.authorizedUsername = user;
        r.triggerUsername = trigger;
        r.authorizedTagHash = tag;
        return r;
    };
    rows << row(familyCar, QStringLiteral("Family car"), 1767225600, 1767232800, 7.5, QStringLiteral("alice"),
        QStringLiteral("alice"), QStringLiteral("4f2a9c"))
         << row(companyCar, QStringLiteral("Company car"), 1767312000, 1767319200, 11.0, QStringLiteral("bob"),
                QString(), QString())
         << row(QString(), QString(), 1767398400, 1767402000, 3.25, QString(), QStringLiteral("carol"), QString())
         << row(familyCar, QStringLiteral("Family car"), 1767484800, QVariant(), 0.0, QString(), QString(), QString());
    return rows;
}

struct GetSessionsTarget
{
    FuzzHost host {FuzzHost::Bus::Private};
    std::unique_ptr<ChargingSessionsManager> manager;
    ChargingSessionsDBusInterface *service = nullptr;
    QDBusConnection client = QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("fuzz-client"));

    GetSessionsTarget()
    {
        QString error;
        if (!SessionFixture::write(
                host.dataDir() + QStringLiteral("/charging-sessions.sqlite"), storedSessions(), &error)) {
            std::fprintf(stderr, "zolta-fuzz: %s\n", qPrintable(error));
            std::abort();
        }
        manager = std::make_unique<ChargingSessionsManager>(host.energyManager(), host.thingManager());
        service = new ChargingSessionsDBusInterface(manager.get(), manager.get());
        if (!client.isConnected()) {
            std::fprintf(stderr, "zolta-fuzz: no client connection to the private bus\n");
            std::abort();
        }
    }

    QString carId(FuzzedDataProvider &input)
    {
        switch (input.ConsumeIntegralInRange(0, 4)) {
        case 0:
            return familyCar;
        case 1:
            return QLatin1Char('{') + companyCar.toUpper() + QLatin1Char('}');
        case 2:
            return QString();
        default:
            return QString::fromStdString(input.ConsumeRandomLengthString(64));
        }
    }

    qlonglong timestamp(FuzzedDataProvider &input)
    {
        // Mostly around the stored sessions, so that ranges select some of them; sometimes any value at all.
        if (input.ConsumeBool())
            return input.ConsumeIntegralInRange<qlonglong>(1767200000, 1767500000);
        return input.ConsumeIntegral<qlonglong>();
    }

    void run(const uint8_t *data, size_t size)
    {
        FuzzedDataProvider input(data, size);
        const int argumentCount = input.ConsumeIntegralInRange(1, 6);
        QStringList carIds;
        for (int i = input.ConsumeIntegralInRange(0, 6); i > 0; --i)
            carIds << carId(input);
        const qlonglong start = timestamp(input);
        const qlonglong end = timestamp(input);
        QStringList filters;
        for (int i = 0; i < 3; ++i)
            filters << QString::fromStdString(input.ConsumeRandomLengthString(32));

        const QVariantList arguments = {carIds, start, end, filters.at(0), filters.at(1), filters.at(2)};
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("io.zolta.energy.chargingsessions"),
            QStringLiteral("/io/zolta/energy/chargingsessions"), QStringLiteral("io.zolta.energy.chargingsessions"),
            QStringLiteral("GetSessions"));
        call.setArguments(arguments.mid(0, argumentCount));
        // The watcher's signal wakes the event loop; the pending call alone would not.
        QDBusPendingCallWatcher watcher(client.asyncCall(call));
        bool answered = false;
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &watcher, [&] { answered = true; });
        if (!FuzzHost::processEventsUntil([&] { return answered; })) {
            std::fprintf(stderr, "zolta-fuzz: GetSessions did not answer within the time-out\n");
            std::abort();
        }

        service->GetSessions(carIds, start, end, filters.at(0), filters.at(1), filters.at(2));
    }
};

// libFuzzer enters through plain functions: the target lives as long as the process.
GetSessionsTarget *target = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    target = new GetSessionsTarget;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    target->run(data, size);
    return 0;
}
