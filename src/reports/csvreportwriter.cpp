// SPDX-License-Identifier: GPL-3.0-or-later
#include "csvreportwriter.h"

#include "chargingsessionslogging.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <cmath>

namespace {

// Below this a session energy is meter noise and is reported as nothing charged.
constexpr double minimumReportedEnergy = 0.001;
// Keeps a per-car file name well below the 255 bytes file systems allow for one name.
constexpr int maximumFileNamePartBytes = 120;

const QString dateTimeFormat = QStringLiteral("yyyy.MM.dd hh:mm");

// A field never holds the separator, and a line break inside a name must not start a new row.
QString textField(QString text)
{
    text.remove(QLatin1Char(';'));
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

QString timestampField(const QDateTime &timestamp)
{
    return timestamp.isValid() ? timestamp.toString(dateTimeFormat) : QString();
}

// Fixed point, four decimals, decimal comma, no grouping.
QString energyField(double kWh)
{
    return QString::number(kWh, 'f', 4).replace(QLatin1Char('.'), QLatin1Char(','));
}

QString sessionEnergyField(double kWh)
{
    // NaN fails the comparison and prints as zero too.
    return energyField(kWh >= minimumReportedEnergy ? kWh : 0.0);
}

QStringList sessionFields(int rowNumber, const Session &session)
{
    return {QString::number(rowNumber), session.sessionId, textField(session.chargerName),
        textField(session.chargerSerialNumber), textField(session.carName), timestampField(session.startTimestamp),
        timestampField(session.endTimestamp), sessionEnergyField(session.sessionEnergy),
        energyField(session.energyStart), energyField(session.energyEnd), textField(session.authorizedUsername),
        textField(session.authorizedDisplayName), textField(session.authorizedTagHash),
        textField(session.triggerUsername), textField(session.triggerDisplayName),
        textField(session.triggerSourceName)};
}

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

QByteArray CsvReportWriter::sessionLine(int rowNumber, const Session &session)
{
    return sessionFields(rowNumber, session).join(QLatin1Char(';')).toUtf8() + '\n';
}

bool CsvReportWriter::writeFile(const QString &filePath, const QList<Session> &sessions)
{
    QElapsedTimer timer;
    timer.start();

    QFile file(filePath);
    if (file.exists()) {
        qCWarning(dcChargingSessions()) << "Could not export data because the target csv file already exists"
                                        << filePath;
        return false;
    }
    // NewOnly: a file or link that appears at this path in the meantime is refused, never followed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        qCWarning(dcChargingSessions()) << "Could not export data because the target file could not be opened:"
                                        << filePath << "error:" << file.error() << file.errorString();
        return false;
    }

    bool written = file.write(headerLine()) >= 0;
    for (int i = 0; written && i < sessions.count(); ++i) {
        const QStringList fields = sessionFields(i + 1, sessions.at(i));
        qCDebug(dcChargingSessions()) << "Line" << fields;
        written = file.write(fields.join(QLatin1Char(';')).toUtf8() + '\n') >= 0;
    }
    // A full file system or a file size limit shows at the latest when the buffer goes out.
    written = written && file.flush();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        qCWarning(dcChargingSessions()) << "Could not export data because writing the csv file failed:" << filePath
                                        << "error:" << file.error() << file.errorString();
        return false;
    }

    qCDebug(dcChargingSessions()) << "CSV file written successfully" << file.size() << "[Bytes] in" << timer.elapsed()
                                  << "ms";
    return true;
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
