// SPDX-License-Identifier: GPL-3.0-or-later
#include "chargingsessionsjsonhandler.h"

#include "chargingsessionsconfiguration.h"
#include "chargingsessionslogging.h"
#include "chargingsessionsmanager.h"
#include "processreply.h"
#include "reportprofile.h"

namespace {

// This is the key under which every method reports its result. On success it holds the name of
// ChargingSessionsErrorNoError.
const QString errorKey = QStringLiteral("chargingSessionsError");

// Clients match on the value name, so the name is looked up at reply time and never sent as a number.
QVariantMap errorData(ChargingSessionsManager::ChargingSessionsError error)
{
    return {{errorKey, JsonHandler::enumValueName(error)}};
}

QVariant packProfile(const ReportProfile &profile)
{
    return JsonHandler::pack(ReportProfile::staticMetaObject, &profile);
}

// The profile is part of the answer only when the manager took it.
QVariantMap profileReplyData(ChargingSessionsManager::ChargingSessionsError error, const ReportProfile &profile)
{
    // On an error the reply holds only the error key, which is why "o:reportProfile" is registered
    // as optional.
    QVariantMap data = errorData(error);
    if (error == ChargingSessionsManager::ChargingSessionsErrorNoError)
        data.insert(QStringLiteral("reportProfile"), packProfile(profile));
    return data;
}

QVariantMap profileIdData(const QUuid &reportProfileId)
{
    return {{QStringLiteral("reportProfileId"), reportProfileId}};
}

} // namespace

ChargingSessionsJsonHandler::ChargingSessionsJsonHandler(ChargingSessionsManager *manager, QObject *parent)
    : JsonHandler(parent)
    , m_manager(manager)
{
    qCDebug(dcChargingSessions()) << "Creating charging sessions JSON RPC handler";

    // registerMethods() and registerNotifications() refer to these enums and objects through
    // enumRef and objectRef, so the types are registered before those calls.
    registerEnum<ChargingSessionsManager::ChargingSessionsError>();
    registerEnum<ReportProfile::ReportPeriod>();
    registerEnum<ReportProfile::ReportSelectionType>();

    qRegisterMetaType<ChargingSessionsConfiguration>();
    registerObject(ChargingSessionsConfiguration::staticMetaObject);
    registerObject<ReportProfile, ReportProfiles>();

    registerMethods();
    registerNotifications();

    // The configuration notification carries the whole packed configuration. The profile
    // notifications carry only the id, and a client reads the profile itself with
    // GetReportProfiles.
    connect(m_manager, &ChargingSessionsManager::configurationChanged, this, [this] {
        const ChargingSessionsConfiguration configuration = m_manager->configuration();
        emit ConfigurationChanged(
            {{QStringLiteral("configuration"), pack(ChargingSessionsConfiguration::staticMetaObject, &configuration)}});
    });
    connect(m_manager, &ChargingSessionsManager::reportProfileAdded, this,
        [this](const ReportProfile &profile) { emit ReportProfileAdded(profileIdData(profile.reportProfileId())); });
    connect(m_manager, &ChargingSessionsManager::reportProfileChanged, this,
        [this](const ReportProfile &profile) { emit ReportProfileChanged(profileIdData(profile.reportProfileId())); });
    connect(m_manager, &ChargingSessionsManager::reportProfileRemoved, this,
        [this](const QUuid &reportProfileId) { emit ReportProfileRemoved(profileIdData(reportProfileId)); });
}

QString ChargingSessionsJsonHandler::name() const
{
    return QStringLiteral("ChargingSessions");
}

void ChargingSessionsJsonHandler::registerMethods()
{
    const QString uuid = basicTypeName(Uuid);
    const QString errorRef = enumRef<ChargingSessionsManager::ChargingSessionsError>();
    const QString configurationRef = objectRef<ChargingSessionsConfiguration>();
    const QString profileRef = objectRef<ReportProfile>();

    // A name prefixed with "o:" is optional. SendReport may leave out carThingIds, and the method
    // then receives an empty list.
    registerMethod(QStringLiteral("SendReport"),
        QStringLiteral("Generate a report of all charging sessions and send them to the configured email."),
        {{QStringLiteral("o:carThingIds"), QVariantList {uuid}}}, {{errorKey, errorRef}}, 0, QString());
    registerMethod(QStringLiteral("GetConfiguration"), QStringLiteral("Get configuration for charging sessions."), {},
        {{QStringLiteral("configuration"), configurationRef}}, 0, QString());
    registerMethod(QStringLiteral("SetConfiguration"), QStringLiteral("Set configuration for charging sessions."),
        {{QStringLiteral("configuration"), configurationRef}}, {{errorKey, errorRef}}, 0, QString());
    registerMethod(QStringLiteral("GetReportProfiles"), QStringLiteral("Get all charging session report profiles."), {},
        {{QStringLiteral("reportProfiles"), objectRef<ReportProfiles>()}}, 3, QString());
    // The reply returns the profile as the manager stored it, including the fields the server
    // assigns, rather than the profile that was sent.
    registerMethod(QStringLiteral("AddReportProfile"),
        QStringLiteral("Add a report profile. The server assigns reportProfileId and lastAutomaticSentTimestamp."),
        {{QStringLiteral("reportProfile"), profileRef}},
        {{errorKey, errorRef}, {QStringLiteral("o:reportProfile"), profileRef}}, 3, QString());
    registerMethod(QStringLiteral("UpdateReportProfile"),
        QStringLiteral("Update a report profile. Server-owned state is preserved."),
        {{QStringLiteral("reportProfile"), profileRef}},
        {{errorKey, errorRef}, {QStringLiteral("o:reportProfile"), profileRef}}, 3, QString());
    registerMethod(QStringLiteral("RemoveReportProfile"), QStringLiteral("Remove a report profile."),
        {{QStringLiteral("reportProfileId"), uuid}}, {{errorKey, errorRef}}, 3, QString());
    registerMethod(QStringLiteral("SendReportProfile"),
        QStringLiteral("Send an intermediate report for the current period without changing automatic scheduling "
                       "state."),
        {{QStringLiteral("reportProfileId"), uuid}}, {{errorKey, errorRef}}, 3, QString());
}

void ChargingSessionsJsonHandler::registerNotifications()
{
    const QString uuid = basicTypeName(Uuid);
    registerNotification(QStringLiteral("ConfigurationChanged"),
        QStringLiteral("Emitted whenever the configuration changes."),
        {{QStringLiteral("configuration"), objectRef<ChargingSessionsConfiguration>()}}, QString());
    registerNotification(QStringLiteral("ReportProfileAdded"),
        QStringLiteral("Emitted whenever a report profile is added."), {{QStringLiteral("reportProfileId"), uuid}},
        QString());
    registerNotification(QStringLiteral("ReportProfileChanged"),
        QStringLiteral("Emitted whenever a report profile changes, including a successful automatic send."),
        {{QStringLiteral("reportProfileId"), uuid}}, QString());
    registerNotification(QStringLiteral("ReportProfileRemoved"),
        QStringLiteral("Emitted whenever a report profile is removed."), {{QStringLiteral("reportProfileId"), uuid}},
        QString());
}

JsonReply *ChargingSessionsJsonHandler::SendReport(const QVariantMap &params)
{
    // Entries that are no ids stay in place as null ids: the manager answers for an unknown car.
    QList<ThingId> carThingIds;
    // A missing carThingIds value becomes an empty list. A text that is not a UUID becomes a null
    // id, which the manager answers for.
    for (const QString &text : params.value(QStringLiteral("carThingIds")).toStringList())
        carThingIds.append(QUuid::fromString(text));
    return replyWhenFinished(QStringLiteral("SendReport"), m_manager->sendReport(carThingIds));
}

JsonReply *ChargingSessionsJsonHandler::GetConfiguration(const QVariantMap &params)
{
    Q_UNUSED(params)
    const ChargingSessionsConfiguration configuration = m_manager->configuration();
    return createReply(
        {{QStringLiteral("configuration"), pack(ChargingSessionsConfiguration::staticMetaObject, &configuration)}});
}

JsonReply *ChargingSessionsJsonHandler::SetConfiguration(const QVariantMap &params)
{
    // Only the error goes back to the client. Subscribers learn of the new configuration through
    // the ConfigurationChanged notification.
    const auto configuration = unpack<ChargingSessionsConfiguration>(params.value(QStringLiteral("configuration")));
    return createReply(errorData(m_manager->setConfiguration(configuration)));
}

JsonReply *ChargingSessionsJsonHandler::GetReportProfiles(const QVariantMap &params)
{
    Q_UNUSED(params)
    const ReportProfiles profiles = m_manager->reportProfiles();
    return createReply({{QStringLiteral("reportProfiles"), pack(ReportProfiles::staticMetaObject, &profiles)}});
}

JsonReply *ChargingSessionsJsonHandler::AddReportProfile(const QVariantMap &params)
{
    const auto profile = unpack<ReportProfile>(params.value(QStringLiteral("reportProfile")));
    // The manager fills this profile only on success, and profileReplyData() leaves it out
    // otherwise.
    ReportProfile created;
    const auto error = m_manager->addReportProfile(profile, &created);
    return createReply(profileReplyData(error, created));
}

JsonReply *ChargingSessionsJsonHandler::UpdateReportProfile(const QVariantMap &params)
{
    const auto profile = unpack<ReportProfile>(params.value(QStringLiteral("reportProfile")));
    ReportProfile updated;
    const auto error = m_manager->updateReportProfile(profile, &updated);
    return createReply(profileReplyData(error, updated));
}

JsonReply *ChargingSessionsJsonHandler::RemoveReportProfile(const QVariantMap &params)
{
    // A missing or unparsable id becomes a null QUuid, and the manager's error answers for it.
    const QUuid reportProfileId = QUuid::fromString(params.value(QStringLiteral("reportProfileId")).toString());
    return createReply(errorData(m_manager->removeReportProfile(reportProfileId)));
}

JsonReply *ChargingSessionsJsonHandler::SendReportProfile(const QVariantMap &params)
{
    const QUuid reportProfileId = QUuid::fromString(params.value(QStringLiteral("reportProfileId")).toString());
    return replyWhenFinished(QStringLiteral("SendReportProfile"), m_manager->sendReportProfile(reportProfileId));
}

JsonReply *ChargingSessionsJsonHandler::replyWhenFinished(const QString &method, ProcessReply *processReply)
{
    // A process that has already finished is answered synchronously with its error. A later
    // finished signal would find no connection.
    if (processReply->isFinished())
        return createReply(errorData(processReply->error()));

    // The process reply deletes itself after finishing; the pending reply is handed to the server, which
    // deletes it once it is finished, also when the client has gone meanwhile.
    JsonReply *reply = createAsyncReply(method);
    // The reply is the context object, so the connection is dropped if the reply is deleted first.
    // The error is read inside the finished signal, before the process reply deletes itself.
    connect(processReply, &ProcessReply::finished, reply, [reply, processReply] {
        reply->setData(errorData(processReply->error()));
        emit reply->finished();
    });
    return reply;
}
