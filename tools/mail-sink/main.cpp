// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailsink.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

namespace {

// Prints the message to standard error with the program's prefix and returns 1, so each failing
// check in main can return its result directly as the exit status.
int fail(const QString &message)
{
    std::fprintf(stderr, "zolta-mail-sink: %s\n", qPrintable(message));
    return 1;
}

// The plug-in's mail service settings that point at this sink.
bool writeConfig(const QString &fileName, quint16 port, const QString &username, const QString &key)
{
    // The settings go to an INI file under the mailService group, and the URL carries the port the
    // sink really listens on, which matters when --port 0 lets the system choose. The function
    // returns true only if sync reports no error and the file could be narrowed to owner read and
    // write, since it holds the key in plain text.
    QSettings settings(fileName, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("mailService"));
    settings.setValue(
        QStringLiteral("url"), QStringLiteral("http://127.0.0.1:%1/v3/mail-sink.invalid/messages").arg(port));
    settings.setValue(QStringLiteral("sender"), QStringLiteral("reports@mail-sink.invalid"));
    settings.setValue(QStringLiteral("username"), username);
    settings.setValue(QStringLiteral("key"), key);
    settings.endGroup();
    // Syncing here forces the write now, so status() reflects it and the file exists before its
    // permissions are changed.
    settings.sync();
    return settings.status() == QSettings::NoError
        && QFile::setPermissions(fileName, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zolta-mail-sink"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A local stand-in for the mail web service that the charging sessions plug-in e-mails its reports\n"
        "through. It listens on 127.0.0.1, accepts POST /v3/<domain>/messages with HTTP Basic authorization\n"
        "and a multipart form (from, to, subject, text, attachment), and stores every accepted message in\n"
        "its own folder under the store directory: message.json plus the attachments. Nothing is mailed.\n"
        "\n"
        "Try reports without a mail account:\n"
        "  zolta-mail-sink --store /tmp/mails --write-config DATA_DIR/chargingsessions-mail.conf\n"
        "where DATA_DIR is the daemon's --data-dir; then send a report and look into /tmp/mails.\n"
        "\n"
        "While it runs, a line on standard input changes its answer: \"answer ok\", \"answer 500\",\n"
        "\"answer 401\" or \"answer hang\" (take every request and never reply)."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("TCP port on 127.0.0.1; 0 (the default) lets the system pick one."), QStringLiteral("N"),
        QStringLiteral("0"));
    const QCommandLineOption storeOption(QStringLiteral("store"),
        QStringLiteral("Directory that receives one folder per message (created if missing)."), QStringLiteral("DIR"),
        QStringLiteral("mail-sink"));
    const QCommandLineOption usernameOption(QStringLiteral("username"),
        QStringLiteral("User part of the Basic credential that requests must carry."), QStringLiteral("NAME"),
        QStringLiteral("api"));
    const QCommandLineOption keyOption(QStringLiteral("key"),
        QStringLiteral("Key part of the Basic credential that requests must carry."), QStringLiteral("KEY"),
        QStringLiteral("local-test-key"));
    const QCommandLineOption answerOption(QStringLiteral("answer"),
        QStringLiteral("How to answer: ok (the default), 500, 401 or hang."), QStringLiteral("MODE"),
        QStringLiteral("ok"));
    const QCommandLineOption configOption(QStringLiteral("write-config"),
        QStringLiteral("Write the plug-in's mail service settings for this sink to FILE once listening."),
        QStringLiteral("FILE"));
    parser.addOptions({portOption, storeOption, usernameOption, keyOption, answerOption, configOption});
    parser.process(app);

    bool portOk = false;
    // toUInt rejects text that is not a number. The upper bound is checked separately because uint
    // holds larger values that the quint16 cast at listen would wrap, for example 65536 would
    // become 0.
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535)
        return fail(QStringLiteral("invalid --port \"%1\"").arg(parser.value(portOption)));
    MailSink::Answer answer;
    if (!MailSink::parseAnswer(parser.value(answerOption), &answer))
        return fail(QStringLiteral("invalid --answer \"%1\" (see --help)").arg(parser.value(answerOption)));
    // The directory is made absolute so the path printed at startup names it unambiguously. mkpath
    // creates any missing parents and also succeeds when the directory already exists.
    const QString storeDir = QDir(parser.value(storeOption)).absolutePath();
    if (!QDir().mkpath(storeDir))
        return fail(QStringLiteral("cannot create the store directory %1").arg(storeDir));

    MailSink sink(storeDir, parser.value(usernameOption).toUtf8(), parser.value(keyOption).toUtf8());
    sink.setAnswer(answer);
    // Listening comes before the config is written, so the config can use sink.port(), the bound
    // port, even when 0 was asked for.
    if (!sink.listen(static_cast<quint16>(port)))
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(sink.errorString()));
    if (parser.isSet(configOption)
        && !writeConfig(
            parser.value(configOption), sink.port(), parser.value(usernameOption), parser.value(keyOption))) {
        return fail(QStringLiteral("cannot write %1").arg(parser.value(configOption)));
    }

    // Watching standard input with a notifier lets answer commands arrive while the event loop
    // keeps serving requests, with no blocking read in the loop.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &sink, [&] {
        char buffer[256];
        // Each activation reads at most 256 bytes. A line may be split across activations, so
        // bytes collect in pending until a newline completes the line.
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        // A count of zero means end of file and a negative one an error. Either way the notifier
        // is disabled so it stops firing on a descriptor that yields nothing more.
        if (count <= 0) {
            input.setEnabled(false); // End of input: keep serving, stop reading.
            return;
        }
        pending.append(buffer, count);
        qsizetype end;
        // Each complete line is handled and removed together with its newline, while a trailing
        // partial line stays in pending. For example, "answer 500\nans" handles "answer 500" and
        // keeps "ans".
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end)).trimmed();
            pending.remove(0, end + 1);
            MailSink::Answer next;
            // mid(7) skips the seven characters of "answer ". A valid mode switches the answer and
            // is echoed back, blank lines are ignored, and anything else is reported as unknown.
            if (line.startsWith(QLatin1String("answer ")) && MailSink::parseAnswer(line.mid(7).trimmed(), &next)) {
                sink.setAnswer(next);
                std::printf("answer %s\n", qPrintable(line.mid(7).trimmed()));
            } else if (!line.isEmpty()) {
                std::printf("unknown command \"%s\"\n", qPrintable(line));
            }
            // Flushing after every line lets a program reading through a pipe see the reply at
            // once rather than when the buffer fills.
            std::fflush(stdout);
        }
    });

    // The printed port comes from sink.port(), so it is the bound one even when the system picked
    // it.
    std::printf(
        "zolta-mail-sink listening on 127.0.0.1:%u, storing messages in %s\n", sink.port(), qPrintable(storeDir));
    std::fflush(stdout);
    // The sink and the notifier both live on this stack frame and stay valid for as long as the
    // event loop runs.
    return app.exec();
}
