// SPDX-License-Identifier: GPL-3.0-or-later
// Reports through the real manager, store, CSV writer and mail client to the local mail service, with a
// test clock, and a temporary directory of the test's own (TMPDIR) to see what stays behind.

#include "chargingsessionsmanager.h"
#include "energymanager.h"
#include "logcapture.h"
#include "mailclient.h"
#include "mailsinkprocess.h"
#include "processreply.h"
#include "testthings.h"
#include "thingmanager.h"
#include "zoltasettings.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QNetworkReply>
#include <QSettings>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <csignal>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using Manager = ChargingSessionsManager;

namespace {

// Milliseconds that each QTRY wait allows for a report to finish; the bounded-queue case allows
// more for its 21 mails.
constexpr int waitTimeout = 15000;
// The test's own connection to the manager's database file, for the sessions of each case.
const QString fixtureConnection = QStringLiteral("report-fixture");

// Fixed ids make the file names predictable: the first eight hex digits of a car's id end its
// per-car file name, as in "-Family-car-1a2b3c4d.csv".
const ThingId familyCarId(QStringLiteral("{1a2b3c4d-0000-4000-8000-000000000001}"));
const ThingId companyCarId(QStringLiteral("{2b3c4d5e-0000-4000-8000-000000000002}"));
const ThingId chargerId(QStringLiteral("{9f000000-0000-4000-8000-000000000009}"));

// The test clock and the expected schedule cursors are in local time, so period boundaries are
// local midnights.
QDateTime local(int year, int month, int day, int hour = 0, int minute = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::LocalTime);
}

// Returns an empty array when the file cannot be opened, so csvLines then yields no lines at all.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// lstat reads a symbolic link's own mode rather than its target's, and only the permission bits
// are kept, such as 0600; -1 means the path does not exist.
int modeOf(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

// How a reply finished, taken in its finished() handler: it deletes itself right after.
struct Result
{
    bool finished = false;
    // True when the reply was already finished as sendReport returned it, which tells a refusal
    // apart from a failure during the run.
    bool finishedAtOnce = false;
    Manager::ChargingSessionsError error = Manager::ChargingSessionsErrorNoError;
    // A sequence number shared by every watched reply of the whole run; only the comparison of two
    // numbers is meaningful.
    int order = 0;
};

// The shared pointer keeps the result alive after the reply deletes itself, and the connection
// uses the reply as context, so it goes with it.
std::shared_ptr<Result> watch(ProcessReply *reply)
{
    static int finishedCount = 0;
    auto result = std::make_shared<Result>();
    // A reply finished before it is returned has already emitted finished(), and a connection made
    // now would never fire, so its state is read directly.
    if (reply->isFinished()) {
        *result = {true, true, reply->error(), ++finishedCount};
        return result;
    }
    QObject::connect(reply, &ProcessReply::finished, reply, [result, reply] {
        *result = {true, false, reply->error(), ++finishedCount};
    });
    return result;
}

// The mail client of the manager, with a hook that runs while a mail is on its way.
class HookedMailClient : public MailClient
{
public:
    using MailClient::MailClient;
    // Runs after the base class has started the send and before the reply is returned, with the
    // attachment paths, while the report files still exist.
    std::function<void(const QList<QString> &attachments)> onSend;

    QNetworkReply *sendEmail(const QString &senderName, QList<QString> recipients, const QString &subject,
        const QString &text, QList<QString> attachments) override
    {
        QNetworkReply *reply = MailClient::sendEmail(senderName, recipients, subject, text, attachments);
        if (onSend)
            onSend(attachments);
        return reply;
    }
};

// Writing past the limit fails as on a full file system (EFBIG instead of SIGXFSZ).
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // SIGXFSZ is ignored first, so a write past the limit fails with EFBIG instead of ending
        // the process.
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limit = m_previous;
        // Only the soft limit changes; the hard limit is kept, so the destructor can raise it
        // back.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit covers the whole process, so it has to be lifted before anything else writes.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }

private:
    rlimit m_previous {};
    void (*m_previousHandler)(int) = nullptr;
};

QStringList csvLines(const QString &path)
{
    QStringList lines = QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'));
    // Splitting "h\nr\n" gives "h", "r" and an empty string, which is dropped. The header counts
    // as a line, so a report with one session has 2 lines.
    lines.removeLast(); // after the final line feed
    return lines;
}

} // namespace

// The mail sink process runs for the whole test, while each case gets its own data and temporary
// directories, three finished March sessions and a manager whose clock reads m_now.
class TestReportSending : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void onRequestReports();
    void refusedReports_data();
    void refusedReports();
    void carNameUnfitForPaths();
    void failedReportLeavesNothingToTheNext();
    void onRequestQueueIsBounded();
    void profileReportWaitsBehindOnRequest();
    void automaticSend();
    void automaticSendFailures_data();
    void automaticSendFailures();
    void disabledWhileWaiting();
    void sendTimeMovedDuringSend();
    void privateReportFiles();
    void unsafeReportDirectory_data();
    void unsafeReportDirectory();
    void shutdownDuringProfileSend();

private:
    void createManager();
    Thing *addCar(const ThingId &id, const QString &name);
    void insertSession(const ThingId &carId, const QString &carName, const QDateTime &end, double energy = 5.0);
    ReportProfile addMonthlyProfile(
        ReportProfile::ReportSelectionType selection = ReportProfile::ReportSelectionTypeAll,
        const QList<ThingId> &thingIds = {});
    void checkSchedules();
    // Every file and directory below the test's temporary directory.
    QStringList leftovers() const;
    QStringList attachmentPaths(const QJsonObject &message) const;

    MailSinkProcess m_sink;
    std::unique_ptr<QTemporaryDir> m_dataDir;
    std::unique_ptr<QTemporaryDir> m_tempDir;
    // Kept to restore TMPDIR exactly after each case; a null value means it was unset, which
    // cleanup tells apart from empty.
    QByteArray m_previousTmpDir;
    ThingManager *m_thingManager = nullptr;
    EnergyManager *m_energyManager = nullptr;
    // The three objects are parented to the test, but cleanup deletes them explicitly, after the
    // manager that uses them.
    HookedMailClient *m_mailClient = nullptr;
    std::unique_ptr<Manager> m_manager;
    // The test clock: cases move time by assigning it before checking schedules.
    QDateTime m_now;
};

void TestReportSending::initTestCase()
{
    // A failure here ends the whole test, since every case mails through the sink.
    QVERIFY(m_sink.start());
    m_previousTmpDir = qgetenv("TMPDIR");
}

void TestReportSending::cleanupTestCase()
{
    m_sink.stop();
}

void TestReportSending::init()
{
    m_dataDir = std::make_unique<QTemporaryDir>();
    m_tempDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dataDir->isValid() && m_tempDir->isValid());
    // Set before the manager exists, so its report directories are created below this case's
    // directory, where leftovers() looks.
    qputenv("TMPDIR", m_tempDir->path().toUtf8());
    ZoltaSettings::setSettingsPath(m_dataDir->path());
    ZoltaSettings::setStoragePath(m_dataDir->path());
    // Each case starts with a sink that answers "ok", fresh mail settings in the data directory
    // and no recorded messages, so counts cover only its own mails.
    QVERIFY(m_sink.setAnswer(QStringLiteral("ok")));
    QVERIFY(m_sink.writeSettings(m_dataDir->path()));
    m_sink.clearMessages();

    m_thingManager = new ThingManager(this);
    m_energyManager = new EnergyManager(this);
    m_mailClient = new HookedMailClient(this);
    addCar(familyCarId, QStringLiteral("Family car"));
    addCar(companyCarId, QStringLiteral("Company car"));
    // 12:00 on 20 March 2026: March is the running month for the profiles of the cases.
    m_now = local(2026, 3, 20, 12, 0);
    // The cars exist before the manager, and the database file must exist before insertSession
    // writes into it.
    createManager();

    ChargingSessionsConfiguration configuration;
    configuration.setReporterName(QStringLiteral("Fleet office"));
    configuration.setReporterEmail(QStringLiteral("office@example.org"));
    configuration.setRecipientEmails({QStringLiteral("jane@example.org")});
    QCOMPARE(m_manager->setConfiguration(configuration), Manager::ChargingSessionsErrorNoError);

    // Three finished sessions, one per day from 15 to 17 March: one for each car and one without a
    // car, ending at 10:00, 18:00 and 09:00.
    insertSession(familyCarId, QStringLiteral("Family car"), local(2026, 3, 15, 10, 0), 7.25);
    insertSession(companyCarId, QStringLiteral("Company car"), local(2026, 3, 16, 18, 0), 11.5);
    insertSession(ThingId(), QString(), local(2026, 3, 17, 9, 0), 2.0);
}

void TestReportSending::cleanup()
{
    // The test's own connection is closed and removed before the manager and its database go.
    QSqlDatabase::database(fixtureConnection, false).close();
    QSqlDatabase::removeDatabase(fixtureConnection);
    // The manager goes before the objects it was given, so it never refers to deleted ones.
    m_manager.reset();
    delete m_thingManager;
    delete m_energyManager;
    delete m_mailClient;
    // Replies and watchers of the manager go with the next turn of the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Restores TMPDIR as it was found, unset or set.
    if (m_previousTmpDir.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", m_previousTmpDir);
    m_tempDir.reset();
    m_dataDir.reset();
}

void TestReportSending::createManager()
{
    // The clock lambda reads m_now at each call, so a later assignment moves the manager's time.
    m_manager = std::make_unique<Manager>(
        m_energyManager, m_thingManager, nullptr, [this] { return m_now; }, m_mailClient);
}

Thing *TestReportSending::addCar(const ThingId &id, const QString &name)
{
    return TestThings::addThing(m_thingManager, id, name,
        TestThings::makeClass(QStringLiteral("car"), {QStringLiteral("electricvehicle")}, {}), {});
}

void TestReportSending::insertSession(const ThingId &carId, const QString &carName, const QDateTime &end, double energy)
{
    QSqlDatabase db = QSqlDatabase::database(fixtureConnection, false);
    // The connection is opened once per case and reused; it writes straight into the manager's
    // database file and its chargingSessions table.
    if (!db.isOpen()) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), fixtureConnection);
        db.setDatabaseName(m_dataDir->filePath(QStringLiteral("charging-sessions.sqlite")));
        QVERIFY(db.open());
    }
    QSqlQuery query(db);
    query.prepare(
        QStringLiteral("INSERT INTO chargingSessions (chargerUuid, chargerName, chargerSerialNumber, carUuid, "
                       "carName, startTimestamp, endTimestamp, lastUpdate, sessionEnergy, energyStart, "
                       "energyEnd) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    query.addBindValue(chargerId.toString(QUuid::WithoutBraces));
    query.addBindValue(QStringLiteral("Garage wallbox"));
    query.addBindValue(QStringLiteral("SN-0042"));
    // A session without a car has empty texts there, never NULL.
    query.addBindValue(carId.isNull() ? QStringLiteral("") : carId.toString(QUuid::WithoutBraces));
    query.addBindValue(carName.isNull() ? QStringLiteral("") : carName);
    // Each session starts one hour before it ends; the meter runs from 1000 to 1000 plus the
    // energy, e.g. 1000 to 1007.25 for 7.25.
    query.addBindValue(end.addSecs(-3600).toSecsSinceEpoch());
    query.addBindValue(end.toSecsSinceEpoch());
    query.addBindValue(end.toSecsSinceEpoch());
    query.addBindValue(energy);
    query.addBindValue(1000.0);
    query.addBindValue(1000.0 + energy);
    // On failure QVERIFY leaves only this helper; the calling case is marked failed and carries
    // on.
    QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
}

ReportProfile TestReportSending::addMonthlyProfile(
    ReportProfile::ReportSelectionType selection, const QList<ThingId> &thingIds)
{
    ReportProfile profile;
    // The profile's reporter name and recipient differ from the global configuration, so a mail
    // shows which of the two it used.
    profile.setName(QStringLiteral("Fleet monthly"));
    profile.setEnabled(true);
    profile.setReporterName(QStringLiteral("Fleet accounting"));
    profile.setRecipientEmails({QStringLiteral("accounting@example.org")});
    profile.setSelectionType(selection);
    profile.setSelectedThingIds(thingIds);
    profile.setReportPeriod(ReportProfile::ReportPeriodMonthly);
    profile.setSendTime(QTime(6, 0));
    ReportProfile created;
    // On failure a default profile is returned, and callers then work with its null id.
    if (m_manager->addReportProfile(profile, &created) != Manager::ChargingSessionsErrorNoError)
        qWarning() << "Could not add the report profile";
    return created;
}

void TestReportSending::checkSchedules()
{
    // Invoked through the meta-object by name; in the same thread the call runs synchronously, and
    // it fails if no such invokable method exists.
    QVERIFY(QMetaObject::invokeMethod(m_manager.get(), "checkReportSchedules"));
}

QStringList TestReportSending::leftovers() const
{
    QStringList entries;
    // Hidden and system entries count too, in every subdirectory, so any file a report leaves
    // behind shows up.
    QDirIterator it(m_tempDir->path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << it.next();
    return entries;
}

QStringList TestReportSending::attachmentPaths(const QJsonObject &message) const
{
    QStringList paths;
    for (const QJsonValue &name : message.value(QStringLiteral("attachments")).toArray())
        paths << message.value(QStringLiteral("directory")).toString() + QLatin1Char('/') + name.toString();
    return paths;
}

void TestReportSending::onRequestReports()
{
    // An empty car list asks for all cars; the report cannot finish before the event loop runs.
    const auto first = watch(m_manager->sendReport({}));
    // Asked for while the first runs: it waits, and keeps the configuration of its own moment.
    ChargingSessionsConfiguration changed = m_manager->configuration();
    changed.setReporterName(QStringLiteral("Accounts"));
    changed.setRecipientEmails({QStringLiteral("bob@example.org")});
    const auto second = watch(m_manager->sendReport({familyCarId}));
    // Applied after the second request is queued, yet that request still mails with the reporter
    // name and recipient it was asked with.
    QCOMPARE(m_manager->setConfiguration(changed), Manager::ChargingSessionsErrorNoError);
    QVERIFY(!first->finished && !second->finished);

    QTRY_VERIFY_WITH_TIMEOUT(second->finished, waitTimeout);
    QVERIFY(first->finished);
    QCOMPARE(first->error, Manager::ChargingSessionsErrorNoError);
    QCOMPARE(second->error, Manager::ChargingSessionsErrorNoError);
    // Queued on-request reports finish in the order they were asked for.
    QVERIFY(first->order < second->order);

    const QList<QJsonObject> messages = m_sink.messages();
    QCOMPARE(messages.count(), 2);
    QCOMPARE(messages.at(0).value("from").toString(), QStringLiteral("Fleet office <reports@reports.test>"));
    QCOMPARE(messages.at(0).value("to").toArray(), QJsonArray({"jane@example.org"}));
    QCOMPARE(messages.at(0).value("subject").toString(), QStringLiteral("Charging sessions report"));
    QCOMPARE(messages.at(0).value("text").toString(), QStringLiteral("New charging session report available!"));
    QCOMPARE(messages.at(1).value("from").toString(), QStringLiteral("Fleet office <reports@reports.test>"));
    QCOMPARE(messages.at(1).value("to").toArray(), QJsonArray({"jane@example.org"}));

    // All cars: one file with every finished session, the one without a car too, newest start first.
    const QStringList all = attachmentPaths(messages.at(0));
    QCOMPARE(all.count(), 1);
    QVERIFY2(
        QRegularExpression(QStringLiteral("/charging-sessions-report-\\d{14}\\.csv$")).match(all.first()).hasMatch(),
        qPrintable(all.first()));
    const QStringList allLines = csvLines(all.first());
    // Header plus three sessions, newest start first: the carless one of 17 March, then the
    // company car of the 16th, then the family car of the 15th.
    QCOMPARE(allLines.count(), 4);
    // The carless session has empty car fields, times from 08:00 to 09:00 and energy written with
    // a decimal comma and four decimals.
    QVERIFY(allLines.at(1).contains(QLatin1String(";;2026.03.17 08:00;2026.03.17 09:00;2,0000;")));
    QVERIFY(allLines.at(2).contains(QLatin1String(";Company car;")));
    QVERIFY(allLines.at(3).contains(QLatin1String(";Family car;")));

    const QStringList family = attachmentPaths(messages.at(1));
    QCOMPARE(family.count(), 1);
    // Per-car files add the car name, with its space turned into a dash, and the start of the
    // car's id.
    QVERIFY2(QRegularExpression(QStringLiteral("/charging-sessions-report-\\d{14}-Family-car-1a2b3c4d\\.csv$"))
                 .match(family.first())
                 .hasMatch(),
        qPrintable(family.first()));
    QCOMPARE(csvLines(family.first()).count(), 2);

    // The report files are removed after the send, hence the polling until the directory is empty.
    QTRY_COMPARE_WITH_TIMEOUT(leftovers(), QStringList(), waitTimeout);

    // The changed configuration serves the next request.
    const auto third = watch(m_manager->sendReport({companyCarId}));
    QTRY_VERIFY_WITH_TIMEOUT(third->finished, waitTimeout);
    QCOMPARE(m_sink.messages().last().value("from").toString(), QStringLiteral("Accounts <reports@reports.test>"));
    QCOMPARE(m_sink.messages().last().value("to").toArray(), QJsonArray({"bob@example.org"}));
}

void TestReportSending::refusedReports_data()
{
    QTest::addColumn<QList<ThingId>>("cars");
    QTest::addColumn<bool>("completeConfiguration");
    QTest::addColumn<bool>("atOnce");
    QTest::addColumn<Manager::ChargingSessionsError>("error");

    const ThingId unknown(QStringLiteral("{deadbeef-0000-4000-8000-000000000000}"));
    // Refused at once, although the family car is known.
    QTest::newRow("unknown car") << QList<ThingId> {familyCarId, unknown} << true << true
                                 << Manager::ChargingSessionsErrorUnknownCarThingId;
    QTest::newRow("incomplete configuration")
        << QList<ThingId>() << false << true << Manager::ChargingSessionsErrorConfigurationIncomplete;
    // Both files get the same name; the second cannot be written.
    QTest::newRow("same car twice") << QList<ThingId> {familyCarId, familyCarId} << true << false
                                    << Manager::ChargingSessionsErrorInternalError;
}

void TestReportSending::refusedReports()
{
    QFETCH(QList<ThingId>, cars);
    QFETCH(bool, completeConfiguration);
    QFETCH(bool, atOnce);
    QFETCH(Manager::ChargingSessionsError, error);

    // A default configuration is incomplete, so the follow-up request is refused too, and no mail
    // goes out.
    if (!completeConfiguration)
        QCOMPARE(m_manager->setConfiguration(ChargingSessionsConfiguration()), Manager::ChargingSessionsErrorNoError);
    const auto result = watch(m_manager->sendReport(cars));
    QCOMPARE(result->finishedAtOnce, atOnce);
    QTRY_VERIFY_WITH_TIMEOUT(result->finished, waitTimeout);
    QCOMPARE(result->error, error);
    // A failed or refused report leaves no files behind either.
    QTRY_COMPARE_WITH_TIMEOUT(leftovers(), QStringList(), waitTimeout);

    // Nothing was mailed, and the pipeline serves the next report.
    const auto next = watch(m_manager->sendReport({companyCarId}));
    QTRY_VERIFY_WITH_TIMEOUT(next->finished, waitTimeout);
    QCOMPARE(next->error,
        completeConfiguration ? Manager::ChargingSessionsErrorNoError
                              : Manager::ChargingSessionsErrorConfigurationIncomplete);
    QCOMPARE(m_sink.messages().count(), completeConfiguration ? 1 : 0);
}

void TestReportSending::carNameUnfitForPaths()
{
    const ThingId vanId(QStringLiteral("{3c4d5e6f-0000-4000-8000-000000000003}"));
    const QString name = QStringLiteral("Van / \"Big\" \\ one");
    addCar(vanId, name);
    insertSession(vanId, name, local(2026, 3, 18, 12, 0));

    const auto result = watch(m_manager->sendReport({vanId}));
    QTRY_VERIFY_WITH_TIMEOUT(result->finished, waitTimeout);
    QCOMPARE(result->error, Manager::ChargingSessionsErrorNoError);
    const QList<QJsonObject> messages = m_sink.messages();
    QCOMPARE(messages.count(), 1);
    // The attachment is the message's last part; its disposition carries the file name as mailed.
    const QString disposition
        = messages.first().value("parts").toArray().last().toObject().value("disposition").toString();
    QVERIFY2(QRegularExpression(
                 QStringLiteral(R"(filename="charging-sessions-report-\d{14}-Van----Big----one-3c4d5e6f\.csv";)"))
                 .match(disposition)
                 .hasMatch(),
        qPrintable(disposition));
    const QStringList lines = csvLines(attachmentPaths(messages.first()).first());
    QCOMPARE(lines.count(), 2);
    // Only the file name is changed; the CSV keeps the car's name as it is.
    QVERIFY(lines.at(1).contains(QLatin1String(";Van / \"Big\" \\ one;")));
}

void TestReportSending::failedReportLeavesNothingToTheNext()
{
    // Many cars, one of them twice: the report fails at the second file of that car while the fetches and
    // writes of the others are still under way; the next report starts at once.
    QList<ThingId> cars;
    for (int i = 0; i < 10; ++i) {
        const ThingId id = QUuid::createUuid();
        addCar(id, QStringLiteral("Pool car %1").arg(i));
        for (int j = 0; j < 20; ++j)
            insertSession(id, QStringLiteral("Pool car %1").arg(i), local(2026, 3, 1 + j, 10, 0));
        cars << id;
        // The third car is listed twice, so the list has 11 entries.
        if (i == 2)
            cars << id;
    }
    const auto failing = watch(m_manager->sendReport(cars));
    const auto next = watch(m_manager->sendReport({familyCarId}));

    // The next report only runs after the failing one ends, so waiting on it is enough.
    QTRY_VERIFY_WITH_TIMEOUT(next->finished, waitTimeout);
    QCOMPARE(failing->error, Manager::ChargingSessionsErrorInternalError);
    QCOMPARE(next->error, Manager::ChargingSessionsErrorNoError);
    // One mail, for the family car alone.
    const QList<QJsonObject> messages = m_sink.messages();
    QCOMPARE(messages.count(), 1);
    const QStringList attachments = attachmentPaths(messages.first());
    QCOMPARE(attachments.count(), 1);
    QVERIFY2(attachments.first().endsWith(QLatin1String("-Family-car-1a2b3c4d.csv")), qPrintable(attachments.first()));
    QCOMPARE(csvLines(attachments.first()).count(), 2);
    // What the failed report still wrote afterwards is gone as well.
    QTRY_COMPARE_WITH_TIMEOUT(leftovers(), QStringList(), waitTimeout);
}

void TestReportSending::onRequestQueueIsBounded()
{
    // A local capture counts only this case's messages.
    LogCapture log;
    QList<std::shared_ptr<Result>> results;
    // One running, twenty waiting, the rest refused at once.
    for (int i = 0; i < 23; ++i)
        results << watch(m_manager->sendReport({familyCarId}));
    // Index 20 is the last waiting request, and it is still open.
    QVERIFY(!results.at(20)->finished);
    for (int i = 21; i < 23; ++i) {
        QVERIFY(results.at(i)->finishedAtOnce);
        QCOMPARE(results.at(i)->error, Manager::ChargingSessionsErrorInternalError);
    }
    // One log line for each of the two refused requests.
    QCOMPARE(log.count(QStringLiteral("Cannot send report. There are already 20 reports waiting")), 2);

    // Up to 60 seconds, since 21 reports are sent one after another.
    QTRY_VERIFY_WITH_TIMEOUT(results.at(20)->finished, 60000);
    for (int i = 0; i < 21; ++i)
        QCOMPARE(results.at(i)->error, Manager::ChargingSessionsErrorNoError);
    QCOMPARE(m_sink.messages().count(), 21);
}

void TestReportSending::profileReportWaitsBehindOnRequest()
{
    // Only the company car is selected; the cursor is read before the send to show later that it
    // did not move.
    const ReportProfile profile = addMonthlyProfile(ReportProfile::ReportSelectionTypeCars, {companyCarId});
    const QDateTime cursor = m_manager->scheduleCursor(profile.reportProfileId());
    // This session ended in February, before the period, and does not appear in the file.
    insertSession(companyCarId, QStringLiteral("Company car"), local(2026, 2, 27, 12, 0));
    // Ended in the very second the report is asked for.
    insertSession(companyCarId, QStringLiteral("Company car"), m_now);

    // The on-request report comes first, and the profile's send waits behind it.
    const auto onRequest = watch(m_manager->sendReport({}));
    const auto onDemand = watch(m_manager->sendReportProfile(profile.reportProfileId()));
    QTRY_VERIFY_WITH_TIMEOUT(onDemand->finished, waitTimeout);
    QCOMPARE(onDemand->error, Manager::ChargingSessionsErrorNoError);
    QVERIFY(onRequest->order < onDemand->order);

    const QList<QJsonObject> messages = m_sink.messages();
    QCOMPARE(messages.count(), 2);
    const QJsonObject message = messages.at(1);
    // The profile's own reporter name and recipient are used, and the subject carries the profile
    // name.
    QCOMPARE(message.value("from").toString(), QStringLiteral("Fleet accounting <reports@reports.test>"));
    QCOMPARE(message.value("to").toArray(), QJsonArray({"accounting@example.org"}));
    QCOMPARE(message.value("subject").toString(), QStringLiteral("Charging sessions report - Fleet monthly"));
    QCOMPARE(message.value("text").toString(),
        QStringLiteral("New charging session report available!\n2026-03-01T00:00:00 - 2026-03-20T12:00:00"));
    // The period so far, the selected car only.
    const QStringList attachments = attachmentPaths(message);
    QCOMPARE(attachments.count(), 1);
    // Profile reports are named after a 36-character id instead of a timestamp and car.
    QVERIFY(QRegularExpression(QStringLiteral("/charging-sessions-[0-9a-f-]{36}\\.csv$"))
                .match(attachments.first())
                .hasMatch());
    const QStringList lines = csvLines(attachments.first());
    // Header plus the session ending at the clock's second and the company session of 16 March;
    // the February one is left out.
    QCOMPARE(lines.count(), 3);
    QVERIFY(lines.at(1).contains(QLatin1String(";Company car;2026.03.20")));
    QVERIFY(lines.at(2).contains(QLatin1String(";Company car;2026.03.16")));

    // A send on demand is no delivery.
    QCOMPARE(m_manager->scheduleCursor(profile.reportProfileId()), cursor);
    QVERIFY(!m_manager->retryTime(profile.reportProfileId()).isValid());

    const auto unknown = watch(m_manager->sendReportProfile(QUuid::createUuid()));
    // An unknown profile id is refused before anything is queued.
    QVERIFY(unknown->finishedAtOnce);
    QCOMPARE(unknown->error, Manager::ChargingSessionsErrorReportProfileNotFound);
    QTRY_COMPARE_WITH_TIMEOUT(leftovers(), QStringList(), waitTimeout);
}

void TestReportSending::automaticSend()
{
    const ReportProfile profile = addMonthlyProfile();
    const QUuid id = profile.reportProfileId();
    // A new monthly profile's cursor is the start of the running month, 1 March.
    QCOMPARE(m_manager->scheduleCursor(id), local(2026, 3, 1));
    insertSession(familyCarId, QStringLiteral("Family car"), local(2026, 2, 28, 23, 0));
    // This session started at 23:30 on 31 March but ended in April, so it is left out of March; so
    // is the one ending on 28 February.
    insertSession(familyCarId, QStringLiteral("Family car"), local(2026, 4, 1, 0, 30));

    // Not due before the send time of the first day after the period.
    m_now = local(2026, 4, 1, 5, 59);
    checkSchedules();
    QVERIFY(!m_manager->isReportProfileDue(id));

    // The spy is created after the check that did nothing, so only the delivery's change counts.
    QSignalSpy changed(m_manager.get(), &Manager::reportProfileChanged);
    m_now = local(2026, 4, 1, 6, 0);
    checkSchedules();
    // Due right after the check means a send is under way.
    QVERIFY(m_manager->isReportProfileDue(id));
    // The next minute's check does not trigger it again while it is under way.
    checkSchedules();
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->isReportProfileDue(id), waitTimeout);

    // After delivery the cursor moves to the start of the next period, 1 April.
    QCOMPARE(m_manager->scheduleCursor(id), local(2026, 4, 1));
    QCOMPARE(changed.count(), 1);
    const ReportProfile delivered = changed.first().first().value<ReportProfile>();
    // The delivery time is the test clock's value, in UTC.
    QCOMPARE(delivered.lastAutomaticSentTimestamp(), m_now.toUTC());
    // The cursor is kept in the settings file as ISO text under the profile's id without braces.
    QSettings settings(m_dataDir->filePath(QStringLiteral("chargingsessions.conf")), QSettings::IniFormat);
    QCOMPARE(
        QDateTime::fromString(
            settings.value(QStringLiteral("reportProfiles/%1/scheduleCursor").arg(id.toString(QUuid::WithoutBraces)))
                .toString(),
            Qt::ISODate),
        local(2026, 4, 1));

    // March alone: the sessions that ended in it.
    const QList<QJsonObject> messages = m_sink.messages();
    QCOMPARE(messages.count(), 1);
    // Header plus the three sessions of 15 to 17 March.
    QCOMPARE(csvLines(attachmentPaths(messages.first()).first()).count(), 4);
    QCOMPARE(messages.first().value("text").toString(),
        QStringLiteral("New charging session report available!\n2026-03-01T00:00:00 - 2026-04-01T00:00:00"));

    // Delivered: nothing more until the next period's report is due.
    m_now = local(2026, 4, 20, 6, 0);
    checkSchedules();
    QVERIFY(!m_manager->isReportProfileDue(id));
    QTRY_COMPARE_WITH_TIMEOUT(leftovers(), QStringList(), waitTimeout);
}

void TestReportSending::automaticSendFailures_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("warning");

    // Every failure in mailing logs the same warning; a full file system fails earlier, while the
    // CSV is written.
    QTest::newRow("service answers 500") << "500"
                                         << "Failed to send report profile";
    QTest::newRow("service answers 401") << "401"
                                         << "Failed to send report profile";
    QTest::newRow("connection refused") << "refused"
                                        << "Failed to send report profile";
    QTest::newRow("service hangs") << "hang"
                                   << "Failed to send report profile";
    QTest::newRow("no mail settings") << "no settings"
                                      << "Failed to send report profile";
    QTest::newRow("file system full") << "full"
                                      << "Could not export data because writing the csv file failed";
}

void TestReportSending::automaticSendFailures()
{
    QFETCH(QString, failure);
    QFETCH(QString, warning);

    const ReportProfile profile = addMonthlyProfile();
    const QUuid id = profile.reportProfileId();
    const QString mailSettings = m_dataDir->filePath(QStringLiteral("chargingsessions-mail.conf"));
    // The sink answers with this HTTP status.
    if (failure == QLatin1String("500") || failure == QLatin1String("401")) {
        QVERIFY(m_sink.setAnswer(failure));
    } else if (failure == QLatin1String("hang")) {
        QVERIFY(m_sink.setAnswer(failure));
        QVERIFY(m_sink.writeSettings(m_dataDir->path(), 1));
    } else if (failure == QLatin1String("refused")) {
        // A free local port is taken and released, so the mail URL points at a port nothing
        // listens on.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        QSettings settings(mailSettings, QSettings::IniFormat);
        settings.setValue(
            QStringLiteral("mailService/url"), QStringLiteral("http://127.0.0.1:%1/v3/x/messages").arg(port));
    } else if (failure == QLatin1String("no settings")) {
        // Without its mail settings file the manager has nowhere to send the report.
        QVERIFY(QFile::remove(mailSettings));
    }

    // Spy and log start after the setup, so only the scheduled attempt counts.
    QSignalSpy changed(m_manager.get(), &Manager::reportProfileChanged);
    LogCapture log;
    m_now = local(2026, 4, 1, 6, 0);
    {
        // Room for the CSV header and little more: the report is cut short.
        std::unique_ptr<FileSizeLimit> limit;
        if (failure == QLatin1String("full"))
            limit = std::make_unique<FileSizeLimit>(300);
        checkSchedules();
        QTRY_VERIFY_WITH_TIMEOUT(!m_manager->isReportProfileDue(id), waitTimeout);
    }
    QCOMPARE(log.count(warning), 1);

    // Not delivered: the cursor stays, a retry follows in 15 minutes.
    QCOMPARE(m_manager->scheduleCursor(id), local(2026, 3, 1));
    // The retry is due 15 minutes after the failed attempt at 06:00.
    QCOMPARE(m_manager->retryTime(id), local(2026, 4, 1, 6, 15));
    QCOMPARE(changed.count(), 1);
    QVERIFY(!changed.first().first().value<ReportProfile>().lastAutomaticSentTimestamp().isValid());
    QVERIFY(m_sink.messages().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(leftovers(), QStringList(), waitTimeout);

    // Not before the retry time; then the same period goes out.
    QVERIFY(m_sink.setAnswer(QStringLiteral("ok")));
    QVERIFY(m_sink.writeSettings(m_dataDir->path()));
    // One minute before the retry time nothing happens; at 06:15 March goes out, the cursor moves
    // and the retry time is cleared.
    m_now = local(2026, 4, 1, 6, 14);
    checkSchedules();
    QVERIFY(!m_manager->isReportProfileDue(id));
    m_now = local(2026, 4, 1, 6, 15);
    checkSchedules();
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->isReportProfileDue(id), waitTimeout);
    QCOMPARE(m_manager->scheduleCursor(id), local(2026, 4, 1));
    QVERIFY(!m_manager->retryTime(id).isValid());
    QCOMPARE(m_sink.messages().count(), 1);
}

void TestReportSending::disabledWhileWaiting()
{
    const ReportProfile profile = addMonthlyProfile();
    const QUuid id = profile.reportProfileId();
    m_now = local(2026, 4, 1, 6, 0);

    // The on-request report occupies the pipeline, so the due profile send must wait behind it.
    const auto onRequest = watch(m_manager->sendReport({}));
    checkSchedules();
    QVERIFY(m_manager->isReportProfileDue(id));
    ReportProfile disabled = profile;
    disabled.setEnabled(false);
    // The profile is disabled while its send is still waiting.
    QCOMPARE(m_manager->updateReportProfile(disabled), Manager::ChargingSessionsErrorNoError);

    QTRY_VERIFY_WITH_TIMEOUT(onRequest->finished, waitTimeout);
    QCOMPARE(onRequest->error, Manager::ChargingSessionsErrorNoError);
    // The waiting automatic send finishes without mail and without a retry.
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->isReportProfileDue(id), waitTimeout);
    QCOMPARE(m_sink.messages().count(), 1);
    // The only mail is the on-request report, whose subject has no profile name.
    QCOMPARE(m_sink.messages().first().value("subject").toString(), QStringLiteral("Charging sessions report"));
    QVERIFY(!m_manager->retryTime(id).isValid());
    // The cursor stays at 1 March although no retry is set.
    QCOMPARE(m_manager->scheduleCursor(id), local(2026, 3, 1));
}

void TestReportSending::sendTimeMovedDuringSend()
{
    const ReportProfile profile = addMonthlyProfile();
    const QUuid id = profile.reportProfileId();
    ReportProfile later = profile;
    // The update clears the next send time and moves the send time to 07:00; it is applied while
    // the March mail is on its way.
    later.setNextAutomaticSendTimestamp(QDateTime());
    later.setSendTime(QTime(7, 0));
    m_mailClient->onSend = [&](const QList<QString> &) {
        QCOMPARE(m_manager->updateReportProfile(later), Manager::ChargingSessionsErrorNoError);
    };

    m_now = local(2026, 4, 1, 6, 0);
    checkSchedules();
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->isReportProfileDue(id), waitTimeout);
    // The hook is cleared before the captured references go out of scope.
    m_mailClient->onSend = nullptr;
    QCOMPARE(m_sink.messages().count(), 1);
    // The send time says when a period goes out, not which: March counts as delivered.
    QCOMPARE(m_manager->scheduleCursor(id), local(2026, 4, 1));

    m_now = local(2026, 4, 1, 7, 30);
    checkSchedules();
    // At 07:30 nothing is due and no second mail goes out.
    QVERIFY(!m_manager->isReportProfileDue(id));
    QCOMPARE(m_sink.messages().count(), 1);
}

void TestReportSending::privateReportFiles()
{
    QMap<QString, int> modes;
    // Runs while the attachment still exists and records the modes of the file, its directory, the
    // directory above that and the base directory below TMPDIR.
    m_mailClient->onSend = [&](const QList<QString> &attachments) {
        const QString file = attachments.first();
        const QString job = QFileInfo(file).absolutePath();
        modes.insert(QStringLiteral("file"), modeOf(file));
        modes.insert(QStringLiteral("job"), modeOf(job));
        modes.insert(QStringLiteral("kind"), modeOf(QFileInfo(job).absolutePath()));
        modes.insert(QStringLiteral("base"), modeOf(m_tempDir->filePath(QStringLiteral("charging-sessions"))));
    };
    const auto result = watch(m_manager->sendReport({familyCarId}));
    QTRY_VERIFY_WITH_TIMEOUT(result->finished, waitTimeout);
    QCOMPARE(result->error, Manager::ChargingSessionsErrorNoError);
    // The report file is readable and writable by its owner only, and every directory above it up
    // to the base is accessible to its owner only.
    QCOMPARE(modes.value(QStringLiteral("file")), 0600);
    QCOMPARE(modes.value(QStringLiteral("job")), 0700);
    QCOMPARE(modes.value(QStringLiteral("kind")), 0700);
    QCOMPARE(modes.value(QStringLiteral("base")), 0700);
}

void TestReportSending::unsafeReportDirectory_data()
{
    QTest::addColumn<QString>("unsafe");
    QTest::newRow("symbolic link") << "link";
    QTest::newRow("directory of another user") << "foreign";
}

void TestReportSending::unsafeReportDirectory()
{
    QFETCH(QString, unsafe);

    // A directory outside the temporary directory; it must stay empty whatever the manager does.
    QTemporaryDir elsewhere(m_dataDir->filePath(QStringLiteral("elsewhere-XXXXXX")));
    const QString base = m_tempDir->filePath(QStringLiteral("charging-sessions"));
    if (unsafe == QLatin1String("link")) {
        // The base directory the manager would use is replaced by a symbolic link to that other
        // directory.
        QVERIFY(QFile::link(elsewhere.path(), base));
    } else {
        if (::geteuid() != 0)
            QSKIP("Handing a directory to another user needs root");
        QVERIFY(QDir().mkpath(base + QStringLiteral("/legacy-jobs")));
        // A subdirectory of the base is handed to another user id, which only root can do.
        QCOMPARE(::chown(QFile::encodeName(base + QStringLiteral("/legacy-jobs")).constData(), 65534, 65534), 0);
    }

    // Both warnings must come exactly once; an ignored message that never arrives fails the case.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Refusing to write reports into")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Unable to create storage dir")));
    const auto result = watch(m_manager->sendReport({familyCarId}));
    // The report is refused before anything is queued, nothing lands in the other directory and no
    // mail goes out.
    QVERIFY(result->finishedAtOnce);
    QCOMPARE(result->error, Manager::ChargingSessionsErrorInternalError);
    QVERIFY(QDir(elsewhere.path()).isEmpty());
    QCOMPARE(m_sink.messages().count(), 0);
}

// The manager goes while a profile's report waits for its sessions. The store answers the query as it drains
// its queue on the way out; by then the manager is half destroyed, and nothing of the report may run on it,
// write a report file or leave one behind.
void TestReportSending::shutdownDuringProfileSend()
{
    const ReportProfile profile = addMonthlyProfile();
    // The returned reply is not kept; the manager is destroyed right after the request.
    m_manager->sendReportProfile(profile.reportProfileId());
    m_manager.reset();
    // Waits for every task on the global thread pool, then delivers pending deletions, so late
    // work has ended before the checks.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // No report file was written or left behind, and no mail was sent.
    QCOMPARE(leftovers(), QStringList());
    QCOMPARE(m_sink.messages().size(), 0);
}

QTEST_GUILESS_MAIN(TestReportSending)
#include "tst_reportsending.moc"
