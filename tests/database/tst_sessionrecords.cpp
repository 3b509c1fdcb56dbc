// SPDX-License-Identifier: GPL-3.0-or-later
// What the store's session writes leave in the row, and what its queries and parsing give back.

#include "chargingsessionsdatabase.h"
#include "chargingsessionsmanager.h"
#include "csvreportwriter.h"
#include "databasetestsupport.h"
#include "processreply.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>

namespace {

// Base of every time in this test; fixture rows and at() offsets are seconds relative to it, so a
// column expected to hold t0 + 60 was written from at(60).
const qint64 t0 = 1700000000;

// Builds the date-time the store is given for t0 + offset seconds; at(3600), for example, is
// expected back as the integer t0 + 3600 in endTimestamp and lastUpdate.
QDateTime at(qint64 offset)
{
    return QDateTime::fromSecsSinceEpoch(t0 + offset);
}

// Uuid text without braces, the form the rows are expected to hold in chargerUuid and carUuid and
// the form the fixtures insert.
QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces);
}

// Compares a row read back with SQL with the expected values, where an invalid QVariant stands for NULL.
void compareRow(const QVariantList &actual, const QVariantList &expected, const QStringList &columns)
{
    // Checked first so the loop below never indexes past the end of actual: QCOMPARE returns from
    // the function on a mismatch.
    QCOMPARE(actual.count(), expected.count());
    for (int i = 0; i < expected.count(); ++i) {
        // An invalid QVariant means NULL is expected, while a valid empty QString demands a
        // non-NULL value, which is how the empty carUuid text is told apart from NULL.
        if (!expected.at(i).isValid()) {
            QVERIFY2(actual.at(i).isNull(), qPrintable(columns.at(i) + QStringLiteral(" is not NULL")));
        } else {
            QVERIFY2(!actual.at(i).isNull(), qPrintable(columns.at(i) + QStringLiteral(" is NULL")));
            // Compared as text, so a REAL column read back as 1234.5 matches the double 1234.5 and
            // an integer column matches a qint64 such as t0.
            QCOMPARE(actual.at(i).toString(), expected.at(i).toString());
        }
    }
}

} // namespace

// Write tests get a fresh store file per test function; query and report tests share two stores
// opened once on fixture files that initTestCase fills with raw SQL.
class TestSessionRecords : public QObject
{
    Q_OBJECT

private slots:
    // Runs once: sets the time zone, installs the message log and builds both fixture stores.
    void initTestCase();
    void cleanupTestCase();
    // Runs before each test function and gives it a new, empty store in its own file.
    void init();
    void cleanup();

    void startSessionRow_data();
    void startSessionRow();
    void sessionIdsIncrease();
    void updateAuthorization_data();
    void updateAuthorization();
    void updateActionAttribution();
    void energyUpdates();
    void endSessionEnergy_data();
    void endSessionEnergy();
    void writesForUnknownSession();

    void reportSessions_data();
    void reportSessions();
    void carSessions_data();
    void carSessions();
    void parseSessionOfNullsAndSemicolons();
    void reportWrittenWhileRead_data();
    void reportWrittenWhileRead();
    void reportWrittenWhileReadFailures();
    void reportSeesWritesQueuedBeforeIt();

private:
    // Reads one row through a separate SQL connection, bypassing the store's own queries.
    QVariantList readRow(uint id, const QStringList &columns) const;
    // Starts a session on m_store and waits for it to be added; returns the new id, or 0 on
    // timeout or a signal for another charger.
    uint startSession(const ThingId &charger, double energyStart, const QString &authorizedUsername = QString(),
        const QString &authorizedDisplayName = QString(), const QString &authorizedTagHash = QString(),
        const QString &triggerUsername = QString(), const QString &triggerDisplayName = QString(),
        const QString &triggerSourceName = QString(), const ThingId &car = ThingId());
    void writeQueryFixture();
    void writeReportFixture();

    // Holds every database and CSV file of the run; QTemporaryDir removes it when the test object
    // is destroyed.
    QTemporaryDir m_dir;
    // Numbers the per-test store files, so no test function ever sees rows written by an earlier
    // one.
    int m_fileCounter = 0;
    QString m_path;
    // Owned here, created in init() and deleted in cleanup().
    ChargingSessionsDatabase *m_store = nullptr;

    // Shared by the query tests; its file is filled by writeQueryFixture() before the store is
    // opened.
    QString m_queryPath;
    ChargingSessionsDatabase *m_queryStore = nullptr;
    // Shared by the report tests; its file is filled by writeReportFixture().
    QString m_reportPath;
    ChargingSessionsDatabase *m_reportStore = nullptr;
    // Fixture names (chargers C1 to C4, cars A and B) mapped to uuids made once per run, so the
    // fixture and the data rows refer to the same ids.
    QMap<QString, QUuid> m_ids;
};

void TestSessionRecords::initTestCase()
{
    // Stored seconds are read back as local date-times.
    qputenv("TZ", "Europe/Berlin");
    // Makes the C runtime reread TZ after qputenv, so local-time conversions below use the zone
    // set just above.
    tzset();
    // Every path below is built inside this directory, so a failure here stops the whole case.
    QVERIFY(m_dir.isValid());
    // Captures the process's messages so tests can count them with MessageLog::count.
    MessageLog::install();

    for (const char *name : {"C1", "C2", "C3", "C4", "A", "B"})
        m_ids.insert(QString::fromLatin1(name), QUuid::createUuid());
    m_queryPath = m_dir.filePath(QStringLiteral("queries.sqlite"));
    {
        // Constructing and destroying a store creates the file with its chargingSessions table,
        // which the raw INSERTs of the fixture need.
        ChargingSessionsDatabase creator(m_queryPath);
    }
    writeQueryFixture();
    // Opened only after the fixture rows are in place.
    m_queryStore = new ChargingSessionsDatabase(m_queryPath);

    m_reportPath = m_dir.filePath(QStringLiteral("report.sqlite"));
    {
        ChargingSessionsDatabase creator(m_reportPath);
    }
    writeReportFixture();
    m_reportStore = new ChargingSessionsDatabase(m_reportPath);
}

void TestSessionRecords::cleanupTestCase()
{
    // Both shared stores were created with new in initTestCase and are owned here.
    delete m_reportStore;
    delete m_queryStore;
    MessageLog::uninstall();
}

void TestSessionRecords::init()
{
    // Message counts in a test then see only that test's messages.
    MessageLog::clear();
    // Pre-increment: the first test function writes to writes1.sqlite.
    m_path = m_dir.filePath(QStringLiteral("writes%1.sqlite").arg(++m_fileCounter));
    m_store = new ChargingSessionsDatabase(m_path);
}

void TestSessionRecords::cleanup()
{
    delete m_store;
    m_store = nullptr;
}

// The column list may hold expressions such as typeof(carUuid); value(0) yields an empty list when
// no row has that id, which then fails the count check in compareRow.
QVariantList TestSessionRecords::readRow(uint id, const QStringList &columns) const
{
    SqlFile file(m_path);
    return file
        .rows(QStringLiteral("SELECT %1 FROM chargingSessions WHERE id = ?;").arg(columns.join(QStringLiteral(", "))),
            {id})
        .value(0);
}

// Charger name and serial number are fixed, the start time is always at(0) and a car name is
// passed only when a car id is given.
uint TestSessionRecords::startSession(const ThingId &charger, double energyStart, const QString &authorizedUsername,
    const QString &authorizedDisplayName, const QString &authorizedTagHash, const QString &triggerUsername,
    const QString &triggerDisplayName, const QString &triggerSourceName, const ThingId &car)
{
    // The spy exists before the call, so an emission that comes quickly is still counted.
    QSignalSpy added(m_store, &ChargingSessionsDatabase::databaseSessionAdded);
    m_store->logStartSession(charger, QStringLiteral("Garage"), QStringLiteral("SN-42"), car,
        car.isNull() ? QString() : QStringLiteral("Family car"), at(0), energyStart, authorizedUsername,
        authorizedDisplayName, authorizedTagHash, triggerUsername, triggerDisplayName, triggerSourceName);
    // Callers check for an id above 0, so a timeout or an add for another charger fails the test
    // there.
    if (!added.wait(10000) || added.first().at(0).value<ThingId>() != charger)
        return 0;
    // The signal's second argument is the id of the new row.
    return added.first().at(1).toUInt();
}

// Each row gives the authorization triple (user name, display name, tag hash) and the trigger
// triple (user name, display name, source); the expected values show that without a user name the
// whole authorization group is stored as NULL, while trigger fields are stored one by one, and
// empty texts become NULL.
void TestSessionRecords::startSessionRow_data()
{
    QTest::addColumn<QStringList>("authorization");
    QTest::addColumn<QStringList>("trigger");
    QTest::addColumn<bool>("withCar");
    QTest::addColumn<QVariantList>("expected");

    // Invalid QVariant, which compareRow reads as an expected NULL.
    const QVariant null;
    QTest::newRow("everything given") << QStringList {"alice", "Alice", "h1"} << QStringList {"bob", "Bob", "app"}
                                      << true << QVariantList {"alice", "Alice", "h1", "bob", "Bob", "app"};
    QTest::newRow("tag hash without user name dropped") << QStringList {"", "Alice", "h1"} << QStringList {"", "", ""}
                                                        << true << QVariantList {null, null, null, null, null, null};
    QTest::newRow("user name alone") << QStringList {"alice", "", ""} << QStringList {"", "", ""} << true
                                     << QVariantList {"alice", null, null, null, null, null};
    QTest::newRow("trigger source alone") << QStringList {"", "", ""} << QStringList {"", "", "app"} << true
                                          << QVariantList {null, null, null, null, null, "app"};
    QTest::newRow("trigger user without source") << QStringList {"", "", ""} << QStringList {"bob", "", ""} << false
                                                 << QVariantList {null, null, null, "bob", null, null};
}

void TestSessionRecords::startSessionRow()
{
    QFETCH(QStringList, authorization);
    QFETCH(QStringList, trigger);
    QFETCH(bool, withCar);
    QFETCH(QVariantList, expected);

    // Fresh ids per data row; the car is the null uuid when the row has none.
    const ThingId charger = QUuid::createUuid();
    const ThingId car = withCar ? QUuid::createUuid() : QUuid();
    const uint id = startSession(charger, 1234.5, authorization.at(0), authorization.at(1), authorization.at(2),
        trigger.at(0), trigger.at(1), trigger.at(2), car);
    QVERIFY(id > 0);

    // Columns of the two attribution groups, in the order the data rows list them.
    const QStringList groupColumns = {"authorizedUsername", "authorizedDisplayName", "authorizedTagHash",
        "triggerUsername", "triggerDisplayName", "triggerSourceName"};
    compareRow(readRow(id, groupColumns), expected, groupColumns);

    // typeof() columns check SQLite's storage class: carUuid is text even when empty and
    // sessionEnergy starts as the real 0.0, while endTimestamp and energyEnd stay NULL until the
    // session ends.
    const QStringList columns
        = {"chargerUuid", "chargerName", "chargerSerialNumber", "carUuid", "typeof(carUuid)", "startTimestamp",
            "lastUpdate", "energyStart", "sessionEnergy", "typeof(sessionEnergy)", "endTimestamp", "energyEnd"};
    // A session without a car stores the empty text: the column is NOT NULL.
    compareRow(readRow(id, columns),
        {idText(charger), "Garage", "SN-42", withCar ? idText(car) : QString(""), "text", t0, t0, 1234.5, 0.0, "real",
            QVariant(), QVariant()},
        columns);
}

// Three starts are queued without waiting between them; the adds must come back in call order with
// strictly increasing ids, each row holding its own charger.
void TestSessionRecords::sessionIdsIncrease()
{
    QSignalSpy added(m_store, &ChargingSessionsDatabase::databaseSessionAdded);
    const QList<ThingId> chargers = {QUuid::createUuid(), QUuid::createUuid(), QUuid::createUuid()};
    for (const ThingId &charger : chargers) {
        m_store->logStartSession(charger, "Garage", "SN", QUuid(), QString(), at(0), 1.0, QString(), QString(),
            QString(), QString(), QString(), QString());
    }
    // QTRY_COMPARE spins the event loop until all three adds have arrived.
    QTRY_COMPARE(added.count(), 3);
    uint previous = 0;
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(added.at(i).at(0).value<ThingId>(), chargers.at(i));
        const uint id = added.at(i).at(1).toUInt();
        // Strictly greater, so a repeated id fails as well as a smaller one.
        QVERIFY(id > previous);
        QCOMPARE(readRow(id, {"chargerUuid"}).value(0).toString(), idText(chargers.at(i)));
        previous = id;
    }
}

// The rows show the update keeps the start's rule: an empty user name clears all three columns,
// otherwise each column is written, an empty display name as NULL.
void TestSessionRecords::updateAuthorization_data()
{
    QTest::addColumn<QStringList>("authorization");
    QTest::addColumn<QVariantList>("expected");

    const QVariant null;
    QTest::newRow("all three") << QStringList {"carol", "Carol", "h2"} << QVariantList {"carol", "Carol", "h2"};
    QTest::newRow("user name without display name")
        << QStringList {"carol", "", "h2"} << QVariantList {"carol", null, "h2"};
    QTest::newRow("empty user name clears the group")
        << QStringList {"", "Carol", "h2"} << QVariantList {null, null, null};
}

void TestSessionRecords::updateAuthorization()
{
    QFETCH(QStringList, authorization);
    QFETCH(QVariantList, expected);

    // The session starts with a full authorization group, so each row shows what the update
    // overwrites or clears.
    const uint id = startSession(QUuid::createUuid(), 10.0, "alice", "Alice", "h1");
    QVERIFY(id > 0);
    // Created after the start, so only the update's signal is counted.
    QSignalSpy updated(m_store, &ChargingSessionsDatabase::databaseSessionUpdated);
    m_store->updateSessionAuthorization(id, authorization.at(0), authorization.at(1), authorization.at(2));
    QVERIFY(updated.wait(10000));
    QCOMPARE(updated.first().at(0).toUInt(), id);

    const QStringList columns = {"authorizedUsername", "authorizedDisplayName", "authorizedTagHash"};
    compareRow(readRow(id, columns), expected, columns);
}

// An all-empty attribution is skipped at call time, while a non-empty one replaces all three
// trigger columns.
void TestSessionRecords::updateActionAttribution()
{
    const uint id = startSession(QUuid::createUuid(), 10.0, QString(), QString(), QString(), "bob", "Bob", "app");
    QVERIFY(id > 0);
    QSignalSpy updated(m_store, &ChargingSessionsDatabase::databaseSessionUpdated);
    const QStringList columns = {"triggerUsername", "triggerDisplayName", "triggerSourceName"};

    // Nothing to attribute: the row keeps what it has and no job runs.
    m_store->updateSessionActionAttribution(id, QString(), QString(), QString());
    // The skip is logged synchronously, so no waiting is needed before counting.
    QCOMPARE(MessageLog::count(QStringLiteral("Not updating session action attribution for session")), 1);
    // init() cleared the log, so the one scheduled job is the start's; the skipped update adds
    // none.
    QCOMPARE(MessageLog::count(QStringLiteral("Scheduled job")), 1);

    // Only a source is given, and the expected row shows the earlier user and display name
    // replaced by NULL rather than kept.
    m_store->updateSessionActionAttribution(id, QString(), QString(), "timer");
    QVERIFY(updated.wait(10000));
    // Exactly one update signal, so the skipped call emitted none.
    QCOMPARE(updated.count(), 1);
    compareRow(readRow(id, columns), {QVariant(), QVariant(), "timer"}, columns);
}

// updateSessionEnergy writes sessionEnergy and lastUpdate; updateTotalEnergyConsumed writes
// energyEnd and lastUpdate and leaves sessionEnergy; neither ends the session.
void TestSessionRecords::energyUpdates()
{
    const uint id = startSession(QUuid::createUuid(), 1000.0);
    QVERIFY(id > 0);
    QSignalSpy updated(m_store, &ChargingSessionsDatabase::databaseSessionUpdated);

    m_store->updateSessionEnergy(id, 3.5, at(60));
    QVERIFY(updated.wait(10000));
    const QStringList columns = {"sessionEnergy", "energyEnd", "lastUpdate", "endTimestamp"};
    compareRow(readRow(id, columns), {3.5, QVariant(), t0 + 60, QVariant()}, columns);

    m_store->updateTotalEnergyConsumed(id, 1003.75, at(120));
    // The spy already holds the first signal, so this waits for a count of 2.
    QTRY_COMPARE(updated.count(), 2);
    compareRow(readRow(id, columns), {3.5, 1003.75, t0 + 120, QVariant()}, columns);
    QCOMPARE(updated.at(1).at(0).toUInt(), id);
}

// At the end, sessionEnergy becomes the meter delta energyEnd - energyStart rounded to 4 decimals
// when both readings are above 0 and the delta is at least 0.001; otherwise the stored value
// stays, or becomes 0.0 if it is below 0.001. For example 12.34567 - 10.0 = 2.34567 gives 2.3457,
// while 10.0004 - 10.0 = 0.0004 keeps a stored 1.5.
void TestSessionRecords::endSessionEnergy_data()
{
    QTest::addColumn<double>("energyStart");
    QTest::addColumn<double>("storedSessionEnergy");
    QTest::addColumn<double>("energyEnd");
    QTest::addColumn<double>("expected");

    QTest::newRow("meter delta rounded to 4 decimals") << 10.0 << 0.0 << 12.34567 << 2.3457;
    QTest::newRow("meter delta replaces stored energy") << 10.0 << 5.0 << 12.0 << 2.0;
    QTest::newRow("delta exactly 0.001 counts") << 10.0 << 0.0 << 10.001 << 0.001;
    QTest::newRow("delta below 0.001 keeps stored") << 10.0 << 1.5 << 10.0004 << 1.5;
    QTest::newRow("delta below 0.001, stored below 0.001") << 10.0 << 0.0005 << 10.0004 << 0.0;
    QTest::newRow("negative delta keeps stored") << 10.0 << 1.2 << 9.5 << 1.2;
    QTest::newRow("energyEnd 0 keeps stored") << 10.0 << 2.0 << 0.0 << 2.0;
    QTest::newRow("energyEnd 0, stored below 0.001") << 10.0 << 0.0005 << 0.0 << 0.0;
    QTest::newRow("energyStart 0 keeps stored") << 0.0 << 3.25 << 5.0 << 3.25;
    QTest::newRow("energyStart 0, stored below 0.001") << 0.0 << 0.0005 << 5.0 << 0.0;
    // 0.00135 - 0.0001 scales to exactly 12.5: half-up away from zero gives 13, not 12.
    QTest::newRow("tie rounds away from zero") << 0.0001 << 0.0 << 0.00135 << 0.0013;
}

// Sets a stored energy, ends the session and checks both the resulting row and the order of the
// signals.
void TestSessionRecords::endSessionEnergy()
{
    QFETCH(double, energyStart);
    QFETCH(double, storedSessionEnergy);
    QFETCH(double, energyEnd);
    QFETCH(double, expected);

    const uint id = startSession(QUuid::createUuid(), energyStart);
    QVERIFY(id > 0);
    QStringList signalOrder;
    // Records each signal in arrival order; the first update comes from updateSessionEnergy, so
    // the second update and the finish both come from logEndSession.
    connect(m_store, &ChargingSessionsDatabase::databaseSessionUpdated, this,
        [&](uint sessionId) { signalOrder << QStringLiteral("updated %1").arg(sessionId); });
    connect(m_store, &ChargingSessionsDatabase::databaseSessionFinished, this,
        [&](uint sessionId) { signalOrder << QStringLiteral("finished %1").arg(sessionId); });

    m_store->updateSessionEnergy(id, storedSessionEnergy, at(60));
    const ThingId car = QUuid::createUuid();
    // logEndSession takes the id as an int.
    m_store->logEndSession(static_cast<int>(id), car, QStringLiteral("Family car"), at(3600), energyEnd);
    QTRY_COMPARE(signalOrder.count(), 3);
    QCOMPARE(signalOrder,
        (QStringList {QStringLiteral("updated %1").arg(id), QStringLiteral("updated %1").arg(id),
            QStringLiteral("finished %1").arg(id)}));

    const QVariantList row = readRow(
        id, {"sessionEnergy", "energyEnd", "endTimestamp", "lastUpdate", "carUuid", "carName", "energyStart"});
    // Exact double comparison with the rounded value from the data row.
    QCOMPARE(row.at(0).toDouble(), expected);
    QCOMPARE(row.at(1).toDouble(), energyEnd);
    // Ending sets both endTimestamp and lastUpdate to the end time.
    QCOMPARE(row.at(2).toLongLong(), t0 + 3600);
    QCOMPARE(row.at(3).toLongLong(), t0 + 3600);
    // The car and its name are written at the end although the session started without a car,
    // while energyStart stays as it was.
    QCOMPARE(row.at(4).toString(), idText(car));
    QCOMPARE(row.at(5).toString(), QStringLiteral("Family car"));
    QCOMPARE(row.at(6).toDouble(), energyStart);
}

// Ending an unknown id only logs and emits nothing, whereas an energy update for it still reports
// the id as updated.
void TestSessionRecords::writesForUnknownSession()
{
    QSignalSpy updated(m_store, &ChargingSessionsDatabase::databaseSessionUpdated);
    QSignalSpy finished(m_store, &ChargingSessionsDatabase::databaseSessionFinished);

    // No finish signal follows, as the count check further down shows.
    m_store->logEndSession(999, QUuid(), QString(), at(10), 5.0);
    QTRY_COMPARE(MessageLog::count(QStringLiteral("Found no matching session with session ID")), 1);

    // An update that touches no row still counts as done.
    m_store->updateSessionEnergy(999, 1.0, at(20));
    QVERIFY(updated.wait(10000));
    // The signal carries the id that was asked for, even though no row has it.
    QCOMPARE(updated.first().at(0).toUInt(), 999u);
    QCOMPARE(updated.count(), 1);
    QCOMPARE(finished.count(), 0);

    // A session closed without a car gets the null id's text.
    const uint id = startSession(QUuid::createUuid(), 0.0);
    // Started without a car, the row holds the empty text; ending with the null uuid replaces it
    // with that uuid's text.
    m_store->logEndSession(static_cast<int>(id), QUuid(), QString(), at(30), 0.0);
    QVERIFY(finished.wait(10000));
    QCOMPARE(readRow(id, {"carUuid"}).value(0).toString(), QStringLiteral("00000000-0000-0000-0000-000000000000"));
}

// Sessions of four chargers and two cars (times relative to t0):
//   1 C1 car A    0 .. 1000   authorized alice, triggered by bob, tag h1
//   2 C2 car A 2000 .. 3000   authorized Alice
//   3 C3 car B 4000 .. 5000   triggered by bob, tag h2
//   4 C1 none  6000 .. 7000   (no car: empty text)
//   5 C2 none  8000 .. 9000   (closed without a car: the null id's text)
//   6 C4 car A 10000 ..       open
//   7 C1 car B -5000 .. 20000
//  42 open session with NULLs and semicolons (parsing)
void TestSessionRecords::writeQueryFixture()
{
    // Raw SQL with explicit ids; charger and car names, session energy and the meter readings are
    // the same fixed values for every row.
    SqlFile file(m_queryPath);
    const QString insert = QStringLiteral(
        "INSERT INTO chargingSessions (id, chargerUuid, chargerName, chargerSerialNumber, carUuid, carName, "
        "startTimestamp, endTimestamp, lastUpdate, sessionEnergy, energyStart, energyEnd, authorizedUsername, "
        "authorizedTagHash, triggerUsername) VALUES (?, ?, 'Charger', 'SN', ?, 'Car', ?, ?, ?, 1.0, 100.0, 101.0, ?, "
        "?, ?);");
    // Bound as a parameter, it stores NULL.
    const QVariant null;
    // Turns a fixture name into the text of its uuid from m_ids.
    auto id = [this](const char *name) { return QVariant(idText(m_ids.value(QString::fromLatin1(name)))); };
    // Values in placeholder order: id, charger, car, start, end, lastUpdate, authorized user name,
    // tag hash, trigger user name.
    const QList<QVariantList> rows = {
        {1, id("C1"), id("A"), t0, t0 + 1000, t0 + 1000, "alice", "h1", "bob"},
        {2, id("C2"), id("A"), t0 + 2000, t0 + 3000, t0 + 3000, "Alice", null, null},
        {3, id("C3"), id("B"), t0 + 4000, t0 + 5000, t0 + 5000, null, "h2", "bob"},
        {4, id("C1"), "", t0 + 6000, t0 + 7000, t0 + 7000, null, null, null},
        {5, id("C2"), idText(QUuid()), t0 + 8000, t0 + 9000, t0 + 9000, null, null, null},
        {6, id("C4"), id("A"), t0 + 10000, null, t0 + 10000, null, null, null},
        {7, id("C1"), id("B"), t0 - 5000, t0 + 20000, t0 + 20000, null, null, null},
    };
    // A failing QVERIFY returns only from this helper, but still marks initTestCase as failed.
    for (const QVariantList &row : rows)
        QVERIFY(file.exec(insert, row));
    // Session 42 has no end, so it is open, and its energy columns and most attribution columns
    // stay NULL.
    QVERIFY(file.exec(QStringLiteral(
        "INSERT INTO chargingSessions (id, chargerUuid, chargerName, chargerSerialNumber, carUuid, carName, "
        "startTimestamp, lastUpdate, authorizedDisplayName, triggerSourceName) VALUES (42, "
        "'3f1c0b5e-2d4a-4b8e-9a51-6c2f0e7d1a11', 'Garage;West', ';SN;1;', '', 'Family; car', 1700000000, "
        "1700000060, 'Al;ice', ';');")));
}

// The rows show that the report lists only closed sessions, ordered by end time descending, and
// filters the end time to [from, to). For example, [t0 + 1000, t0 + 5000) takes ends 1000 and 3000
// (sessions 1 and 2) but not 5000 (session 3).
void TestSessionRecords::reportSessions_data()
{
    QTest::addColumn<QStringList>("things");
    QTest::addColumn<bool>("byCharger");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<QStringList>("expected");

    // Negative means no bound; the test turns it into an invalid QDateTime.
    const qint64 none = -1;
    QTest::newRow("every closed session, latest end first")
        << QStringList() << true << none << none << QStringList {"7", "5", "4", "3", "2", "1"};
    QTest::newRow("to at an end second excludes it") << QStringList() << true << none << t0 + 3000 << QStringList {"1"};
    QTest::newRow("from at an end second includes it")
        << QStringList() << true << t0 + 3000 << none << QStringList {"7", "5", "4", "3", "2"};
    QTest::newRow("period is [from, to)") << QStringList() << true << t0 + 1000 << t0 + 5000 << QStringList {"2", "1"};
    // C4's only session, 6, is still open, so it is absent.
    QTest::newRow("three chargers") << QStringList {"C2", "C3", "C4"} << true << none << none
                                    << QStringList {"5", "3", "2"};
    // Session 7 on C1 ends at t0 + 20000, after the period, so only ends 1000 and 7000 remain.
    QTest::newRow("charger within a period")
        << QStringList {"C1"} << true << t0 + 500 << t0 + 8000 << QStringList {"4", "1"};
    // With byCharger false the ids are matched as cars: A has 1, 2 and the open 6, and B has 3 and
    // 7, giving 7, 3, 2, 1 by end.
    QTest::newRow("two cars") << QStringList {"A", "B"} << false << none << none << QStringList {"7", "3", "2", "1"};
    // Car A's id is looked up as a charger and matches nothing.
    QTest::newRow("car ids are not charger ids") << QStringList {"A"} << true << none << none << QStringList();
    QTest::newRow("unknown charger") << QStringList {"unknown"} << true << none << none << QStringList();
}

void TestSessionRecords::reportSessions()
{
    QFETCH(QStringList, things);
    QFETCH(bool, byCharger);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(QStringList, expected);

    // An unknown name maps to a fresh uuid, which matches no row.
    QList<ThingId> thingIds;
    for (const QString &name : things)
        thingIds << m_ids.value(name, QUuid::createUuid());
    const FetchResult result = waitForReply(m_queryStore->fetchReportSessions(thingIds, byCharger,
        from < 0 ? QDateTime() : QDateTime::fromSecsSinceEpoch(from),
        to < 0 ? QDateTime() : QDateTime::fromSecsSinceEpoch(to)));
    QVERIFY(result.finished);
    QCOMPARE(result.error, ChargingSessionsManager::ChargingSessionsErrorNoError);
    QCOMPARE(result.sessionIds(), expected);
}

// The rows show car sessions ordered by start descending, with inclusive bounds: to keeps starts
// at or before it and from keeps ends at or after it, so with both a session is kept when it
// overlaps [from, to]. Filters on the authorized user name, trigger user name and tag hash match
// case-sensitively.
void TestSessionRecords::carSessions_data()
{
    QTest::addColumn<QString>("car");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<QStringList>("users");
    QTest::addColumn<QStringList>("expected");

    const qint64 none = -1;
    const QStringList noUsers = {"", "", ""};
    QTest::newRow("every closed session, latest start first")
        << "" << none << none << noUsers << QStringList {"5", "4", "3", "2", "1", "7"};
    QTest::newRow("one car") << "A" << none << none << noUsers << QStringList {"2", "1"};
    QTest::newRow("only to: started at or before it")
        << "" << none << t0 + 2000 << noUsers << QStringList {"2", "1", "7"};
    QTest::newRow("only from: ended at or after it")
        << "" << t0 + 5000 << none << noUsers << QStringList {"5", "4", "3", "7"};
    QTest::newRow("both: overlapping sessions")
        << "" << t0 + 4500 << t0 + 6500 << noUsers << QStringList {"4", "3", "7"};
    // Session 2 ends at t0 + 3000 and session 3 starts at t0 + 4000, so both bounds are inclusive.
    QTest::newRow("both: touching bounds count")
        << "" << t0 + 3000 << t0 + 4000 << noUsers << QStringList {"3", "2", "7"};
    QTest::newRow("both: inside one long session") << "" << t0 + 11000 << t0 + 12000 << noUsers << QStringList {"7"};
    QTest::newRow("car and range") << "B" << t0 + 4500 << t0 + 6500 << noUsers << QStringList {"3", "7"};
    // The lower-case and capitalized forms of the same user name each match only their own
    // session.
    QTest::newRow("authorized user, exact case")
        << "" << none << none << QStringList {"alice", "", ""} << QStringList {"1"};
    QTest::newRow("authorized user, other case")
        << "" << none << none << QStringList {"Alice", "", ""} << QStringList {"2"};
    QTest::newRow("trigger user") << "" << none << none << QStringList {"", "bob", ""} << QStringList {"3", "1"};
    QTest::newRow("tag hash") << "" << none << none << QStringList {"", "", "h2"} << QStringList {"3"};
    QTest::newRow("car and trigger user") << "A" << none << none << QStringList {"", "bob", ""} << QStringList {"1"};
    QTest::newRow("unknown car") << "unknown" << none << none << noUsers << QStringList();
}

void TestSessionRecords::carSessions()
{
    QFETCH(QString, car);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(QStringList, users);
    QFETCH(QStringList, expected);

    // An empty name gives the null id (all cars) and an unknown name a fresh id (no match).
    const ThingId carId = car.isEmpty() ? QUuid() : m_ids.value(car, QUuid::createUuid());
    const FetchResult result = waitForReply(
        m_queryStore->fetchCarSessions(carId, from < 0 ? QDateTime() : QDateTime::fromSecsSinceEpoch(from),
            to < 0 ? QDateTime() : QDateTime::fromSecsSinceEpoch(to), users.at(0), users.at(1), users.at(2)));
    QVERIFY(result.finished);
    QCOMPARE(result.error, ChargingSessionsManager::ChargingSessionsErrorNoError);
    QCOMPARE(result.sessionIds(), expected);
}

// Session 42 read back through the store: semicolons are dropped from texts, NULL columns come
// back as default values, and times come back in local time.
void TestSessionRecords::parseSessionOfNullsAndSemicolons()
{
    const FetchResult result = waitForReply(m_queryStore->fetchRow(42));
    QCOMPARE(result.error, ChargingSessionsManager::ChargingSessionsErrorNoError);
    QCOMPARE(result.sessions.count(), 1);
    const Session session = result.sessions.first();

    QCOMPARE(session.sessionId, QStringLiteral("42"));
    QCOMPARE(session.chargerId, QStringLiteral("3f1c0b5e-2d4a-4b8e-9a51-6c2f0e7d1a11"));
    // The stored texts had semicolons; the parsed fields have none, and a field that held only ";"
    // becomes empty.
    QCOMPARE(session.chargerName, QStringLiteral("GarageWest"));
    QCOMPARE(session.chargerSerialNumber, QStringLiteral("SN1"));
    // The empty car text comes back as a null QString.
    QCOMPARE(session.carId, QString());
    QCOMPARE(session.carName, QStringLiteral("Family car"));
    QCOMPARE(session.authorizedDisplayName, QStringLiteral("Alice"));
    QCOMPARE(session.triggerSourceName, QString());

    // 1700000000 is 2023-11-14T22:13:20 UTC, an hour later in Berlin.
    QCOMPARE(session.startTimestamp.toSecsSinceEpoch(), 1700000000);
    // Local time in the zone set in initTestCase.
    QCOMPARE(session.startTimestamp.timeSpec(), Qt::LocalTime);
    QCOMPARE(session.startTimestamp.toString(Qt::ISODate), QStringLiteral("2023-11-14T23:13:20"));
    QCOMPARE(session.lastUpdate.toSecsSinceEpoch(), 1700000060);

    // NULLs: the epoch (valid), zero, empty.
    QVERIFY(session.endTimestamp.isValid());
    QCOMPARE(session.endTimestamp.toSecsSinceEpoch(), 0);
    QCOMPARE(session.sessionEnergy, 0.0);
    QCOMPARE(session.energyStart, 0.0);
    QCOMPARE(session.energyEnd, 0.0);
    QVERIFY(session.authorizedUsername.isEmpty());
    QVERIFY(session.authorizedTagHash.isEmpty());
    QVERIFY(session.triggerUsername.isEmpty());
    QVERIFY(session.triggerDisplayName.isEmpty());

    // The same from a record at hand, and open sessions come back with it.
    SqlFile file(m_queryPath);
    QSqlQuery query(file.db());
    QVERIFY(query.exec(QStringLiteral("SELECT * FROM chargingSessions WHERE id = 42;")));
    QVERIFY(query.next());
    // The static parser applied to the record must agree with what the fetch returned.
    const Session parsed = ChargingSessionsDatabase::parseSession(query.record());
    QCOMPARE(parsed.chargerName, session.chargerName);
    QCOMPARE(parsed.endTimestamp, session.endTimestamp);
    // Releases the statement once the record has been read.
    query.finish();

    // Only the sessions without an end come back, 6 and 42, here in id order.
    const FetchResult open = waitForReply(m_queryStore->fetchOpenSessions());
    QCOMPARE(open.sessionIds(), (QStringList {"6", "42"}));
}

// Rows that take every turn a report row can take: daylight-saving changes in both directions, times
// before 1970 and beyond 2038, texts with ";", line breaks, non-ASCII and bytes that are not UTF-8,
// values stored with another type than their column's, energies at the rounding edges, NULLs, an open
// session and an id beyond 32 bits.
void TestSessionRecords::writeReportFixture()
{
    // Values are inserted as raw SQL literals, so each keeps the storage class SQLite gives its
    // literal, not the column's declared type; %1 takes one row's value list.
    SqlFile file(m_reportPath);
    const QString insert = QStringLiteral(
        "INSERT INTO chargingSessions (id, chargerUuid, chargerName, chargerSerialNumber, carUuid, carName, "
        "startTimestamp, endTimestamp, lastUpdate, sessionEnergy, energyStart, energyEnd, authorizedUsername, "
        "authorizedDisplayName, authorizedTagHash, triggerUsername, triggerDisplayName, triggerSourceName) "
        "VALUES (%1);");
    // Ten rows, of which only row 10 has no end, so nine sessions are closed.
    const QStringList rows = {
        // Berlin: 01:50 CET, then 03:15 CEST on 2026-03-29; 02:25 CEST, then 02:25 CET on 2026-10-25.
        "1, '00000000-0000-4000-8000-0000000000c1', 'Garage wallbox', 'SN-0042', "
        "'00000000-0000-4000-8000-00000000000a', 'Family car', 1774745400, 1774746900, 1774746900, "
        "12.3456, 1000.5, 1012.8456, 'alice', 'Alice', '4f2a9c', 'alice', 'Alice', 'app'",
        "2, '00000000-0000-4000-8000-0000000000c1', 'Car;port charger', 'CP;7731', "
        "'00000000-0000-4000-8000-00000000000a', 'Smith, \"Jr\"', 1792880700, 1792884300, 1792884300, "
        "0.0004, -1.5, -1.4996, NULL, NULL, NULL, NULL, NULL, NULL",
        "3, '00000000-0000-4000-8000-0000000000c2', 'Line' || char(13, 10) || 'break', 'a' || char(13) || ';' || "
        "char(10) || 'b', '00000000-0000-4000-8000-00000000000b', "
        "'Bob''s' || char(10) || 'car', 1767333600, 1767339900, 1767339900, 0.001, 1234.5, 1234.501, 'bob', "
        "'x' || char(13) || 'y', NULL, ';', ';;', char(10)",
        "4, '00000000-0000-4000-8000-0000000000c2', 'Müller''s Zoë', '日本', '00000000-0000-4000-8000-00000000000b', "
        "'🚗 EV', 1767333700, 1767339950, 1767339950, 0.03125, "
        "1.03125, -2.03125, 'jürgen', 'Jürgen; the admin', NULL, NULL, NULL, NULL",
        "5, '00000000-0000-4000-8000-0000000000c3', CAST(x'4aff4b' AS TEXT), CAST(x'eda080' AS TEXT), "
        "'00000000-0000-4000-8000-00000000000a', x'48656c6c6f', 1767333800, "
        "1767339960, 1767339960, -0.0, 1e16, 123456789.123456, 42, 1.5, NULL, NULL, NULL, NULL",
        "6, '00000000-0000-4000-8000-0000000000c3', 'Old', NULL, '', NULL, -315619200, -315612000, -315612000, NULL, "
        "NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL, NULL",
        "7, '00000000-0000-4000-8000-0000000000c3', 'Future', NULL, '', NULL, 4118083200, 4118090400, 4118090400, 7.5, "
        "0, 7.5, NULL, NULL, NULL, "
        "NULL, NULL, NULL",
        "8, '00000000-0000-4000-8000-0000000000c1', 'Typed', NULL, '00000000-0000-4000-8000-00000000000a', NULL, "
        "'17x', 1767339970.7, 1767339970, '2,5', 10, '12.5', NULL, "
        "NULL, NULL, NULL, NULL, NULL",
        "3000000000, '00000000-0000-4000-8000-0000000000c1', 'Big id', NULL, '00000000-0000-4000-8000-00000000000a', "
        "NULL, 1767334000, 1767339980, 1767339980, 1, 1, 2, NULL, NULL, "
        "NULL, NULL, NULL, NULL",
        "10, '00000000-0000-4000-8000-0000000000c2', 'Open', NULL, '00000000-0000-4000-8000-00000000000b', NULL, "
        "1767334100, NULL, 1767334100, 0, 5, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL",
    };
    // Each row's literal list is placed into the single INSERT.
    for (const QString &row : rows)
        QVERIFY(file.exec(insert.arg(row)));
}

// Each row is a query and its expected session count; the counts follow from the fixture, so they
// change with it.
void TestSessionRecords::reportWrittenWhileRead_data()
{
    QTest::addColumn<bool>("carQuery");
    QTest::addColumn<QStringList>("things");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<int>("rows");

    const qint64 none = -1;
    // Ten fixture rows minus the open row 10.
    QTest::newRow("report: every closed session") << false << QStringList() << none << none << 9;
    QTest::newRow("report: two chargers in a period")
        << false << QStringList {"c1", "c2"} << qint64(1767339900) << qint64(1792884300) << 5;
    QTest::newRow("report: nothing") << false << QStringList {"c9"} << none << none << 0;
    QTest::newRow("car: every closed session") << true << QStringList() << none << none << 9;
    // Car b has rows 3, 4 and 10; row 10 is open, leaving 2.
    QTest::newRow("car: one car") << true << QStringList {"b"} << none << none << 2;
}

// The report the pipeline sends (written while the rows are read) is byte for byte the one written from
// the sessions the store's fetch returns.
void TestSessionRecords::reportWrittenWhileRead()
{
    QFETCH(bool, carQuery);
    QFETCH(QStringList, things);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(int, rows);

    // The fixture's thing ids end in these names.
    QList<ThingId> thingIds;
    // The name is padded to 12 characters, so "c1" becomes the fixture's ...0000000000c1.
    for (const QString &thing : things)
        thingIds << QUuid::fromString(QStringLiteral("00000000-0000-4000-8000-") + thing.rightJustified(12, u'0'));
    const QDateTime fromTime = from < 0 ? QDateTime() : QDateTime::fromSecsSinceEpoch(from);
    const QDateTime toTime = to < 0 ? QDateTime() : QDateTime::fromSecsSinceEpoch(to);
    // For a car query this is the first id, or the null id (every car) when the list is empty.
    const ThingId car = thingIds.value(0);
    const FetchResult fetched = waitForReply(carQuery
            ? m_reportStore->fetchCarSessions(car, fromTime, toTime, QString(), QString(), QString())
            : m_reportStore->fetchReportSessions(thingIds, true, fromTime, toTime));
    QCOMPARE(fetched.error, ChargingSessionsManager::ChargingSessionsErrorNoError);
    QCOMPARE(fetched.sessions.count(), rows);
    const QString fromSessions = m_dir.filePath(QStringLiteral("from-sessions.csv"));
    // Writes the reference file from the fetched sessions through the same writer.
    QVERIFY(CsvReportWriter::writeFile(fromSessions, fetched.sessions));

    const QString whileRead = m_dir.filePath(QStringLiteral("while-read.csv"));
    // The export writes its file while the rows are read, and reports completion through the
    // returned reply.
    ProcessReply *reply = carQuery
        ? m_reportStore->exportCarSessions(whileRead, car, fromTime, toTime, QString(), QString(), QString())
        : m_reportStore->exportReportSessions(whileRead, thingIds, true, fromTime, toTime);
    QSignalSpy finished(reply, &ProcessReply::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(reply->error(), ChargingSessionsManager::ChargingSessionsErrorNoError);

    QFile expected(fromSessions);
    QFile actual(whileRead);
    QVERIFY(expected.open(QIODevice::ReadOnly) && actual.open(QIODevice::ReadOnly));
    const QByteArray expectedBytes = expected.readAll();
    QCOMPARE(actual.readAll(), expectedBytes);
    // One header line plus one line per session; the fixture's texts with line breaks must
    // therefore not reach the file as raw line feeds.
    QCOMPARE(expectedBytes.count('\n'), rows + 1);
    // Both files are removed because an export onto an existing file fails, as the next test
    // shows, which would break the next data row.
    QVERIFY(QFile::remove(fromSessions) && QFile::remove(whileRead));
}

// A failed report leaves no file behind, and an existing file is never touched.
void TestSessionRecords::reportWrittenWhileReadFailures()
{
    // A file that already exists at the target path.
    const QString existing = m_dir.filePath(QStringLiteral("existing.csv"));
    {
        QFile file(existing);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("an earlier report\n");
    }
    // A path whose directory does not exist.
    const QString missingDirectory = m_dir.filePath(QStringLiteral("missing/report.csv"));
    for (const QString &path : {existing, missingDirectory}) {
        // No ids and no bounds; only the target path decides the failure.
        ProcessReply *reply = m_reportStore->exportReportSessions(path, {}, false, QDateTime(), QDateTime());
        QSignalSpy finished(reply, &ProcessReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->error(), ChargingSessionsManager::ChargingSessionsErrorInternalError);
    }
    QFile file(existing);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The earlier content is unchanged.
    QCOMPARE(file.readAll(), QByteArray("an earlier report\n"));
    QVERIFY(!QFile::exists(missingDirectory));

    // The store's file gone from under it: the query fails, and no report file is made.
    const QString unreadable = m_dir.filePath(QStringLiteral("unreadable.sqlite"));
    {
        // Creating the store makes the file; removing it then leaves the store without it.
        ChargingSessionsDatabase store(unreadable);
        QVERIFY(QFile::remove(unreadable));
        const QString path = m_dir.filePath(QStringLiteral("no-store.csv"));
        ProcessReply *reply = store.exportReportSessions(path, {}, false, QDateTime(), QDateTime());
        QSignalSpy finished(reply, &ProcessReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->error(), ChargingSessionsManager::ChargingSessionsErrorInternalError);
        // The query failed before any report file was created.
        QVERIFY(!QFile::exists(path));
    }
}

// The report reads on a thread of its own beside the store's writes, and still in the queue's order: it has
// what was queued before it and nothing queued after. A store destroyed meanwhile finishes it first.
void TestSessionRecords::reportSeesWritesQueuedBeforeIt()
{
    // A store of its own, so it can be destroyed in the middle of the test.
    const QString path = m_dir.filePath(QStringLiteral("ordered.sqlite"));
    auto *store = new ChargingSessionsDatabase(path);
    const ThingId charger = QUuid::createUuid();
    QSignalSpy added(store, &ChargingSessionsDatabase::databaseSessionAdded);
    QSignalSpy finishedSessions(store, &ChargingSessionsDatabase::databaseSessionFinished);
    store->logStartSession(charger, QStringLiteral("Garage"), QStringLiteral("SN"), ThingId(), QString(), at(0), 100.0,
        QString(), QString(), QString(), QString(), QString(), QString());
    QVERIFY(added.wait(10000));
    const uint id = added.first().at(1).toUInt();
    // energyEnd 0.0 keeps the stored energy, so later energy updates show up unchanged in the
    // closed session's report line.
    store->logEndSession(int(id), ThingId(), QString(), at(3600), 0.0);
    QVERIFY(finishedSessions.wait(10000));

    // Owns the connections below, which end when this function returns.
    QObject context;
    struct Outcome
    {
        bool finished = false;
        ChargingSessionsManager::ChargingSessionsError error = ChargingSessionsManager::ChargingSessionsErrorNoError;
    };
    // Starts an export of every closed session and records in outcome when it finishes and with
    // which error.
    auto exportReport = [&](const QString &file, Outcome *outcome) {
        ProcessReply *reply = store->exportReportSessions(file, {}, false, QDateTime(), QDateTime());
        QObject::connect(reply, &ProcessReply::finished, &context, [reply, outcome] {
            outcome->finished = true;
            outcome->error = reply->error();
        });
    };
    // The eighth ';'-separated field of the second line, which is the single session after the
    // header; an empty array if the file cannot be opened.
    auto energyField = [](const QString &file) {
        QFile csv(file);
        return csv.open(QIODevice::ReadOnly) ? csv.readAll().split('\n').value(1).split(';').value(7) : QByteArray();
    };

    const QString first = m_dir.filePath(QStringLiteral("ordered-1.csv"));
    const QString second = m_dir.filePath(QStringLiteral("ordered-2.csv"));
    Outcome firstOutcome;
    Outcome secondOutcome;
    QSignalSpy updated(store, &ChargingSessionsDatabase::databaseSessionUpdated);
    // Queued before the first export, so that report must show 5.
    store->updateSessionEnergy(id, 5.0, at(3600));
    exportReport(first, &firstOutcome);
    for (int i = 1; i <= 50; ++i)
        store->updateSessionEnergy(id, 5.0 + i, at(3600));
    exportReport(second, &secondOutcome);
    // Queued after the second export, so only a later report shows 99.
    store->updateSessionEnergy(id, 99.0, at(3600));
    // 1 + 50 + 1 = 52 updates in all.
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 52, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(firstOutcome.finished && secondOutcome.finished, 10000);
    QCOMPARE(firstOutcome.error, ChargingSessionsManager::ChargingSessionsErrorNoError);
    // The report writes energy with a decimal comma and four decimals.
    QCOMPARE(energyField(first), QByteArray("5,0000"));
    QCOMPARE(energyField(second), QByteArray("55,0000"));

    // Queued right before the store goes: written whole, and its reply finished, before the store is gone.
    const QString last = m_dir.filePath(QStringLiteral("ordered-3.csv"));
    Outcome lastOutcome;
    exportReport(last, &lastOutcome);
    // No event loop runs between the delete and the checks below, so the export and its finished
    // delivery must complete inside the store's destruction.
    delete store;
    QVERIFY(lastOutcome.finished);
    QCOMPARE(lastOutcome.error, ChargingSessionsManager::ChargingSessionsErrorNoError);
    QCOMPARE(energyField(last), QByteArray("99,0000"));
}

// QTEST_GUILESS_MAIN creates a QCoreApplication, whose event loop the signal waits and QTRY macros
// need.
QTEST_GUILESS_MAIN(TestSessionRecords)
#include "tst_sessionrecords.moc"
