// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CHARGINGSESSIONSCONFIGURATION_H
#define CHARGINGSESSIONSCONFIGURATION_H

#include <QDebug>
#include <QMetaType>
#include <QString>
#include <QStringList>

// Who sends the on-request reports and who receives them.
class ChargingSessionsConfiguration
{
    Q_GADGET
    Q_PROPERTY(QString reporterName READ reporterName WRITE setReporterName)
    Q_PROPERTY(QString reporterEmail READ reporterEmail WRITE setReporterEmail)
    Q_PROPERTY(QStringList recipientEmails READ recipientEmails WRITE setRecipientEmails)

public:
    ChargingSessionsConfiguration() = default;

    QString reporterName() const;
    void setReporterName(const QString &reporterName);

    QString reporterEmail() const;
    void setReporterEmail(const QString &reporterEmail);

    QStringList recipientEmails() const;
    void setRecipientEmails(const QStringList &recipientEmails);

    // Complete enough to send a report: the addresses' form is checked when the configuration is set.
    bool isValid() const;

    bool operator==(const ChargingSessionsConfiguration &other) const;
    bool operator!=(const ChargingSessionsConfiguration &other) const;

private:
    QString m_reporterName;
    QString m_reporterEmail;
    QStringList m_recipientEmails;
};

Q_DECLARE_METATYPE(ChargingSessionsConfiguration)

QDebug operator<<(QDebug debug, const ChargingSessionsConfiguration &configuration);

#endif // CHARGINGSESSIONSCONFIGURATION_H
