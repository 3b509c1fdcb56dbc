// SPDX-License-Identifier: GPL-3.0-or-later
#include "energymanagerjsonhandler.h"

#include "energymanager.h"
#include "thingmanager.h"

// Both methods are registered here and therefore appear in jsonMethods(). The "o:" prefix marks
// assignedCarId as optional, and neither method declares any return members.
EnergyManagerJsonHandler::EnergyManagerJsonHandler(
    EnergyManager *energyManager, ThingManager *thingManager, QObject *parent)
    : JsonHandler(parent)
    , m_energyManager(energyManager)
    , m_thingManager(thingManager)
{
    const QString uuid = basicTypeName(Uuid);
    // The registered names must match the Q_INVOKABLE member names below, since the description
    // table and the callable methods are paired by name.
    registerMethod(QStringLiteral("SetChargingConfiguration"),
        QStringLiteral("Assign a car to a charger (a null or absent car id assigns none). Adds the "
                       "charger's configuration or replaces it."),
        {{QStringLiteral("evChargerId"), uuid}, {QStringLiteral("o:assignedCarId"), uuid}}, {});
    registerMethod(QStringLiteral("RemoveChargingConfiguration"),
        QStringLiteral("Remove the charging configuration of a charger."), {{QStringLiteral("evChargerId"), uuid}}, {});
}

QString EnergyManagerJsonHandler::name() const
{
    return QStringLiteral("EnergyManager");
}

JsonReply *EnergyManagerJsonHandler::SetChargingConfiguration(const QVariantMap &params)
{
    const QString chargerText = params.value(QStringLiteral("evChargerId")).toString();
    // The charger must resolve to a known thing before anything is changed, so an unknown charger
    // id leaves every configuration untouched.
    Thing *charger = m_thingManager->findThing(QUuid::fromString(chargerText));
    if (!charger)
        return createErrorReply(QStringLiteral("Unknown thing \"%1\"").arg(chargerText));

    // Ids travel as brace-form text, so that the configuration's identity compares equal as text.
    QString carId;
    const QString carText = params.value(QStringLiteral("assignedCarId")).toString();
    const QUuid carUuid = QUuid::fromString(carText);
    // An empty or absent car id counts as no car, and so does the null UUID written with or
    // without braces. In that case carId stays empty, and the empty text is what the configuration
    // stores for "none".
    const bool noCar
        = carText.isEmpty() || carText == QUuid().toString() || carText == QUuid().toString(QUuid::WithoutBraces);
    if (!noCar) {
        // A car id that is not null must name a known thing, otherwise the request fails and
        // nothing is changed.
        Thing *car = m_thingManager->findThing(carUuid);
        if (!car)
            return createErrorReply(QStringLiteral("Unknown thing \"%1\"").arg(carText));
        carId = car->id().toString();
    }

    // The thing's own id is stored as text rather than the text the client sent. A braceless id
    // from the client is therefore stored in brace form.
    m_energyManager->setChargingConfiguration(
        {{QStringLiteral("evChargerId"), charger->id().toString()}, {QStringLiteral("assignedCarId"), carId}});
    return createReply();
}

JsonReply *EnergyManagerJsonHandler::RemoveChargingConfiguration(const QVariantMap &params)
{
    const QString chargerText = params.value(QStringLiteral("evChargerId")).toString();
    const QUuid chargerId = QUuid::fromString(chargerText);
    // Text that parses as a UUID is rewritten in brace form, so a braceless id still matches the
    // stored identity. Text that does not parse is passed on unchanged.
    const QString identity = chargerId.isNull() ? chargerText : chargerId.toString();
    // A false result means no configuration was stored under that identity, and it is reported to
    // the client as an error.
    if (!m_energyManager->removeChargingConfiguration(identity))
        return createErrorReply(QStringLiteral("No charging configuration for charger \"%1\"").arg(chargerText));
    return createReply();
}
