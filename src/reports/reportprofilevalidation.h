// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef REPORTPROFILEVALIDATION_H
#define REPORTPROFILEVALIDATION_H

#include "chargingsessionsmanager.h"
#include "reportprofile.h"

// The checks every profile passes before it is added, updated or loaded; the first failure decides.
ChargingSessionsManager::ChargingSessionsError validateReportProfile(const ReportProfile &profile);

#endif // REPORTPROFILEVALIDATION_H
