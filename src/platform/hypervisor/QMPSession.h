#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <chrono>

namespace calvora::hypervisor {

// One persistent QMP session with a running QEMU over its Unix socket: the greeting, capability
// negotiation, commands answered in order, and asynchronous events. Every wait has a time limit so
// a hung QEMU never blocks the caller for good.
class QMPSession : public QObject {
    Q_OBJECT
public:
    explicit QMPSession(QObject *parent = nullptr);
    ~QMPSession() override;

    static constexpr std::chrono::milliseconds defaultTimeout{5000};

    // Connects to the socket, reads the greeting and leaves the negotiation mode. Throws
    // HypervisorError when the socket cannot be reached or QEMU does not answer in time.
    QCoro::Task<> open(QString socketPath, std::chrono::milliseconds timeout = defaultTimeout);
    // Tries to connect once (the socket may not exist yet); true when connected.
    QCoro::Task<bool> tryConnect(QString socketPath);
    // On a connected socket: reads the greeting and sends qmp_capabilities.
    QCoro::Task<> negotiate(std::chrono::milliseconds timeout = defaultTimeout);

    // Runs one command and returns its "return" value. Throws HypervisorError with QEMU's own
    // description when it answers with an error, when the session ends first or on time-out.
    QCoro::Task<QJsonValue> execute(QString command, QJsonObject arguments = {},
                                    std::chrono::milliseconds timeout = defaultTimeout);

    // Reads and handles every message already waiting on the socket, without waiting for more.
    void readPendingMessages();

    bool isOpen() const { return m_negotiated && m_socket.state() == QLocalSocket::ConnectedState; }
    void close();

Q_SIGNALS:
    // An asynchronous event from QEMU, e.g. "SHUTDOWN" with {"guest": true, "reason": …}.
    void eventReceived(const QString &name, const QJsonObject &data);
    // The connection ended (QEMU exited or closed it).
    void disconnected();

    // Internal: a reply or the greeting arrived.
    void replyArrived();

private:
    void onReadyRead();
    void handleMessage(const QJsonObject &message);
    // Waits until the predicate holds, the session ends or the time is up; false on time-out or end.
    QCoro::Task<bool> waitFor(std::chrono::milliseconds timeout, quint64 id);

    QLocalSocket m_socket;
    QByteArray m_buffer;
    bool m_greeted = false;
    bool m_negotiated = false;
    quint64 m_nextId = 1;
    QHash<quint64, QJsonObject> m_replies;
    // Commands still awaited; a reply that arrives after its command gave up is dropped.
    QSet<quint64> m_pending;
};

} // namespace calvora::hypervisor
