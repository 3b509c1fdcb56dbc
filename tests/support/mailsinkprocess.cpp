// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailsinkprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

MailSinkProcess::MailSinkProcess() = default;

MailSinkProcess::~MailSinkProcess()
{
    stop();
}

bool MailSinkProcess::start()
{
    // Each start gets a new store; replacing the pointer removes any earlier temporary directory
    // along with its messages.
    m_store = std::make_unique<QTemporaryDir>();
    m_process = std::make_unique<QProcess>();
    // The sink's stderr goes straight to the test's stderr, so only stdout collects in m_output.
    // The listening line and the request lines are parsed from there.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral(ZOLTA_MAIL_SINK_EXECUTABLE),
        {QStringLiteral("--store"), m_store->path(), QStringLiteral("--username"), QString::fromLatin1(username),
            QStringLiteral("--key"), QString::fromLatin1(key)});
    if (!m_process->waitForStarted(10000))
        return false;
    const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QDeadlineTimer deadline(10000);
    // Output accumulates across reads because the line may arrive in pieces, and each pass matches
    // against everything read so far. If the sink exits first, start() fails at once instead of
    // waiting out the deadline.
    while (!deadline.hasExpired()) {
        m_process->waitForReadyRead(100);
        m_output += m_process->readAllStandardOutput();
        const QRegularExpressionMatch match = listening.match(QString::fromUtf8(m_output));
        if (match.hasMatch()) {
            m_port = match.captured(1).toUShort();
            return true;
        }
        if (m_process->state() == QProcess::NotRunning)
            return false;
    }
    return false;
}

void MailSinkProcess::stop()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    m_process.reset();
}

quint16 MailSinkProcess::port() const
{
    return m_port;
}

QString MailSinkProcess::storeDir() const
{
    return m_store ? m_store->path() : QString();
}

bool MailSinkProcess::setAnswer(const QString &answer)
{
    const QByteArray confirmation = "answer " + answer.toUtf8() + '\n';
    // The search starts after everything already read. An earlier identical confirmation, from
    // setting the same answer twice, then does not count. For example, setAnswer("500") waits for
    // a fresh "answer 500\n".
    const qsizetype from = m_output.size();
    m_process->write(confirmation);
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        m_process->waitForReadyRead(100);
        m_output += m_process->readAllStandardOutput();
        if (m_output.indexOf(confirmation, from) >= 0)
            return true;
    }
    return false;
}

bool MailSinkProcess::writeSettings(const QString &settingsDir, int timeoutSeconds, const QString &keyOverride) const
{
    QSettings settings(settingsDir + QStringLiteral("/chargingsessions-mail.conf"), QSettings::IniFormat);
    // clear() drops keys from an earlier call, so a timeoutSeconds written before does not survive
    // a call with 0.
    settings.clear();
    settings.beginGroup(QStringLiteral("mailService"));
    settings.setValue(
        QStringLiteral("url"), QStringLiteral("http://127.0.0.1:%1/v3/reports.test/messages").arg(m_port));
    settings.setValue(QStringLiteral("sender"), QStringLiteral("reports@reports.test"));
    settings.setValue(QStringLiteral("username"), QString::fromLatin1(username));
    // An empty override means the sink's own key.
    settings.setValue(QStringLiteral("key"), keyOverride.isEmpty() ? QString::fromLatin1(key) : keyOverride);
    if (timeoutSeconds > 0)
        settings.setValue(QStringLiteral("timeoutSeconds"), timeoutSeconds);
    settings.endGroup();
    settings.sync();
    // As a deployment keeps it: the file holds the key, and the mail client warns when others may read it.
    return settings.status() == QSettings::NoError
        && QFile::setPermissions(settings.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QList<QJsonObject> MailSinkProcess::messages() const
{
    QList<QJsonObject> messages;
    const QDir store(storeDir());
    // Entries are sorted by directory name. A directory without a readable message.json is
    // skipped.
    for (const QString &name : store.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        QFile file(store.filePath(name) + QStringLiteral("/message.json"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Text that is not a JSON document yields an empty object, which is still appended with
        // only "directory" in it.
        QJsonObject message = QJsonDocument::fromJson(file.readAll()).object();
        message.insert(QStringLiteral("directory"), store.filePath(name));
        messages.append(message);
    }
    return messages;
}

int MailSinkProcess::requestCount()
{
    m_output += m_process->readAllStandardOutput();
    // Counts lines that begin with "request ": each one after a newline, plus one if the output
    // itself begins with it. For example, "listening…\nrequest a\nrequest b\n" gives 2. m_output
    // keeps everything, so the count never goes down.
    return static_cast<int>(m_output.count("\nrequest ") + (m_output.startsWith("request ") ? 1 : 0));
}

void MailSinkProcess::clearMessages() const
{
    const QDir store(storeDir());
    // Each message directory is removed with all its content.
    for (const QString &name : store.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        QDir(store.filePath(name)).removeRecursively();
}
