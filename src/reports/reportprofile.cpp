// SPDX-License-Identifier: GPL-3.0-or-later
#include "reportprofile.h"

#include <QDebug>

// Compares every field, the two manager-owned timestamps included, so two profiles that differ
// only in their next send time are unequal.
bool ReportProfile::operator==(const ReportProfile &other) const
{
    return m_reportProfileId == other.m_reportProfileId && m_name == other.m_name && m_enabled == other.m_enabled
        && m_reporterName == other.m_reporterName && m_recipientEmails == other.m_recipientEmails
        && m_selectionType == other.m_selectionType && m_selectedThingIds == other.m_selectedThingIds
        && m_reportPeriod == other.m_reportPeriod && m_customDayCount == other.m_customDayCount
        && m_customAnchorDate == other.m_customAnchorDate && m_sendTime == other.m_sendTime
        && m_lastAutomaticSentTimestamp == other.m_lastAutomaticSentTimestamp
        && m_nextAutomaticSendTimestamp == other.m_nextAutomaticSendTimestamp;
}

// Implicit on purpose, so that a plain QList<ReportProfile> can be passed or returned wherever
// ReportProfiles is expected.
ReportProfiles::ReportProfiles(const QList<ReportProfile> &other)
    : QList<ReportProfile>(other)
{
}

// The index must lie in 0..count()-1: at() does not range-check it in release builds.
QVariant ReportProfiles::get(int index) const
{
    return QVariant::fromValue(at(index));
}

// The default profile has a null id and an empty name, so validateReportProfile refuses it with
// ChargingSessionsErrorInvalidReportProfile.
void ReportProfiles::put(const QVariant &variant)
{
    append(variant.canConvert<ReportProfile>() ? variant.value<ReportProfile>() : ReportProfile());
}

// Prints, for example, "ReportProfile({id}, Weekly, enabled: true, period: ReportPeriodWeekly,
// send time: 07:30)". The period prints by name through Q_ENUM. An invalid send time prints as an
// empty text.
QDebug operator<<(QDebug debug, const ReportProfile &profile)
{
    // Restores the stream's spacing after nospace(), so later output from the caller's stream is
    // spaced as before.
    QDebugStateSaver saver(debug);
    debug.nospace() << "ReportProfile(" << profile.reportProfileId().toString() << ", " << profile.name()
                    << ", enabled: " << profile.enabled() << ", period: " << profile.reportPeriod()
                    << ", send time: " << profile.sendTime().toString(QStringLiteral("HH:mm")) << ")";
    return debug;
}
