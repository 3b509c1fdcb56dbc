// SPDX-License-Identifier: GPL-3.0-or-later
#include "sessionformatter.h"

#include "csvreportformat.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>

namespace {

// Keys whose epoch seconds json() turns into ISO text; every other key is passed through as it is.
const QStringList timestampKeys = {QStringLiteral("startTimestamp"), QStringLiteral("endTimestamp")};

// A CR LF pair is one line break and becomes one blank, like a lone CR or LF.
QString withoutLineBreaks(QString text)
{
    // \r\n is listed first in the alternation so the pair matches as one break: "a\r\nb" becomes
    // "a b", not "a  b".
    static const QRegularExpression lineBreak(QStringLiteral("\\r\\n|\\r|\\n"));
    return text.replace(lineBreak, QStringLiteral(" "));
}

// A missing key gives an empty string, because an invalid QVariant converts to an empty text.
QString text(const QVariantMap &session, const QString &key)
{
    return withoutLineBreaks(session.value(key).toString());
}

// Seconds since the epoch; a missing or non-positive value gives an invalid time.
QDateTime localTime(const QVariantMap &session, const QString &key)
{
    // toLongLong fails for a missing or non-numeric value; the invalid QDateTime that results
    // prints as an empty cell in the table and as null in JSON.
    bool ok = false;
    const qlonglong seconds = session.value(key).toLongLong(&ok);
    return ok && seconds > 0 ? QDateTime::fromSecsSinceEpoch(seconds) : QDateTime();
}

QString time(const QVariantMap &session, const QString &key, const QString &format)
{
    const QDateTime dateTime = localTime(session, key);
    return dateTime.isValid() ? dateTime.toString(format) : QString();
}

// A missing or non-numeric value gives 0.0.
double energy(const QVariantMap &session, const QString &key)
{
    return session.value(key).toDouble();
}

// Below 1 Wh (and NaN) the energy of a session counts as none.
double sessionEnergy(const QVariantMap &session)
{
    const double value = energy(session, QStringLiteral("sessionEnergy"));
    // NaN fails the comparison and becomes 0.0, and so does a negative value; 0.0004 kWh is
    // printed as 0.000 and adds nothing to the total.
    return value >= 0.001 ? value : 0.0;
}

} // namespace

// All rows are built as strings first, then the column widths are measured, then the cells are
// padded, so every row is aligned to the widest cell of its column.
QByteArray SessionFormatter::table(const QList<QVariantMap> &sessions)
{
    const QStringList header = {QStringLiteral("Session"), QStringLiteral("Start"), QStringLiteral("End"),
        QStringLiteral("Charger"), QStringLiteral("Car"), QStringLiteral("Energy [kWh]"), QStringLiteral("Authorized"),
        QStringLiteral("Triggered by")};
    // Numbers are right-aligned.
    const QList<bool> rightAligned = {true, false, false, false, false, true, false, false};

    // The header is the first row, so column widths also cover the header texts.
    QList<QStringList> rows = {header};
    double total = 0.0;
    const QString timeFormat = QStringLiteral("yyyy-MM-dd hh:mm");
    for (const QVariantMap &session : sessions) {
        const double value = sessionEnergy(session);
        // The total adds the unrounded values, so it can differ in the last decimal from the sum
        // of the printed column.
        total += value;
        // The trigger column falls back to the trigger source name when no user switched charging
        // on.
        QString trigger = text(session, QStringLiteral("triggerUsername"));
        if (trigger.isEmpty())
            trigger = text(session, QStringLiteral("triggerSourceName"));
        rows.append(
            {text(session, QStringLiteral("sessionId")), time(session, QStringLiteral("startTimestamp"), timeFormat),
                time(session, QStringLiteral("endTimestamp"), timeFormat), text(session, QStringLiteral("chargerName")),
                text(session, QStringLiteral("carName")), QString::number(value, 'f', 3),
                text(session, QStringLiteral("authorizedUsername")), trigger});
    }

    // Widths count QString units, one per character for text outside the surrogate range.
    QList<qsizetype> widths(header.size(), 0);
    for (const QStringList &row : std::as_const(rows)) {
        for (int column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], row.at(column).size());
    }

    QString out;
    for (const QStringList &row : std::as_const(rows)) {
        QStringList cells;
        for (int column = 0; column < row.size(); ++column) {
            cells << (rightAligned.at(column) ? row.at(column).rightJustified(widths.at(column))
                                              : row.at(column).leftJustified(widths.at(column)));
        }
        // Columns are separated by two blanks.
        QString line = cells.join(QStringLiteral("  "));
        // No trailing blanks after the last column.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        out += line + QLatin1Char('\n');
    }
    // Summary line after the rows: one session gives "1 session, 2.500 kWh"; an empty list gives
    // only the header and "0 sessions, 0.000 kWh".
    out += QStringLiteral("%1 %2, %3 kWh\n")
               .arg(sessions.size())
               .arg(sessions.size() == 1 ? QStringLiteral("session") : QStringLiteral("sessions"))
               .arg(QString::number(total, 'f', 3));
    return out.toUtf8();
}

QByteArray SessionFormatter::csv(const QList<QVariantMap> &sessions)
{
    // The report's own formatter: the tool prints what a mailed report holds.
    QByteArray out = CsvReportFormat::headerLine();
    int number = 0;
    for (const QVariantMap &session : sessions) {
        // Each value is turned into UTF-8 once and kept in a named local that lives until
        // appendRow has run.
        const auto utf8 = [&session](const char *key) { return session.value(QLatin1String(key)).toString().toUtf8(); };
        const QByteArray sessionId = utf8("sessionId"), chargerName = utf8("chargerName"),
                         chargerSerialNumber = utf8("chargerSerialNumber"), carName = utf8("carName"),
                         authorizedUsername = utf8("authorizedUsername"),
                         authorizedDisplayName = utf8("authorizedDisplayName"),
                         authorizedTagHash = utf8("authorizedTagHash"), triggerUsername = utf8("triggerUsername"),
                         triggerDisplayName = utf8("triggerDisplayName"), triggerSourceName = utf8("triggerSourceName");
        CsvReportFormat::Row row;
        row.sessionId = sessionId;
        row.chargerName = chargerName;
        row.chargerSerialNumber = chargerSerialNumber;
        row.carName = carName;
        // A missing timestamp reaches fromDateTime as an invalid QDateTime.
        row.start = CsvReportFormat::LocalTime::fromDateTime(localTime(session, QStringLiteral("startTimestamp")));
        row.end = CsvReportFormat::LocalTime::fromDateTime(localTime(session, QStringLiteral("endTimestamp")));
        // Unlike the table, the CSV takes the energy as it is, without the 1 Wh clamp.
        row.sessionEnergy = energy(session, QStringLiteral("sessionEnergy"));
        row.energyStart = energy(session, QStringLiteral("energyStart"));
        row.energyEnd = energy(session, QStringLiteral("energyEnd"));
        row.authorizedUsername = authorizedUsername;
        row.authorizedDisplayName = authorizedDisplayName;
        row.authorizedTagHash = authorizedTagHash;
        row.triggerUsername = triggerUsername;
        row.triggerDisplayName = triggerDisplayName;
        row.triggerSourceName = triggerSourceName;
        // Rows are numbered from 1 in the order given.
        CsvReportFormat::appendRow(out, ++number, row);
    }
    return out;
}

QByteArray SessionFormatter::json(const QList<QVariantMap> &sessions)
{
    QJsonArray array;
    for (const QVariantMap &session : sessions) {
        QJsonObject object;
        for (auto it = session.cbegin(); it != session.cend(); ++it) {
            // Every key is copied; only the two timestamp keys are converted.
            if (timestampKeys.contains(it.key())) {
                const QDateTime dateTime = localTime(session, it.key());
                // With the offset of that moment, so that the text names one instant.
                const QDateTime withOffset = dateTime.toOffsetFromUtc(dateTime.offsetFromUtc());
                object.insert(
                    it.key(), dateTime.isValid() ? QJsonValue(withOffset.toString(Qt::ISODate)) : QJsonValue());
            } else {
                // Values go through QJsonValue::fromVariant, so doubles such as energies stay
                // numbers and strings stay strings.
                object.insert(it.key(), QJsonValue::fromVariant(it.value()));
            }
        }
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}
