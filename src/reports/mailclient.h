// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MAILCLIENT_H
#define MAILCLIENT_H

#include <QList>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// Posts one e-mail with attachments as a multipart form to the messages endpoint of a mail web
// service. Endpoint, sender address and account credential come from "chargingsessions-mail.conf"
// in the settings directory, group [mailService]: url, sender, username, key and, optionally,
// timeoutSeconds. None of them is ever written to the log.
class MailClient : public QObject
{
    Q_OBJECT
public:
    explicit MailClient(QObject *parent = nullptr);

    static QString settingsFileName();
    // Warns when the settings file can be read by anyone but its owner (the daemon's user). Called by the
    // constructor, so a deployment hears of it at start.
    static void warnIfSettingsFileIsShared();

    // An error text of a finished reply, with the endpoint left out.
    static QString errorText(const QNetworkReply *reply);

public slots:
    // Returns at once a reply that finishes exactly once and belongs to the caller. Its error is
    // NoError exactly when the service accepted the mail. Attachments (a leading "file://" is
    // accepted) must exist until this returns; one that cannot be opened is left out.
    virtual QNetworkReply *sendEmail(const QString &senderName, QList<QString> recipients, const QString &subject,
        const QString &text, QList<QString> attachments);

private:
    QNetworkAccessManager *m_networkManager = nullptr;
};

#endif // MAILCLIENT_H
