// SPDX-License-Identifier: GPL-3.0-or-later
#include "csvreportwriter.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <csignal>
#include <ctime>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Gives an empty array when the file cannot be opened, so a missing golden file shows up as a
// content mismatch rather than an error.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Any value that is not a JSON number, such as null or a missing key, becomes an invalid
// QDateTime, which is how the golden input leaves a start or end unset.
QDateTime timestamp(const QJsonValue &value)
{
    return value.isDouble() ? QDateTime::fromSecsSinceEpoch(value.toInteger()) : QDateTime();
}

double energy(const QJsonValue &value)
{
    return value.toString() == QLatin1String("nan") ? std::numeric_limits<double>::quiet_NaN() : value.toDouble();
}

// The sessions as the store hands them over, from the golden input file.
QList<Session> goldenSessions()
{
    // REPORTS_TEST_DATA_DIR comes from the build. If the file is unreadable, fromJson yields a
    // null document, its object is empty, and the list comes back empty.
    const QJsonObject input
        = QJsonDocument::fromJson(readFile(QStringLiteral(REPORTS_TEST_DATA_DIR "/report-sessions.json"))).object();
    QList<Session> sessions;
    // Keys absent from an entry turn into empty strings. Each entry fills one Session in the order
    // the file lists them.
    for (const QJsonValue &value : input.value(QStringLiteral("sessions")).toArray()) {
        const QJsonObject o = value.toObject();
        Session session;
        session.sessionId = o.value(QStringLiteral("sessionId")).toString();
        session.chargerName = o.value(QStringLiteral("chargerName")).toString();
        session.chargerSerialNumber = o.value(QStringLiteral("chargerSerialNumber")).toString();
        session.carName = o.value(QStringLiteral("carName")).toString();
        session.startTimestamp = timestamp(o.value(QStringLiteral("start")));
        session.endTimestamp = timestamp(o.value(QStringLiteral("end")));
        session.sessionEnergy = energy(o.value(QStringLiteral("sessionEnergy")));
        session.energyStart = energy(o.value(QStringLiteral("energyStart")));
        session.energyEnd = energy(o.value(QStringLiteral("energyEnd")));
        session.authorizedUsername = o.value(QStringLiteral("authorizedUsername")).toString();
        session.authorizedDisplayName = o.value(QStringLiteral("authorizedDisplayName")).toString();
        session.authorizedTagHash = o.value(QStringLiteral("authorizedTagHash")).toString();
        session.triggerUsername = o.value(QStringLiteral("triggerUsername")).toString();
        session.triggerDisplayName = o.value(QStringLiteral("triggerDisplayName")).toString();
        session.triggerSourceName = o.value(QStringLiteral("triggerSourceName")).toString();
        sessions.append(session);
    }
    return sessions;
}

// Limits the size of files this process writes while it lives. Writing past the limit then fails with
// EFBIG, as on a full file system, instead of raising SIGXFSZ.
class FileSizeLimit
{
public:
    // SIGXFSZ is ignored before the limit is lowered, so an oversized write returns an error
    // instead of ending the test process. Only the soft limit changes; the hard limit is copied
    // from the current one. If setrlimit refuses, for example when bytes exceed the hard limit,
    // isActive stays false.
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        m_active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Undoes the constructor in reverse order: first the old size limit, then the old signal
    // handler.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }
    bool isActive() const { return m_active; }

private:
    // Current and hard limits as they were before construction, restored by the destructor.
    rlimit m_previous {};
    void (*m_previousHandler)(int) = nullptr;
    bool m_active = false;
};

} // namespace

// QtTest runs these private slots as test functions, and each *_data slot supplies the rows for
// the slot of the same name.
class TestCsvReport : public QObject
{
    Q_OBJECT

private slots:
    void goldenFile();
    void emptyReportHasHeaderOnly();
    void energyFields_data();
    void energyFields();
    void timeFields_data();
    void timeFields();
    void textFields_data();
    void textFields();
    void failedWrites_data();
    void failedWrites();
    void fileNamePart_data();
    void fileNamePart();
};

void TestCsvReport::goldenFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("report.csv"));
    // The report must match the expected file byte for byte, including separators, line ends and
    // number formatting.
    QVERIFY(CsvReportWriter::writeFile(path, goldenSessions()));
    QCOMPARE(readFile(path), readFile(QStringLiteral(REPORTS_TEST_DATA_DIR "/report-expected.csv")));
    // Personal data: the owner alone may read it.
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    // The mask drops the file-type bits, so only the permission bits are compared.
    QCOMPARE(info.st_mode & 0777, 0600u);
}

void TestCsvReport::emptyReportHasHeaderOnly()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("report.csv"));
    // An empty session list still produces a successful write.
    QVERIFY(CsvReportWriter::writeFile(path, {}));
    QCOMPARE(readFile(path), CsvReportFormat::headerLine());
    // The header is one newline-terminated line whose last column is the trigger source name.
    QVERIFY(CsvReportFormat::headerLine().endsWith("Trigger source name\n"));
}

// The energy columns are QString::number(kWh, 'f', 4) with a decimal comma; the formatter takes a faster way
// to the same text and must not differ from Qt where Qt rounds or signs its own way.
void TestCsvReport::energyFields_data()
{
    QTest::addColumn<double>("kWh");

    QTest::newRow("plain") << 12.3456;
    QTest::newRow("below a tenth of a watt hour") << 0.00004;
    QTest::newRow("negative, rounds to zero") << -0.00004;
    QTest::newRow("negative zero") << -0.0;
    QTest::newRow("tie at the fifth decimal") << 0.03125;
    QTest::newRow("tie, rounded up by Qt") << 1.03125;
    QTest::newRow("negative tie") << -2.03125;
    QTest::newRow("tie of a large reading") << 1234567.84375;
    QTest::newRow("not a tie in binary") << 2.00015;
    QTest::newRow("large") << 123456789.123456;
    QTest::newRow("beyond 1e15") << 1e16;
    QTest::newRow("huge") << 1e300;
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity();
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN();
}

void TestCsvReport::energyFields()
{
    QFETCH(double, kWh);
    // Qt's fixed four-decimal text with the point swapped for a comma. For example, 12.3456
    // becomes "12,3456".
    auto qtText
        = [](double value) { return QString::number(value, 'f', 4).replace(QLatin1Char('.'), QLatin1Char(',')); };
    Session session;
    session.sessionEnergy = kWh;
    session.energyStart = kWh;
    // Negating the value for the end column puts every row through both signs, for example -0.0
    // and +0.0, or NaN and inf against -inf.
    session.energyEnd = -kWh;
    // Splitting on ';' is only sound because the energy text uses a comma, never a semicolon.
    const QStringList fields = QString::fromUtf8(CsvReportWriter::sessionLine(1, session)).split(QLatin1Char(';'));
    // Session energy below 0.001 kWh is written as zero, so 0.00004 and -0.00004 both expect
    // "0,0000". NaN fails the comparison and also expects zero, while infinity passes and expects
    // Qt's own text.
    QCOMPARE(fields.at(7), qtText(kWh >= 0.001 ? kWh : 0.0));
    QCOMPARE(fields.at(8), qtText(kWh));
    QCOMPARE(fields.at(9), qtText(-kWh));
}

// Stored seconds shown in local time as QDateTime shows them, also where the clock jumps and where
// QDateTime stops asking the C library (before 1970, beyond a 32-bit time_t).
void TestCsvReport::timeFields_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<qint64>("seconds");

    const QByteArray berlin = "Europe/Berlin";
    const QByteArray newYork = "America/New_York";
    QTest::newRow("epoch") << berlin << qint64(0);
    QTest::newRow("before spring forward") << berlin << qint64(1774745999);
    QTest::newRow("after spring forward") << berlin << qint64(1774746000);
    QTest::newRow("first 02:30 in autumn") << berlin << qint64(1792881000);
    QTest::newRow("second 02:30 in autumn") << berlin << qint64(1792884600);
    QTest::newRow("last second of 32-bit time") << berlin << qint64(2147483647);
    QTest::newRow("beyond 32-bit time") << berlin << qint64(2147483648);
    QTest::newRow("summer 2100") << berlin << qint64(4118083200);
    QTest::newRow("a second before the epoch") << berlin << qint64(-1);
    QTest::newRow("summer 1960 where clocks moved") << newYork << qint64(-300000000);
    QTest::newRow("summer 2030 where clocks move") << newYork << qint64(1908000000);
}

void TestCsvReport::timeFields()
{
    QFETCH(QByteArray, zone);
    QFETCH(qint64, seconds);
    // TZ is process-wide, and tzset makes the C library reread it. The scope guard restores the
    // old zone even when a QCOMPARE returns early.
    const QByteArray previousZone = qgetenv("TZ");
    qputenv("TZ", zone);
    tzset();
    const auto restoreZone = qScopeGuard([previousZone] {
        qputenv("TZ", previousZone);
        tzset();
    });

    const QDateTime dateTime = QDateTime::fromSecsSinceEpoch(seconds);
    CsvReportWriter::Row row;
    // Both LocalTime constructors must give the same text as QDateTime for the same instant.
    row.start = CsvReportWriter::LocalTime::fromSecsSinceEpoch(seconds);
    row.end = CsvReportWriter::LocalTime::fromDateTime(dateTime);
    QByteArray line;
    CsvReportFormat::appendRow(line, 1, row);
    const QList<QByteArray> fields = line.split(';');
    // For example, the epoch row in Berlin, which was UTC+1 then, expects "1970.01.01 01:00".
    const QByteArray expected = dateTime.toString(QStringLiteral("yyyy.MM.dd hh:mm")).toUtf8();
    // Column 5 holds the start and column 6 the end.
    QCOMPARE(fields.at(5), expected);
    QCOMPARE(fields.at(6), expected);
}

void TestCsvReport::textFields_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("field");

    QTest::newRow("separator") << "Car;port"
                               << "Carport";
    QTest::newRow("CR LF is one break") << "Line\r\nbreak"
                                        << "Line break";
    QTest::newRow("separator inside CR LF") << "a\r;\nb"
                                            << "a b";
    QTest::newRow("lone CR and LF") << "a\rb\nc"
                                    << "a b c";
    QTest::newRow("blank lines") << "x\r\n\ny"
                                 << "x  y";
    QTest::newRow("non-ASCII") << "Jürgen; the 🚗 admin"
                               << "Jürgen the 🚗 admin";
}

void TestCsvReport::textFields()
{
    QFETCH(QString, text);
    QFETCH(QString, field);
    Session session;
    session.chargerName = text;
    // The text goes into chargerName, which lands in column 2.
    const QStringList fields = QString::fromUtf8(CsvReportWriter::sessionLine(1, session)).split(QLatin1Char(';'));
    // Sixteen columns prove that no separator from the text leaked through. For "a\r;\nb" the
    // semicolon is dropped and the CR…LF around it becomes one space, giving "a b".
    QCOMPARE(fields.count(), 16);
    QCOMPARE(fields.at(2), field);
}

void TestCsvReport::failedWrites_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("warning");

    QTest::newRow("file exists") << "exists"
                                 << "Could not export data because the target csv file already exists";
    QTest::newRow("directory missing") << "no directory"
                                       << "Could not export data because the target file could not be opened:";
    QTest::newRow("file system full") << "full"
                                      << "Could not export data because writing the csv file failed:";
}

void TestCsvReport::failedWrites()
{
    QFETCH(QString, failure);
    QFETCH(QString, warning);

    QTemporaryDir dir;
    // Which failure is staged depends on the row: a file already at the path, a path under a
    // directory that does not exist, or a size limit.
    QString path = dir.filePath(QStringLiteral("report.csv"));
    const QByteArray earlier = "an earlier report\n";
    if (failure == QLatin1String("exists")) {
        QFile file(path);
        // The file closes at the end of this block, so the earlier content is on disk before the
        // writer runs.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(earlier);
    } else if (failure == QLatin1String("no directory")) {
        path = dir.filePath(QStringLiteral("missing/report.csv"));
    }

    QList<Session> sessions;
    // Two hundred copies of the golden sessions make the report far larger than the 2048-byte
    // limit in the "full" row.
    for (int i = 0; i < 200; ++i)
        sessions += goldenSessions();

    // The warning's text is escaped and anchored at the start, so only its fixed prefix must match
    // and any system error text after it is free. QtTest fails the test if the message never
    // appears.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QLatin1String("^") + QRegularExpression::escape(warning)));
    bool written = true;
    if (failure == QLatin1String("full")) {
        // Room for the header and a few rows, far less than the report.
        const FileSizeLimit limit(2048);
        QVERIFY(limit.isActive());
        written = CsvReportWriter::writeFile(path, sessions);
    } else {
        written = CsvReportWriter::writeFile(path, sessions);
    }
    QVERIFY(!written);
    if (failure == QLatin1String("exists"))
        QCOMPARE(readFile(path), earlier);
}

void TestCsvReport::fileNamePart_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("part");

    QTest::newRow("two words") << "Family car"
                               << "Family-car";
    QTest::newRow("plain") << "Zoë"
                           << "Zoë";
    QTest::newRow("path separators and quotes") << "Van / \"Big\" \\ one"
                                                << "Van----Big----one";
    QTest::newRow("control characters") << QStringLiteral("a\tb\nc\r") << "a-b-c-";
    QTest::newRow("characters file systems refuse") << "x:y*?<>|"
                                                    << "x-y-----";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("long name is cut") << QString(300, QChar(0x00e9)) << QString(60, QChar(0x00e9));
}

void TestCsvReport::fileNamePart()
{
    QFETCH(QString, name);
    QFETCH(QString, part);
    QCOMPARE(CsvReportWriter::fileNamePart(name), part);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestCsvReport)
#include "tst_csvreport.moc"
