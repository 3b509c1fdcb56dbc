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

// Keeps a per-car file name well below the 255 bytes file systems allow for one name.
constexpr int maximumFileNamePartBytes = 120;
// Rows are handed to the file in blocks of about this size.
constexpr qsizetype writeBlockBytes = 64 * 1024;

// Holds the UTF-8 copies of one Session's texts, because a Row only holds views of them: every Row
// made by row() points into these arrays and must not outlive the SessionTexts it came from.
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

    // Fills a Row with views of this object's arrays, the two times converted by
    // LocalTime::fromDateTime() and the three energies taken as they are; pass the same session
    // the texts were made from, or one row mixes the texts of one session with the numbers of
    // another.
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

// True for the characters fileNamePart() turns into "-": the blank, both slashes, the double
// quote, the characters that file systems refuse, and every control, line or paragraph separator
// and format character, such as a zero-width joiner.
bool unfitForFileName(QChar c)
{
    static const QString refused = QStringLiteral(" /\\\"<>:|?*");
    return refused.contains(c) || c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line
        || c.category() == QChar::Separator_Paragraph || c.category() == QChar::Other_Format;
}

} // namespace

// Formats one session as a whole line, "\n" included, with no writer or file involved; the row
// number is written exactly as given.
QByteArray CsvReportWriter::sessionLine(int rowNumber, const Session &session)
{
    QByteArray line;
    const SessionTexts texts(session);
    CsvReportFormat::appendRow(line, rowNumber, texts.row(session));
    return line;
}

bool CsvReportWriter::writeFile(const QString &filePath, const QList<Session> &sessions)
{
    CsvReportWriter writer(filePath);
    if (!writer.open())
        return false;
    // Asked once, so formatting every row twice for the log costs nothing while debug output is
    // off.
    const bool logLines = dcChargingSessions().isDebugEnabled();
    for (const Session &session : sessions) {
        if (logLines) {
            QByteArray line;
            const SessionTexts texts(session);
            // rowCount() + 1 is the number addSession() gives this row next, so the logged line
            // and the line in the file carry the same number.
            CsvReportFormat::appendRow(line, writer.rowCount() + 1, texts.row(session));
            // Drops the trailing "\n", so the last field in the log does not carry the end of the
            // line.
            line.chop(1);
            qCDebug(dcChargingSessions()) << "Line" << QString::fromUtf8(line).split(QLatin1Char(';'));
        }
        // On an early return the writer's destructor runs discard(), so a partly written file
        // never stays behind.
        if (!writer.addSession(session))
            return false;
    }
    return writer.finish();
}

CsvReportWriter::CsvReportWriter(const QString &filePath)
    : m_filePath(filePath)
    , m_file(filePath)
{
    // Timing starts at construction, so the duration finish() logs covers open() and every row.
    m_timer.start();
}

CsvReportWriter::~CsvReportWriter()
{
    // A writer that was opened but not finished removes its file here; after finish() or a failure
    // m_opened is false and nothing happens.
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
    // addRow() flushes as soon as the buffer reaches writeBlockBytes, so one block plus the row
    // that crosses the limit normally fits without growing the buffer.
    m_buffer.reserve(writeBlockBytes + 4096);
    // The header is only buffered; it reaches the file with the first flush.
    m_buffer.append(CsvReportFormat::headerLine());
    return true;
}

bool CsvReportWriter::addRow(const Row &row)
{
    if (!m_opened)
        return false;
    // The number is raised before formatting, so the first row is 1 and rowCount() equals the
    // number of rows added.
    CsvReportFormat::appendRow(m_buffer, ++m_rowCount, row);
    // Flushes only once the buffer has reached the block size; with rows of 200 bytes the first
    // flush comes with row 328, since 327 rows stay just under 65536 bytes. A failed flush has
    // already removed the file.
    return m_buffer.size() < writeBlockBytes || flushBuffer();
}

bool CsvReportWriter::addSession(const Session &session)
{
    const SessionTexts texts(session);
    return addRow(texts.row(session));
}

bool CsvReportWriter::flushBuffer()
{
    // The file is opened Unbuffered, so this write goes straight to the file, and a short write
    // counts as a failure just like an error.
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
    // A writer that was never opened or has already failed returns false without logging again.
    if (!m_opened || !flushBuffer())
        return false;
    m_file.close();
    // The error is checked after close(), because closing can still report a failure; m_opened is
    // still true at this point, so fail() removes the file.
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
    // Cleared first, so a second call, or the destructor after a failure, does nothing.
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

    // The limit counts UTF-8 bytes, not characters: 100 "é" are 100 characters but 200 bytes and
    // are cut to 60 characters, exactly 120 bytes.
    if (part.toUtf8().size() <= maximumFileNamePartBytes)
        return part;
    // Cut at a character boundary, never inside a surrogate pair.
    QString cut;
    int bytes = 0;
    for (int i = 0; i < part.size(); ++i) {
        // A high surrogate is taken together with the character after it, so an emoji counts as
        // one 4-byte step and is either kept whole or dropped whole.
        const int length = part.at(i).isHighSurrogate() && i + 1 < part.size() ? 2 : 1;
        const int size = part.mid(i, length).toUtf8().size();
        if (bytes + size > maximumFileNamePartBytes)
            break;
        cut += part.mid(i, length);
        bytes += size;
        // Skips the second half of a pair that was just taken.
        i += length - 1;
    }
    return cut;
}
