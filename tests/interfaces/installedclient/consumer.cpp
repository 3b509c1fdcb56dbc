// SPDX-License-Identifier: GPL-3.0-or-later
// Uses the installed client the way another component would. Run without the service on the bus, the call
// must come back with the client's own error before getSessions() returns.
#include <chargingsessionsdbusinterfaceclient.h>

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ChargingSessionsDBusInterfaceClient client;
    QString error;
    QObject::connect(&client, &ChargingSessionsDBusInterfaceClient::errorOccurred, &app,
        [&error](const QString &message) { error = message; });
    client.getSessions({QStringLiteral("1a2b3c4d-0000-4000-8000-0000000000a1")}, 0, 0);
    std::printf("%s\n", qPrintable(error));
    return error == QLatin1String("Charging sessions DBus interface is not available") ? 0 : 1;
}
