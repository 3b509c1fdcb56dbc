// SPDX-License-Identifier: GPL-3.0-or-later
#include "chargingsessionsconfiguration.h"

QString ChargingSessionsConfiguration::reporterName() const
{
    return m_reporterName;
}

void ChargingSessionsConfiguration::setReporterName(const QString &reporterName)
{
    m_reporterName = reporterName;
}

QString ChargingSessionsConfiguration::reporterEmail() const
{
    return m_reporterEmail;
}

void ChargingSessionsConfiguration::setReporterEmail(const QString &reporterEmail)
{
    m_reporterEmail = reporterEmail;
}

QStringList ChargingSessionsConfiguration::recipientEmails() const
{
    return m_recipientEmails;
}

void ChargingSessionsConfiguration::setRecipientEmails(const QStringList &recipientEmails)
{
    m_recipientEmails = recipientEmails;
}

// Valid only when name, sender address and recipient list are all non-empty; a recipient list
// holding only empty strings still passes this check.
bool ChargingSessionsConfiguration::isValid() const
{
    return !m_reporterName.isEmpty() && !m_reporterEmail.isEmpty() && !m_recipientEmails.isEmpty();
}

bool ChargingSessionsConfiguration::operator==(const ChargingSessionsConfiguration &other) const
{
    // QStringList equality is order-sensitive, so the same recipients listed in another order make
    // the configurations unequal.
    return m_reporterName == other.m_reporterName && m_reporterEmail == other.m_reporterEmail
        && m_recipientEmails == other.m_recipientEmails;
}

bool ChargingSessionsConfiguration::operator!=(const ChargingSessionsConfiguration &other) const
{
    return !(*this == other);
}

// The state saver restores the stream's spacing and quoting when it goes out of scope, so the
// nospace and noquote set below do not leak into the caller's later output.
QDebug operator<<(QDebug debug, const ChargingSessionsConfiguration &configuration)
{
    QDebugStateSaver saver(debug);
    // Log monitors match the misspelt type name exactly.
    debug.nospace().noquote() << "CharingSessionConfiguration(Reporter: " << configuration.reporterName() << " <"
                              << configuration.reporterEmail() << ">, ";
    // Quoting is switched back on only for the recipient list, so each recipient appears in quotes
    // while the name and sender address stay bare.
    debug.quote() << configuration.recipientEmails() << ")";
    return debug;
}
