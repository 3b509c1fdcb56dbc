// SPDX-License-Identifier: GPL-3.0-or-later
// One client's bytes through the JSON-RPC server into the handlers: the host's (JSONRPC, Things,
// EnergyManager) and the plug-in's ChargingSessions namespace on a real manager with a store in a
// temporary directory, wired the way the plug-in's init() wires them.
//
// The input goes out on a connection to the server as it is, followed by "\n" and a request of our own with
// a fresh id to a namespace that does not exist. An input is done when the error answer to that request is
// back, since the server answers the lines of one connection in order; asynchronous answers (SendReport)
// may still come later. The connection is one end of a local socket pair, handed to the server the way its
// listening socket hands over an accepted TCP connection: over loopback TCP, the server's second answer of
// an input waits for the delayed acknowledgement of the first (Nagle), some 40 ms per input.
#include "chargingsessionsdbusinterface.h"
#include "chargingsessionsjsonhandler.h"
#include "chargingsessionsmanager.h"
#include "energymanagerjsonhandler.h"
#include "fuzzhost.h"
#include "jsonrpcserver.h"
#include "thingsjsonhandler.h"

#include "jsonrpctcpserver.h"

#include <QLocalSocket>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/socket.h>

namespace {

struct JsonRpcTarget
{
    FuzzHost host {FuzzHost::Bus::None};
    JsonRpcServer server;
    ChargingSessionsManager *manager = nullptr;
    std::unique_ptr<QLocalSocket> client;
    QByteArray received;
    quint64 sequence = 0;

    JsonRpcTarget()
    {
        server.registerHandler(new ThingsJsonHandler(host.thingManager(), &server), 0, 0);
        server.registerHandler(new EnergyManagerJsonHandler(host.energyManager(), host.thingManager(), &server), 0, 0);
        manager = new ChargingSessionsManager(host.energyManager(), host.thingManager(), &server);
        new ChargingSessionsDBusInterface(manager, manager);
        server.registerHandler(new ChargingSessionsJsonHandler(manager, manager), 0, 2);
        connectClient();
    }

    void connectClient()
    {
        int sockets[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) {
            std::fprintf(stderr, "zolta-fuzz: no socket pair\n");
            std::abort();
        }
        auto *listener = server.findChild<JsonRpcTcpServer *>();
        if (!listener) {
            std::fprintf(stderr, "zolta-fuzz: the JSON-RPC server has no listening socket\n");
            std::abort();
        }
        emit listener->connectionAccepted(sockets[0]);
        client = std::make_unique<QLocalSocket>();
        client->setSocketDescriptor(sockets[1]);
        received.clear();
    }

    void run(const QByteArray &input)
    {
        if (client->state() != QLocalSocket::ConnectedState)
            connectClient();
        const QByteArray marker = "\"zolta-fuzz-" + QByteArray::number(++sequence) + '"';
        client->write(input + "\n{\"id\": " + marker + ", \"method\": \"Fuzz.Done\"}\n");
        // A crash or a hang of the server is a finding; the time-out turns a hang into an abort.
        const bool answered = FuzzHost::processEventsUntil([&] {
            received += client->readAll();
            const qsizetype end = received.lastIndexOf('\n');
            const bool done = received.left(end).contains("\"id\":" + marker);
            if (end >= 0)
                received.remove(0, end + 1);
            return done || client->state() != QLocalSocket::ConnectedState;
        });
        if (!answered) {
            std::fprintf(stderr, "zolta-fuzz: the JSON-RPC server did not answer within the time-out\n");
            std::abort();
        }
        // Added profiles would pile up in the settings file from input to input.
        for (const ReportProfile &profile : manager->reportProfiles())
            manager->removeReportProfile(profile.reportProfileId());
    }
};

// libFuzzer enters through plain functions: the target lives as long as the process.
JsonRpcTarget *target = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    target = new JsonRpcTarget;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    target->run(QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)));
    return 0;
}
