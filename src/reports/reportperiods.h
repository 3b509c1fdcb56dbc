// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef REPORTPERIODS_H
#define REPORTPERIODS_H

#include "reportprofile.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

// Calendar arithmetic of report periods, in the system time zone.
namespace ReportPeriods {

// A wall-clock date and time in the system time zone. In a daylight-saving gap or overlap the offset
// in effect before the transition decides, so a skipped 02:30 becomes 03:30 and a repeated 02:30 is
// the first one (QDateTime's own resolution differs for both).
QDateTime localDateTime(const QDate &date, const QTime &time);

// The first day of the profile's period that contains the date.
QDate periodStartContaining(const ReportProfile &profile, const QDate &date);

// Moves a period start by whole periods (negative: back).
QDate stepPeriods(const ReportProfile &profile, const QDate &periodStart, int periods);

} // namespace ReportPeriods

#endif // REPORTPERIODS_H
