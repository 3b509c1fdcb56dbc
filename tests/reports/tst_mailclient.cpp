// SPDX-License-Identifier: GPL-3.0-or-later
#include "logcapture.h"
#include "mailclient.h"
#include "mailsinkprocess.h"
#include "zoltasettings.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QNetworkReply>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Result of waiting on one reply. Left at its defaults, it reads as "never finished, no error", so
// a timed-out wait cannot pass for a success.
struct Outcome
{
    bool finished = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

// Waits for the reply, which belongs to the caller, and deletes it.
Outcome waitFor(QNetworkReply *reply, int timeout = 15000)
{
    Outcome outcome;
    // Takes ownership first, so the reply is deleted when this returns, on a timeout as well. The
    // error is read while the reply still exists.
    std::unique_ptr<QNetworkReply> owner(reply);
    // A reply that has already finished does not emit finished again, so a spy attached to it
    // would sit out the whole timeout. The short-circuit creates the spy only for replies still
    // running.
    outcome.finished = reply->isFinished() || QSignalSpy(reply, &QNetworkReply::finished).wait(timeout);
    outcome.error = reply->error();
    return outcome;
}

// True only when the file opened and every byte went out. WriteOnly truncates any older content at
// the path.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// An unreadable file gives an empty array, so the caller's content comparison fails instead of the
// test crashing.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Runs MailClient against one local sink process for the whole run. Every test gets its own
// settings directory and a sink with no recorded messages.
class TestMailClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void requestLayout();
    void serviceAnswers_data();
    void serviceAnswers();
    void unusableSettings_data();
    void unusableSettings();
    void settingsReadableByOthers_data();
    void settingsReadableByOthers();

private:
    // Started once in initTestCase and stopped in cleanupTestCase. init clears its messages and
    // resets its answer between tests, so rows cannot see each other's requests.
    MailSinkProcess m_sink;
    // Replaced in every init. Replacing it deletes the previous directory, so a test only ever
    // sees the settings files it wrote itself.
    std::unique_ptr<QTemporaryDir> m_settingsDir;
};

void TestMailClient::initTestCase()
{
    // A sink that does not start fails initTestCase, which stops every test in this class.
    QVERIFY(m_sink.start());
}

void TestMailClient::init()
{
    // The new directory must exist and be set as the settings path before any MailClient is built
    // in the test, because the client looks for its settings there.
    m_settingsDir = std::make_unique<QTemporaryDir>();
    ZoltaSettings::setSettingsPath(m_settingsDir->path());
    // Empties the sink's record, so later messages() and requestCount() calls only count this
    // test's requests.
    m_sink.clearMessages();
    // Resets the answer a serviceAnswers row may have left (401, 500, hang), so the next test
    // starts from a sink that accepts.
    QVERIFY(m_sink.setAnswer(QStringLiteral("ok")));
}

void TestMailClient::cleanupTestCase()
{
    m_sink.stop();
}

void TestMailClient::requestLayout()
{
    // Writes a complete settings file pointing at the sink, with the key the sink accepts.
    QVERIFY(m_sink.writeSettings(m_settingsDir->path()));
    QTemporaryDir files;
    // Two files named report.csv in different directories. Both must be uploaded even though their
    // file names collide, and their contents differ so the stored copies can be told apart.
    QVERIFY(QDir(files.path()).mkdir(QStringLiteral("other")));
    const QString first = files.filePath(QStringLiteral("report.csv"));
    const QString second = files.filePath(QStringLiteral("other/report.csv"));
    QVERIFY(writeFile(first, "Session;Car\n1;Family car\n"));
    QVERIFY(writeFile(second, "Session;Car\n1;Company car\n"));

    LogCapture log;
    MailClient client;
    const Outcome outcome = waitFor(client.sendEmail(QStringLiteral("Fleet office"),
        {QStringLiteral("jane@example.org"), QStringLiteral("bob@example.org")},
        QStringLiteral("Charging sessions report"), QStringLiteral("New charging session report available!"),
        {QStringLiteral("file://") + first, files.filePath(QStringLiteral("missing.csv")), second}));
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.error, QNetworkReply::NoError);

    // What the service received, part by part: the sink accepted the Basic credential and the multipart form.
    const QList<QJsonObject> messages = m_sink.messages();
    // One send makes exactly one request, with every recipient in it rather than one request per
    // address.
    QCOMPARE(messages.count(), 1);
    const QJsonObject message = messages.first();
    QCOMPARE(message.value("path").toString(), QStringLiteral("/v3/reports.test/messages"));
    QStringList dispositions;
    for (const QJsonValue &part : message.value("parts").toArray()) {
        dispositions << part.toObject().value("disposition").toString();
        // Each part carries only its Content-Disposition, so the service gets no per-part
        // Content-Type; the file's type rides inside the disposition.
        QCOMPARE(part.toObject().value("headerCount").toInt(), 1); // no Content-Type of its own
    }
    // Order expected: sender, one "to" part per recipient in the given order, subject, text, then
    // one part per readable attachment in input order.
    const QStringList expected = {
        R"(form-data; name="from")",
        R"(form-data; name="to")",
        R"(form-data; name="to")",
        R"(form-data; name="subject")",
        R"(form-data; name="text")",
        R"(form-data; name="attachment"; filename="report.csv"; contentType="text/csv")",
        R"(form-data; name="attachment"; filename="report.csv"; contentType="text/csv")",
    };
    QCOMPARE(dispositions, expected);
    // The sender is the given display name around the address taken from the settings file.
    QCOMPARE(message.value("from").toString(), QStringLiteral("Fleet office <reports@reports.test>"));
    QCOMPARE(message.value("to").toArray(), QJsonArray({"jane@example.org", "bob@example.org"}));
    QCOMPARE(message.value("subject").toString(), QStringLiteral("Charging sessions report"));
    QCOMPARE(message.value("text").toString(), QStringLiteral("New charging session report available!"));
    // Stored names come from the sink. Comparing contents by position shows the files kept their
    // input order and arrived byte for byte.
    const QStringList stored = message.value("attachments").toVariant().toStringList();
    QCOMPARE(stored.count(), 2);
    const QString directory = message.value("directory").toString();
    QCOMPARE(readFile(directory + '/' + stored.at(0)), QByteArray("Session;Car\n1;Family car\n"));
    QCOMPARE(readFile(directory + '/' + stored.at(1)), QByteArray("Session;Car\n1;Company car\n"));

    // Endpoint, sender address and credential stay out of the log.
    for (const QString &line : log.messages()) {
        QVERIFY2(!line.contains(QLatin1String(MailSinkProcess::key)), qPrintable(line));
        QVERIFY2(!line.contains(QLatin1String("reports.test")), qPrintable(line));
    }
}

void TestMailClient::serviceAnswers_data()
{
    // answer is what the sink does with the request; key and timeoutSeconds go to writeSettings;
    // error is what the reply must end with.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("timeoutSeconds");
    QTest::addColumn<QNetworkReply::NetworkError>("error");

    // The sink would accept, but the settings carry a key it does not know, so the rejection comes
    // from the credential alone.
    QTest::newRow("wrong credential") << "ok"
                                      << "not-the-key" << 0 << QNetworkReply::AuthenticationRequiredError;
    QTest::newRow("401") << "401" << QString() << 0 << QNetworkReply::AuthenticationRequiredError;
    QTest::newRow("500") << "500" << QString() << 0 << QNetworkReply::InternalServerError;
    // Only this row sets a timeout (1 second) while the sink never answers. The client gives up on
    // the request, which Qt reports as OperationCanceledError.
    QTest::newRow("hanging service times out") << "hang" << QString() << 1 << QNetworkReply::OperationCanceledError;
}

void TestMailClient::serviceAnswers()
{
    QFETCH(QString, answer);
    QFETCH(QString, key);
    QFETCH(int, timeoutSeconds);
    QFETCH(QNetworkReply::NetworkError, error);

    QVERIFY(m_sink.setAnswer(answer));
    QVERIFY(m_sink.writeSettings(m_settingsDir->path(), timeoutSeconds, key));
    MailClient client;
    QNetworkReply *reply = client.sendEmail(QStringLiteral("Fleet office"), {QStringLiteral("jane@example.org")},
        QStringLiteral("Subject"), QStringLiteral("Text"), {});
    // Read before the reply finishes, so the error text can be checked not to repeat the endpoint.
    // The non-empty check shows the request really got a URL.
    const QString url = reply->url().toString();
    QVERIFY(!url.isEmpty());
    // Ownership is taken by hand rather than through waitFor, because the reply must still exist
    // after finishing for errorText.
    std::unique_ptr<QNetworkReply> owner(reply);
    QVERIFY(QSignalSpy(reply, &QNetworkReply::finished).wait(15000));
    QCOMPARE(reply->error(), error);
    QVERIFY(!MailClient::errorText(reply).isEmpty());
    // Error text is meant for users and logs, so it must not carry the endpoint URL, which holds
    // the sink's domain.
    QVERIFY2(!MailClient::errorText(reply).contains(url), qPrintable(MailClient::errorText(reply)));
    // Whether it was refused, failed or abandoned, none of these requests left an accepted message
    // in the sink.
    QVERIFY(m_sink.messages().isEmpty());
}

void TestMailClient::unusableSettings_data()
{
    // "*" means no settings file at all. Any other entry is a key removed from the mailService
    // group of a complete file.
    QTest::addColumn<QStringList>("omitted");

    QTest::newRow("no file") << QStringList {"*"};
    QTest::newRow("no url") << QStringList {"url"};
    QTest::newRow("no sender") << QStringList {"sender"};
    QTest::newRow("no key") << QStringList {"key"};
}

void TestMailClient::unusableSettings()
{
    QFETCH(QStringList, omitted);

    // The file the client looks for. Its path must appear in the warning the client logs.
    const QString fileName = m_settingsDir->filePath(QStringLiteral("chargingsessions-mail.conf"));
    if (!omitted.contains(QStringLiteral("*"))) {
        QVERIFY(m_sink.writeSettings(m_settingsDir->path()));
        // QSettings writes the removals to disk when it is destroyed at the end of this block,
        // before the client below reads the file.
        QSettings settings(fileName, QSettings::IniFormat);
        for (const QString &key : omitted)
            settings.remove(QStringLiteral("mailService/") + key);
    }
    // Snapshot taken before the send, so the comparison after it counts only requests this test
    // could have caused.
    const int requests = m_sink.requestCount();

    // Unusable settings must produce a warning naming the file; ignoreMessage also fails the test
    // if that warning never comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(fileName)));
    MailClient client;
    const Outcome outcome = waitFor(client.sendEmail(QStringLiteral("Fleet office"),
        {QStringLiteral("jane@example.org")}, QStringLiteral("Subject"), QStringLiteral("Text"), {}));
    // Even without usable settings, sendEmail returns a reply that finishes with an error, so
    // callers have one path to handle.
    QVERIFY(outcome.finished);
    QVERIFY(outcome.error != QNetworkReply::NoError);
    // No request reached the sink: the client refused before opening a connection.
    QCOMPARE(m_sink.requestCount(), requests);
}

void TestMailClient::settingsReadableByOthers_data()
{
    // mode is an octal Unix mode. Only the owner bits must stay silent; any group or other read
    // bit must bring exactly one warning.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("warned");

    QTest::newRow("owner only") << 0600 << false;
    QTest::newRow("owner read-only") << 0400 << false;
    QTest::newRow("group may read") << 0640 << true;
    QTest::newRow("everyone may read") << 0604 << true;
}

void TestMailClient::settingsReadableByOthers()
{
    QFETCH(int, mode);
    QFETCH(bool, warned);

    QVERIFY(m_sink.writeSettings(m_settingsDir->path()));
    const QString fileName = m_settingsDir->filePath(QStringLiteral("chargingsessions-mail.conf"));
    // Maps the octal bits to Qt's permission flags. Only the four bits used by the rows are
    // translated.
    QFileDevice::Permissions permissions;
    if (mode & 0400)
        permissions |= QFileDevice::ReadOwner;
    if (mode & 0200)
        permissions |= QFileDevice::WriteOwner;
    if (mode & 0040)
        permissions |= QFileDevice::ReadGroup;
    if (mode & 0004)
        permissions |= QFileDevice::ReadOther;
    QVERIFY(QFile::setPermissions(fileName, permissions));

    LogCapture log;
    MailClient client;
    // The check runs right after construction, so the warning comes from building the client,
    // before any send.
    const QStringList warnings = log.messages().filter(QStringLiteral("is readable by other users"));
    QCOMPARE(warnings.size(), warned ? 1 : 0);
    if (warned)
        QVERIFY2(warnings.first().contains(fileName), qPrintable(warnings.first()));
    // The warning is about the file, never its content.
    const QString key = QSettings(fileName, QSettings::IniFormat).value(QStringLiteral("mailService/key")).toString();
    QVERIFY(!key.isEmpty());
    QVERIFY(!log.messages().join(QLatin1Char('\n')).contains(key));
}

QTEST_GUILESS_MAIN(TestMailClient)
#include "tst_mailclient.moc"
