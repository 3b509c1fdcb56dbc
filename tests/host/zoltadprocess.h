// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ZOLTADPROCESS_H
#define ZOLTADPROCESS_H

#include <QObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

// zoltad from the build tree as a child process, on the system bus given (a private one: the daemon registers
// its energy-manager service there and the plug-in talks to it). Waiting runs the event loop, so output keeps
// arriving while a test waits.
class ZoltadProcess : public QObject
{
public:
    explicit ZoltadProcess(const QString &busAddress)
        : m_busAddress(busAddress)
    {
        connect(&m_process, &QProcess::readyReadStandardOutput, this,
            [this] { m_stdout += m_process.readAllStandardOutput(); });
        connect(&m_process, &QProcess::readyReadStandardError, this,
            [this] { m_stderr += m_process.readAllStandardError(); });
    }

    ~ZoltadProcess() override
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // An environment variable for the daemon on top of the test's own, from the next start() on.
    void setEnvironmentValue(const QString &name, const QString &value) { m_extraEnvironment.insert(name, value); }

    // Starts the daemon and returns the JSON-RPC port it announces, or 0 (with the daemon's output as a warning)
    // when it stopped or never announced one.
    quint16 start(const QString &dataDir, const QString &thingsFile)
    {
        m_stdout.clear();
        m_stderr.clear();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_busAddress);
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("ChargingSessions.debug=true"));
        environment.insert(m_extraEnvironment);
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(ZOLTAD_EXECUTABLE),
            {QStringLiteral("--data-dir"), dataDir, QStringLiteral("--things"), thingsFile,
                QStringLiteral("--jsonrpc-port"), QStringLiteral("0")});

        const QRegularExpression listening(QStringLiteral("JSON-RPC server listening on 127\\.0\\.0\\.1:(\\d+)"));
        QRegularExpressionMatch match;
        const bool settled = QTest::qWaitFor(
            [&] {
                match = listening.match(QString::fromUtf8(m_stdout));
                return match.hasMatch() || m_process.state() == QProcess::NotRunning;
            },
            30000);
        if (!settled)
            qWarning() << "zoltad neither announced its port nor stopped";
        if (!match.hasMatch()) {
            qWarning().noquote() << "zoltad gave no JSON-RPC port:" << m_stdout << m_stderr;
            return 0;
        }
        return match.captured(1).toUShort();
    }

    // Sends the signal to the daemon's pid and waits until it has gone.
    bool stop(int signalNumber)
    {
        if (m_process.state() == QProcess::NotRunning)
            return true;
        ::kill(static_cast<pid_t>(m_process.processId()), signalNumber);
        const bool finished = m_process.waitForFinished(30000);
        m_stdout += m_process.readAllStandardOutput();
        m_stderr += m_process.readAllStandardError();
        return finished;
    }

    // True once the daemon's log (stderr) holds the text at or after the byte offset given.
    bool waitForLog(const QByteArray &text, qsizetype from = 0, int timeout = 10000)
    {
        return QTest::qWaitFor([&] { return m_stderr.indexOf(text, from) >= 0; }, timeout);
    }

    QProcess &process() { return m_process; }
    QByteArray standardOutput() const { return m_stdout; }
    QByteArray standardError() const { return m_stderr; }

private:
    QString m_busAddress;
    QProcessEnvironment m_extraEnvironment;
    QProcess m_process;
    QByteArray m_stdout;
    QByteArray m_stderr;
};

#endif // ZOLTADPROCESS_H
