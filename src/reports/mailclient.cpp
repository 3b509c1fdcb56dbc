// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailclient.h"

#include "chargingsessionslogging.h"
#include "plaininiformat.h"
#include "zoltasettings.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QTimer>
#include <QUrl>

namespace {

// A service that takes the request and never answers must not hold up every later report.
constexpr int defaultTimeoutSeconds = 120;

// Filled by readSettings(); credential is "username:key" in the form Basic authentication encodes.
struct MailServiceSettings
{
    QUrl url;
    QByteArray sender;
    QByteArray credential;
    // Stays 120 unless the file holds a positive whole number of seconds.
    int timeoutSeconds = defaultTimeoutSeconds;
};

// False, after a warning that names the file (never its values), when it is missing or lacks an entry.
bool readSettings(MailServiceSettings *settings)
{
    const QString fileName = MailClient::settingsFileName();
    if (!QFileInfo::exists(fileName)) {
        qCWarning(dcChargingSessions()) << "Cannot send email. The mail service settings file is missing:" << fileName;
        return false;
    }
    // Read through PlainIniFormat, so values are plain texts and serialized Qt values are ignored.
    QSettings file(fileName, PlainIniFormat::format());
    file.beginGroup(QStringLiteral("mailService"));
    const QString url = file.value(QStringLiteral("url")).toString().trimmed();
    const QString sender = file.value(QStringLiteral("sender")).toString().trimmed();
    // Username and key are not trimmed, so blanks around them become part of the credential.
    const QString username = file.value(QStringLiteral("username")).toString();
    const QString key = file.value(QStringLiteral("key")).toString();
    const QVariant timeout = file.value(QStringLiteral("timeoutSeconds"));
    file.endGroup();

    settings->url = QUrl(url, QUrl::TolerantMode);
    // The status is checked after reading, so a file that could not be read or parsed also counts
    // as incomplete.
    if (file.status() != QSettings::NoError || url.isEmpty() || !settings->url.isValid() || sender.isEmpty()
        || username.isEmpty() || key.isEmpty()) {
        qCWarning(dcChargingSessions()) << "Cannot send email. The mail service settings are incomplete in" << fileName
                                        << "(group [mailService] needs url, sender, username and key)";
        return false;
    }
    settings->sender = sender.toUtf8();
    settings->credential = username.toUtf8() + ':' + key.toUtf8();
    if (timeout.isValid()) {
        bool ok = false;
        // Read as text: "90" gives 90 seconds, while "0", "-5" or "abc" log a warning and keep the
        // default.
        const int seconds = timeout.toString().toInt(&ok);
        if (ok && seconds > 0)
            settings->timeoutSeconds = seconds;
        else
            qCWarning(dcChargingSessions())
                << "Ignoring invalid timeoutSeconds in" << fileName << "- using" << defaultTimeoutSeconds;
    }
    return true;
}

// A quoted header parameter cannot hold quotes, backslashes or line breaks.
QString headerParameter(QString text)
{
    for (QChar &c : text) {
        // Example: a file named a"b.csv is announced as a-b.csv.
        if (c == QLatin1Char('"') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            c = QLatin1Char('-');
    }
    return text;
}

QHttpPart textPart(const QString &name, const QByteArray &body)
{
    QHttpPart part;
    // The name goes into the header unescaped; every caller passes a fixed name.
    part.setRawHeader("Content-Disposition", QStringLiteral("form-data; name=\"%1\"").arg(name).toUtf8());
    part.setBody(body);
    return part;
}

// A reply that was never sent: it finishes with the error from the event loop, as a posted one would.
class UnsentMailReply : public QNetworkReply
{
public:
    // The error is set at once, but finished() is emitted from the event loop, so a caller that
    // connects after sendEmail() returns still receives it, exactly once.
    UnsentMailReply(const QString &reason, QObject *parent)
        : QNetworkReply(parent)
    {
        setOpenMode(QIODevice::ReadOnly);
        setError(QNetworkReply::ProtocolFailure, reason);
        QTimer::singleShot(0, this, [this] {
            setFinished(true);
            emit errorOccurred(error());
            emit finished();
        });
    }

    // Nothing is in flight, so there is nothing to abort.
    void abort() override { }

protected:
    // There is no body to read.
    qint64 readData(char *, qint64) override { return -1; }
};

} // namespace

MailClient::MailClient(QObject *parent)
    : QObject(parent)
    , m_networkManager(new QNetworkAccessManager(this))
{
    warnIfSettingsFileIsShared();
}

void MailClient::warnIfSettingsFileIsShared()
{
    const QString fileName = settingsFileName();
    const QFileInfo info(fileName);
    if (!info.exists())
        return;
    // Any read bit for group or others triggers the warning; write and execute bits are not looked
    // at.
    if (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)) {
        qCWarning(dcChargingSessions()) << "The mail service settings file" << fileName
                                        << "is readable by other users, but it holds the mail service key."
                                        << "Make it readable by its owner only (chmod 600).";
    }
}

QString MailClient::settingsFileName()
{
    return ZoltaSettings::settingsPath() + QStringLiteral("/chargingsessions-mail.conf");
}

QString MailClient::errorText(const QNetworkReply *reply)
{
    QString text = reply->errorString();
    const QUrl url = reply->url();
    if (!url.isEmpty()) {
        // Every form the URL can take in an error text (plain, display form, without user info) is
        // replaced, so the logged text never shows the endpoint or any credential in it.
        for (const QString &form : {url.toString(), url.toDisplayString(), url.toString(QUrl::RemoveUserInfo)}) {
            if (!form.isEmpty())
                text.replace(form, QStringLiteral("the mail service"));
        }
    }
    return text;
}

QNetworkReply *MailClient::sendEmail(const QString &senderName, QList<QString> recipients, const QString &subject,
    const QString &text, QList<QString> attachments)
{
    qCDebug(dcChargingSessions()) << "Sending reports as" << senderName << "to" << recipients << "subject:" << subject;

    MailServiceSettings settings;
    if (!readSettings(&settings)) {
        // A missing or incomplete file gives the caller the same kind of reply as a failed post,
        // so there is one path for success and failure.
        return new UnsentMailReply(
            QStringLiteral("The mail service settings in %1 are missing or incomplete").arg(settingsFileName()), this);
    }

    auto *multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    // The from field is "Name <address>", with the address taken from the settings file, never
    // from the caller.
    multiPart->append(textPart(QStringLiteral("from"), senderName.toUtf8() + " <" + settings.sender + ">"));
    for (const QString &recipient : recipients)
        multiPart->append(textPart(QStringLiteral("to"), recipient.toUtf8()));
    multiPart->append(textPart(QStringLiteral("subject"), subject.toUtf8()));
    multiPart->append(textPart(QStringLiteral("text"), text.toUtf8()));

    for (const QString &attachment : attachments) {
        QString path = attachment;
        path.remove(QStringLiteral("file://"));
        // Parented to the multipart, so the file is closed and deleted together with it.
        auto *file = new QFile(path, multiPart);
        if (!file->open(QIODevice::ReadOnly)) {
            delete file;
            // An attachment that cannot be opened is dropped without a warning, and the mail goes
            // out without it.
            continue;
        }
        const QString disposition
            = QStringLiteral("form-data; name=\"attachment\"; filename=\"%1\"; contentType=\"text/csv\"")
                  .arg(headerParameter(QFileInfo(attachment).fileName()));
        qCDebug(dcChargingSessions()) << "Attache file" << attachment << disposition;
        QHttpPart part;
        part.setRawHeader("Content-Disposition", disposition.toUtf8());
        part.setBodyDevice(file);
        multiPart->append(part);
    }

    QNetworkRequest request(settings.url);
    // The credential is sent only in this header, base64-encoded as Basic authentication requires.
    request.setRawHeader("Authorization", "Basic " + settings.credential.toBase64());
    request.setHeader(
        QNetworkRequest::ContentTypeHeader, QByteArray("multipart/form-data; boundary=") + multiPart->boundary());
    // Seconds to milliseconds: the default 120 becomes 120000; Qt aborts the transfer when no data
    // moves for that long.
    request.setTransferTimeout(settings.timeoutSeconds * 1000);

    QNetworkReply *reply = m_networkManager->post(request, multiPart);
    // The multipart and its files now live as long as the reply and are deleted with it.
    multiPart->setParent(reply);
    return reply;
}
