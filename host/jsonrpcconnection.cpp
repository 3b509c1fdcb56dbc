// SPDX-License-Identifier: GPL-3.0-or-later
#include "jsonrpcconnection.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Wraps a connected TCP socket descriptor in a non-blocking, notifier-driven connection that
// delivers incoming bytes as received() chunks and queues outgoing bytes until the kernel takes
// them. The read notifier drives onReadable(), which reports data, end of input or errors. write()
// appends to m_output and calls flush(), which sends until the socket would block and then enables
// the write notifier to resume. closeAfterWrites() stops reading and lets flush() close once the
// queue is empty, while abort() drops the queue and closes at once; both end in closeSocket() and
// emit closed().
Q_DECLARE_LOGGING_CATEGORY(dcJsonRpc)

namespace {

// Upper bound of one recv() call in onReadable(); a larger burst arrives as several received()
// chunks, e.g. 150 KiB as 64 + 64 + 22 KiB.
const qsizetype readChunkSize = 64 * 1024;

// Formats the peer as "address:port" for log lines, or "unknown peer" if getpeername() fails; for
// a family other than IPv4 or IPv6 the port stays 0.
QString describePeer(int descriptor)
{
    sockaddr_storage storage {};
    socklen_t length = sizeof(storage);
    if (::getpeername(descriptor, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return QStringLiteral("unknown peer");
    QHostAddress address;
    quint16 port = 0;
    // setAddress() takes only the address; the port is read from the family-specific struct and
    // converted from network byte order.
    address.setAddress(reinterpret_cast<const sockaddr *>(&storage));
    if (storage.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in *>(&storage)->sin_port);
    else if (storage.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port);
    return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

} // namespace

JsonRpcConnection::JsonRpcConnection(qintptr socketDescriptor, QObject *parent)
    : QObject(parent)
    , m_descriptor(static_cast<int>(socketDescriptor))
{
    // Non-blocking mode makes recv() and send() return EAGAIN instead of stalling the event loop,
    // which onReadable() and flush() rely on.
    const int flags = ::fcntl(m_descriptor, F_GETFL);
    ::fcntl(m_descriptor, F_SETFL, flags | O_NONBLOCK);
    // Taken once here so log lines written after closeSocket(), when the descriptor is -1, still
    // name the peer.
    m_peerName = describePeer(m_descriptor);

    m_readNotifier = new QSocketNotifier(m_descriptor, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &JsonRpcConnection::onReadable);
    // Starts disabled because a writable socket would fire continuously; flush() enables it only
    // when send() reports EAGAIN.
    m_writeNotifier = new QSocketNotifier(m_descriptor, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &JsonRpcConnection::flush);
}

// Closes without emitting closed(); output still queued is not sent.
JsonRpcConnection::~JsonRpcConnection()
{
    closeSocket();
}

void JsonRpcConnection::write(const QByteArray &data)
{
    // Writes after closeAfterWrites() are refused, so nothing is queued behind the final flush.
    if (!isOpen() || m_closeRequested)
        return;
    m_output.append(data);
    // The limit counts the new data too: with 63 MiB pending, adding 2 MiB exceeds 64 MiB and
    // aborts, dropping all of it.
    if (m_output.size() > maxPendingOutput) {
        qCWarning(dcJsonRpc()) << "Client" << m_peerName << "does not read its messages; dropping the connection";
        abort();
        return;
    }
    flush();
}

// If nothing is queued, flush() closes within this call; otherwise the close happens when the
// write notifier has drained the queue.
void JsonRpcConnection::closeAfterWrites()
{
    if (!isOpen())
        return;
    m_closeRequested = true;
    m_readNotifier->setEnabled(false);
    flush();
}

// Emits closed() itself, unlike closeSocket(), so listeners learn of the close; on a closed
// connection it does nothing.
void JsonRpcConnection::abort()
{
    if (!isOpen())
        return;
    m_output.clear();
    closeSocket();
    emit closed();
}

void JsonRpcConnection::onReadable()
{
    // One bounded read per notification: the notifier fires again while data is left, and the event loop
    // serves other clients in between.
    QByteArray chunk(readChunkSize, Qt::Uninitialized);
    // A positive count is data, 0 is the peer's end of input, and a negative count is an error
    // unless errno only says to retry.
    const ssize_t count = ::recv(m_descriptor, chunk.data(), static_cast<size_t>(chunk.size()), 0);
    if (count > 0) {
        chunk.truncate(count);
        emit received(chunk);
        return;
    }
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (count < 0) {
        qCDebug(dcJsonRpc()) << "Client" << m_peerName << "read error:" << std::strerror(errno);
        abort();
        return;
    }
    // End of input: the peer may still read what we write.
    m_readNotifier->setEnabled(false);
    // Set before the signal so receivers of readFinished() already see isReadFinished() as true.
    m_readFinished = true;
    emit readFinished();
}

void JsonRpcConnection::flush()
{
    while (isOpen() && !m_output.isEmpty()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error handled below instead of a
        // SIGPIPE signal.
        const ssize_t count
            = ::send(m_descriptor, m_output.constData(), static_cast<size_t>(m_output.size()), MSG_NOSIGNAL);
        if (count > 0) {
            // A partial send removes only the bytes taken and the loop retries with the rest.
            m_output.remove(0, count);
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_writeNotifier->setEnabled(true);
            return;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // The peer is gone (EPIPE, ECONNRESET): nobody is left to read the rest.
        qCDebug(dcJsonRpc()) << "Client" << m_peerName << "write error:" << std::strerror(errno);
        abort();
        return;
    }
    // On a closed connection the loop is skipped and this returns without touching the notifiers
    // or emitting closed() again.
    if (!isOpen())
        return;
    m_writeNotifier->setEnabled(false);
    // The queue is empty here, so a pending closeAfterWrites() completes after the last byte has
    // gone out.
    if (m_closeRequested) {
        closeSocket();
        emit closed();
    }
}

void JsonRpcConnection::closeSocket()
{
    // Repeated calls do nothing once the descriptor is -1; notifiers are disabled before close()
    // so they stop watching that descriptor number.
    if (m_descriptor < 0)
        return;
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    ::shutdown(m_descriptor, SHUT_RDWR);
    ::close(m_descriptor);
    m_descriptor = -1;
}
