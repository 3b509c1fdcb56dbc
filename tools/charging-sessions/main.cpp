// SPDX-License-Identifier: GPL-3.0-or-later
#include "chargingsessionsdbusinterfaceclient.h"
#include "sessionformatter.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QRegularExpression>
#include <QUuid>

#include <cstdio>
#include <optional>

namespace {

// Exit codes; scripts rely on them.
constexpr int exitSuccess = 0;
// Also returned when the formatted output cannot be flushed to stdout, not only when the service
// reports an error.
constexpr int exitServiceError = 1;
constexpr int exitBadArguments = 2;
// Returned both when the system bus cannot be reached and when the bus name is not registered,
// including when the name disappears between the check and the call.
constexpr int exitServiceAbsent = 3;

// Bus name that is checked for registration before the call and checked again when the call fails.
const QString serviceName = QStringLiteral("io.zolta.energy.chargingsessions");

// Printed only for --help, directly after the help text that QCommandLineParser generates.
const char examples[] = R"(
Examples:
  charging-sessions
      every finished session, as a table with the number of sessions and the total energy
  charging-sessions --car 5d1e6b52-7a0c-4c1e-9d8e-2f1a3b4c5d11 --from 2026-03-01 --to 2026-03-31
      the sessions of one car that overlap March 2026 (local time; --to takes the whole day)
  charging-sessions --from 2026-03-01T08:00 --to 1772611200 --user alice --format csv > march.csv
      CSV as in the e-mailed reports (";" separated, decimal comma)
  charging-sessions --tag 4f2a9c --format json
      the sessions that one RFID tag authorized, as JSON

Times are an ISO date (2026-03-01), an ISO date and time in local time (2026-03-01T08:00, or with an
offset such as +01:00), or seconds since 1970-01-01 UTC. A session is listed when it overlaps the range.

The sessions hold personal data: the service answers root and the members of the group zolta only.

Exit codes: 0 success, 1 the service answered with an error (or the output could not be written),
2 bad arguments, 3 the service is not on the system bus.
)";

// Errors go to stderr with the program name as prefix, so stdout carries nothing but the formatted
// sessions.
void printError(const QString &message)
{
    std::fprintf(stderr, "charging-sessions: %s\n", qPrintable(message));
}

// Seconds since the epoch for a --from or --to value; a date alone stands for the start of that day, or for
// --to its last second, so that the day is included.
std::optional<qlonglong> parseTime(const QString &text, bool endOfDay)
{
    // An all-digit text is read as epoch seconds before any date parsing, so a bare number is
    // never taken as a compact date; 0 is refused, and so is a number too large for qlonglong,
    // because toLongLong then fails.
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    if (digits.match(text).hasMatch()) {
        bool ok = false;
        const qlonglong seconds = text.toLongLong(&ok);
        if (!ok || seconds <= 0)
            return std::nullopt;
        return seconds;
    }

    const QDate date = QDate::fromString(text, Qt::ISODate);
    // The size check admits only the plain YYYY-MM-DD form; longer texts fall through to date-time
    // parsing. For --to the result is one second before the start of the next day, so a day that
    // starts at S and lasts 86400 s gives S+86399, and a day whose clock is shifted still ends at
    // its real last second.
    if (date.isValid() && text.size() == 10) {
        const QDateTime dateTime = endOfDay ? date.addDays(1).startOfDay().addSecs(-1) : date.startOfDay();
        return dateTime.toSecsSinceEpoch();
    }

    QString isoText = text;
    // A blank between date and time is turned into 'T' before ISO parsing, so both spellings are
    // accepted.
    if (isoText.size() > 10 && isoText.at(10) == QLatin1Char(' '))
        isoText[10] = QLatin1Char('T');
    const QDateTime dateTime = QDateTime::fromString(isoText, Qt::ISODate);
    // Without an offset the text is read as local time, and with an offset or Z it names that
    // instant; a result at or before the epoch is refused, like a zero number.
    if (!dateTime.isValid() || dateTime.toSecsSinceEpoch() <= 0)
        return std::nullopt;
    return dateTime.toSecsSinceEpoch();
}

// Shared message for the three ways the service can turn out to be absent.
QString serviceAbsentText()
{
    return QStringLiteral("the charging sessions service (%1) is not on the system bus. It runs inside the "
                          "Zolta daemon: start the daemon (zoltad --data-dir DIR --things FILE, or your system's "
                          "zoltad service) and try again.")
        .arg(serviceName);
}

} // namespace

int main(int argc, char *argv[])
{
    // The event loop started by exec() carries the asynchronous D-Bus reply.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("charging-sessions"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Lists finished charging sessions recorded by the Zolta daemon, read from its D-Bus service "
                       "on the system bus."));
    // Declared by hand instead of with addHelpOption, so the handler below can print the examples
    // after the generated help.
    const QCommandLineOption helpOption(
        {QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    // The parser does not restrict the value, so it is validated after parsing; when the option is
    // absent its value is "table".
    const QCommandLineOption formatOption(QStringLiteral("format"),
        QStringLiteral("Output format: table (default), csv or json."), QStringLiteral("table|csv|json"),
        QStringLiteral("table"));
    const QCommandLineOption carOption(QStringLiteral("car"),
        QStringLiteral("Only sessions of this car (its thing id, braces optional). Repeat for several cars."),
        QStringLiteral("ID"));
    const QCommandLineOption fromOption(QStringLiteral("from"),
        QStringLiteral("Only sessions that end at or after this time."), QStringLiteral("TIME"));
    const QCommandLineOption toOption(QStringLiteral("to"),
        QStringLiteral("Only sessions that start at or before this time."), QStringLiteral("TIME"));
    const QCommandLineOption userOption(
        QStringLiteral("user"), QStringLiteral("Only sessions authorized by this user name."), QStringLiteral("NAME"));
    const QCommandLineOption triggerUserOption(QStringLiteral("trigger-user"),
        QStringLiteral("Only sessions whose charging this user switched on."), QStringLiteral("NAME"));
    const QCommandLineOption tagOption(
        QStringLiteral("tag"), QStringLiteral("Only sessions authorized by this tag hash."), QStringLiteral("HASH"));
    parser.addOptions(
        {helpOption, formatOption, carOption, fromOption, toOption, userOption, triggerUserOption, tagOption});

    // parse() rather than process(): on unknown options or a missing value it returns here, and
    // the tool exits with code 2 instead of the parser exiting by itself.
    if (!parser.parse(QCoreApplication::arguments())) {
        printError(parser.errorText() + QStringLiteral(" (see --help)"));
        return exitBadArguments;
    }
    if (parser.isSet(helpOption)) {
        std::printf("%s%s", qPrintable(parser.helpText()), examples);
        return exitSuccess;
    }
    if (!parser.positionalArguments().isEmpty()) {
        printError(QStringLiteral("unexpected argument \"%1\" (see --help)").arg(parser.positionalArguments().first()));
        return exitBadArguments;
    }

    const QString format = parser.value(formatOption);
    if (format != QLatin1String("table") && format != QLatin1String("csv") && format != QLatin1String("json")) {
        printError(QStringLiteral("--format: \"%1\" is not one of table, csv, json").arg(format));
        return exitBadArguments;
    }

    // Each id is trimmed, parsed as a QUuid and sent without braces, so "{id}" and "id" reach the
    // service as the same text; a text QUuid cannot parse gives a null id and is refused.
    QStringList carIds;
    for (const QString &car : parser.values(carOption)) {
        const QUuid id = QUuid::fromString(car.trimmed());
        if (id.isNull()) {
            printError(QStringLiteral("--car: \"%1\" is not a car id (a UUID such as "
                                      "5d1e6b52-7a0c-4c1e-9d8e-2f1a3b4c5d11, braces optional)")
                           .arg(car));
            return exitBadArguments;
        }
        carIds << id.toString(QUuid::WithoutBraces);
    }

    // 0 stands for "no bound" when sent to the service; parseTime never returns 0 or less, so a
    // given bound cannot be mistaken for an absent one.
    qlonglong from = 0;
    qlonglong to = 0;
    // One loop handles both bounds; only --to passes endOfDay, so a date given alone includes the
    // whole of that day.
    for (const auto &[option, bound, endOfDay] :
        {std::tuple(&fromOption, &from, false), std::tuple(&toOption, &to, true)}) {
        if (!parser.isSet(*option))
            continue;
        const QString text = parser.value(*option);
        const std::optional<qlonglong> seconds = parseTime(text, endOfDay);
        if (!seconds) {
            printError(QStringLiteral("--%1: \"%2\" is not a time: give a date (2026-03-01), a date and time "
                                      "(2026-03-01T08:00) or seconds since 1970 (a number above 0)")
                           .arg(option->names().constFirst(), text));
            return exitBadArguments;
        }
        *bound = *seconds;
    }
    // Checked only when both bounds are set; equal bounds are allowed. The same date given for
    // both gives the start of that day and its last second, so from < to.
    if (from > 0 && to > 0 && from > to) {
        printError(QStringLiteral("--from (%1) is later than --to (%2)")
                       .arg(QDateTime::fromSecsSinceEpoch(from).toString(Qt::ISODate),
                           QDateTime::fromSecsSinceEpoch(to).toString(Qt::ISODate)));
        return exitBadArguments;
    }

    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        printError(
            QStringLiteral("cannot reach the system bus (%1); %2").arg(bus.lastError().message(), serviceAbsentText()));
        return exitServiceAbsent;
    }
    // interface() is checked for null before the registration query, so an absent service ends
    // with code 3 before any call is made.
    if (!bus.interface() || !bus.interface()->isServiceRegistered(serviceName)) {
        printError(serviceAbsentText());
        return exitServiceAbsent;
    }

    ChargingSessionsDBusInterfaceClient client;
    // Captured by reference in both handlers and set before QCoreApplication::exit, whose argument
    // becomes the result of app.exec().
    int exitCode = exitSuccess;
    QObject::connect(
        &client, &ChargingSessionsDBusInterfaceClient::sessionsReceived, &app, [&](const QList<QVariantMap> &sessions) {
            QByteArray output;
            if (format == QLatin1String("csv"))
                output = SessionFormatter::csv(sessions);
            else if (format == QLatin1String("json"))
                output = SessionFormatter::json(sessions);
            else
                output = SessionFormatter::table(sessions);
            // A failed write shows up at the flush, which is reported as exit code 1 even though
            // the service answered.
            std::fwrite(output.constData(), 1, size_t(output.size()), stdout);
            if (std::fflush(stdout) != 0) {
                printError(QStringLiteral("cannot write the output"));
                exitCode = exitServiceError;
            }
            QCoreApplication::exit(exitCode);
        });
    // On a failed call the bus name is looked up again, so a service that has gone away is
    // reported with code 3 and other errors with code 1.
    QObject::connect(&client, &ChargingSessionsDBusInterfaceClient::errorOccurred, &app, [&](const QString &message) {
        // The service may have left between the check above and the call.
        if (!bus.interface()->isServiceRegistered(serviceName)) {
            printError(serviceAbsentText());
            exitCode = exitServiceAbsent;
        } else {
            printError(message);
            exitCode = exitServiceError;
        }
        QCoreApplication::exit(exitCode);
    });

    // Queued, so getSessions runs only once app.exec() has started the loop;
    // QCoreApplication::exit does nothing while no loop is running, so even a reply signalled at
    // once still ends the program.
    QMetaObject::invokeMethod(
        &client,
        [&] {
            // Unset user, trigger-user and tag options are passed as empty strings.
            client.getSessions(
                carIds, from, to, parser.value(userOption), parser.value(triggerUserOption), parser.value(tagOption));
        },
        Qt::QueuedConnection);
    // Returns the code given to QCoreApplication::exit by one of the two handlers.
    return app.exec();
}
