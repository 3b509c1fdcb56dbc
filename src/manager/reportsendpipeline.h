// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef REPORTSENDPIPELINE_H
#define REPORTSENDPIPELINE_H

#include "chargingsessionsmanager.h"

#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

class ChargingSessionsDatabase;
class FetchDataReply;
class MailClient;
class ProcessReply;
class QNetworkReply;
class ThingManager;

// Sends the manager's reports, one at a time: fetch the sessions, write the CSV files into a private job
// directory under the temporary directory, mail them, remove them, finish the caller's reply. Requests
// that arrive while a report runs wait in two queues; on-request reports go first.
//
// Every completion of an on-request report carries the serial number of the send that started it: a
// fetch, write or mail that completes after its report has finished, or after the next one has started,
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
        QList<FetchDataReply *> pendingFetches;
        QList<QFutureWatcher<bool> *> pendingWrites;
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
    void fetchCarSessions(quint64 serial, const ThingId &carId, const QString &filePath);
    void onCarSessionsFetched(quint64 serial, FetchDataReply *fetch, const QString &filePath);
    void onWriteCsvFileFinished(quint64 serial, const QString &filePath, QFutureWatcher<bool> *watcher);
    void onOnRequestMailFinished(quint64 serial, QNetworkReply *mailReply);
    void failOnRequestSend(ChargingSessionsError error);

    void processNextProfileSend();
    void onProfileSessionsFetched(FetchDataReply *fetch);
    void onProfileCsvWritten(QFutureWatcher<bool> *watcher);
    void onProfileMailFinished(QNetworkReply *mailReply);
    void finishProfileSend(ProcessReply *reply, ChargingSessionsError error);

    ChargingSessionsManager *m_manager = nullptr;
    ThingManager *m_thingManager = nullptr;
    ChargingSessionsDatabase *m_database = nullptr;
    MailClient *m_mailClient = nullptr;

    quint64 m_lastSerial = 0;
    OnRequestSend m_onRequest;
    ProfileSend m_profileSend;
    QList<ProfileSendRequest> m_profileQueue;
    QList<LegacySendRequest> m_onRequestQueue;
};

#endif // REPORTSENDPIPELINE_H
