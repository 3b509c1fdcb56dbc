// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef REPORTSENDPIPELINE_H
#define REPORTSENDPIPELINE_H

#include "chargingsessionsmanager.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

class ChargingSessionsDatabase;
class MailClient;
class ProcessReply;
class QNetworkReply;
class ThingManager;

// Sends the manager's reports, one at a time: have the store write the CSV files into a private job
// directory under the temporary directory while it reads the sessions, mail them, remove them, finish the
// caller's reply. Requests
// that arrive while a report runs wait in two queues; on-request reports go first.
//
// Every completion of an on-request report carries the serial number of the send that started it: a
// report file or mail that completes after its report has finished, or after the next one has started,
// only removes what it wrote.
class ReportSendPipeline : public QObject
{
    Q_OBJECT
public:
    using ChargingSessionsError = ChargingSessionsManager::ChargingSessionsError;
    using LegacySendRequest = ChargingSessionsManager::LegacySendRequest;
    using ProfileSendRequest = ChargingSessionsManager::ProfileSendRequest;

    // Beyond this many waiting on-request reports, further requests are refused.
    static constexpr int maximumQueuedReports = 20;

    ReportSendPipeline(ChargingSessionsManager *manager, ThingManager *thingManager, ChargingSessionsDatabase *database,
        MailClient *mailClient);
    ~ReportSendPipeline() override;

    ProcessReply *sendReport(const QList<ThingId> &carThingIds);
    ProcessReply *startProfileSend(const ProfileSendRequest &request);

    // Creates T/charging-sessions/<kind>/<random id> readable by this user only; empty on failure, after a
    // warning. T is the system's temporary directory.
    static QString createJobDirectory(const QString &kind);

private:
    struct OnRequestSend
    {
        quint64 serial = 0;
        QPointer<ProcessReply> reply;
        ChargingSessionsConfiguration configuration;
        QString directory;
        QStringList reportFiles;
        // Report files of this send the store is still writing.
        QList<ProcessReply *> pendingReports;
        QNetworkReply *mailReply = nullptr;
    };

    struct ProfileSend
    {
        bool running = false;
        ProfileSendRequest request;
        QString filePath;
    };

    bool isBusy() const;
    ProcessReply *createReply();

    void startOnRequestSend(
        const QList<ThingId> &carThingIds, const ChargingSessionsConfiguration &configuration, ProcessReply *reply);
    bool isCurrentOnRequestSend(quint64 serial) const;
    void writeCarReport(quint64 serial, const ThingId &carId, const QString &filePath);
    void onCarReportWritten(quint64 serial, ProcessReply *report, const QString &filePath);
    void onOnRequestMailFinished(quint64 serial, QNetworkReply *mailReply);
    void failOnRequestSend(ChargingSessionsError error);

    void processNextProfileSend();
    void onProfileReportWritten(ProcessReply *report);
    void onProfileMailFinished(QNetworkReply *mailReply);
    void finishProfileSend(ProcessReply *reply, ChargingSessionsError error);
    // A report file the store goes on writing after this pipeline is gone is removed once it is written.
    void removeWhenWritten(ProcessReply *report, const QString &filePath);

    ChargingSessionsManager *m_manager = nullptr;
    ThingManager *m_thingManager = nullptr;
    ChargingSessionsDatabase *m_database = nullptr;
    MailClient *m_mailClient = nullptr;

    quint64 m_lastSerial = 0;
    OnRequestSend m_onRequest;
    ProfileSend m_profileSend;
    QList<ProfileSendRequest> m_profileQueue;
    QList<LegacySendRequest> m_onRequestQueue;
    // Every report file the store is writing, of whichever send, with its path.
    QHash<ProcessReply *, QString> m_reportsInFlight;
};

#endif // REPORTSENDPIPELINE_H
