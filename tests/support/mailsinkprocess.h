// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MAILSINKPROCESS_H
#define MAILSINKPROCESS_H

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

class QProcess;
class QTemporaryDir;

// zolta-mail-sink from the build tree as a child process, on a port the system picks, storing messages in a
// temporary directory of its own. start() in initTestCase, stop() (or the destructor) ends it by its pid.
class MailSinkProcess
{
public:
    static constexpr const char *username = "api";
    static constexpr const char *key = "sink-test-key";

    MailSinkProcess();
    ~MailSinkProcess();
    MailSinkProcess(const MailSinkProcess &) = delete;
    MailSinkProcess &operator=(const MailSinkProcess &) = delete;

    bool start();
    void stop();
    quint16 port() const;
    QString storeDir() const;

    // "ok", "500", "401" or "hang"; true once the sink confirmed the switch.
    bool setAnswer(const QString &answer);

    // Writes chargingsessions-mail.conf into the directory, pointing at this sink. A timeout of 0 leaves the
    // key out; the key given replaces the right one.
    bool writeSettings(
        const QString &settingsDir, int timeoutSeconds = 0, const QString &keyOverride = QString()) const;

    // Complete messages in the order they arrived, each with "directory" added.
    QList<QJsonObject> messages() const;
    // Requests the sink has seen, answered or not.
    int requestCount();
    // Removes every stored message.
    void clearMessages() const;

private:
    std::unique_ptr<QTemporaryDir> m_store;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
    quint16 m_port = 0;
};

#endif // MAILSINKPROCESS_H
