// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CHARGINGSESSIONSMANAGER_H
#define CHARGINGSESSIONSMANAGER_H

#include "action.h"
#include "chargingsessionsconfiguration.h"
#include "reportprofile.h"
#include "session.h"
#include "thing.h"

#include <QDateTime>
#include <QFutureWatcher>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <functional>
#include <optional>

class ChargingSessionsDatabase;
class EnergyManager;
class EnergyManagerDbusClient;
class FetchDataReply;
class MailClient;
class ProcessReply;
class QTimer;
class ReportSendPipeline;
struct Session;
class ThingManager;

class ChargingSessionsManager : public QObject
{
    Q_OBJECT
public:
    enum ChargingSessionsError {
        ChargingSessionsErrorNoError = 0,
        ChargingSessionsErrorInvalidEmail = 1,
        ChargingSessionsErrorUnknownCarThingId = 2,
        ChargingSessionsErrorConfigurationIncomplete = 3,
        ChargingSessionsErrorSendEmailFailed = 4,
        ChargingSessionsErrorInternalError = 5,
        ChargingSessionsErrorInvalidReportProfile = 6,
        ChargingSessionsErrorReportProfileNotFound = 7,
        ChargingSessionsErrorInvalidThingId = 8,
    };
    Q_ENUM(ChargingSessionsError)

    // Who the charger reports as authorized (RFID tag or user); present when username is non-empty.
    struct Authorization
    {
        QString username;
        QString displayName;
        QString tagHash;
    };

    // Who or what executed the action that started charging; present when the timestamp is valid
    // and at least one of the texts is non-empty.
    struct ActionAttribution
    {
        QString username;
        QString displayName;
        QString sourceName;
        QDateTime timestamp;
    };

    // An empty clock means the current local time; without a mail client the manager makes its own.
    ChargingSessionsManager(EnergyManager *energyManager, ThingManager *thingManager, QObject *parent = nullptr,
        const std::function<QDateTime()> &clock = {}, MailClient *mailClient = nullptr);
    ~ChargingSessionsManager() override;

    ChargingSessionsDatabase *database() const;

    // The session tracking stamps plug events, energy updates and actions with the wall clock.
    // Tests replace it to place events exactly; production never calls this.
    void setSessionClock(const std::function<QDateTime()> &sessionClock);

    // The half-open span [start, end) of one report.
    struct ReportRange
    {
        QDateTime start;
        QDateTime end;
    };

    // An on-request report waiting for the pipeline, with the configuration of the moment it was asked for.
    struct LegacySendRequest
    {
        QList<ThingId> carThingIds;
        ProcessReply *reply = nullptr;
        ChargingSessionsConfiguration configuration;
    };

    // A profile report waiting for the pipeline. An automatic one remembers the schedule cursor it was
    // queued against; a send on demand has none.
    struct ProfileSendRequest
    {
        ReportProfile profile;
        ReportRange range;
        bool automatic = false;
        ProcessReply *reply = nullptr;
        QDateTime expectedScheduleCursor;
    };

    ChargingSessionsConfiguration configuration() const;
    ChargingSessionsError setConfiguration(const ChargingSessionsConfiguration &configuration);

    ChargingSessionsError validateReportProfile(const ReportProfile &profile) const;
    // Every profile, and every profile handed out, is in the form of reportProfileForApi().
    ReportProfiles reportProfiles() const;
    ReportProfile reportProfileForApi(const ReportProfile &profile) const;
    int reportProfileIndex(const QUuid &id) const;
    ChargingSessionsError addReportProfile(const ReportProfile &profile, ReportProfile *created = nullptr);
    ChargingSessionsError updateReportProfile(const ReportProfile &profile, ReportProfile *updated = nullptr);
    ChargingSessionsError removeReportProfile(const QUuid &reportProfileId);

    // Period arithmetic in the system time zone; "now" always comes from the clock.
    ReportRange latestCompletedRange(const ReportProfile &profile, const QDateTime &now) const;
    QDateTime schedulingBaseline(const ReportProfile &profile, const QDateTime &now) const;
    QDateTime nextAutomaticSendTimestamp(const ReportProfile &profile) const;

    // Scheduler bookkeeping per profile id. An invalid date-time means none.
    QDateTime scheduleCursor(const QUuid &reportProfileId) const;
    QDateTime retryTime(const QUuid &reportProfileId) const;
    void setRetryTime(const QUuid &reportProfileId, const QDateTime &retryTime);
    bool isReportProfileDue(const QUuid &reportProfileId) const;
    void setReportProfileDue(const QUuid &reportProfileId, bool due);

    // Reports by mail. The replies may be finished when returned; one report is sent at a time and the
    // others wait, on-request reports before profile reports. An empty id list means all cars.
    ProcessReply *sendReport(QList<ThingId> carThingIds);
    ProcessReply *sendReportProfile(const QUuid &reportProfileId);
    ProcessReply *startProfileSend(const ReportProfile &profile, const ReportRange &range, bool automatic);

    // Writes the file on a pool thread; the watcher (a child of the manager) carries true when the whole
    // file was written. The caller deletes the watcher.
    QFutureWatcher<bool> *writeCsvFile(const QString &filePath, const QList<Session> &sessions);

signals:
    void configurationChanged();
    void reportProfileAdded(const ReportProfile &reportProfile);
    void reportProfileChanged(const ReportProfile &reportProfile);
    void reportProfileRemoved(const QUuid &reportProfileId);

public slots:
    void onThingAdded(Thing *thing);
    void onThingRemoved(const ThingId &thingId);
    void onThingStateValueChanged(const StateTypeId &stateTypeId, const QVariant &value, const QVariant &minValue,
        const QVariant &maxValue, const QVariantList &possibleValues);
    void onEvChargerPluggedInChanged(Thing *evCharger, bool pluggedIn);
    void onEvChargerSessionEnergyChanged(Thing *evCharger, double sessionEnergy);
    void onEvChargerTotalEnergyConsumedChanged(Thing *evCharger, double totalEnergyConsumed);
    void onThingActionExecuted(const Action &action, Thing::ThingError status);

private slots:
    // Hands every enabled profile whose latest completed period is not delivered yet to the pipeline.
    void checkReportSchedules();

private:
    friend class ReportSendPipeline;
    // An unplug that arrived while the session's start was stored but its id was not yet known.
    struct PendingEnd
    {
        QDateTime endTimestamp;
        ThingId carId;
        QString carName;
        double energyEnd = 0.0;
    };

    // An energy value reported by the charger, with the time it arrived.
    struct Reading
    {
        double value = 0.0;
        QDateTime timestamp;
    };

    // One plug-in whose start was handed to the store and whose id has not come back yet, with what
    // arrived for it in the meantime.
    struct PendingStart
    {
        QDateTime startTime;
        std::optional<Reading> sessionEnergy;
        std::optional<Reading> meterReading;
        // The start record carries a trigger attribution: the first one of a session wins.
        bool attributedAtStart = false;
        std::optional<Authorization> authorization;
        std::optional<ActionAttribution> attribution;
        std::optional<PendingEnd> end;
    };

    // The session tracking of one monitored charger.
    struct ChargerSessions
    {
        // The open session that energy, authorization and attribution are written to.
        bool hasActiveSession = false;
        uint activeSession = 0;
        QDateTime sessionStartTime;
        // Sessions of this charger, the open one among them once it is unplugged, whose end was
        // handed to the store and is not confirmed yet.
        QSet<uint> closingSessions;

        bool activeSessionClosing() const { return hasActiveSession && closingSessions.contains(activeSession); }
        // Once its end is handed to the store the row is settled: a later write would land after the
        // closing update and put the next car's readings or tag into a finished session.
        bool acceptsUpdates() const { return hasActiveSession && !activeSessionClosing(); }
        // The plug-in the charger's readings belong to while its id is not known, unless it was unplugged.
        PendingStart *chargingPendingStart()
        {
            return pendingStarts.isEmpty() || pendingStarts.constLast().end ? nullptr : &pendingStarts.last();
        }
        // The store confirms starts in the order they were logged: the oldest pending start is the one
        // the next confirmed id (or failure) for this charger belongs to.
        QList<PendingStart> pendingStarts;
        // The latest finite readings of the charger: what a session starts or ends with while the charger
        // reports something that is not a number.
        double lastMeterReading = 0.0;
        double lastSessionEnergy = 0.0;
    };

    void onDatabaseSessionAdded(const ThingId &chargerId, uint sessionId);
    void onDatabaseSessionUpdated(uint sessionId);
    void onDatabaseSessionFinished(uint sessionId);
    void onDatabaseSessionStartFailed(const ThingId &chargerId);
    void onOpenSessionsFetched(FetchDataReply *reply);

    void startSession(Thing *evCharger, const ThingId &carId, const QString &carName);
    void startSessionInProgress(Thing *evCharger);
    void closeSessionWithMissedUnplug(Thing *evCharger, uint sessionId);
    void closeStaleSession(const Session &session);
    void writeCurrentReadings(Thing *evCharger, uint sessionId);
    void writeActionAttribution(uint sessionId, const QDateTime &startTime, const ActionAttribution &attribution);

    ThingId getAssociatedCarId(const ThingId &chargerId) const;
    double meterReading(Thing *evCharger);
    bool acceptEnergy(Thing *evCharger, const char *stateName, double value, double ChargerSessions::*lastGood);
    QDateTime sessionNow() const;

    bool verifyCharger(Thing *thing) const;
    void startMonitoringThingStates(Thing *thing);
    void stopMonitoringThingStates(Thing *thing);

    Authorization currentAuthorization(Thing *evCharger) const;
    void updateSessionAuthorization(Thing *evCharger, const Authorization &authorization);
    bool actionStartsCharging(Thing *evCharger, const Action &action) const;
    ActionAttribution currentActionAttribution(Thing *evCharger, const QDateTime &referenceTime) const;
    void updateSessionActionAttribution(Thing *evCharger, const ActionAttribution &attribution);

    void loadConfiguration();
    void loadReportProfiles();
    bool saveReportProfile(const ReportProfile &profile, const QDateTime &scheduleCursor);
    bool removePersistedReportProfile(const QUuid &reportProfileId);

    // An automatic send whose profile was removed, disabled or rescheduled after it was queued.
    bool isAutomaticSendStale(const ProfileSendRequest &request) const;
    // The delivery of an automatic send: sent timestamp, schedule cursor, retry time, settings file.
    void recordAutomaticDelivery(const ProfileSendRequest &request);
    void onAutomaticSendFinished(const QUuid &reportProfileId, ProcessReply *reply);

    EnergyManager *m_energyManager = nullptr;
    ThingManager *m_thingManager = nullptr;
    EnergyManagerDbusClient *m_energyManagerClient = nullptr;
    MailClient *m_mailClient = nullptr;
    std::function<QDateTime()> m_clock;
    std::function<QDateTime()> m_sessionClock;
    ChargingSessionsDatabase *m_database = nullptr;
    ChargingSessionsConfiguration m_configuration;
    QList<ReportProfile> m_reportProfiles;
    QHash<QUuid, QDateTime> m_scheduleCursors;
    QHash<QUuid, QDateTime> m_retryTimes;
    QSet<QUuid> m_dueReportProfiles;
    QTimer *m_reportTimer = nullptr;
    ReportSendPipeline *m_reportSendPipeline = nullptr;

    QList<Thing *> m_evChargers;
    QHash<Thing *, ChargerSessions> m_chargerSessions;
    QHash<Thing *, ActionAttribution> m_lastActionAttributions;
    QSet<uint> m_attributedSessions;
    // The sessions left open in the store were re-adopted or closed; from then on a charger found
    // plugged in without a session gets one.
    bool m_openSessionsRecovered = false;
};

#endif // CHARGINGSESSIONSMANAGER_H
