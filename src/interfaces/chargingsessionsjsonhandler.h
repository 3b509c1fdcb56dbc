// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CHARGINGSESSIONSJSONHANDLER_H
#define CHARGINGSESSIONSJSONHANDLER_H

#include "jsonhandler.h"

#include <QUuid>

class ChargingSessionsManager;
class ProcessReply;

// The JSON-RPC namespace "ChargingSessions": configuration, report profiles and reports on request.
// Errors travel as the names of ChargingSessionsManager::ChargingSessionsError in "chargingSessionsError".
class ChargingSessionsJsonHandler : public JsonHandler
{
    Q_OBJECT
public:
    explicit ChargingSessionsJsonHandler(ChargingSessionsManager *manager, QObject *parent = nullptr);

    QString name() const override;

    Q_INVOKABLE JsonReply *SendReport(const QVariantMap &params);
    Q_INVOKABLE JsonReply *GetConfiguration(const QVariantMap &params);
    Q_INVOKABLE JsonReply *SetConfiguration(const QVariantMap &params);
    Q_INVOKABLE JsonReply *GetReportProfiles(const QVariantMap &params);
    Q_INVOKABLE JsonReply *AddReportProfile(const QVariantMap &params);
    Q_INVOKABLE JsonReply *UpdateReportProfile(const QVariantMap &params);
    Q_INVOKABLE JsonReply *RemoveReportProfile(const QVariantMap &params);
    Q_INVOKABLE JsonReply *SendReportProfile(const QVariantMap &params);

signals:
    void ConfigurationChanged(const QVariantMap &params);
    void ReportProfileAdded(const QVariantMap &params);
    void ReportProfileChanged(const QVariantMap &params);
    void ReportProfileRemoved(const QVariantMap &params);

private:
    void registerMethods();
    void registerNotifications();
    // An immediate reply when the report is already finished, else a pending one answered when it finishes.
    JsonReply *replyWhenFinished(const QString &method, ProcessReply *processReply);

    ChargingSessionsManager *m_manager = nullptr;
};

#endif // CHARGINGSESSIONSJSONHANDLER_H
