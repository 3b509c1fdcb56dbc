// SPDX-License-Identifier: GPL-3.0-or-later
#include "reportperiods.h"

#include <QTimeZone>

namespace {

// A day count below 1 would make every period empty; such profiles never pass validation anyway.
qint64 customPeriodDays(const ReportProfile &profile)
{
    return qMax<qint64>(1, profile.customDayCount());
}

// Floor division: dates before the anchor belong to the period that starts before them.
qint64 floorDivide(qint64 dividend, qint64 divisor)
{
    qint64 quotient = dividend / divisor;
    if (dividend % divisor != 0 && (dividend < 0) != (divisor < 0))
        --quotient;
    return quotient;
}

} // namespace

QDateTime ReportPeriods::localDateTime(const QDate &date, const QTime &time)
{
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    const QTimeZone zone = QTimeZone::systemTimeZone();
    const QDateTime wallClock(date, time, Qt::UTC);
    // A day away on either side is clear of the transition (zones do not change twice in two days).
    const int offsetBefore = zone.offsetFromUtc(wallClock.addDays(-1));
    const int offsetAfter = zone.offsetFromUtc(wallClock.addDays(1));
    QDateTime instant = wallClock.addSecs(-offsetBefore);
    if (offsetBefore != offsetAfter && zone.offsetFromUtc(instant) != offsetBefore) {
        const QDateTime afterTransition = wallClock.addSecs(-offsetAfter);
        if (zone.offsetFromUtc(afterTransition) == offsetAfter)
            instant = afterTransition;
        // Otherwise the time was skipped: keep the offset from before the transition.
    }
    return instant.toLocalTime();
}

QDate ReportPeriods::periodStartContaining(const ReportProfile &profile, const QDate &date)
{
    if (!date.isValid())
        return QDate();
    switch (profile.reportPeriod()) {
    case ReportProfile::ReportPeriodWeekly:
        return date.addDays(1 - date.dayOfWeek());
    case ReportProfile::ReportPeriodMonthly:
        return QDate(date.year(), date.month(), 1);
    case ReportProfile::ReportPeriodQuarterly:
        return QDate(date.year(), (date.month() - 1) / 3 * 3 + 1, 1);
    case ReportProfile::ReportPeriodCustomDays: {
        const QDate anchor = profile.customAnchorDate();
        if (!anchor.isValid())
            return QDate();
        const qint64 days = customPeriodDays(profile);
        return anchor.addDays(floorDivide(anchor.daysTo(date), days) * days);
    }
    }
    return QDate();
}

QDate ReportPeriods::stepPeriods(const ReportProfile &profile, const QDate &periodStart, int periods)
{
    if (!periodStart.isValid())
        return QDate();
    switch (profile.reportPeriod()) {
    case ReportProfile::ReportPeriodWeekly:
        return periodStart.addDays(7 * periods);
    case ReportProfile::ReportPeriodMonthly:
        return periodStart.addMonths(periods);
    case ReportProfile::ReportPeriodQuarterly:
        return periodStart.addMonths(3 * periods);
    case ReportProfile::ReportPeriodCustomDays:
        return periodStart.addDays(customPeriodDays(profile) * periods);
    }
    return QDate();
}
