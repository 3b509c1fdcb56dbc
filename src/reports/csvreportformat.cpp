// SPDX-License-Identifier: GPL-3.0-or-later
#include "csvreportformat.h"

#include <QDateTime>
#include <QStringList>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

namespace {

// Below this a session energy is meter noise and is reported as nothing charged.
constexpr double minimumReportedEnergy = 0.001;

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
void appendTimeField(QByteArray &out, const CsvReportFormat::LocalTime &time)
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

} // namespace

QByteArray CsvReportFormat::headerLine()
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

void CsvReportFormat::appendRow(QByteArray &out, int rowNumber, const Row &row)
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

CsvReportFormat::LocalTime CsvReportFormat::LocalTime::fromDateTime(const QDateTime &dateTime)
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

CsvReportFormat::LocalTime CsvReportFormat::LocalTime::fromSecsSinceEpoch(qint64 seconds)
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
