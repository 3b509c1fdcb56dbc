// SPDX-License-Identifier: GPL-3.0-or-later
#include "reportprofilevalidation.h"

#include "emailaddress.h"

#include <QSet>

// The checks run in a fixed order and return at the first failure. Only a null or repeated thing
// id gives ChargingSessionsErrorInvalidThingId, and it is checked last. A profile with an empty
// name and a repeated id therefore reports ChargingSessionsErrorInvalidReportProfile.
ChargingSessionsManager::ChargingSessionsError validateReportProfile(const ReportProfile &profile)
{
    // Trimmed first, so a name of only spaces counts as empty.
    if (profile.name().trimmed().isEmpty())
        return ChargingSessionsManager::ChargingSessionsErrorInvalidReportProfile;
    if (profile.reporterName().trimmed().isEmpty())
        return ChargingSessionsManager::ChargingSessionsErrorInvalidReportProfile;
    // An empty recipient list or a send time never set, which is an invalid QTime, is refused.
    if (profile.recipientEmails().isEmpty() || !profile.sendTime().isValid())
        return ChargingSessionsManager::ChargingSessionsErrorInvalidReportProfile;
    // Unsigned, so that a negative value cast into the enumeration fails as well.
    if (static_cast<uint>(profile.reportPeriod()) > 3 || static_cast<uint>(profile.selectionType()) > 2)
        return ChargingSessionsManager::ChargingSessionsErrorInvalidReportProfile;
    // Reached only with a non-empty list. One bad address refuses the whole profile.
    for (const QString &recipient : profile.recipientEmails()) {
        if (!isEmailAddress(recipient))
            return ChargingSessionsManager::ChargingSessionsErrorInvalidReportProfile;
    }
    // The other periods ignore the day count and the anchor, so stale values there do not matter.
    if (profile.reportPeriod() == ReportProfile::ReportPeriodCustomDays) {
        // The range holds at both ends: 1 and 365 pass, 0 and 366 fail. An anchor that was never
        // set fails too.
        if (profile.customDayCount() < 1 || profile.customDayCount() > 365 || !profile.customAnchorDate().isValid())
            return ChargingSessionsManager::ChargingSessionsErrorInvalidReportProfile;
    }
    // All must come with no ids, and Chargers or Cars with at least one. Either mismatch fails.
    const bool selectsAll = profile.selectionType() == ReportProfile::ReportSelectionTypeAll;
    if (selectsAll != profile.selectedThingIds().isEmpty())
        return ChargingSessionsManager::ChargingSessionsErrorInvalidReportProfile;

    // Example: ids [A, B, A] pass A and B, then fail on the second A.
    QSet<ThingId> seen;
    for (const ThingId &thingId : profile.selectedThingIds()) {
        if (thingId.isNull() || seen.contains(thingId))
            return ChargingSessionsManager::ChargingSessionsErrorInvalidThingId;
        seen.insert(thingId);
    }
    return ChargingSessionsManager::ChargingSessionsErrorNoError;
}
