// SPDX-License-Identifier: GPL-3.0-or-later
// A report mailed by the daemon: a session recorded through JSON-RPC, a report profile written into the
// settings file, and the automatic send at the next start received by the local mail service.

#include "jsonrpctestclient.h"
#include "mailsinkprocess.h"
#include "privatesystembus.h"
#include "zoltadprocess.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Milliseconds that the wait for the mail sink may take at most; QTRY_COMPARE_WITH_TIMEOUT stops
// polling as soon as the count matches.
constexpr int waitTimeout = 15000;

// Braced ids as the things file carries them; the profile's selectedThingIds gets the car id
// without braces.
const QString wallboxId = QStringLiteral("{6e2f7a10-1b2c-4d3e-8f40-5a6b7c8d9e01}");
const QString carId = QStringLiteral("{6e2f7a10-1b2c-4d3e-8f40-5a6b7c8d9e11}");
// Key of the profile's group in chargingsessions.conf, used both to write the profile and to read
// its cursor back after the send.
const QString profileId = QStringLiteral("7d0e1f20-3a4b-4c5d-9e6f-708192a3b4c5");

// Builds a wallbox with a serial number parameter and a meter at 1000.0, plus one car that the
// charging configuration assigns to it. Each placeholder may appear several times: one arg call
// fills every %1 with the wallbox id and every %2 with the car id.
QByteArray thingsFile()
{
    return QStringLiteral(R"({ "things": [
    { "id": "%1", "name": "Garage wallbox",
      "thingClass": { "name": "wallbox", "interfaces": ["evcharger"],
        "stateTypes": [ {"name": "pluggedIn", "type": "bool"}, {"name": "sessionEnergy", "type": "double"},
                        {"name": "totalEnergyConsumed", "type": "double"} ],
        "paramTypes": [ {"name": "serialNumber", "type": "QString"} ] },
      "params": { "serialNumber": "SN-0042" },
      "states": { "pluggedIn": false, "totalEnergyConsumed": 1000.0 } },
    { "id": "%2", "name": "Family car", "thingClass": { "name": "car", "interfaces": ["electricvehicle"] } } ],
  "chargingConfigurations": [ { "evChargerId": "%1", "assignedCarId": "%2" } ] })")
        .arg(wallboxId, carId)
        .toUtf8();
}

// Gives an empty array when the file cannot be opened, so a missing attachment fails the line
// count check instead of stopping the test.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Runs the daemon twice in one test: once to record a session, and once more after the profile is
// written, to check the automatic send. The mail sink and m_dir outlive both runs.
class TestZoltadReports : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void automaticReportAtStart();

private:
    // Rewrites things.json, starts the daemon and connects a new client; the second call replaces
    // the client of the first run.
    bool startDaemon();
    bool setState(const QString &stateName, const QJsonValue &value);
    // Moves every stored timestamp back by the given seconds; true only when exactly one row
    // changed.
    bool ageSessions(qint64 seconds) const;

    PrivateSystemBus m_bus;
    MailSinkProcess m_sink;
    // Holds things.json and the data directory; it is kept across both daemon runs, so the second
    // run finds the stored session.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Set as TMPDIR for the daemon, so the test can check that no report file is left after the
    // send.
    std::unique_ptr<QTemporaryDir> m_tempDir;
    std::unique_ptr<ZoltadProcess> m_zoltad;
    std::unique_ptr<JsonRpcTestClient> m_client;
};

// The bus and the mail sink must be running before the daemon exists, and TMPDIR must be set
// before the daemon is launched, because the child process takes its environment at launch.
void TestZoltadReports::initTestCase()
{
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    QVERIFY(m_sink.start());
    m_dir = std::make_unique<QTemporaryDir>();
    m_tempDir = std::make_unique<QTemporaryDir>();
    // The daemon inherits it: its report files go where the test can see them.
    qputenv("TMPDIR", m_tempDir->path().toUtf8());
    // Only constructed here; startDaemon starts it.
    m_zoltad = std::make_unique<ZoltadProcess>(m_bus.address());
}

// The client goes first, so its socket closes while the daemon still runs; the sink is stopped
// last, after the daemon that sends to it.
void TestZoltadReports::cleanupTestCase()
{
    m_client.reset();
    m_zoltad.reset();
    m_sink.stop();
}

bool TestZoltadReports::startDaemon()
{
    const QString things = m_dir->filePath(QStringLiteral("things.json"));
    QFile file(things);
    // Truncate makes the second start write a fresh file instead of appending to the first one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(thingsFile()) < 0)
        return false;
    file.close();
    // A port of 0 means the daemon did not come up.
    const quint16 port = m_zoltad->start(m_dir->filePath(QStringLiteral("data")), things);
    if (port == 0)
        return false;
    m_client = std::make_unique<JsonRpcTestClient>();
    return m_client->connectTo(port);
}

bool TestZoltadReports::setState(const QString &stateName, const QJsonValue &value)
{
    return m_client->setStateValue(wallboxId, stateName, value);
}

// Unlike the session test's version, this also moves endTimestamp, because the session is already
// closed and its end has to be two days old as well.
bool TestZoltadReports::ageSessions(qint64 seconds) const
{
    const QString connectionName = QStringLiteral("tst_zoltadreports");
    bool aged = false;
    {
        // The handle lives in this inner scope so that it is destroyed before removeDatabase;
        // otherwise Qt would report the connection as still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        db.setDatabaseName(m_dir->filePath(QStringLiteral("data/charging-sessions.sqlite")));
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare(QStringLiteral("UPDATE chargingSessions SET startTimestamp = startTimestamp - ?, "
                                         "endTimestamp = endTimestamp - ?, lastUpdate = lastUpdate - ?;"));
            query.addBindValue(seconds);
            query.addBindValue(seconds);
            query.addBindValue(seconds);
            // Exactly one affected row proves that the first run stored its single session and
            // nothing more.
            aged = query.exec() && query.numRowsAffected() == 1;
        }
    }
    QSqlDatabase::removeDatabase(connectionName);
    return aged;
}

void TestZoltadReports::automaticReportAtStart()
{
    // One session of 7.25 kWh, stored by the daemon.
    QVERIFY(startDaemon());
    // The meter goes from 1000.0 to 1007.25, so the stored session energy is 7.25.
    QVERIFY(setState(QStringLiteral("pluggedIn"), true));
    QVERIFY(setState(QStringLiteral("totalEnergyConsumed"), 1007.25));
    QVERIFY(setState(QStringLiteral("pluggedIn"), false));
    // Waiting for the log before SIGTERM makes sure that the end of the session is in the file.
    QVERIFY(m_zoltad->waitForLog("Logged successfully the end"));
    QVERIFY(m_zoltad->stop(SIGTERM));

    // Two days old, and a profile with 30-day periods whose last one ended yesterday at midnight and was
    // never delivered: it goes out at the first check after the next start.
    QVERIFY(ageSessions(2 * 24 * 3600));
    const QString dataDir = m_dir->filePath(QStringLiteral("data"));
    // Called before the profile group is written, in the same data directory that the daemon reads
    // at its next start.
    QVERIFY(m_sink.writeSettings(dataDir));
    {
        // The QSettings object sits in its own scope so its destructor writes the file before the
        // daemon starts again.
        QSettings settings(dataDir + QStringLiteral("/chargingsessions.conf"), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("reportProfiles/") + profileId);
        settings.setValue(QStringLiteral("name"), QStringLiteral("Garage"));
        settings.setValue(QStringLiteral("enabled"), true);
        settings.setValue(QStringLiteral("reporterName"), QStringLiteral("Fleet office"));
        settings.setValue(QStringLiteral("recipientEmails"), QStringList {QStringLiteral("jane@example.org")});
        settings.setValue(QStringLiteral("selectionType"), 2);
        settings.setValue(
            QStringLiteral("selectedThingIds"), QStringList {QUuid(carId).toString(QUuid::WithoutBraces)});
        settings.setValue(QStringLiteral("reportPeriod"), 3);
        settings.setValue(QStringLiteral("customDayCount"), 30);
        settings.setValue(QStringLiteral("customAnchorDate"), QDate::currentDate().addDays(-1).toString(Qt::ISODate));
        settings.setValue(QStringLiteral("sendTime"), QStringLiteral("00:00"));
        // A cursor long before the anchor, so the period ending yesterday counts as not yet sent.
        settings.setValue(QStringLiteral("scheduleCursor"), QStringLiteral("2000-01-01T00:00:00"));
        settings.endGroup();
    }

    QVERIFY(startDaemon());
    // Polls the sink until the one mail has arrived or the timeout ends.
    QTRY_COMPARE_WITH_TIMEOUT(m_sink.messages().count(), 1, waitTimeout);
    const QJsonObject message = m_sink.messages().first();
    QCOMPARE(message.value("subject").toString(), QStringLiteral("Charging sessions report - Garage"));
    QCOMPARE(message.value("to").toArray(), QJsonArray({"jane@example.org"}));
    const QJsonArray attachments = message.value("attachments").toArray();
    QCOMPARE(attachments.count(), 1);
    // The attachment is read from the directory that the sink reports for the message.
    const QList<QByteArray> lines
        = readFile(message.value("directory").toString() + '/' + attachments.first().toString()).split('\n');
    QCOMPARE(lines.count(), 3); // header, the session, and the end after the last line feed
    // Fields are separated by semicolons; the row begins with two counters, then the charger name,
    // serial number and car name.
    QVERIFY2(lines.at(1).startsWith("1;1;Garage wallbox;SN-0042;Family car;"), lines.at(1).constData());
    // Decimal comma with four places: the 7.25 kWh session, the meter start of 1000 and the meter
    // end of 1007.25.
    QVERIFY2(lines.at(1).contains(";7,2500;1000,0000;1007,2500;"), lines.at(1).constData());

    // The daemon logs this after the send; stopping it only then makes sure that the cursor has
    // been saved.
    QVERIFY(m_zoltad->waitForLog("Successfully sent automatic report profile"));
    QVERIFY(m_zoltad->stop(SIGTERM));
    // Delivered: the cursor moved to the end of that period; nothing of the send stayed behind.
    QSettings settings(dataDir + QStringLiteral("/chargingsessions.conf"), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("reportProfiles/") + profileId);
    // The cursor now stands at yesterday's midnight, the end of the delivered period.
    QCOMPARE(QDateTime::fromString(settings.value(QStringLiteral("scheduleCursor")).toString(), Qt::ISODate),
        QDateTime(QDate::currentDate().addDays(-1), QTime(0, 0)));
    // A UTC timestamp, as the trailing Z shows.
    QVERIFY(settings.value(QStringLiteral("lastAutomaticSentTimestamp")).toString().endsWith(QLatin1Char('Z')));
    QDirIterator leftovers(m_tempDir->path(), QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    // On failure the message names the first leftover entry.
    QVERIFY2(!leftovers.hasNext(), qPrintable(leftovers.hasNext() ? leftovers.next() : QString()));
}

QTEST_GUILESS_MAIN(TestZoltadReports)
#include "tst_zoltadreports.moc"
