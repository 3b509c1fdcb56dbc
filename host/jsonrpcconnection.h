// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef JSONRPCCONNECTION_H
#define JSONRPCCONNECTION_H

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

// One accepted TCP connection of the JSON-RPC server, on its socket descriptor.
//
// QTcpSocket closes the whole socket as soon as the peer shuts down its sending side, and drops what is
// still to be written. Clients such as `echo '…' | nc -N` send their requests and then shut down their
// sending side while they wait for the answers; this connection keeps writing after the peer's end of
// input (readFinished()) until the server closes it.
class JsonRpcConnection : public QObject
{
    Q_OBJECT
public:
    // Output not taken by a peer that does not read is bounded: beyond this the connection is dropped.
    static constexpr qsizetype maxPendingOutput = 64 * 1024 * 1024;

    // Takes ownership of the connected socket descriptor.
    explicit JsonRpcConnection(qintptr socketDescriptor, QObject *parent = nullptr);
    ~JsonRpcConnection() override;

    // "address:port" of the peer, for log lines.
    QString peerName() const { return m_peerName; }

    bool isOpen() const { return m_descriptor >= 0; }
    // True once the peer has shut down its sending side (or closed the connection).
    bool isReadFinished() const { return m_readFinished; }

    void write(const QByteArray &data);
    // Closes once everything written so far has gone out.
    void closeAfterWrites();
    // Closes at once; what is not written yet is dropped.
    void abort();

signals:
    void received(const QByteArray &data);
    void readFinished();
    // The socket is closed: by closeAfterWrites(), abort(), or because the peer is gone.
    void closed();

private:
    void onReadable();
    void flush();
    void closeSocket();

    int m_descriptor = -1;
    QString m_peerName;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_output;
    bool m_readFinished = false;
    bool m_closeRequested = false;
};

#endif // JSONRPCCONNECTION_H
