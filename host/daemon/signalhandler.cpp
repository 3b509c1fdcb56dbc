// SPDX-License-Identifier: GPL-3.0-or-later
#include "signalhandler.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Written from the POSIX signal handler, so it must be a plain global.
int s_signalFds[2] = {-1, -1};

// Only the low byte of the signal number is written, which holds SIGINT and SIGTERM. End 0 is
// non-blocking, so a full buffer drops the byte instead of stalling the interrupted thread.
void handleSignal(int signalNumber)
{
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    const ssize_t written = ::write(s_signalFds[0], &byte, 1);
    Q_UNUSED(written)
}

} // namespace

SignalHandler::SignalHandler(QObject *parent)
    : QObject(parent)
{
    // On failure m_notifier stays null, so isValid reports false and no handler is installed.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s_signalFds) != 0)
        return;
    ::fcntl(s_signalFds[0], F_SETFL, O_NONBLOCK);

    // The event loop watches end 1 and calls onActivated when a byte arrives.
    m_notifier = new QSocketNotifier(s_signalFds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalHandler::onActivated);

    struct sigaction action = {};
    action.sa_handler = handleSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by the signal resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// Default dispositions come back before the sockets close, so a late signal cannot write to a
// closed descriptor.
SignalHandler::~SignalHandler()
{
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    delete m_notifier;
    m_notifier = nullptr;
    for (int &fd : s_signalFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void SignalHandler::onActivated()
{
    unsigned char byte = 0;
    // One byte per activation; while more remain, the read notifier fires again until the socket
    // is drained.
    if (::read(s_signalFds[1], &byte, 1) == 1)
        emit terminationRequested(byte);
}
