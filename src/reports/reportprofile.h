// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef REPORTPROFILE_H
#define REPORTPROFILE_H

#include "typeutils.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QStringList>
#include <QTime>
#include <QUuid>
#include <QVariant>

// A stored definition of a recurring report: what it covers, which period it spans, when it is sent
// and to whom.
class ReportProfile
{
    // The properties let the host's meta-object code pack and unpack a profile by name. The two
    // timestamps have no WRITE, so they can be read through the meta-object but never set through
    // it.
    Q_GADGET
    Q_PROPERTY(QUuid reportProfileId READ reportProfileId WRITE setReportProfileId USER true)
    Q_PROPERTY(QString name READ name WRITE setName)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled)
    Q_PROPERTY(QString reporterName READ reporterName WRITE setReporterName)
    Q_PROPERTY(QStringList recipientEmails READ recipientEmails WRITE setRecipientEmails)
    Q_PROPERTY(ReportSelectionType selectionType READ selectionType WRITE setSelectionType)
    Q_PROPERTY(QList<ThingId> selectedThingIds READ selectedThingIds WRITE setSelectedThingIds)
    Q_PROPERTY(ReportPeriod reportPeriod READ reportPeriod WRITE setReportPeriod)
    Q_PROPERTY(uint customDayCount READ customDayCount WRITE setCustomDayCount)
    Q_PROPERTY(QDate customAnchorDate READ customAnchorDate WRITE setCustomAnchorDate)
    Q_PROPERTY(QTime sendTime READ sendTime WRITE setSendTime)
    Q_PROPERTY(QDateTime lastAutomaticSentTimestamp READ lastAutomaticSentTimestamp)
    Q_PROPERTY(QDateTime nextAutomaticSendTimestamp READ nextAutomaticSendTimestamp)

public:
    // Fixed underlying types: values outside the list arrive from clients and stored files and must be
    // representable until validation refuses them.
    enum ReportSelectionType : int {
        // The numbers are part of the stored and transmitted form. validateReportProfile accepts
        // only 0 to 2, so a new value needs that bound raised too.
        ReportSelectionTypeAll = 0,
        ReportSelectionTypeChargers = 1,
        ReportSelectionTypeCars = 2,
    };
    // Registers the names with the meta-object, so QDebug and the JSON layer see names instead of
    // numbers.
    Q_ENUM(ReportSelectionType)

    enum ReportPeriod : int {
        // validateReportProfile accepts only 0 to 3. ReportPeriods switches on exactly these four,
        // and for any other value it returns an invalid date.
        ReportPeriodWeekly = 0,
        ReportPeriodMonthly = 1,
        ReportPeriodQuarterly = 2,
        ReportPeriodCustomDays = 3,
    };
    Q_ENUM(ReportPeriod)

    ReportProfile() = default;

    // Null for a profile that has not been given an id yet.
    QUuid reportProfileId() const { return m_reportProfileId; }
    void setReportProfileId(const QUuid &reportProfileId) { m_reportProfileId = reportProfileId; }

    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }

    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }

    QString reporterName() const { return m_reporterName; }
    void setReporterName(const QString &reporterName) { m_reporterName = reporterName; }

    // Validation needs at least one entry, and every entry must pass isEmailAddress.
    QStringList recipientEmails() const { return m_recipientEmails; }
    void setRecipientEmails(const QStringList &recipientEmails) { m_recipientEmails = recipientEmails; }

    ReportSelectionType selectionType() const { return m_selectionType; }
    void setSelectionType(ReportSelectionType selectionType) { m_selectionType = selectionType; }

    // Must be empty when the selection type is All and non-empty otherwise, with no null or
    // repeated id.
    QList<ThingId> selectedThingIds() const { return m_selectedThingIds; }
    void setSelectedThingIds(const QList<ThingId> &selectedThingIds) { m_selectedThingIds = selectedThingIds; }

    ReportPeriod reportPeriod() const { return m_reportPeriod; }
    void setReportPeriod(ReportPeriod reportPeriod) { m_reportPeriod = reportPeriod; }

    // Read only for ReportPeriodCustomDays. Validation needs 1 to 365, and ReportPeriods treats 0
    // as 1.
    uint customDayCount() const { return m_customDayCount; }
    void setCustomDayCount(uint customDayCount) { m_customDayCount = customDayCount; }

    // For custom periods, the boundaries fall on this date plus or minus whole multiples of
    // customDayCount.
    QDate customAnchorDate() const { return m_customAnchorDate; }
    void setCustomAnchorDate(const QDate &customAnchorDate) { m_customAnchorDate = customAnchorDate; }

    // Must be valid for validation to pass. It is the local wall-clock time of sending.
    QTime sendTime() const { return m_sendTime; }
    void setSendTime(const QTime &sendTime) { m_sendTime = sendTime; }

    // Both timestamps belong to the manager; API callers can read but not write them.
    QDateTime lastAutomaticSentTimestamp() const { return m_lastAutomaticSentTimestamp; }
    // Only the C++ setter writes it. The property above is read-only.
    void setLastAutomaticSentTimestamp(const QDateTime &timestamp) { m_lastAutomaticSentTimestamp = timestamp; }

    QDateTime nextAutomaticSendTimestamp() const { return m_nextAutomaticSendTimestamp; }
    void setNextAutomaticSendTimestamp(const QDateTime &timestamp) { m_nextAutomaticSendTimestamp = timestamp; }

    // Defined in the source file as a field-by-field comparison.
    bool operator==(const ReportProfile &other) const;
    bool operator!=(const ReportProfile &other) const { return !(*this == other); }

private:
    // Defaults: a disabled monthly profile with day count 1, null id and dates, and an invalid
    // send time. Such a profile fails validation on its empty name.
    QUuid m_reportProfileId;
    QString m_name;
    bool m_enabled = false;
    QString m_reporterName;
    QStringList m_recipientEmails;
    ReportSelectionType m_selectionType = ReportSelectionTypeAll;
    QList<ThingId> m_selectedThingIds;
    ReportPeriod m_reportPeriod = ReportPeriodMonthly;
    // 1 rather than 0, so that a default profile switched to custom days still gives periods of
    // one day.
    uint m_customDayCount = 1;
    QDate m_customAnchorDate;
    QTime m_sendTime;
    QDateTime m_lastAutomaticSentTimestamp;
    QDateTime m_nextAutomaticSendTimestamp;
};

// The list form the host's JSON layer packs and unpacks.
class ReportProfiles : public QList<ReportProfile>
{
    // The count property and the two invokables let the JSON layer walk and fill the list through
    // the meta-object alone.
    Q_GADGET
    Q_PROPERTY(int count READ count)

public:
    ReportProfiles() = default;
    ReportProfiles(const QList<ReportProfile> &other);

    // Wraps the element in a QVariant. Q_DECLARE_METATYPE below makes that possible.
    Q_INVOKABLE QVariant get(int index) const;
    // Anything that is not a profile is appended as a default profile.
    Q_INVOKABLE void put(const QVariant &variant);
};

// Needed for QVariant::fromValue and value<ReportProfile>() in get() and put().
Q_DECLARE_METATYPE(ReportProfile)
Q_DECLARE_METATYPE(ReportProfiles)

QDebug operator<<(QDebug debug, const ReportProfile &profile);

#endif // REPORTPROFILE_H
