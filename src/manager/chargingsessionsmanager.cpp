// SPDX-License-Identifier: GPL-3.0-or-later
#include "chargingsessionsmanager.h"

#include "chargingsessionsdatabase.h"
#include "chargingsessionslogging.h"
#include "chargingsessionssettings.h"
#include "csvreportwriter.h"
#include "emailaddress.h"
#include "energymanager.h"
#include "energymanagerdbusclient.h"
#include "fetchdatareply.h"
#include "mailclient.h"
#include "processreply.h"
#include "reportperiods.h"
#include "reportprofilevalidation.h"
#include "reportsendpipeline.h"
#include "thingmanager.h"
#include "zoltasettings.h"

#include <QDBusConnection>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Interface a thing class must list to be treated as a charger. It also filters the chargers
// adopted at construction.
const QString evChargerInterface = QStringLiteral("evcharger");
// Only chargers whose class lists this interface ever yield an authorization.
const QString rfidInterface = QStringLiteral("rfid");

// An action this far before or after a session's start (inclusive) counts as what triggered it.
constexpr qint64 attributionWindowSeconds = 600;
// Session energies below this are meter noise, never a real charge.
constexpr double minimumSessionEnergy = 0.001;

// An attribution counts only with a valid timestamp and at least one non-empty name. A
// default-constructed one, as value() returns for a missing key, never counts.
bool attributionPresent(const ChargingSessionsManager::ActionAttribution &attribution)
{
    return attribution.timestamp.isValid()
        && (!attribution.username.isEmpty() || !attribution.displayName.isEmpty() || !attribution.sourceName.isEmpty());
}

// Symmetric and inclusive. An action at 10:00:00 and a start at 10:10:00 are 600 s apart and
// count; at 10:10:01 they do not.
bool withinAttributionWindow(const QDateTime &a, const QDateTime &b)
{
    return std::llabs(a.secsTo(b)) <= attributionWindowSeconds;
}

// The parameter type name is compared in lower case, so "serialNumber" and "SerialNumber" both
// match. Without such a parameter the result is empty.
QString serialNumber(Thing *evCharger)
{
    QString serial;
    const ParamTypes paramTypes = evCharger->thingClass().paramTypes();
    for (const Param &param : evCharger->params()) {
        // The last matching parameter wins, as the host lists them.
        if (paramTypes.findById(param.paramTypeId()).name().toLower() == QLatin1String("serialnumber"))
            serial = param.value().toString();
    }
    return serial;
}

} // namespace

// m_clock drives report scheduling and m_sessionClock drives session timestamps; a null clock
// falls back to the wall clock. The store is connected before anything writes to it, and profiles
// are loaded before the first schedule check. Chargers present now are adopted before open
// sessions are recovered.
ChargingSessionsManager::ChargingSessionsManager(EnergyManager *energyManager, ThingManager *thingManager,
    QObject *parent, const std::function<QDateTime()> &clock, MailClient *mailClient)
    : QObject(parent)
    , m_energyManager(energyManager)
    , m_thingManager(thingManager)
    , m_mailClient(mailClient)
    , m_clock(clock ? clock : [] { return QDateTime::currentDateTime(); })
    , m_sessionClock([] { return QDateTime::currentDateTime(); })
{
    qCDebug(dcChargingSessions()) << "Creating charging sessions manager";

    // A client made here is a child of the manager and goes with it.
    if (!m_mailClient)
        m_mailClient = new MailClient(this);

    // One SQLite file under the host's storage path holds every session.
    m_database = new ChargingSessionsDatabase(ZoltaSettings::storagePath() + "/charging-sessions.sqlite", this);
    connect(m_database, &ChargingSessionsDatabase::databaseSessionAdded, this,
        &ChargingSessionsManager::onDatabaseSessionAdded);
    connect(m_database, &ChargingSessionsDatabase::databaseSessionUpdated, this,
        &ChargingSessionsManager::onDatabaseSessionUpdated);
    connect(m_database, &ChargingSessionsDatabase::databaseSessionFinished, this,
        &ChargingSessionsManager::onDatabaseSessionFinished);
    connect(m_database, &ChargingSessionsDatabase::databaseSessionStartFailed, this,
        &ChargingSessionsManager::onDatabaseSessionStartFailed);

    // Both are needed before the first check of the schedules, which is queued at the end of this
    // constructor.
    loadConfiguration();
    loadReportProfiles();

    // Since m_openSessionsRecovered is still false, these chargers are only watched for now.
    // Sessions for them start once the stored open sessions have been sorted out.
    for (Thing *thing : m_thingManager->things().filterByInterface(evChargerInterface))
        onThingAdded(thing);

    // Connected after the loop. A thing reported here again is caught by the duplicate check in
    // onThingAdded.
    connect(m_thingManager, &ThingManager::thingAdded, this, &ChargingSessionsManager::onThingAdded);
    connect(m_thingManager, &ThingManager::thingRemoved, this, &ChargingSessionsManager::onThingRemoved);
    connect(m_thingManager, &ThingManager::actionExecuted, this, &ChargingSessionsManager::onThingActionExecuted);

    // Its answer either re-adopts each open session for a charger that is still plugged in, or
    // closes it as stale.
    FetchDataReply *openSessions = m_database->fetchOpenSessions();
    connect(
        openSessions, &FetchDataReply::finished, this, [this, openSessions] { onOpenSessionsFetched(openSessions); });

    // getAssociatedCarId reads this client's mirror. Sessions therefore carry no car until the
    // first refresh succeeds, and never do when the bus is absent.
    m_energyManagerClient = new EnergyManagerDbusClient(this);
    connect(m_energyManagerClient, &EnergyManagerDbusClient::chargingConfigurationsUpdated, this,
        [](const QVariantList &configurations) {
            qCDebug(dcChargingSessions()) << "ChargingConfigurations:";
            for (const QVariant &configuration : configurations)
                qCDebug(dcChargingSessions()) << "-->" << configuration.toMap();
        });
    connect(m_energyManagerClient, &EnergyManagerDbusClient::chargingConfigurationAdded, this,
        [](const QVariantMap &configuration) {
            qCDebug(dcChargingSessions()) << "ChargingConfiguration added:" << configuration;
        });
    connect(m_energyManagerClient, &EnergyManagerDbusClient::chargingConfigurationChanged, this,
        [](const QVariantMap &configuration) {
            qCDebug(dcChargingSessions()) << "ChargingConfiguration changed:" << configuration;
        });
    connect(m_energyManagerClient, &EnergyManagerDbusClient::chargingConfigurationRemoved, this,
        [](const QString &evChargerId) {
            qCDebug(dcChargingSessions()) << "ChargingConfiguration removed:" << evChargerId;
        });
    connect(m_energyManagerClient, &EnergyManagerDbusClient::errorOccurred, this,
        [](const QString &error) { qCWarning(dcChargingSessions()) << "Energy manager DBus client error:" << error; });
    // The client finds the system bus missing inside its constructor, before this connection exists.
    if (!QDBusConnection::systemBus().isConnected()) {
        // A warning that also says sessions lose their car association without the bus.
        qCWarning(dcChargingSessions()) << "Energy manager DBus client error:"
                                        << "DBus system bus not connected. Sessions are recorded without cars.";
    }

    // This list is already filled here if the service was running, because the client refreshed
    // inside its constructor.
    const QVariantList configurations = m_energyManagerClient->chargingConfigurations();
    qCDebug(dcChargingSessions()) << "ChargingConfigurations:" << configurations;
    for (const QVariant &configuration : configurations)
        qCDebug(dcChargingSessions()) << "-->" << configuration.toMap();

    // The pipeline works through this manager, the things, the store and the mail client. It is
    // the only path for both manual and automatic sends.
    m_reportSendPipeline = new ReportSendPipeline(this, m_thingManager, m_database, m_mailClient);

    m_reportTimer = new QTimer(this);
    // One check a minute. A period due at 07:00 goes out within the minute after, or at the next
    // check after a retry time.
    m_reportTimer->setInterval(60000);
    connect(m_reportTimer, &QTimer::timeout, this, &ChargingSessionsManager::checkReportSchedules);
    m_reportTimer->start();
    // The first check runs as soon as the event loop does: a period that completed while the host was
    // down goes out at once.
    QTimer::singleShot(0, this, &ChargingSessionsManager::checkReportSchedules);
}

ChargingSessionsManager::~ChargingSessionsManager()
{
    // The store runs its queued jobs to their end when it goes with the other children, and a report
    // waiting for its sessions would go on from there, calling into this manager when only its QObject
    // part is left. The pipeline goes first: a report cut short by shutdown is dropped, its files with it.
    delete m_reportSendPipeline;
    m_reportSendPipeline = nullptr;
}

ChargingSessionsDatabase *ChargingSessionsManager::database() const
{
    return m_database;
}

// A null clock restores the wall clock. Only session timestamps follow it; report scheduling keeps
// m_clock.
void ChargingSessionsManager::setSessionClock(const std::function<QDateTime()> &sessionClock)
{
    m_sessionClock = sessionClock ? sessionClock : [] { return QDateTime::currentDateTime(); };
}

QDateTime ChargingSessionsManager::sessionNow() const
{
    return m_sessionClock();
}

// Charger discovery

void ChargingSessionsManager::onThingAdded(Thing *thing)
{
    // Things that are not chargers, or lack the needed states, are never watched.
    if (!verifyCharger(thing))
        return;
    // Without this check a second add would connect stateValueChanged twice, and every reading
    // would be handled twice.
    if (m_evChargers.contains(thing))
        return;
    m_evChargers.append(thing);
    startMonitoringThingStates(thing);
    // Until the restart recovery ran, the store may still hold an open session of this charger.
    if (m_openSessionsRecovered)
        startSessionInProgress(thing);
}

// Every list entry with this id is dropped, along with its session bookkeeping.
void ChargingSessionsManager::onThingRemoved(const ThingId &thingId)
{
    // Walk a copy: the list changes underneath.
    const QList<Thing *> evChargers = m_evChargers;
    for (Thing *evCharger : evChargers) {
        if (evCharger->id() != thingId)
            continue;
        m_evChargers.removeAll(evCharger);
        stopMonitoringThingStates(evCharger);
        // A session still open stays open in the store; the next start closes it as stale.
        m_chargerSessions.remove(evCharger);
        // Also lost with the entry are the last good readings kept in ChargerSessions. A charger
        // added again starts from scratch.
        m_lastActionAttributions.remove(evCharger);
    }
}

// Dispatches by state name, looked up through the sending thing's class. Only the three energy and
// plug states and the three authorization states are acted on.
void ChargingSessionsManager::onThingStateValueChanged(const StateTypeId &stateTypeId, const QVariant &value,
    const QVariant &minValue, const QVariant &maxValue, const QVariantList &possibleValues)
{
    Q_UNUSED(minValue)
    Q_UNUSED(maxValue)
    Q_UNUSED(possibleValues)

    Thing *thing = qobject_cast<Thing *>(sender());
    if (!thing)
        return;

    // A state id the class does not know gives an empty name, and the change is ignored.
    const QString stateName = thing->thingClass().stateTypes().findById(stateTypeId).name();
    if (stateName == QLatin1String("pluggedIn")) {
        onEvChargerPluggedInChanged(thing, value.toBool());
    } else if (stateName == QLatin1String("sessionEnergy")) {
        onEvChargerSessionEnergyChanged(thing, value.toDouble());
    } else if (stateName == QLatin1String("totalEnergyConsumed")) {
        onEvChargerTotalEnergyConsumedChanged(thing, value.toDouble());
    } else if (stateName == QLatin1String("authorizedUsername") || stateName == QLatin1String("authorizedDisplayName")
        || stateName == QLatin1String("authorizedTagHash")) {
        // The authorization is read again as a whole from all three states. A cleared username is
        // ignored, so the authorization already on the session stays there.
        const Authorization authorization = currentAuthorization(thing);
        if (!authorization.username.isEmpty())
            updateSessionAuthorization(thing, authorization);
    }
}

// Accepted only with the charger interface, at least one of the two energy states, and a
// "pluggedIn" state.
bool ChargingSessionsManager::verifyCharger(Thing *thing) const
{
    if (!thing || !thing->thingClass().interfaces().contains(evChargerInterface))
        return false;
    if (!thing->hasState(QStringLiteral("sessionEnergy")) && !thing->hasState(QStringLiteral("totalEnergyConsumed")))
        return false;
    return thing->hasState(QStringLiteral("pluggedIn"));
}

void ChargingSessionsManager::startMonitoringThingStates(Thing *thing)
{
    qCDebug(dcChargingSessions()) << "Start monitoring charging sessions for" << thing;
    // A direct connection, so sender() in the handler is this thing.
    connect(thing, &Thing::stateValueChanged, this, &ChargingSessionsManager::onThingStateValueChanged);
}

void ChargingSessionsManager::stopMonitoringThingStates(Thing *thing)
{
    qCDebug(dcChargingSessions()) << "Stop monitoring charging sessions for" << thing;
    disconnect(thing, &Thing::stateValueChanged, this, &ChargingSessionsManager::onThingStateValueChanged);
}

// Session lifecycle

ThingId ChargingSessionsManager::getAssociatedCarId(const ThingId &chargerId) const
{
    // Ids are compared as UUIDs, so the text's format does not matter. The first configuration for
    // this charger that names a car wins. Without one the result is a null ThingId.
    for (const QVariant &entry : m_energyManagerClient->chargingConfigurations()) {
        const QVariantMap configuration = entry.toMap();
        if (QUuid(configuration.value(QStringLiteral("evChargerId")).toString()) != chargerId)
            continue;
        const QString carId = configuration.value(QStringLiteral("assignedCarId")).toString();
        if (!carId.isEmpty())
            return ThingId(carId);
    }
    return ThingId();
}

// Unplug ends the newest session in one of two ways; plug-in starts a new session, first closing
// one whose unplug was missed.
void ChargingSessionsManager::onEvChargerPluggedInChanged(Thing *evCharger, bool pluggedIn)
{
    // A car id is stored only if the thing still exists. Otherwise the session gets neither car id
    // nor car name.
    const ThingId carId = getAssociatedCarId(evCharger->id());
    Thing *car = m_thingManager->findThing(carId);
    const ThingId storedCarId = car ? carId : ThingId();
    const QString carName = car ? car->name() : QString();

    qCDebug(dcChargingSessions()) << "EV charger" << evCharger->name() << "session"
                                  << (pluggedIn ? "started" : "stopped")
                                  << sessionNow().toString("dd.MM.yyyy hh:mm:ss");
    qCDebug(dcChargingSessions()) << "Associated Car:" << carId.toString();

    // Unplug has two paths: park the end on a start that is still waiting, or end the active
    // session. Anything else only logs a warning.
    if (!pluggedIn) {
        const auto sessions = m_chargerSessions.find(evCharger);
        if (sessions != m_chargerSessions.end()) {
            // The unplug ends the latest plug-in.
            if (!sessions->pendingStarts.isEmpty() && !sessions->pendingStarts.constLast().end) {
                // Its start is on its way to the store; the session is finished as soon as its id arrives
                // instead of being left open until some later restart.
                qCDebug(dcChargingSessions()) << "The session start of" << evCharger->name()
                                              << "is not stored yet. Finishing the session once its ID arrives.";
                sessions->pendingStarts.last().end
                    = PendingEnd {sessionNow(), storedCarId, carName, meterReading(evCharger)};
                return;
            }
            // Only with no start in flight. Marking the session as closing keeps a second unplug
            // from logging a second end.
            if (sessions->pendingStarts.isEmpty() && sessions->hasActiveSession && !sessions->activeSessionClosing()) {
                sessions->closingSessions.insert(sessions->activeSession);
                m_database->logEndSession(static_cast<int>(sessions->activeSession), storedCarId, carName, sessionNow(),
                    meterReading(evCharger));
                return;
            }
        }
        // Also reached when the active session is already closing, or when the newest pending
        // start already carries an end.
        qCWarning(dcChargingSessions()) << "Could not finish session due to plugged out event because there is no "
                                           "active session for this charger.";
        return;
    }

    // operator[] creates the bookkeeping for a charger seen for the first time.
    ChargerSessions &sessions = m_chargerSessions[evCharger];
    // The missed session is taken off the active slot at once. The new start can then take that
    // slot, and closing keeps it from being ended twice.
    if (sessions.hasActiveSession && !sessions.activeSessionClosing()) {
        // Plugged in again while the previous session is still open: its unplug never reached us.
        const uint missed = sessions.activeSession;
        sessions.hasActiveSession = false;
        sessions.sessionStartTime = QDateTime();
        sessions.closingSessions.insert(missed);
        closeSessionWithMissedUnplug(evCharger, missed);
    }
    // Runs whether or not a previous session was still open.
    startSession(evCharger, storedCarId, carName);
}

// Queues the start before asking the store for a row. onDatabaseSessionAdded can then pair the
// confirmation with it, and readings that arrive during the wait have a place to go.
void ChargingSessionsManager::startSession(Thing *evCharger, const ThingId &carId, const QString &carName)
{
    PendingStart start;
    start.startTime = sessionNow();
    const Authorization authorization = currentAuthorization(evCharger);
    const ActionAttribution attribution = currentActionAttribution(evCharger, start.startTime);
    // An attribution present at the start is written with the row. Its session is later marked as
    // attributed, so later actions cannot override it.
    start.attributedAtStart = attributionPresent(attribution);
    m_chargerSessions[evCharger].pendingStarts.append(start);
    m_database->logStartSession(evCharger->id(), evCharger->name(), serialNumber(evCharger), carId, carName,
        start.startTime, meterReading(evCharger), authorization.username, authorization.displayName,
        authorization.tagHash, attribution.username, attribution.displayName, attribution.sourceName);
}

// Runs only for a plugged-in charger with no active session and no start in flight. This makes it
// harmless to call after recovery and again for each charger added later.
void ChargingSessionsManager::startSessionInProgress(Thing *evCharger)
{
    if (!evCharger->stateValue(QStringLiteral("pluggedIn")).toBool())
        return;
    const ChargerSessions sessions = m_chargerSessions.value(evCharger);
    if (sessions.hasActiveSession || !sessions.pendingStarts.isEmpty())
        return;

    // The car was plugged in while nobody recorded it (the daemon was down, or died before the start was
    // stored): the session is recorded from now on, with the meter reading of now.
    qCDebug(dcChargingSessions()) << "Found charging session in progress on" << evCharger->name()
                                  << "without an open session. Recording it from now on.";
    const ThingId carId = getAssociatedCarId(evCharger->id());
    Thing *car = m_thingManager->findThing(carId);
    startSession(evCharger, car ? carId : ThingId(), car ? car->name() : QString());
}

// The row is read asynchronously. If that read fails, the session stays open in the store until a
// later restart closes it as stale.
void ChargingSessionsManager::closeSessionWithMissedUnplug(Thing *evCharger, uint sessionId)
{
    qCDebug(dcChargingSessions()) << "Closing charging session ID" << sessionId << "of" << evCharger->name()
                                  << "at its last update: the charger was plugged in again without an unplug";
    // Closed with what the store knows of it, as a stale session at a restart.
    FetchDataReply *reply = m_database->fetchRow(sessionId);
    connect(reply, &FetchDataReply::finished, this, [this, reply, sessionId] {
        if (reply->error() != ChargingSessionsErrorNoError || reply->sessions().isEmpty()) {
            qCWarning(dcChargingSessions()) << "Could not read charging session ID" << sessionId << "to close it.";
            return;
        }
        closeStaleSession(reply->sessions().constFirst());
    });
}

// Ends at the last update, or at the start if no update was ever written. For example: start 1200
// and session energy 7.5 give an end of 1207.5. Start 1200, session energy 0 and a stored end of
// 1207.5 also give 1207.5.
void ChargingSessionsManager::closeStaleSession(const Session &session)
{
    const QDateTime endTime = session.lastUpdate.toSecsSinceEpoch() > 0 ? session.lastUpdate : session.startTimestamp;
    // A charger that reports only its meter leaves no session energy to add: start plus session energy
    // would close the session with nothing charged although its latest meter reading is in the row.
    double energyEnd = session.energyStart + session.sessionEnergy;
    if (session.sessionEnergy < minimumSessionEnergy && session.energyEnd > session.energyStart)
        energyEnd = session.energyEnd;
    // Two huge readings can add up to an infinity, which no meter ever showed.
    if (!std::isfinite(energyEnd))
        energyEnd = session.energyEnd;
    bool ok = false;
    const int sessionId = session.sessionId.toInt(&ok);
    m_database->logEndSession(ok ? sessionId : 0, ThingId(session.carId), session.carName, endTime, energyEnd);
}

// Re-adopted sessions get the charger's readings of now. Non-finite readings are refused by
// acceptEnergy and energies below the minimum are skipped, just as for live updates.
void ChargingSessionsManager::writeCurrentReadings(Thing *evCharger, uint sessionId)
{
    // As ordinary updates: a later stale close then ends with what the charger reported at re-adoption,
    // not with a reading from before the restart.
    const QDateTime now = sessionNow();
    // A reading that is not a number is left out: the session keeps what it had.
    if (evCharger->hasState(QStringLiteral("totalEnergyConsumed"))) {
        const double reading = evCharger->stateValue(QStringLiteral("totalEnergyConsumed")).toDouble();
        if (acceptEnergy(evCharger, "totalEnergyConsumed", reading, &ChargerSessions::lastMeterReading))
            m_database->updateTotalEnergyConsumed(sessionId, reading, now);
    }
    if (evCharger->hasState(QStringLiteral("sessionEnergy"))) {
        const double sessionEnergy = evCharger->stateValue(QStringLiteral("sessionEnergy")).toDouble();
        if (acceptEnergy(evCharger, "sessionEnergy", sessionEnergy, &ChargerSessions::lastSessionEnergy)
            && sessionEnergy >= minimumSessionEnergy)
            m_database->updateSessionEnergy(sessionId, sessionEnergy, now);
    }
}

// Pairs the confirmation with the oldest pending start, so confirmations are matched to starts in
// the order those starts were queued.
void ChargingSessionsManager::onDatabaseSessionAdded(const ThingId &chargerId, uint sessionId)
{
    Thing *evCharger = m_thingManager->findThing(chargerId);
    // A confirmation for a charger no longer in the list is dropped before the pending queue is
    // touched.
    if (!evCharger || !m_evChargers.contains(evCharger)) {
        // Removed while its start was being stored: the session stays open in the store and the
        // next start closes it as stale.
        qCWarning(dcChargingSessions()) << "Started charging session ID" << sessionId << "for charger"
                                        << chargerId.toString() << "which is not monitored any more.";
        return;
    }

    Thing *car = m_thingManager->findThing(getAssociatedCarId(chargerId));
    if (car) {
        qCDebug(dcChargingSessions()) << "Started charging session ID" << sessionId << "for" << evCharger->name()
                                      << car->name();
    } else {
        qCWarning(dcChargingSessions()) << "Started charging session ID" << sessionId << "for" << evCharger->name()
                                        << "but there is no car associated yet.";
    }

    ChargerSessions &sessions = m_chargerSessions[evCharger];
    // With no pending start a default PendingStart is used. Its start time is invalid, and it
    // carries nothing to settle.
    const PendingStart start = sessions.pendingStarts.isEmpty() ? PendingStart() : sessions.pendingStarts.takeFirst();
    // A session still closing is replaced; its finish confirmation only cleans up after it.
    sessions.hasActiveSession = true;
    sessions.activeSession = sessionId;
    sessions.sessionStartTime = start.startTime;

    // Settle what arrived for this start while its id was not known yet, on this session alone: later
    // starts of the charger may still be waiting for theirs.
    if (start.attributedAtStart)
        m_attributedSessions.insert(sessionId);
    // The authorization that arrived during the wait goes to this row only.
    if (start.authorization) {
        m_database->updateSessionAuthorization(
            sessionId, start.authorization->username, start.authorization->displayName, start.authorization->tagHash);
    }
    if (start.attribution)
        writeActionAttribution(sessionId, start.startTime, *start.attribution);
    // The latest readings of the wait, older first, so that the row's last update is the latest of them.
    QList<std::pair<bool, Reading>> readings;
    // Each of the two slots holds only the latest reading of its kind, so at most two writes
    // follow.
    if (start.meterReading)
        readings.append({true, *start.meterReading});
    if (start.sessionEnergy)
        readings.append({false, *start.sessionEnergy});
    // stable_sort keeps the meter reading before the session energy when their times are equal. A
    // meter reading at 10:05 and an energy at 10:03 are written energy first.
    std::stable_sort(readings.begin(), readings.end(),
        [](const auto &a, const auto &b) { return a.second.timestamp < b.second.timestamp; });
    for (const auto &[isMeter, reading] : std::as_const(readings)) {
        if (isMeter)
            m_database->updateTotalEnergyConsumed(sessionId, reading.value, reading.timestamp);
        else
            m_database->updateSessionEnergy(sessionId, reading.value, reading.timestamp);
    }

    // The end joins the closing set first, so onDatabaseSessionFinished can clean up both sets.
    if (start.end) {
        qCDebug(dcChargingSessions()) << "Finishing charging session ID" << sessionId
                                      << "with the unplug that arrived before its ID";
        sessions.closingSessions.insert(sessionId);
        m_database->logEndSession(static_cast<int>(sessionId), start.end->carId, start.end->carName,
            start.end->endTimestamp, start.end->energyEnd);
    }
}

// The store reports a failure only by charger. The oldest pending start is taken to match it, as
// in onDatabaseSessionAdded.
void ChargingSessionsManager::onDatabaseSessionStartFailed(const ThingId &chargerId)
{
    Thing *evCharger = m_thingManager->findThing(chargerId);
    const auto sessions = m_chargerSessions.find(evCharger);
    if (!evCharger || sessions == m_chargerSessions.end() || sessions->pendingStarts.isEmpty())
        return;
    // The oldest start is the one that failed; the unplug parked with it goes with it.
    const PendingStart failed = sessions->pendingStarts.takeFirst();
    qCWarning(dcChargingSessions()) << "The session start of" << evCharger->name() << "at"
                                    << failed.startTime.toString("dd.MM.yyyy hh:mm:ss")
                                    << "could not be stored; it is not recorded.";
}

// Only logs. The session is looked up among active and closing sessions, so updates to a session
// that is being closed are still recognised.
void ChargingSessionsManager::onDatabaseSessionUpdated(uint sessionId)
{
    Thing *evCharger = nullptr;
    for (auto it = m_chargerSessions.cbegin(); it != m_chargerSessions.cend(); ++it) {
        if ((it->hasActiveSession && it->activeSession == sessionId) || it->closingSessions.contains(sessionId)) {
            evCharger = it.key();
            break;
        }
    }
    if (!evCharger) {
        qCWarning(dcChargingSessions()) << "The charger for the updated session with ID" << sessionId
                                        << "could not be found any more. Ignoring event...";
        return;
    }
    Thing *car = m_thingManager->findThing(getAssociatedCarId(evCharger->id()));
    if (car) {
        qCDebug(dcChargingSessions()) << "Session with ID" << sessionId << "for" << evCharger->name() << car->name()
                                      << "updated successfully";
    } else {
        qCDebug(dcChargingSessions()) << "Session with ID" << sessionId << "for" << evCharger->name()
                                      << " updated successfully, but there is no car associated yet.";
    }
}

// The closing mark is removed from every charger, because a replaced session sits in one charger's
// closing set while another session is active. The active slot is cleared only where it still
// holds this id.
void ChargingSessionsManager::onDatabaseSessionFinished(uint sessionId)
{
    m_attributedSessions.remove(sessionId);
    // Stale sessions, and sessions already replaced by the charger's next one, have no charger here.
    for (auto it = m_chargerSessions.begin(); it != m_chargerSessions.end(); ++it) {
        it->closingSessions.remove(sessionId);
        if (!it->hasActiveSession || it->activeSession != sessionId)
            continue;
        it->hasActiveSession = false;
        it->activeSession = 0;
        it->sessionStartTime = QDateTime();
        qCDebug(dcChargingSessions()) << "Session with ID" << sessionId << "for" << it.key()->name()
                                      << "cleaned up successfully";
        return;
    }
}

// On a failed read it returns before setting the recovery flag. No charger then gets a session in
// progress here, and only plug events start sessions.
void ChargingSessionsManager::onOpenSessionsFetched(FetchDataReply *reply)
{
    if (reply->error() != ChargingSessionsErrorNoError)
        return;

    for (const Session &session : reply->sessions()) {
        bool ok = false;
        // An id that is not a number becomes 0.
        uint sessionId = session.sessionId.toUInt(&ok);
        if (!ok)
            sessionId = 0;

        Thing *evCharger = m_thingManager->findThing(ThingId(session.chargerId));
        // Re-adopted only if the charger is monitored, still plugged in, and has not started
        // anything newer since.
        if (evCharger && m_evChargers.contains(evCharger)
            && evCharger->stateValue(QStringLiteral("pluggedIn")).toBool()) {
            ChargerSessions &sessions = m_chargerSessions[evCharger];
            // A charger plugged in again since the start already has its own session on the way.
            if (!sessions.hasActiveSession && sessions.pendingStarts.isEmpty()) {
                qCDebug(dcChargingSessions()) << "Re-adopting open charging session ID" << sessionId << "for"
                                              << evCharger->name() << "after restart";
                sessions.hasActiveSession = true;
                sessions.activeSession = sessionId;
                sessions.sessionStartTime = session.startTimestamp;
                // The readings of now go onto the re-adopted row. A later stale close then ends
                // with values from after the restart.
                writeCurrentReadings(evCharger, sessionId);
                continue;
            }
        }

        qCDebug(dcChargingSessions()) << "Closing stale charging session ID" << sessionId << "from before the restart";
        closeStaleSession(session);
    }

    // Set before the loop. Chargers added from now on start their session in progress directly in
    // onThingAdded.
    m_openSessionsRecovered = true;
    for (Thing *evCharger : std::as_const(m_evChargers))
        startSessionInProgress(evCharger);
}

// Energy accounting

void ChargingSessionsManager::onEvChargerSessionEnergyChanged(Thing *evCharger, double sessionEnergy)
{
    // The reading is checked for being finite first, which also records it as the last good value.
    // It then goes to a start that is still waiting, else to the active session, else nowhere.
    qCDebug(dcChargingSessions()) << "EV charger" << evCharger->name() << "session energy changed" << sessionEnergy;
    if (!acceptEnergy(evCharger, "sessionEnergy", sessionEnergy, &ChargerSessions::lastSessionEnergy))
        return;
    const auto sessions = m_chargerSessions.find(evCharger);
    // When chargingPendingStart returns a pending start, that start takes the reading in place of
    // a store write.
    PendingStart *pending = sessions == m_chargerSessions.end() ? nullptr : sessions->chargingPendingStart();
    if (!pending && (sessions == m_chargerSessions.end() || !sessions->acceptsUpdates())) {
        qCDebug(dcChargingSessions()) << "Received session energy but there is no active session for this charger.";
        return;
    }
    // Values below 0.001 kWh are dropped after acceptEnergy has already recorded them as the last
    // good value.
    if (sessionEnergy < minimumSessionEnergy) {
        qCDebug(dcChargingSessions()) << "Not writing the session energy" << sessionEnergy
                                      << "into the database because values below" << minimumSessionEnergy
                                      << "kWh are not valid.";
        return;
    }
    // Kept for the session that is starting, however long the store takes to answer (a locked file):
    // a charger that reports no meter has no other record of this energy.
    if (pending) {
        pending->sessionEnergy = Reading {sessionEnergy, sessionNow()};
        return;
    }
    m_database->updateSessionEnergy(sessions->activeSession, sessionEnergy, sessionNow());
}

// Unlike session energy, meter readings have no minimum, and a pending start takes the reading
// before anything else is checked.
void ChargingSessionsManager::onEvChargerTotalEnergyConsumedChanged(Thing *evCharger, double totalEnergyConsumed)
{
    qCDebug(dcChargingSessions()) << "EV charger" << evCharger->name() << "total energy consumed energy changed"
                                  << totalEnergyConsumed;
    if (!acceptEnergy(evCharger, "totalEnergyConsumed", totalEnergyConsumed, &ChargerSessions::lastMeterReading))
        return;
    const auto sessions = m_chargerSessions.find(evCharger);
    PendingStart *pending = sessions == m_chargerSessions.end() ? nullptr : sessions->chargingPendingStart();
    if (pending) {
        pending->meterReading = Reading {totalEnergyConsumed, sessionNow()};
        return;
    }
    if (sessions == m_chargerSessions.end() || !sessions->acceptsUpdates()) {
        qCDebug(dcChargingSessions()) << "Received total energy consumed but there is no active session for this "
                                         "charger.";
        return;
    }
    m_database->updateTotalEnergyConsumed(sessions->activeSession, totalEnergyConsumed, sessionNow());
}

// The member pointer picks which last-good field is checked and updated. operator[] creates
// bookkeeping even for a charger with no session.
bool ChargingSessionsManager::acceptEnergy(
    Thing *evCharger, const char *stateName, double value, double ChargerSessions::*lastGood)
{
    ChargerSessions &sessions = m_chargerSessions[evCharger];
    if (!std::isfinite(value)) {
        // A device layer turns a reading it cannot represent (a JSON number beyond the double range) into an
        // infinity; summed or stored it would bill an infinite or undefined energy.
        qCWarning(dcChargingSessions()) << "Ignoring" << stateName << value << "of" << evCharger->name()
                                        << "because it is not a finite number. Keeping the last good value"
                                        << sessions.*lastGood;
        return false;
    }
    sessions.*lastGood = value;
    return true;
}

// Returns 0 for a charger without a meter state. A non-finite reading is replaced by the last good
// one, and a finite reading becomes the new last good one.
double ChargingSessionsManager::meterReading(Thing *evCharger)
{
    const QString state = QStringLiteral("totalEnergyConsumed");
    if (!evCharger->hasState(state))
        return 0.0;
    const double reading = evCharger->stateValue(state).toDouble();
    ChargerSessions &sessions = m_chargerSessions[evCharger];
    if (!std::isfinite(reading)) {
        qCWarning(dcChargingSessions()) << "The totalEnergyConsumed of" << evCharger->name() << "is" << reading
                                        << "which is not a finite number. Using the last good value"
                                        << sessions.lastMeterReading;
        return sessions.lastMeterReading;
    }
    sessions.lastMeterReading = reading;
    return reading;
}

// Authorization and action attribution

ChargingSessionsManager::Authorization ChargingSessionsManager::currentAuthorization(Thing *evCharger) const
{
    // Empty unless the charger has the rfid interface and a non-empty username. Display name and
    // tag hash only come along with a username.
    if (!evCharger || !evCharger->thingClass().interfaces().contains(rfidInterface))
        return {};
    Authorization authorization;
    authorization.username = evCharger->stateValue(QStringLiteral("authorizedUsername")).toString();
    if (authorization.username.isEmpty())
        return {};
    authorization.displayName = evCharger->stateValue(QStringLiteral("authorizedDisplayName")).toString();
    authorization.tagHash = evCharger->stateValue(QStringLiteral("authorizedTagHash")).toString();
    return authorization;
}

// An authorization goes to the newest start still waiting, or to the active session. A newest
// start that was already unplugged takes nothing, and no older start is tried.
void ChargingSessionsManager::updateSessionAuthorization(Thing *evCharger, const Authorization &authorization)
{
    if (!evCharger || authorization.username.isEmpty())
        return;
    const auto sessions = m_chargerSessions.find(evCharger);
    if (sessions == m_chargerSessions.end())
        return;
    if (!sessions->pendingStarts.isEmpty()) {
        // It belongs to the latest plug-in, unless that one was unplugged already.
        PendingStart &latest = sessions->pendingStarts.last();
        if (!latest.end)
            latest.authorization = authorization;
        return;
    }
    if (sessions->acceptsUpdates()) {
        m_database->updateSessionAuthorization(
            sessions->activeSession, authorization.username, authorization.displayName, authorization.tagHash);
    }
}

// Only the three switch-like actions count. The first boolean parameter decides, so "power" with
// false, or without any boolean parameter, never starts charging.
bool ChargingSessionsManager::actionStartsCharging(Thing *evCharger, const Action &action) const
{
    if (!evCharger)
        return false;
    const QString name = evCharger->thingClass().actionTypes().findById(action.actionTypeId()).name();
    if (name != QLatin1String("power") && name != QLatin1String("chargingPower")
        && name != QLatin1String("chargingEnabled"))
        return false;
    for (const Param &param : action.params()) {
        if (param.value().typeId() == QMetaType::Bool)
            return param.value().toBool();
    }
    return false;
}

// Only successful actions on monitored chargers that switch charging on are kept, and only those
// that name who or what acted.
void ChargingSessionsManager::onThingActionExecuted(const Action &action, Thing::ThingError status)
{
    if (status != Thing::ThingErrorNoError)
        return;
    Thing *thing = m_thingManager->findThing(action.thingId());
    if (!thing || !m_evChargers.contains(thing))
        return;
    // Switching charging off is never recorded.
    if (!actionStartsCharging(thing, action))
        return;

    // Stamped with the session clock, so it compares with session start times on the same clock.
    const ActionAttribution attribution {
        action.actorUsername(), action.actorDisplayName(), action.sourceName(), sessionNow()};
    if (!attributionPresent(attribution))
        return;
    // Kept per charger even without a session. A plug-in within 600 s afterwards still picks it up
    // in startSession.
    m_lastActionAttributions.insert(thing, attribution);
    updateSessionActionAttribution(thing, attribution);
}

// The last action is used only when it falls within 600 s of the reference time, before or after.
// Otherwise an empty attribution is returned.
ChargingSessionsManager::ActionAttribution ChargingSessionsManager::currentActionAttribution(
    Thing *evCharger, const QDateTime &referenceTime) const
{
    const ActionAttribution attribution = m_lastActionAttributions.value(evCharger);
    if (attributionPresent(attribution) && referenceTime.isValid()
        && withinAttributionWindow(attribution.timestamp, referenceTime))
        return attribution;
    return {};
}

// A late action reaches only the newest pending start that is not unplugged and lies within the
// window, or the active session. writeActionAttribution checks the window again.
void ChargingSessionsManager::updateSessionActionAttribution(Thing *evCharger, const ActionAttribution &attribution)
{
    if (!evCharger || !attributionPresent(attribution))
        return;
    const auto sessions = m_chargerSessions.find(evCharger);
    if (sessions == m_chargerSessions.end())
        return;
    if (!sessions->pendingStarts.isEmpty()) {
        PendingStart &latest = sessions->pendingStarts.last();
        if (!latest.end && latest.startTime.isValid()
            && withinAttributionWindow(latest.startTime, attribution.timestamp))
            latest.attribution = attribution;
        return;
    }
    if (sessions->acceptsUpdates())
        writeActionAttribution(sessions->activeSession, sessions->sessionStartTime, attribution);
}

// An invalid start time skips the window check, so a session with no known start accepts any
// attribution.
void ChargingSessionsManager::writeActionAttribution(
    uint sessionId, const QDateTime &startTime, const ActionAttribution &attribution)
{
    // The first attribution of a session wins.
    if (m_attributedSessions.contains(sessionId))
        return;
    if (startTime.isValid() && !withinAttributionWindow(startTime, attribution.timestamp))
        return;
    m_attributedSessions.insert(sessionId);
    m_database->updateSessionActionAttribution(
        sessionId, attribution.username, attribution.displayName, attribution.sourceName);
}

// Reports: reporter configuration, report profiles and their schedule.

namespace {

// Each profile is stored as a subgroup named after its id without braces.
const QString reportProfilesGroup = QStringLiteral("reportProfiles");

// Written without braces, the same format used for the group names.
QStringList thingIdsToStrings(const QList<ThingId> &thingIds)
{
    QStringList strings;
    for (const ThingId &thingId : thingIds)
        strings.append(thingId.toString(QUuid::WithoutBraces));
    return strings;
}

// A string that is not a UUID gives a null ThingId.
QList<ThingId> thingIdsFromStrings(const QStringList &strings)
{
    QList<ThingId> thingIds;
    for (const QString &string : strings)
        thingIds.append(ThingId(string));
    return thingIds;
}

// The file keeps the send time to the minute; memory keeps what the file holds.
QTime minutePrecision(const QTime &time)
{
    // 07:30:45 becomes 07:30. An invalid time passes through unchanged.
    return time.isValid() ? QTime(time.hour(), time.minute()) : time;
}

} // namespace

ChargingSessionsConfiguration ChargingSessionsManager::configuration() const
{
    return m_configuration;
}

// Nothing is written or announced for an identical configuration. Validation stops at the first
// bad address, and the reporter address is checked before the recipients.
ChargingSessionsManager::ChargingSessionsError ChargingSessionsManager::setConfiguration(
    const ChargingSessionsConfiguration &configuration)
{
    if (configuration == m_configuration)
        return ChargingSessionsErrorNoError;

    // A refused address is still someone's address, mistyped: warnings say which entry it was, and only the
    // debug log, off by default, shows the text itself.
    if (!configuration.reporterEmail().isEmpty() && !containsEmailAddress(configuration.reporterEmail())) {
        qCWarning(dcChargingSessions()).noquote() << "The configuration contains an invalid reporter email address:"
                                                  << "(shown in the debug log)";
        qCDebug(dcChargingSessions()) << "Invalid reporter email address:" << configuration.reporterEmail();
        return ChargingSessionsErrorInvalidEmail;
    }
    const QStringList recipients = configuration.recipientEmails();
    // The entry is reported one-based: the second of three recipients shows as "entry 2 of 3".
    for (qsizetype i = 0; i < recipients.size(); ++i) {
        if (!containsEmailAddress(recipients.at(i))) {
            qCWarning(dcChargingSessions()).noquote()
                << "The configuration contains an invalid recipient email address:"
                << QStringLiteral("entry %1 of %2 (shown in the debug log)").arg(i + 1).arg(recipients.size());
            qCDebug(dcChargingSessions()) << "Invalid recipient email address:" << recipients.at(i);
            return ChargingSessionsErrorInvalidEmail;
        }
    }

    // Written before it takes effect: a configuration that cannot be stored would silently be
    // gone after the next restart, so the caller hears about it and nothing changes.
    {
        // Scoped so the settings object is finished before the in-memory configuration changes.
        ChargingSessionsSettings settings;
        qCDebug(dcChargingSessions()) << "Saving configuration to" << settings.fileName();
        settings.setValue(QStringLiteral("reporterName"), configuration.reporterName());
        settings.setValue(QStringLiteral("reporterEmail"), configuration.reporterEmail());
        settings.setValue(QStringLiteral("recipientEmails"), configuration.recipientEmails());
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            qCWarning(dcChargingSessions()) << "Failed to save the configuration to" << settings.fileName();
            return ChargingSessionsErrorInternalError;
        }
    }

    qCDebug(dcChargingSessions()) << "Configuration changed:" << configuration;
    m_configuration = configuration;
    emit configurationChanged();
    return ChargingSessionsErrorNoError;
}

// Missing keys give empty values, so a fresh install starts with an empty configuration.
void ChargingSessionsManager::loadConfiguration()
{
    ChargingSessionsSettings settings;
    qCDebug(dcChargingSessions()) << "Loading configuration from" << settings.fileName();
    // Taken as stored, without checks: the file is ours and was checked when it was written.
    m_configuration.setReporterName(settings.value(QStringLiteral("reporterName")).toString());
    m_configuration.setReporterEmail(settings.value(QStringLiteral("reporterEmail")).toString());
    m_configuration.setRecipientEmails(settings.value(QStringLiteral("recipientEmails")).toStringList());
}

// Delegates to the free function of the same name; the scope prefix keeps this member from calling
// itself.
ChargingSessionsManager::ChargingSessionsError ChargingSessionsManager::validateReportProfile(
    const ReportProfile &profile) const
{
    return ::validateReportProfile(profile);
}

// Each copy carries a freshly computed next send time. The stored profiles never hold one.
ReportProfiles ChargingSessionsManager::reportProfiles() const
{
    ReportProfiles profiles;
    for (const ReportProfile &profile : m_reportProfiles)
        profiles.append(reportProfileForApi(profile));
    return profiles;
}

ReportProfile ChargingSessionsManager::reportProfileForApi(const ReportProfile &profile) const
{
    ReportProfile apiProfile = profile;
    apiProfile.setNextAutomaticSendTimestamp(nextAutomaticSendTimestamp(profile));
    return apiProfile;
}

// Linear search by id; -1 means the id is not found.
int ChargingSessionsManager::reportProfileIndex(const QUuid &id) const
{
    for (int i = 0; i < m_reportProfiles.count(); ++i) {
        if (m_reportProfiles.at(i).reportProfileId() == id)
            return i;
    }
    return -1;
}

// The stored copy always gets a new id and a send time truncated to the minute, with both send
// timestamps cleared. It is written to disk before it exists in memory, so a failed write leaves
// no trace.
ChargingSessionsManager::ChargingSessionsError ChargingSessionsManager::addReportProfile(
    const ReportProfile &profile, ReportProfile *created)
{
    const ChargingSessionsError validation = validateReportProfile(profile);
    if (validation != ChargingSessionsErrorNoError)
        return validation;

    ReportProfile stored = profile;
    stored.setReportProfileId(QUuid::createUuid());
    stored.setSendTime(minutePrecision(stored.sendTime()));
    stored.setLastAutomaticSentTimestamp(QDateTime());
    stored.setNextAutomaticSendTimestamp(QDateTime());

    // The cursor starts at the start of the current period. The period that completed before the
    // profile existed is never sent automatically.
    const QDateTime cursor = schedulingBaseline(stored, m_clock());
    if (!saveReportProfile(stored, cursor))
        return ChargingSessionsErrorInternalError;

    m_reportProfiles.append(stored);
    m_scheduleCursors.insert(stored.reportProfileId(), cursor);
    if (created)
        *created = reportProfileForApi(stored);
    emit reportProfileAdded(stored);
    return ChargingSessionsErrorNoError;
}

ChargingSessionsManager::ChargingSessionsError ChargingSessionsManager::updateReportProfile(
    const ReportProfile &profile, ReportProfile *updated)
{
    // The id must be known before the profile is validated, so an unknown id reports not-found
    // even if the profile is also invalid.
    const int index = reportProfileIndex(profile.reportProfileId());
    if (index < 0)
        return ChargingSessionsErrorReportProfileNotFound;
    const ChargingSessionsError validation = validateReportProfile(profile);
    if (validation != ChargingSessionsErrorNoError)
        return validation;

    // The last automatic send time is kept from the stored profile, whatever the caller passes.
    const ReportProfile current = m_reportProfiles.at(index);
    ReportProfile stored = profile;
    stored.setSendTime(minutePrecision(stored.sendTime()));
    stored.setLastAutomaticSentTimestamp(current.lastAutomaticSentTimestamp());
    stored.setNextAutomaticSendTimestamp(QDateTime());

    // The send time alone is no new schedule: the next undelivered period goes out at the new time.
    const bool rescheduled = current.reportPeriod() != stored.reportPeriod()
        || current.customDayCount() != stored.customDayCount()
        || current.customAnchorDate() != stored.customAnchorDate();
    QDateTime cursor = m_scheduleCursors.value(stored.reportProfileId());
    // Enabling a profile or changing its periods moves the cursor to the start of the current
    // period, so no backlog is sent. Disabling, or changing the send time only, keeps the cursor.
    if ((!current.enabled() && stored.enabled()) || rescheduled)
        cursor = schedulingBaseline(stored, m_clock());

    if (!saveReportProfile(stored, cursor))
        return ChargingSessionsErrorInternalError;

    // A disabled profile loses any retry and any due mark. A send still in flight then ends
    // without scheduling a retry.
    if (!stored.enabled()) {
        m_retryTimes.remove(stored.reportProfileId());
        m_dueReportProfiles.remove(stored.reportProfileId());
    }
    m_scheduleCursors.insert(stored.reportProfileId(), cursor);
    m_reportProfiles[index] = stored;
    if (updated)
        *updated = reportProfileForApi(stored);
    emit reportProfileChanged(stored);
    return ChargingSessionsErrorNoError;
}

ChargingSessionsManager::ChargingSessionsError ChargingSessionsManager::removeReportProfile(
    const QUuid &reportProfileId)
{
    const int index = reportProfileIndex(reportProfileId);
    if (index < 0)
        return ChargingSessionsErrorReportProfileNotFound;
    // The file is changed first. If that fails, nothing in memory changes.
    if (!removePersistedReportProfile(reportProfileId))
        return ChargingSessionsErrorInternalError;

    m_reportProfiles.removeAt(index);
    m_scheduleCursors.remove(reportProfileId);
    m_retryTimes.remove(reportProfileId);
    m_dueReportProfiles.remove(reportProfileId);
    emit reportProfileRemoved(reportProfileId);
    return ChargingSessionsErrorNoError;
}

// The old per-profile reporter address key is removed on each save. The last send time is written
// in UTC, the send time as HH:mm, and the cursor in ISO form.
bool ChargingSessionsManager::saveReportProfile(const ReportProfile &profile, const QDateTime &scheduleCursor)
{
    ChargingSessionsSettings settings;
    settings.beginGroup(reportProfilesGroup);
    settings.beginGroup(profile.reportProfileId().toString(QUuid::WithoutBraces));
    settings.setValue(QStringLiteral("name"), profile.name());
    settings.setValue(QStringLiteral("enabled"), profile.enabled());
    settings.setValue(QStringLiteral("reporterName"), profile.reporterName());
    settings.remove(QStringLiteral("reporterEmail"));
    settings.setValue(QStringLiteral("recipientEmails"), profile.recipientEmails());
    settings.setValue(QStringLiteral("selectionType"), static_cast<int>(profile.selectionType()));
    settings.setValue(QStringLiteral("selectedThingIds"), thingIdsToStrings(profile.selectedThingIds()));
    settings.setValue(QStringLiteral("reportPeriod"), static_cast<int>(profile.reportPeriod()));
    settings.setValue(QStringLiteral("customDayCount"), profile.customDayCount());
    settings.setValue(QStringLiteral("customAnchorDate"),
        profile.customAnchorDate().isValid() ? profile.customAnchorDate().toString(Qt::ISODate) : QString());
    settings.setValue(QStringLiteral("sendTime"), profile.sendTime().toString(QStringLiteral("HH:mm")));
    settings.setValue(QStringLiteral("lastAutomaticSentTimestamp"),
        profile.lastAutomaticSentTimestamp().isValid()
            ? profile.lastAutomaticSentTimestamp().toUTC().toString(Qt::ISODate)
            : QString());
    settings.setValue(
        QStringLiteral("scheduleCursor"), scheduleCursor.isValid() ? scheduleCursor.toString(Qt::ISODate) : QString());
    settings.endGroup();
    settings.endGroup();
    settings.sync();
    return settings.status() == QSettings::NoError;
}

bool ChargingSessionsManager::removePersistedReportProfile(const QUuid &reportProfileId)
{
    ChargingSessionsSettings settings;
    settings.beginGroup(reportProfilesGroup);
    settings.remove(reportProfileId.toString(QUuid::WithoutBraces));
    settings.endGroup();
    settings.sync();
    return settings.status() == QSettings::NoError;
}

// Groups whose name is not a UUID are skipped, and missing keys take defaults. A profile that
// fails validation stays in the file but is not loaded.
void ChargingSessionsManager::loadReportProfiles()
{
    ChargingSessionsSettings settings;
    settings.beginGroup(reportProfilesGroup);
    const QStringList groups = settings.childGroups();
    for (const QString &group : groups) {
        const QUuid id(group);
        if (id.isNull())
            continue;

        settings.beginGroup(group);
        ReportProfile profile;
        profile.setReportProfileId(id);
        profile.setName(settings.value(QStringLiteral("name")).toString());
        profile.setEnabled(settings.value(QStringLiteral("enabled"), false).toBool());
        profile.setReporterName(settings.value(QStringLiteral("reporterName")).toString());
        profile.setRecipientEmails(settings.value(QStringLiteral("recipientEmails")).toStringList());
        profile.setSelectionType(static_cast<ReportProfile::ReportSelectionType>(
            settings.value(QStringLiteral("selectionType"), 0).toInt()));
        profile.setSelectedThingIds(
            thingIdsFromStrings(settings.value(QStringLiteral("selectedThingIds")).toStringList()));
        profile.setReportPeriod(
            static_cast<ReportProfile::ReportPeriod>(settings.value(QStringLiteral("reportPeriod"), 1).toInt()));
        profile.setCustomDayCount(settings.value(QStringLiteral("customDayCount"), 1u).toUInt());
        profile.setCustomAnchorDate(
            QDate::fromString(settings.value(QStringLiteral("customAnchorDate")).toString(), Qt::ISODate));
        profile.setSendTime(
            QTime::fromString(settings.value(QStringLiteral("sendTime")).toString(), QStringLiteral("HH:mm")));
        QDateTime lastSent = QDateTime::fromString(
            settings.value(QStringLiteral("lastAutomaticSentTimestamp")).toString(), Qt::ISODate);
        // Read back in UTC, as it was written.
        if (lastSent.isValid())
            lastSent = lastSent.toUTC();
        profile.setLastAutomaticSentTimestamp(lastSent);
        QDateTime cursor
            = QDateTime::fromString(settings.value(QStringLiteral("scheduleCursor")).toString(), Qt::ISODate);
        settings.endGroup();

        if (validateReportProfile(profile) != ChargingSessionsErrorNoError) {
            qCWarning(dcChargingSessions()) << "Ignoring invalid persisted report profile" << id.toString();
            continue;
        }
        // A profile without a cursor starts at the start of the current period, as a new one
        // would.
        if (!cursor.isValid())
            cursor = schedulingBaseline(profile, m_clock());
        m_reportProfiles.append(profile);
        m_scheduleCursors.insert(id, cursor);
    }
    settings.endGroup();
}

// When the period containing today starts at S and S at the send time is still ahead, the report
// for the period ending at S is not due yet. The range then steps one period back. The result runs
// from midnight of one period start to midnight of the next.
ChargingSessionsManager::ReportRange ChargingSessionsManager::latestCompletedRange(
    const ReportProfile &profile, const QDateTime &now) const
{
    // The local date, whatever time zone the caller's date-time carries.
    QDate periodStart = ReportPeriods::periodStartContaining(profile, now.toLocalTime().date());
    // An invalid period start gives an empty range, which the schedule check skips.
    if (!periodStart.isValid())
        return ReportRange();
    // A period's report is due on the first day after it, at the send time.
    if (ReportPeriods::localDateTime(periodStart, profile.sendTime()) > now)
        periodStart = ReportPeriods::stepPeriods(profile, periodStart, -1);
    ReportRange range;
    range.start = ReportPeriods::localDateTime(ReportPeriods::stepPeriods(profile, periodStart, -1), QTime(0, 0));
    range.end = ReportPeriods::localDateTime(periodStart, QTime(0, 0));
    return range;
}

// With the send time at midnight no step back happens, so the result is midnight at the start of
// the current period.
QDateTime ChargingSessionsManager::schedulingBaseline(const ReportProfile &profile, const QDateTime &now) const
{
    ReportProfile midnight = profile;
    midnight.setSendTime(QTime(0, 0));
    return latestCompletedRange(midnight, now).end;
}

// Gives invalid for a disabled profile, and a pending retry time if it is still ahead. It gives
// now when a completed period lies past the cursor. Otherwise it gives the start of the period
// after the cursor's, at the send time.
QDateTime ChargingSessionsManager::nextAutomaticSendTimestamp(const ReportProfile &profile) const
{
    if (!profile.enabled())
        return QDateTime();

    const QUuid id = profile.reportProfileId();
    const QDateTime now = m_clock();
    const QDateTime retry = m_retryTimes.value(id);
    if (retry.isValid() && retry > now)
        return retry;

    QDateTime cursor = m_scheduleCursors.value(id);
    if (!cursor.isValid())
        cursor = schedulingBaseline(profile, now);

    const QDateTime latestEnd = latestCompletedRange(profile, now).end;
    if (latestEnd.isValid() && latestEnd > cursor)
        return now;

    // With the cursor at the current period start S, this is the next start S' at the send time,
    // the moment S to S' becomes due.
    const QDate nextPeriodStart = ReportPeriods::stepPeriods(profile, cursor.toLocalTime().date(), 1);
    return ReportPeriods::localDateTime(nextPeriodStart, profile.sendTime());
}

QDateTime ChargingSessionsManager::scheduleCursor(const QUuid &reportProfileId) const
{
    return m_scheduleCursors.value(reportProfileId);
}

QDateTime ChargingSessionsManager::retryTime(const QUuid &reportProfileId) const
{
    return m_retryTimes.value(reportProfileId);
}

// An invalid time clears the retry instead of storing it.
void ChargingSessionsManager::setRetryTime(const QUuid &reportProfileId, const QDateTime &retryTime)
{
    if (retryTime.isValid())
        m_retryTimes.insert(reportProfileId, retryTime);
    else
        m_retryTimes.remove(reportProfileId);
}

bool ChargingSessionsManager::isReportProfileDue(const QUuid &reportProfileId) const
{
    return m_dueReportProfiles.contains(reportProfileId);
}

void ChargingSessionsManager::setReportProfileDue(const QUuid &reportProfileId, bool due)
{
    if (due)
        m_dueReportProfiles.insert(reportProfileId);
    else
        m_dueReportProfiles.remove(reportProfileId);
}

// Report sending and the automatic trigger

QFutureWatcher<bool> *ChargingSessionsManager::writeCsvFile(const QString &filePath, const QList<Session> &sessions)
{
    // The watcher is a child of the manager. writeFile runs on the global thread pool, and its
    // result says whether the file was written.
    auto *watcher = new QFutureWatcher<bool>(this);
    watcher->setFuture(
        QtConcurrent::run(QThreadPool::globalInstance(), &CsvReportWriter::writeFile, filePath, sessions));
    return watcher;
}

ProcessReply *ChargingSessionsManager::sendReport(QList<ThingId> carThingIds)
{
    return m_reportSendPipeline->sendReport(carThingIds);
}

ProcessReply *ChargingSessionsManager::sendReportProfile(const QUuid &reportProfileId)
{
    const int index = reportProfileIndex(reportProfileId);
    if (index < 0) {
        // An unknown profile gets a reply that is already finished, so callers can check
        // isFinished at once.
        auto *reply = new ProcessReply(this);
        reply->setStartTime(QDateTime::currentMSecsSinceEpoch());
        reply->finishReply(ChargingSessionsErrorReportProfileNotFound);
        return reply;
    }
    // The current period so far; a send on demand never counts as a delivery.
    const ReportProfile profile = m_reportProfiles.at(index);
    const QDateTime now = m_clock();
    // From the start of the current period until now.
    return startProfileSend(profile, ReportRange {schedulingBaseline(profile, now), now}, false);
}

ProcessReply *ChargingSessionsManager::startProfileSend(
    const ReportProfile &profile, const ReportRange &range, bool automatic)
{
    ProfileSendRequest request;
    request.profile = profile;
    request.range = range;
    request.automatic = automatic;
    if (automatic)
        request.expectedScheduleCursor = m_scheduleCursors.value(profile.reportProfileId());
    return m_reportSendPipeline->startProfileSend(request);
}

namespace {

// What decides the periods of a profile. The send time only says when a period's report goes out.
bool samePeriods(const ReportProfile &a, const ReportProfile &b)
{
    // The send time is left out here. isAutomaticSendStale compares it on its own.
    return a.reportPeriod() == b.reportPeriod() && a.customDayCount() == b.customDayCount()
        && a.customAnchorDate() == b.customAnchorDate();
}

} // namespace

// A send counts as stale when its profile was removed or disabled, its periods or send time
// changed, or its cursor moved after the send started.
bool ChargingSessionsManager::isAutomaticSendStale(const ProfileSendRequest &request) const
{
    const QUuid id = request.profile.reportProfileId();
    const int index = reportProfileIndex(id);
    if (index < 0)
        return true;
    const ReportProfile &profile = m_reportProfiles.at(index);
    return !profile.enabled() || !samePeriods(profile, request.profile)
        || profile.sendTime() != request.profile.sendTime()
        || m_scheduleCursors.value(id) != request.expectedScheduleCursor;
}

// The last send time is updated whenever the profile exists. The cursor advances to the delivered
// range's end only if the profile is enabled, its periods are unchanged and its cursor has not
// moved.
void ChargingSessionsManager::recordAutomaticDelivery(const ProfileSendRequest &request)
{
    const QUuid id = request.profile.reportProfileId();
    qCInfo(dcChargingSessions()) << "Successfully sent automatic report profile" << id.toString();
    const int index = reportProfileIndex(id);
    if (index < 0)
        return;

    ReportProfile &profile = m_reportProfiles[index];
    profile.setLastAutomaticSentTimestamp(m_clock().toUTC());
    // A send time moved while the mail was under way does not change which period was delivered.
    QDateTime cursor = m_scheduleCursors.value(id);
    if (profile.enabled() && samePeriods(profile, request.profile) && cursor == request.expectedScheduleCursor)
        cursor = request.range.end;
    m_scheduleCursors.insert(id, cursor);
    m_retryTimes.remove(id);
    // If the write fails, memory keeps the delivery anyway. After a restart the cursor read from
    // the file still precedes it.
    if (!saveReportProfile(profile, cursor))
        qCCritical(dcChargingSessions()) << "Failed to persist delivered report profile state" << id.toString();
    emit reportProfileChanged(profile);
}

// Iterates a copy, since finishing a send can emit signals whose handlers change the profiles. A
// profile is skipped while it is due, while its retry time is ahead, or until a completed period
// lies past its cursor.
void ChargingSessionsManager::checkReportSchedules()
{
    const QDateTime now = m_clock();
    const QList<ReportProfile> profiles = m_reportProfiles;
    for (const ReportProfile &profile : profiles) {
        const QUuid id = profile.reportProfileId();
        if (!profile.enabled() || m_dueReportProfiles.contains(id))
            continue;
        const QDateTime retry = m_retryTimes.value(id);
        if (retry.isValid() && now < retry)
            continue;
        const ReportRange range = latestCompletedRange(profile, now);
        if (!range.end.isValid() || !(range.end > m_scheduleCursors.value(id)))
            continue;

        qCInfo(dcChargingSessions()) << "Triggering automatic report profile" << id.toString() << "for range"
                                     << range.start << "to" << range.end;
        // Marked due before the send starts, so later checks skip it until onAutomaticSendFinished
        // clears the mark.
        m_dueReportProfiles.insert(id);
        ProcessReply *reply = startProfileSend(profile, range, true);
        // A reply can come back already finished. Its result is handled now, because its finished
        // signal may not come again.
        if (reply->isFinished()) {
            onAutomaticSendFinished(id, reply);
            continue;
        }
        connect(reply, &ProcessReply::finished, this, [this, id, reply] { onAutomaticSendFinished(id, reply); });
    }
}

// Always clears the due mark. A failure on a profile that still exists and is enabled is retried
// after 900 s: a failure at 07:00:30 retries at the first check from 07:15:30.
void ChargingSessionsManager::onAutomaticSendFinished(const QUuid &reportProfileId, ProcessReply *reply)
{
    m_dueReportProfiles.remove(reportProfileId);
    const int index = reportProfileIndex(reportProfileId);
    // A profile removed or disabled meanwhile gets no retry.
    if (index < 0 || reply->error() == ChargingSessionsErrorNoError || !m_reportProfiles.at(index).enabled())
        return;
    const QDateTime retry = m_clock().addSecs(900);
    m_retryTimes.insert(reportProfileId, retry);
    qCWarning(dcChargingSessions()) << "Automatic report profile" << reportProfileId.toString() << "will be retried at"
                                    << retry;
    // Announced so that clients see the retry time as the profile's next send time, through
    // reportProfileForApi.
    emit reportProfileChanged(m_reportProfiles.at(index));
}
