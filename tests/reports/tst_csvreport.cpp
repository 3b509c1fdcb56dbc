// SPDX-License-Identifier: GPL-3.0-or-later
#include "csvreportwriter.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <csignal>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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
    const QJsonObject input
        = QJsonDocument::fromJson(readFile(QStringLiteral(REPORTS_TEST_DATA_DIR "/report-sessions.json"))).object();
    QList<Session> sessions;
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
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        m_active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }
    bool isActive() const { return m_active; }

private:
    rlimit m_previous {};
    void (*m_previousHandler)(int) = nullptr;
    bool m_active = false;
};

} // namespace

class TestCsvReport : public QObject
{
    Q_OBJECT

private slots:
    void goldenFile();
    void emptyReportHasHeaderOnly();
    void failedWrites_data();
    void failedWrites();
    void fileNamePart_data();
    void fileNamePart();
};

void TestCsvReport::goldenFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("report.csv"));
    QVERIFY(CsvReportWriter::writeFile(path, goldenSessions()));
    QCOMPARE(readFile(path), readFile(QStringLiteral(REPORTS_TEST_DATA_DIR "/report-expected.csv")));
    // Personal data: the owner alone may read it.
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0600u);
}

void TestCsvReport::emptyReportHasHeaderOnly()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("report.csv"));
    QVERIFY(CsvReportWriter::writeFile(path, {}));
    QCOMPARE(readFile(path), CsvReportWriter::headerLine());
    QVERIFY(CsvReportWriter::headerLine().endsWith("Trigger source name\n"));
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
    QString path = dir.filePath(QStringLiteral("report.csv"));
    const QByteArray earlier = "an earlier report\n";
    if (failure == QLatin1String("exists")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(earlier);
    } else if (failure == QLatin1String("no directory")) {
        path = dir.filePath(QStringLiteral("missing/report.csv"));
    }

    QList<Session> sessions;
    for (int i = 0; i < 200; ++i)
        sessions += goldenSessions();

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

QTEST_GUILESS_MAIN(TestCsvReport)
#include "tst_csvreport.moc"
