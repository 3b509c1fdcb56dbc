// SPDX-License-Identifier: GPL-3.0-or-later
// The daemon on storage that fails under it: a read-only database file, a directory it cannot write, a
// file of random bytes where the database should be, a file system that fills up, and a settings file it
// cannot write or read. It has to keep answering on JSON-RPC and D-Bus, leave what is stored intact and
// go on recording once the fault is gone, where that is possible without a restart.

#include "jsonrpctestclient.h"
#include "privatesystembus.h"
#include "zoltadprocess.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace {

constexpr int waitTimeout = 10000;

const QString chargerId = QStringLiteral("{6a1f0c2e-3b4d-4e5f-8a9b-0c1d2e3f4a01}");

QByteArray thingsFile()
{
    return QStringLiteral(R"({ "things": [
    { "id": "%1", "name": "Garage wallbox",
      "thingClass": { "name": "wallbox", "interfaces": ["evcharger"],
        "stateTypes": [ {"name": "pluggedIn", "type": "bool"}, {"name": "sessionEnergy", "type": "double"},
                        {"name": "totalEnergyConsumed", "type": "double"} ] },
      "states": { "pluggedIn": false, "totalEnergyConsumed": 1000.0 } } ] })")
        .arg(chargerId)
        .toUtf8();
}

// Root passes every permission check: the daemon runs without the capabilities that grant that, so that a
// read-only file or directory stops it as it stops an ordinary user. Without them already, nothing changes.
void dropFileCapabilities()
{
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
}

// Room for the schema and a page of sessions: a few dozen rows, then every write that grows the file fails
// as on a full disk. The hard limit stays open so that the test can lift the soft one again.
constexpr rlim_t fileSizeLimit = 16384;

void limitFileSize()
{
    dropFileCapabilities();
    const rlimit limit {fileSizeLimit, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

qsizetype openRows(const QList<QVariantMap> &rows)
{
    return std::count_if(
        rows.cbegin(), rows.cend(), [](const QVariantMap &row) { return row.value("endTimestamp").isNull(); });
}

enum class Fault { ReadOnlyFile, ReadOnlyDirectory, RandomBytes };

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestZoltadStorage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void databaseFaults_data();
    void databaseFaults();
    void fileSystemFull();
    void settingsFileFaults_data();
    void settingsFileFaults();

private:
    QString dataDir() const { return m_dir->filePath(QStringLiteral("data")); }
    QString databaseFile() const { return m_dir->filePath(QStringLiteral("data/charging-sessions.sqlite")); }
    bool startDaemon(const std::function<void()> &childSetup = dropFileCapabilities);
    bool setState(const QString &stateName, const QJsonValue &value);
    // Plug-in, a meter reading and the unplug; true once the daemon answered all three.
    bool chargeOnce(double meter);
    QList<QVariantMap> rows() const;
    QString integrityCheck() const;
    // GetSessions over D-Bus for every car: the number of sessions, or -1 for an error reply.
    int sessionsOverDBus() const;
    void verifyStillServing() const;

    PrivateSystemBus m_bus;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ZoltadProcess> m_zoltad;
    std::unique_ptr<JsonRpcTestClient> m_client;
};

void TestZoltadStorage::initTestCase()
{
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
}

void TestZoltadStorage::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QFile things(m_dir->filePath(QStringLiteral("things.json")));
    QVERIFY(things.open(QIODevice::WriteOnly) && things.write(thingsFile()) > 0);
    m_zoltad = std::make_unique<ZoltadProcess>(m_bus.address());
}

void TestZoltadStorage::cleanup()
{
    m_client.reset();
    m_zoltad.reset();
    // Writable again, so that the temporary directory can be removed.
    QFile::setPermissions(dataDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_dir.reset();
}

bool TestZoltadStorage::startDaemon(const std::function<void()> &childSetup)
{
    m_client.reset();
    m_zoltad->process().setChildProcessModifier(childSetup);
    const quint16 port = m_zoltad->start(dataDir(), m_dir->filePath(QStringLiteral("things.json")));
    if (port == 0)
        return false;
    m_client = std::make_unique<JsonRpcTestClient>();
    return m_client->connectTo(port);
}

bool TestZoltadStorage::setState(const QString &stateName, const QJsonValue &value)
{
    return m_client->setStateValue(chargerId, stateName, value);
}

bool TestZoltadStorage::chargeOnce(double meter)
{
    return setState(QStringLiteral("pluggedIn"), true) && setState(QStringLiteral("totalEnergyConsumed"), meter)
        && setState(QStringLiteral("pluggedIn"), false);
}

QList<QVariantMap> TestZoltadStorage::rows() const
{
    const QString connectionName = QStringLiteral("tst_zoltadstorage");
    QList<QVariantMap> result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        db.setDatabaseName(databaseFile());
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery query(db);
            query.exec(QStringLiteral("SELECT * FROM chargingSessions ORDER BY id"));
            while (query.next()) {
                const QSqlRecord record = query.record();
                QVariantMap row;
                for (int i = 0; i < record.count(); ++i)
                    row.insert(record.fieldName(i), record.value(i));
                result.append(row);
            }
        }
    }
    QSqlDatabase::removeDatabase(connectionName);
    return result;
}

QString TestZoltadStorage::integrityCheck() const
{
    const QString connectionName = QStringLiteral("tst_zoltadstorage-check");
    QString result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        db.setDatabaseName(databaseFile());
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("PRAGMA integrity_check;")) && query.next())
                result = query.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase(connectionName);
    return result;
}

int TestZoltadStorage::sessionsOverDBus() const
{
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("io.zolta.energy.chargingsessions"),
        QStringLiteral("/io/zolta/energy/chargingsessions"), QStringLiteral("io.zolta.energy.chargingsessions"),
        QStringLiteral("GetSessions"));
    message.setArguments({QStringList()});
    QDBusPendingCallWatcher watcher(QDBusConnection::systemBus().asyncCall(message, waitTimeout));
    if (!QTest::qWaitFor([&] { return watcher.isFinished(); }, waitTimeout + 1000))
        return -2;
    const QDBusMessage reply = watcher.reply();
    if (reply.type() != QDBusMessage::ReplyMessage)
        return -1;
    return qdbus_cast<QVariantList>(reply.arguments().constFirst()).size();
}

void TestZoltadStorage::verifyStillServing() const
{
    QCOMPARE(m_zoltad->process().state(), QProcess::Running);
    QCOMPARE(m_client->call(QStringLiteral("Things.GetThings")).value("status").toString(), QStringLiteral("success"));
}

void TestZoltadStorage::databaseFaults_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QByteArray>("warning");
    // What GetSessions answers during the fault: the stored sessions, or -1 for an error reply.
    QTest::addColumn<int>("sessionsDuringFault");

    QTest::newRow("database file read-only") << Fault::ReadOnlyFile << QByteArray("Error log session start") << 1;
    // The running store writes into its write-ahead log, which exists already: no write needs the directory.
    QTest::newRow("directory not writable") << Fault::ReadOnlyDirectory << QByteArray() << 2;
    QTest::newRow("random bytes instead of a database")
        << Fault::RandomBytes << QByteArray("charging-sessions.sqlite\" is unusable") << -1;
}

void TestZoltadStorage::databaseFaults()
{
    QFETCH(Fault, fault);
    QFETCH(QByteArray, warning);
    QFETCH(int, sessionsDuringFault);

    // One session stored while all is well.
    QVERIFY(startDaemon());
    QVERIFY(chargeOnce(1002.5));
    QTRY_VERIFY_WITH_TIMEOUT(rows().size() == 1 && !rows().constFirst().value("endTimestamp").isNull(), waitTimeout);
    const QList<QVariantMap> stored = rows();

    QByteArray randomBytes;
    switch (fault) {
    case Fault::ReadOnlyFile:
        QVERIFY(m_zoltad->stop(SIGTERM));
        QVERIFY(QFile::setPermissions(databaseFile(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        QVERIFY(startDaemon());
        break;
    case Fault::ReadOnlyDirectory:
        QVERIFY(QFile::setPermissions(dataDir(), QFile::ReadOwner | QFile::ExeOwner));
        break;
    case Fault::RandomBytes: {
        QVERIFY(m_zoltad->stop(SIGTERM));
        randomBytes.resize(64 * 1024);
        QRandomGenerator::global()->fillRange(
            reinterpret_cast<quint32 *>(randomBytes.data()), randomBytes.size() / int(sizeof(quint32)));
        QFile file(databaseFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(randomBytes) == randomBytes.size());
        file.close();
        QVERIFY(startDaemon());
        break;
    }
    }

    // A car comes and goes: the daemon says why it cannot store the session, and answers everyone.
    const qsizetype logOffset = m_zoltad->standardError().size();
    QVERIFY(chargeOnce(1010.0));
    if (warning.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(rows().size() == 2 && !rows().constLast().value("endTimestamp").isNull(), waitTimeout);
        QVERIFY2(!m_zoltad->standardError().mid(logOffset).contains("Error log session"), m_zoltad->standardError());
    } else {
        QVERIFY2(m_zoltad->waitForLog(warning, fault == Fault::RandomBytes ? 0 : logOffset), m_zoltad->standardError());
    }
    verifyStillServing();
    QCOMPARE(sessionsOverDBus(), sessionsDuringFault);

    // Nothing stored is damaged.
    if (fault == Fault::RandomBytes) {
        QFile file(databaseFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == randomBytes);
        return;
    }
    QCOMPARE(rows().mid(0, stored.size()), stored);
    QCOMPARE(integrityCheck(), QStringLiteral("ok"));

    // Once the fault is gone, sessions are recorded again: a directory at once, a file the connection opened
    // read-only after a restart.
    if (fault == Fault::ReadOnlyFile) {
        QVERIFY(QFile::setPermissions(databaseFile(), QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(m_zoltad->stop(SIGTERM));
        QVERIFY(startDaemon());
    } else {
        QVERIFY(QFile::setPermissions(dataDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    QVERIFY(chargeOnce(1020.0));
    const int expectedRows = sessionsDuringFault == 2 ? 3 : 2;
    QTRY_VERIFY_WITH_TIMEOUT(
        rows().size() == expectedRows && !rows().constLast().value("endTimestamp").isNull(), waitTimeout);
    QCOMPARE(rows().constFirst(), stored.constFirst());
    QCOMPARE(rows().constLast().value("energyEnd").toDouble(), 1020.0);
    QCOMPARE(sessionsOverDBus(), expectedRows);
    QVERIFY(m_zoltad->stop(SIGTERM));
    QCOMPARE(m_zoltad->process().exitCode(), 0);
}

void TestZoltadStorage::fileSystemFull()
{
    QVERIFY(startDaemon(limitFileSize));

    // Sessions until the file cannot grow any more.
    int charged = 0;
    const QByteArray failure = "Error log session";
    while (!m_zoltad->standardError().contains(failure)) {
        QVERIFY2(charged < 200, "the file never reached its size limit");
        ++charged;
        QVERIFY(chargeOnce(1000.0 + charged));
        QTRY_VERIFY_WITH_TIMEOUT(m_zoltad->standardError().contains(failure)
                || (rows().size() == charged && !rows().constLast().value("endTimestamp").isNull()),
            waitTimeout);
    }
    QCOMPARE(m_zoltad->process().state(), QProcess::Running);
    // The write that found the file full was the start of a session or its end (a closed row is longer).
    const QList<QVariantMap> stored = rows();
    QVERIFY(stored.size() >= charged - 1);
    const qsizetype open = openRows(stored);
    QVERIFY(open <= 1);

    // Full: nothing stored is damaged and everybody gets an answer. The write-ahead log starts again from
    // its beginning once its pages were copied into the database, so a later small write may still fit.
    QVERIFY(chargeOnce(2000.0));
    verifyStillServing();
    const QList<QVariantMap> whileFull = rows();
    QCOMPARE(whileFull.mid(0, stored.size() - open), stored.mid(0, stored.size() - open));
    QCOMPARE(sessionsOverDBus(), whileFull.size() - openRows(whileFull));
    QCOMPARE(integrityCheck(), QStringLiteral("ok"));

    // Space again: the next session is stored without a restart.
    const rlimit unlimited {RLIM_INFINITY, RLIM_INFINITY};
    QCOMPARE(::prlimit(pid_t(m_zoltad->process().processId()), RLIMIT_FSIZE, &unlimited, nullptr), 0);
    QVERIFY(chargeOnce(2010.0));
    QTRY_COMPARE_WITH_TIMEOUT(rows().size(), whileFull.size() + 1, waitTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(!rows().constLast().value("endTimestamp").isNull(), waitTimeout);
    QCOMPARE(rows().constLast().value("energyEnd").toDouble(), 2010.0);
    QCOMPARE(rows().mid(0, stored.size() - open), stored.mid(0, stored.size() - open));
    QCOMPARE(integrityCheck(), QStringLiteral("ok"));

    // A session whose end could not be written is closed as stale at the next start.
    QVERIFY(m_zoltad->stop(SIGTERM));
    QCOMPARE(m_zoltad->process().exitCode(), 0);
    QVERIFY(startDaemon());
    QTRY_COMPARE_WITH_TIMEOUT(openRows(rows()), 0, waitTimeout);
    QCOMPARE(rows().size(), whileFull.size() + 1);
    QCOMPARE(integrityCheck(), QStringLiteral("ok"));
    QVERIFY(m_zoltad->stop(SIGTERM));
}

void TestZoltadStorage::settingsFileFaults_data()
{
    QTest::addColumn<bool>("corrupt");

    QTest::newRow("settings file not writable") << false;
    QTest::newRow("settings file of random bytes") << true;
}

void TestZoltadStorage::settingsFileFaults()
{
    QFETCH(bool, corrupt);

    QVERIFY(QDir().mkpath(dataDir()));
    const QString settingsFile = m_dir->filePath(QStringLiteral("data/chargingsessions.conf"));
    QByteArray content = "[General]\nreporterName=Home\nreporterEmail=home@example.org\n";
    if (corrupt) {
        content.resize(4096);
        QRandomGenerator::global()->fillRange(
            reinterpret_cast<quint32 *>(content.data()), content.size() / int(sizeof(quint32)));
    }
    QFile file(settingsFile);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    file.close();
    if (!corrupt)
        QVERIFY(QFile::setPermissions(settingsFile, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));

    // Sessions do not depend on the settings: they are recorded, and the daemon answers.
    QVERIFY(startDaemon());
    QVERIFY(chargeOnce(1004.0));
    QTRY_VERIFY_WITH_TIMEOUT(rows().size() == 1 && !rows().constFirst().value("endTimestamp").isNull(), waitTimeout);
    verifyStillServing();
    QCOMPARE(sessionsOverDBus(), 1);

    // A configuration that cannot be written is refused, and the one in memory stays.
    if (!corrupt) {
        const QJsonObject configuration {
            {"reporterName", "Other"}, {"reporterEmail", "other@example.org"}, {"recipientEmails", QJsonArray()}};
        const QJsonObject reply
            = m_client->call(QStringLiteral("ChargingSessions.SetConfiguration"), {{"configuration", configuration}});
        QCOMPARE(reply.value("params").toObject().value("chargingSessionsError").toString(),
            QStringLiteral("ChargingSessionsErrorInternalError"));
        const QJsonObject current = m_client->call(QStringLiteral("ChargingSessions.GetConfiguration"))
                                        .value("params")
                                        .toObject()
                                        .value("configuration")
                                        .toObject();
        QCOMPARE(current.value("reporterName").toString(), QStringLiteral("Home"));
    }

    QVERIFY(m_zoltad->stop(SIGTERM));
    QCOMPARE(m_zoltad->process().exitCode(), 0);
    // The file is as the user left it.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == content);
}

QTEST_GUILESS_MAIN(TestZoltadStorage)
#include "tst_zoltadstorage.moc"
