// SPDX-License-Identifier: GPL-3.0-or-later
#include "csvreportwriter.h"

#include "chargingsessionslogging.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

namespace {

// Below this a session energy is meter noise and is reported as nothing charged.
constexpr double minimumReportedEnergy = 0.001;
// Keeps a per-car file name well below the 255 bytes file systems allow for one name.
constexpr int maximumFileNamePartBytes = 120;
// Rows are handed to the file in blocks of about this size.
constexpr qsizetype writeBlockBytes = 64 * 1024;

// A field never holds the separator, and a line break inside a name must not start a new row. ";", CR
// and LF are single bytes in UTF-8 and never part of a longer sequence, so this works on the bytes.
void appendTextField(QByteArray &out, QByteArrayView text)
{
    const char *data = text.data();
    const qsizetype size = text.size();
    qsizetype plain = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (c != ';' && c != '\r' && c != '\n')
            continue;
        out.append(data + plain, i - plain);
        plain = i + 1;
        if (c == '\n') {
            out.append(' ');
        } else if (c == '\r') {
            out.append(' ');
            // CR LF is one break, also with separators between them, which go first.
            qsizetype next = i + 1;
            while (next < size && data[next] == ';')
                ++next;
            if (next < size && data[next] == '\n') {
                i = next;
                plain = next + 1;
            }
        }
    }
    out.append(data + plain, size - plain);
}

void appendDigits(QByteArray &out, int value, int width)
{
    char digits[12];
    int count = 0;
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = count; i < width; ++i)
        out.append('0');
    while (count > 0)
        out.append(digits[--count]);
}

void appendInteger(QByteArray &out, int value)
{
    if (value < 0) {
        out.append(QByteArray::number(value));
        return;
    }
    appendDigits(out, value, 1);
}

// "yyyy.MM.dd hh:mm" as QDateTime::toString() writes it: the year zero-padded to four digits, with a
// minus before it for years before Christ.
void appendTimeField(QByteArray &out, const CsvReportWriter::LocalTime &time)
{
    if (!time.valid)
        return;
    if (time.year < 0)
        out.append('-');
    appendDigits(out, time.year < 0 ? -time.year : time.year, 4);
    out.append('.');
    appendDigits(out, time.month, 2);
    out.append('.');
    appendDigits(out, time.day, 2);
    out.append(' ');
    appendDigits(out, time.hour, 2);
    out.append(':');
    appendDigits(out, time.minute, 2);
}

// Fixed point, four decimals, decimal comma, no grouping, exactly as QString::number(kWh, 'f', 4) with
// the point made a comma. The C++ library's conversion is correctly rounded like Qt's and agrees with
// it except where Qt differs on purpose: an exact tie at the fifth decimal (x * 32 an odd integer) is
// rounded away from zero by Qt and to even by the C++ library, and -0 is written without a sign by Qt.
// Those, and values the fast path is not meant for, go through Qt itself.
void appendEnergyField(QByteArray &out, double kWh)
{
    if (kWh == 0.0) {
        out.append("0,0000");
        return;
    }
    const double scaled = kWh * 32.0;
    const bool tie = scaled == std::floor(scaled) && std::fmod(scaled, 2.0) != 0.0;
    if (!std::isfinite(kWh) || std::fabs(kWh) >= 1e15 || tie) {
        out.append(QString::number(kWh, 'f', 4).replace(QLatin1Char('.'), QLatin1Char(',')).toUtf8());
        return;
    }
    char text[48];
    const std::to_chars_result result = std::to_chars(text, text + sizeof(text), kWh, std::chars_format::fixed, 4);
    for (char *c = text; c != result.ptr; ++c) {
        if (*c == '.')
            *c = ',';
    }
    out.append(text, result.ptr - text);
}

struct SessionTexts
{
    explicit SessionTexts(const Session &session)
        : sessionId(session.sessionId.toUtf8())
        , chargerName(session.chargerName.toUtf8())
        , chargerSerialNumber(session.chargerSerialNumber.toUtf8())
        , carName(session.carName.toUtf8())
        , authorizedUsername(session.authorizedUsername.toUtf8())
        , authorizedDisplayName(session.authorizedDisplayName.toUtf8())
        , authorizedTagHash(session.authorizedTagHash.toUtf8())
        , triggerUsername(session.triggerUsername.toUtf8())
        , triggerDisplayName(session.triggerDisplayName.toUtf8())
        , triggerSourceName(session.triggerSourceName.toUtf8())
    {
    }

    CsvReportWriter::Row row(const Session &session) const
    {
        CsvReportWriter::Row row;
        row.sessionId = sessionId;
        row.chargerName = chargerName;
        row.chargerSerialNumber = chargerSerialNumber;
        row.carName = carName;
        row.start = CsvReportWriter::LocalTime::fromDateTime(session.startTimestamp);
        row.end = CsvReportWriter::LocalTime::fromDateTime(session.endTimestamp);
        row.sessionEnergy = session.sessionEnergy;
        row.energyStart = session.energyStart;
        row.energyEnd = session.energyEnd;
        row.authorizedUsername = authorizedUsername;
        row.authorizedDisplayName = authorizedDisplayName;
        row.authorizedTagHash = authorizedTagHash;
        row.triggerUsername = triggerUsername;
        row.triggerDisplayName = triggerDisplayName;
        row.triggerSourceName = triggerSourceName;
        return row;
    }

    QByteArray sessionId, chargerName, chargerSerialNumber, carName, authorizedUsername, authorizedDisplayName,
        authorizedTagHash, triggerUsername, triggerDisplayName, triggerSourceName;
};

bool unfitForFileName(QChar c)
{
    static const QString refused = QStringLiteral(" /\\\"<>:|?*");
    return refused.contains(c) || c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line
        || c.category() == QChar::Separator_Paragraph || c.category() == QChar::Other_Format;
}

} // namespace

QByteArray CsvReportWriter::headerLine()
{
    static const QStringList titles = {QStringLiteral("Session"), QStringLiteral("Session ID"),
        QStringLiteral("Charger name"), QStringLiteral("Charger serial number"), QStringLiteral("Car"),
        QStringLiteral("Start"), QStringLiteral("End"), QStringLiteral("Energy [kWh]"),
        QStringLiteral("Meter start [kWh]"), QStringLiteral("Meter end [kWh]"), QStringLiteral("Authorized username"),
        QStringLiteral("Authorized display name"), QStringLiteral("Authorized tag hash"),
        QStringLiteral("Trigger username"), QStringLiteral("Trigger display name"),
        QStringLiteral("Trigger source name")};
    return titles.join(QLatin1Char(';')).toUtf8() + '\n';
}

void CsvReportWriter::appendRow(QByteArray &out, int rowNumber, const Row &row)
{
    appendInteger(out, rowNumber);
    out.append(';');
    out.append(row.sessionId);
    out.append(';');
    appendTextField(out, row.chargerName);
    out.append(';');
    appendTextField(out, row.chargerSerialNumber);
    out.append(';');
    appendTextField(out, row.carName);
    out.append(';');
    appendTimeField(out, row.start);
    out.append(';');
    appendTimeField(out, row.end);
    out.append(';');
    // NaN fails the comparison and prints as zero too.
    appendEnergyField(out, row.sessionEnergy >= minimumReportedEnergy ? row.sessionEnergy : 0.0);
    out.append(';');
    appendEnergyField(out, row.energyStart);
    out.append(';');
    appendEnergyField(out, row.energyEnd);
    out.append(';');
    appendTextField(out, row.authorizedUsername);
    out.append(';');
    appendTextField(out, row.authorizedDisplayName);
    out.append(';');
    appendTextField(out, row.authorizedTagHash);
    out.append(';');
    appendTextField(out, row.triggerUsername);
    out.append(';');
    appendTextField(out, row.triggerDisplayName);
    out.append(';');
    appendTextField(out, row.triggerSourceName);
    out.append('\n');
}

QByteArray CsvReportWriter::sessionLine(int rowNumber, const Session &session)
{
    QByteArray line;
    const SessionTexts texts(session);
    appendRow(line, rowNumber, texts.row(session));
    return line;
}

CsvReportWriter::LocalTime CsvReportWriter::LocalTime::fromDateTime(const QDateTime &dateTime)
{
    LocalTime time;
    if (!dateTime.isValid())
        return time;
    const QDate date = dateTime.date();
    const QTime clock = dateTime.time();
    time.valid = true;
    time.year = date.year();
    time.month = date.month();
    time.day = date.day();
    time.hour = clock.hour();
    time.minute = clock.minute();
    return time;
}

CsvReportWriter::LocalTime CsvReportWriter::LocalTime::fromSecsSinceEpoch(qint64 seconds)
{
    // QDateTime converts exactly this range with localtime_r() (after a tzset() of its own); before
    // 1970 and beyond it applies rules of its own, so those go through QDateTime.
    if (seconds >= 0 && seconds <= std::numeric_limits<qint32>::max()) {
        const time_t t = time_t(seconds);
        tm local {};
        if (localtime_r(&t, &local)) {
            LocalTime time;
            time.valid = true;
            time.year = local.tm_year + 1900;
            time.month = local.tm_mon + 1;
            time.day = local.tm_mday;
            time.hour = local.tm_hour;
            time.minute = local.tm_min;
            return time;
        }
    }
    return fromDateTime(QDateTime::fromSecsSinceEpoch(seconds));
}

bool CsvReportWriter::writeFile(const QString &filePath, const QList<Session> &sessions)
{
    CsvReportWriter writer(filePath);
    if (!writer.open())
        return false;
    const bool logLines = dcChargingSessions().isDebugEnabled();
    for (const Session &session : sessions) {
        if (logLines) {
            QByteArray line;
            const SessionTexts texts(session);
            appendRow(line, writer.rowCount() + 1, texts.row(session));
            line.chop(1);
            qCDebug(dcChargingSessions()) << "Line" << QString::fromUtf8(line).split(QLatin1Char(';'));
        }
        if (!writer.addSession(session))
            return false;
    }
    return writer.finish();
}

CsvReportWriter::CsvReportWriter(const QString &filePath)
    : m_filePath(filePath)
    , m_file(filePath)
{
    m_timer.start();
}

CsvReportWriter::~CsvReportWriter()
{
    if (m_opened)
        discard();
}

bool CsvReportWriter::open()
{
    if (m_file.exists()) {
        qCWarning(dcChargingSessions()) << "Could not export data because the target csv file already exists"
                                        << m_filePath;
        return false;
    }
    // NewOnly: a file or link that appears at this path in the meantime is refused, never followed.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        qCWarning(dcChargingSessions()) << "Could not export data because the target file could not be opened:"
                                        << m_filePath << "error:" << m_file.error() << m_file.errorString();
        return false;
    }
    m_opened = true;
    m_buffer.reserve(writeBlockBytes + 4096);
    m_buffer.append(headerLine());
    return true;
}

bool CsvReportWriter::addRow(const Row &row)
{
    if (!m_opened)
        return false;
    appendRow(m_buffer, ++m_rowCount, row);
    return m_buffer.size() < writeBlockBytes || flushBuffer();
}

bool CsvReportWriter::addSession(const Session &session)
{
    const SessionTexts texts(session);
    return addRow(texts.row(session));
}

bool CsvReportWriter::flushBuffer()
{
    if (m_file.write(m_buffer) != m_buffer.size()) {
        fail();
        return false;
    }
    m_buffer.clear();
    return true;
}

void CsvReportWriter::fail()
{
    // A full file system or a file size limit shows here.
    qCWarning(dcChargingSessions()) << "Could not export data because writing the csv file failed:" << m_filePath
                                    << "error:" << m_file.error() << m_file.errorString();
    discard();
}

bool CsvReportWriter::finish()
{
    if (!m_opened || !flushBuffer())
        return false;
    m_file.close();
    if (m_file.error() != QFileDevice::NoError) {
        fail();
        return false;
    }
    m_opened = false;
    qCDebug(dcChargingSessions()) << "CSV file written successfully" << m_file.size() << "[Bytes] in"
                                  << m_timer.elapsed() << "ms";
    return true;
}

void CsvReportWriter::discard()
{
    if (!m_opened)
        return;
    m_opened = false;
    m_file.close();
    // Ours: created by open(), which refuses any file that was there before.
    QFile::remove(m_filePath);
}

int CsvReportWriter::rowCount() const
{
    return m_rowCount;
}

QString CsvReportWriter::fileNamePart(const QString &text)
{
    QString part;
    part.reserve(text.size());
    for (const QChar c : text)
        part.append(unfitForFileName(c) ? QLatin1Char('-') : c);

    if (part.toUtf8().size() <= maximumFileNamePartBytes)
        return part;
    // Cut at a character boundary, never inside a surrogate pair.
    QString cut;
    int bytes = 0;
    for (int i = 0; i < part.size(); ++i) {
        const int length = part.at(i).isHighSurrogate() && i + 1 < part.size() ? 2 : 1;
        const int size = part.mid(i, length).toUtf8().size();
        if (bytes + size > maximumFileNamePartBytes)
            break;
        cut += part.mid(i, length);
        bytes += size;
        i += length - 1;
    }
    return cut;
}
