// SPDX-License-Identifier: GPL-3.0-or-later
#include "reportsendpipeline.h"

#include "chargingsessionsdatabase.h"
#include "chargingsessionslogging.h"
#include "csvreportwriter.h"
#include "mailclient.h"
#include "processreply.h"
#include "thingmanager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Used as the whole subject of on-request mails and as the prefix of profile mails, which append
// the profile name when it has one.
const QString reportSubject = QStringLiteral("Charging sessions report");
// Profile mails add a second line with the start and end of their range; on-request mails send
// this line alone.
const QString reportBody = QStringLiteral("New charging session report available!");

// The fixed part of the path is shared with every other user of the temporary directory: it is only
// used when it is a real directory of ours, and then kept private.
bool ensurePrivateDirectory(const QString &path)
{
    // The POSIX calls below take the path in the local 8-bit file name encoding, not as a QString.
    const QByteArray native = QFile::encodeName(path);
    struct stat info;
    // lstat does not follow a symbolic link, so a link placed at the path is seen as a link and
    // refused below instead of being treated as its target.
    if (::lstat(native.constData(), &info) != 0) {
        // Only a missing path is created; any other lstat error fails. EEXIST is accepted because
        // another process may create the directory between the lstat and the mkdir, and the second
        // lstat then judges what is there.
        if (errno != ENOENT || (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)) {
            qCWarning(dcChargingSessions()) << "Unable to create the report directory" << path << ::strerror(errno);
            return false;
        }
        // Reads the entry again so that the ownership and mode checks apply to whatever now
        // exists, whether made here or by someone else.
        if (::lstat(native.constData(), &info) != 0)
            return false;
    }
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
        qCWarning(dcChargingSessions()) << "Refusing to write reports into" << path
                                        << "because it is a symbolic link or not a directory";
        return false;
    }
    // The directory must belong to the effective user of this process; one made in advance by
    // another user is never written into.
    if (info.st_uid != ::geteuid()) {
        qCWarning(dcChargingSessions()) << "Refusing to write reports into" << path
                                        << "because it belongs to another user (uid" << info.st_uid << ")";
        return false;
    }
    // The mask 077 keeps the group and other bits: a mode of 0755 leaves 055, which is non-zero,
    // so the mode is set to 0700; a mode of 0700 leaves 0 and needs no change.
    if ((info.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        qCWarning(dcChargingSessions()) << "Unable to make the report directory" << path << "private"
                                        << ::strerror(errno);
        return false;
    }
    return true;
}

// Removing a directory that still holds a file fails, which leaves it to whoever removes that file. The
// fixed parents go as well once they are empty, so that nothing of a report stays behind.
void removeEmptyJobDirectory(const QString &jobDirectory)
{
    // A default QDir is enough because every path given here is absolute.
    QDir dir;
    // When the job directory still holds a file, its parents cannot be empty either, so nothing
    // further is tried.
    if (!dir.rmdir(jobDirectory))
        return;
    // For a job under the legacy-jobs directory this is that kind directory; its own parent is the
    // shared charging-sessions base.
    const QString kindDirectory = QFileInfo(jobDirectory).absolutePath();
    // The base goes only after its kind directory went, and its rmdir fails quietly while the
    // other kind directory still exists.
    if (dir.rmdir(kindDirectory))
        dir.rmdir(QFileInfo(kindDirectory).absolutePath());
}

void removeFileAndEmptyDirectory(const QString &filePath)
{
    // If the file cannot be removed, the rmdir that follows fails as well and the directory stays.
    QFile::remove(filePath);
    removeEmptyJobDirectory(QFileInfo(filePath).absolutePath());
}

} // namespace

// The manager is the Qt parent, so the pipeline is destroyed together with it.
ReportSendPipeline::ReportSendPipeline(ChargingSessionsManager *manager, ThingManager *thingManager,
    ChargingSessionsDatabase *database, MailClient *mailClient)
    : QObject(manager)
    , m_manager(manager)
    , m_thingManager(thingManager)
    , m_database(database)
    , m_mailClient(mailClient)
{
}

ReportSendPipeline::~ReportSendPipeline()
{
    // Files of a report cut short by shutdown. The store runs the reports still queued before it closes,
    // so the files it writes for them then are removed as they are done.
    // A directory the store still writes into stays until the last of its files is gone.
    QStringList finishedFiles = m_onRequest.reportFiles;
    if (!m_profileSend.filePath.isEmpty())
        finishedFiles << m_profileSend.filePath;
    // Directories that a still-running export writes into; removing them now would fail, and their
    // last file's removal cleans them up.
    QSet<QString> writingInto;
    for (const QString &file : qAsConst(m_reportsInFlight))
        writingInto.insert(QFileInfo(file).absolutePath());
    for (const QString &file : qAsConst(finishedFiles)) {
        // key() returns the export whose value is this file, or null; a non-null result means the
        // file is still being written and is handed to removeWhenWritten below.
        if (m_reportsInFlight.key(file))
            continue;
        // A file whose directory is still written into is removed, but its directory is left to
        // the in-flight export.
        QFile::remove(file);
        if (!writingInto.contains(QFileInfo(file).absolutePath()))
            removeEmptyJobDirectory(QFileInfo(file).absolutePath());
    }
    // Each export still running gets its file removed once the store finishes it.
    for (auto it = m_reportsInFlight.cbegin(); it != m_reportsInFlight.cend(); ++it)
        removeWhenWritten(it.key(), it.value());
}

void ReportSendPipeline::removeWhenWritten(ProcessReply *report, const QString &filePath)
{
    // A finished reply is only deleted later, so it can still be asked here and its file removed
    // at once.
    if (report->isFinished()) {
        removeFileAndEmptyDirectory(filePath);
        return;
    }
    // The store outlives this pipeline and finishes the report from its queue.
    connect(report, &ProcessReply::finished, m_database, [filePath] { removeFileAndEmptyDirectory(filePath); });
}

QString ReportSendPipeline::createJobDirectory(const QString &kind)
{
    // Reports live three levels deep: this base, a kind directory under it, and one directory per
    // job.
    const QString base = QDir::tempPath() + QStringLiteral("/charging-sessions");
    const QString kindDirectory = base + QLatin1Char('/') + kind;
    // A fresh UUID for each job keeps two reports from sharing a directory; an existing job
    // directory is never reused.
    const QString job = kindDirectory + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // A second try covers an empty parent removed by the clean-up of another report in between.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Both fixed levels are checked on every attempt, so a level recreated between attempts is
        // checked again.
        if (!ensurePrivateDirectory(base) || !ensurePrivateDirectory(kindDirectory))
            return QString();
        // Created with mkdir rather than ensurePrivateDirectory because it must be new: an
        // existing entry fails with EEXIST and ends the attempts.
        if (::mkdir(QFile::encodeName(job).constData(), 0700) == 0)
            return job;
        // Only ENOENT, a parent that vanished in between, earns another attempt; after two such
        // failures the warning below is logged as well.
        if (errno != ENOENT)
            break;
    }
    qCWarning(dcChargingSessions()) << "Unable to create the report directory" << job << ::strerror(errno);
    return QString();
}

// The on-request slot is held until its reply is destroyed, not just finished, because it is
// cleared only by the destroyed handler in startOnRequestSend.
bool ReportSendPipeline::isBusy() const
{
    return m_profileSend.running || m_onRequest.reply;
}

ProcessReply *ReportSendPipeline::createReply()
{
    // Replies belong to the manager, and their start time gives the duration logged when the mail
    // is done.
    auto *reply = new ProcessReply(m_manager);
    reply->setStartTime(QDateTime::currentMSecsSinceEpoch());
    return reply;
}

// On-request reports

ProcessReply *ReportSendPipeline::sendReport(const QList<ThingId> &carThingIds)
{
    // Behind a running report, and behind those already waiting, so that the order of requests holds.
    if (isBusy() || !m_onRequestQueue.isEmpty()) {
        // A reply is created even for a refused request, so that the caller learns the error
        // through it, already finished on return.
        ProcessReply *reply = createReply();
        // At the limit the request is refused with an internal error rather than queued.
        if (m_onRequestQueue.count() >= maximumQueuedReports) {
            qCWarning(dcChargingSessions())
                << "Cannot send report. There are already" << m_onRequestQueue.count() << "reports waiting to be sent";
            reply->finishReply(ChargingSessionsManager::ChargingSessionsErrorInternalError);
            return reply;
        }
        // The configuration is captured now, so a later change does not alter a report already
        // waiting.
        m_onRequestQueue.append({carThingIds, reply, m_manager->configuration()});
        return reply;
    }
    ProcessReply *reply = createReply();
    // The reply can come back finished when the configuration, a car id or the directory fails.
    startOnRequestSend(carThingIds, m_manager->configuration(), reply);
    return reply;
}

void ReportSendPipeline::startOnRequestSend(
    const QList<ThingId> &carThingIds, const ChargingSessionsConfiguration &configuration, ProcessReply *reply)
{
    if (carThingIds.isEmpty()) {
        qCDebug(dcChargingSessions()) << "Request to send report for all configured cars";
    } else {
        qCDebug(dcChargingSessions()) << "Request to send report for following car IDs" << carThingIds;
    }

    // Whatever an earlier report left running is no longer counted; its completions see another serial.
    m_onRequest = OnRequestSend();
    // Each started report gets a new serial; every callback captures it and does nothing once
    // another report has taken the slot.
    m_onRequest.serial = ++m_lastSerial;
    const quint64 serial = m_onRequest.serial;

    // Validation comes before anything is created, so a refused report leaves no directory and
    // never takes the slot.
    if (!configuration.isValid()) {
        // Names what is missing, not the values: the addresses are personal data and stay out of warnings.
        QStringList missing;
        if (configuration.reporterName().isEmpty())
            missing << QStringLiteral("reporter name");
        if (configuration.reporterEmail().isEmpty())
            missing << QStringLiteral("reporter email");
        if (configuration.recipientEmails().isEmpty())
            missing << QStringLiteral("recipients");
        // With the reporter email and recipients missing, the text reads "no reporter email, no
        // recipients".
        qCWarning(dcChargingSessions()).noquote()
            << "Cannot send report. The configuration is incomplete: no" << missing.join(QStringLiteral(", no "));
        reply->finishReply(ChargingSessionsManager::ChargingSessionsErrorConfigurationIncomplete);
        return;
    }
    m_onRequest.configuration = configuration;

    const Things cars = m_thingManager->things().filterByInterface(QStringLiteral("electricvehicle"));
    QList<Thing *> requestedCars;
    // Every requested id must match a car; the inner loop keeps the last match.
    for (const ThingId &carThingId : carThingIds) {
        Thing *car = nullptr;
        for (Thing *candidate : cars) {
            if (candidate->id() == carThingId)
                car = candidate;
        }
        // One unknown id fails the whole request before any file is written.
        if (!car) {
            qCWarning(dcChargingSessions())
                << "Cannot send report. There is no car configured with the given thing ID" << carThingId.toString();
            reply->finishReply(ChargingSessionsManager::ChargingSessionsErrorUnknownCarThingId);
            return;
        }
        requestedCars.append(car);
    }

    // The directory is only made once the request is known to be valid.
    const QString directory = createJobDirectory(QStringLiteral("legacy-jobs"));
    if (directory.isEmpty()) {
        qCWarning(dcChargingSessions())
            << "Unable to create storage dir for saving reports in"
            << QDir(QDir::tempPath() + QStringLiteral("/charging-sessions/legacy-jobs")).absolutePath();
        reply->finishReply(ChargingSessionsManager::ChargingSessionsErrorInternalError);
        return;
    }
    qCDebug(dcChargingSessions()) << "Report storage dir created in" << directory;
    m_onRequest.directory = directory;
    // From here isBusy() is true until this reply is destroyed.
    m_onRequest.reply = reply;
    // The reply deletes itself after finishing; its destruction frees the slot only if no newer
    // report took it, and then starts whatever waits.
    connect(reply, &QObject::destroyed, this, [this, serial] {
        if (m_onRequest.serial == serial)
            m_onRequest.reply = nullptr;
        processNextProfileSend();
    });

    // The stamp is the wall-clock time of the request, the same in every file name of this report.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
    // An empty list of cars yields a single file for all sessions, written with a null car id.
    if (requestedCars.isEmpty()) {
        writeCarReport(serial, ThingId(), directory + QStringLiteral("/charging-sessions-report-%1.csv").arg(stamp));
        return;
    }
    for (Thing *car : qAsConst(requestedCars)) {
        qCDebug(dcChargingSessions()) << "Start generating report for" << car;
        // The file name holds the request stamp, a part taken from the car's name and the first
        // eight characters of its id, so two cars with the same name get different files.
        const QString fileName = QStringLiteral("charging-sessions-report-%1-%2-%3.csv")
                                     .arg(stamp, CsvReportWriter::fileNamePart(car->name()),
                                         car->id().toString(QUuid::WithoutBraces).left(8));
        writeCarReport(serial, car->id(), directory + QLatin1Char('/') + fileName);
    }
}

bool ReportSendPipeline::isCurrentOnRequestSend(quint64 serial) const
{
    // False once the reply has finished, so after a failure the late completions of the other cars
    // are treated as over and clean up their own files.
    return serial == m_onRequest.serial && m_onRequest.reply && !m_onRequest.reply->isFinished();
}

void ReportSendPipeline::writeCarReport(quint64 serial, const ThingId &carId, const QString &filePath)
{
    // A null car id selects every finished session, those without a car as well. The store writes the
    // file while it reads them.
    ProcessReply *report
        = m_database->exportCarSessions(filePath, carId, QDateTime(), QDateTime(), QString(), QString(), QString());
    // pendingReports counts what this report still waits for; m_reportsInFlight tracks every
    // export, of any report, for the destructor.
    m_onRequest.pendingReports.append(report);
    m_reportsInFlight.insert(report, filePath);
    connect(report, &ProcessReply::finished, this,
        [this, serial, report, filePath] { onCarReportWritten(serial, report, filePath); });
}

void ReportSendPipeline::onCarReportWritten(quint64 serial, ProcessReply *report, const QString &filePath)
{
    // The export is done in either outcome, so it is no longer in flight, even when its report is
    // over.
    m_reportsInFlight.remove(report);
    const bool written = report->error() == ChargingSessionsManager::ChargingSessionsErrorNoError;
    if (!isCurrentOnRequestSend(serial)) {
        // The report this file belonged to is over: nobody mails it.
        removeFileAndEmptyDirectory(filePath);
        return;
    }
    m_onRequest.pendingReports.removeOne(report);
    // The file is recorded even when it failed, so that failOnRequestSend removes it with the
    // others.
    m_onRequest.reportFiles.append(filePath);
    // A report that silently lacks a car's sessions would be paid out short.
    if (!written) {
        qCWarning(dcChargingSessions()) << "Cannot send report. The report file" << filePath << "was not written";
        failOnRequestSend(ChargingSessionsManager::ChargingSessionsErrorInternalError);
        return;
    }
    // The mail waits for every car: with three cars the first two completions return here and only
    // the third sends.
    if (!m_onRequest.pendingReports.isEmpty()) {
        qCDebug(dcChargingSessions()) << "Successfully written " << filePath
                                      << ". There are jobs to do. Report files still being written:"
                                      << m_onRequest.pendingReports.count();
        return;
    }

    qCDebug(dcChargingSessions()) << "Successfully written " << filePath
                                  << ". This was the last write job. Continue with sending email ...";
    // All files of the report go into one mail, addressed from the reporter name to the recipients
    // captured when the report was requested.
    QNetworkReply *mailReply = m_mailClient->sendEmail(m_onRequest.configuration.reporterName(),
        m_onRequest.configuration.recipientEmails(), reportSubject, reportBody, m_onRequest.reportFiles);
    m_onRequest.mailReply = mailReply;
    connect(mailReply, &QNetworkReply::finished, this,
        [this, serial, mailReply] { onOnRequestMailFinished(serial, mailReply); });
}

void ReportSendPipeline::onOnRequestMailFinished(quint64 serial, QNetworkReply *mailReply)
{
    // Deleted later rather than at once because it is read below and this runs from its own
    // finished signal.
    mailReply->deleteLater();
    // A mail of a report that is over is neither evaluated nor reported.
    if (!isCurrentOnRequestSend(serial))
        return;
    m_onRequest.mailReply = nullptr;

    const QByteArray body = mailReply->readAll();
    ChargingSessionsError result = ChargingSessionsManager::ChargingSessionsErrorNoError;
    if (mailReply->error() == QNetworkReply::NoError) {
        qCDebug(dcChargingSessions()) << "Sent email successfully" << mailReply->error()
                                      << MailClient::errorText(mailReply) << body;
    } else {
        qCWarning(dcChargingSessions()) << "Failed to send mail. Reply finished with error" << mailReply->error()
                                        << MailClient::errorText(mailReply) << body;
        result = ChargingSessionsManager::ChargingSessionsErrorSendEmailFailed;
    }
    qCDebug(dcChargingSessions()) << "Send report process finished after"
                                  << QDateTime::currentMSecsSinceEpoch() - m_onRequest.reply->startTime() << "ms.";
    // The files are removed whether the mail went out or not; this pipeline does not resend a
    // failed on-request mail.
    for (const QString &file : qAsConst(m_onRequest.reportFiles))
        removeFileAndEmptyDirectory(file);
    m_onRequest.reportFiles.clear();
    // Its destruction, one event-loop turn later, lets the next report start.
    m_onRequest.reply->finishReply(result);
}

void ReportSendPipeline::failOnRequestSend(ChargingSessionsError error)
{
    // Only the files already completed are removed here; those still being written fail
    // isCurrentOnRequestSend later and remove themselves.
    for (const QString &file : qAsConst(m_onRequest.reportFiles))
        removeFileAndEmptyDirectory(file);
    m_onRequest.reportFiles.clear();
    // The rmdir fails while a file is still being written, leaving the directory to that file's
    // removal.
    removeEmptyJobDirectory(m_onRequest.directory);
    // The slot stays taken until this reply is destroyed, one event-loop turn later.
    m_onRequest.reply->finishReply(error);
}

// Profile reports

ProcessReply *ReportSendPipeline::startProfileSend(const ProfileSendRequest &request)
{
    // A copy, so that the reply can be attached without changing the caller's request.
    ProfileSendRequest queued = request;
    queued.reply = createReply();
    m_profileQueue.append(queued);
    // Starts at once when idle; otherwise the request waits, and the reply may already be finished
    // on return when it is stale or its directory cannot be made.
    processNextProfileSend();
    return queued.reply;
}

void ReportSendPipeline::processNextProfileSend()
{
    // Only one report, of either kind, runs at a time.
    if (isBusy())
        return;

    // On-request reports always go before any waiting profile report.
    if (!m_onRequestQueue.isEmpty()) {
        const LegacySendRequest request = m_onRequestQueue.takeFirst();
        // When this report ends, its reply's destroyed handler calls back here.
        startOnRequestSend(request.carThingIds, request.configuration, request.reply);
        // A report refused at once never becomes current, so nothing else starts the next one.
        if (request.reply->isFinished())
            QTimer::singleShot(0, this, &ReportSendPipeline::processNextProfileSend);
        return;
    }

    if (m_profileQueue.isEmpty())
        return;
    const ProfileSendRequest request = m_profileQueue.takeFirst();
    // An automatic send that went stale while queued finishes without an error and without a mail.
    if (request.automatic && m_manager->isAutomaticSendStale(request)) {
        finishProfileSend(request.reply, ChargingSessionsManager::ChargingSessionsErrorNoError);
        return;
    }

    m_profileSend = ProfileSend();
    // Set before any early return, since finishProfileSend clears it and schedules the next send.
    m_profileSend.running = true;
    m_profileSend.request = request;
    const ReportProfile &profile = request.profile;
    // Tells the store whether the selected ids name chargers; a selection of all passes an empty
    // list.
    const bool byCharger = profile.selectionType() == ReportProfile::ReportSelectionTypeChargers;
    const QList<ThingId> thingIds = profile.selectionType() == ReportProfile::ReportSelectionTypeAll
        ? QList<ThingId>()
        : profile.selectedThingIds();
    // Stored end times are whole seconds. A send on demand reports up to now, so a session whose stored
    // end is the current second has ended already and belongs in it; a completed period ends at its
    // boundary exactly.
    const QDateTime fetchEnd = request.automatic
        ? request.range.end
        : QDateTime::fromSecsSinceEpoch(request.range.end.toSecsSinceEpoch() + 1);
    // A failed directory ends the send with an internal error before the store is asked for
    // anything.
    const QString directory = createJobDirectory(QStringLiteral("profile-jobs"));
    if (directory.isEmpty()) {
        finishProfileSend(request.reply, ChargingSessionsManager::ChargingSessionsErrorInternalError);
        return;
    }
    // The job directory's name is its UUID, so the file name is unique as well.
    const QString job = QFileInfo(directory).fileName();
    m_profileSend.filePath = directory + QStringLiteral("/charging-sessions-%1.csv").arg(job);
    // The store writes the file while it reads the sessions.
    ProcessReply *report
        = m_database->exportReportSessions(m_profileSend.filePath, thingIds, byCharger, request.range.start, fetchEnd);
    // Tracked so that the destructor can remove the file if the pipeline goes away while the store
    // still writes it.
    m_reportsInFlight.insert(report, m_profileSend.filePath);
    connect(report, &ProcessReply::finished, this, [this, report] { onProfileReportWritten(report); });
}

void ReportSendPipeline::onProfileReportWritten(ProcessReply *report)
{
    m_reportsInFlight.remove(report);
    // On failure the partial file is removed and the path cleared, so the destructor does not
    // touch it again, and the reply carries the store's own error.
    if (report->error() != ChargingSessionsManager::ChargingSessionsErrorNoError) {
        removeFileAndEmptyDirectory(m_profileSend.filePath);
        m_profileSend.filePath.clear();
        finishProfileSend(m_profileSend.request.reply, report->error());
        return;
    }

    const ReportProfile &profile = m_profileSend.request.profile;
    const ChargingSessionsManager::ReportRange &range = m_profileSend.request.range;
    // With a profile named "Fleet" the subject reads "Charging sessions report - Fleet".
    const QString subject
        = profile.name().isEmpty() ? reportSubject : QStringLiteral("%1 - %2").arg(reportSubject, profile.name());
    const QString body = QStringLiteral("%1\n%2 - %3")
                             .arg(reportBody, range.start.toString(Qt::ISODate), range.end.toString(Qt::ISODate));
    // Sender name and recipients come from the profile, not from the on-request configuration.
    QNetworkReply *mailReply = m_mailClient->sendEmail(
        profile.reporterName(), profile.recipientEmails(), subject, body, {m_profileSend.filePath});
    connect(mailReply, &QNetworkReply::finished, this, [this, mailReply] { onProfileMailFinished(mailReply); });
}

void ReportSendPipeline::onProfileMailFinished(QNetworkReply *mailReply)
{
    mailReply->deleteLater();
    const ProfileSendRequest request = m_profileSend.request;
    ChargingSessionsError result = ChargingSessionsManager::ChargingSessionsErrorNoError;
    if (mailReply->error() == QNetworkReply::NoError) {
        // Delivery is recorded only for automatic sends whose mail succeeded; a failed mail leaves
        // the manager's schedule bookkeeping untouched.
        if (request.automatic)
            m_manager->recordAutomaticDelivery(request);
    } else {
        qCWarning(dcChargingSessions()) << "Failed to send report profile"
                                        << request.profile.reportProfileId().toString()
                                        << MailClient::errorText(mailReply);
        result = ChargingSessionsManager::ChargingSessionsErrorSendEmailFailed;
    }
    // The file goes in both outcomes; a failed mail is not resent from this file.
    removeFileAndEmptyDirectory(m_profileSend.filePath);
    m_profileSend.filePath.clear();
    finishProfileSend(request.reply, result);
}

// Finishes the reply first, then frees the slot; the next send starts on a later event-loop turn
// instead of from inside this call.
void ReportSendPipeline::finishProfileSend(ProcessReply *reply, ChargingSessionsError error)
{
    reply->finishReply(error);
    m_profileSend.running = false;
    QTimer::singleShot(0, this, &ReportSendPipeline::processNextProfileSend);
}
