#pragma once

#include "qemu/QEMUTestSupport.h"

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <sys/socket.h>

namespace calvora::test {

// A scripted QMP server on a Unix socket, served from the test's own event loop.
class FakeQMPServer : public QObject {
public:
    enum class Behaviour {
        answer,        // greeting, then one reply line per received line
        silent,        // accepts and never sends anything
        closeAtOnce,   // closes each connection right after accepting it
        errorReplies,  // like answer, but the command (not the negotiation) gets an error reply
        eventsFirst,   // like answer, but an event line comes before each reply
        slowGreeting,  // like answer, but the greeting arrives in two parts, the second a little later
        leftoverFirst, // like answer, but output an earlier client left unread comes before the greeting
    };

    explicit FakeQMPServer(Behaviour behaviour) : m_behaviour(behaviour)
    {
        connect(&m_server, &QLocalServer::newConnection, this, [this] { acceptAll(); });
    }

    // Listens at `path`, also again after the file was removed while the server was listening.
    bool listen(const QString &path)
    {
        m_server.close();
        QLocalServer::removeServer(path);
        return m_server.listen(path);
    }

    // Binds and listens with the plain socket calls, which take any path the address holds (up to
    // its full length), and serves that socket.
    bool listenOnNewSocket(const QString &path)
    {
        const int fd = bindUnixSocket(path);
        if (fd < 0 || ::listen(fd, 4) != 0) {
            return false;
        }
        return m_server.listen(qintptr(fd));
    }

    // Everything received, over all connections, in arrival order.
    QByteArray received;
    int connections = 0;
    // Connections the client has not closed yet.
    int openConnections() const
    {
        int open = 0;
        for (const auto &socket : m_sockets) {
            open += socket && socket->state() == QLocalSocket::ConnectedState ? 1 : 0;
        }
        return open;
    }

    static QByteArray greeting()
    {
        return QByteArrayLiteral(
            R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}, "package": ""}, "capabilities": ["oob"]}})"
            "\r\n");
    }

private:
    void acceptAll()
    {
        while (QLocalSocket *socket = m_server.nextPendingConnection()) {
            ++connections;
            m_sockets.append(socket);
            switch (m_behaviour) {
            case Behaviour::closeAtOnce:
                socket->abort();
                break;
            case Behaviour::silent:
                connect(socket, &QLocalSocket::readyRead, socket, [this, socket] { received += socket->readAll(); });
                break;
            case Behaviour::slowGreeting: {
                const QByteArray text = greeting();
                socket->write(text.left(20));
                QPointer<QLocalSocket> later(socket);
                QTimer::singleShot(100, socket, [later, text] { later->write(text.mid(20)); });
                connect(socket, &QLocalSocket::readyRead, socket, [this, socket] { answer(socket); });
                break;
            }
            case Behaviour::leftoverFirst:
                socket->write(R"({"timestamp": {"seconds": 1, "microseconds": 2}, "event": "STOP"})" "\r\n"
                              R"({"return": {}})" "\r\n");
                socket->write(greeting());
                connect(socket, &QLocalSocket::readyRead, socket, [this, socket] { answer(socket); });
                break;
            default:
                socket->write(greeting());
                connect(socket, &QLocalSocket::readyRead, socket, [this, socket] { answer(socket); });
                break;
            }
        }
    }

    void answer(QLocalSocket *socket)
    {
        QByteArray &pending = m_pending[socket];
        const QByteArray bytes = socket->readAll();
        received += bytes;
        pending += bytes;
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            const bool negotiation = line.contains("qmp_capabilities");
            if (m_behaviour == Behaviour::eventsFirst) {
                socket->write(R"({"timestamp": {"seconds": 1, "microseconds": 2}, "event": "RESUME"})" "\r\n");
            }
            if (m_behaviour == Behaviour::errorReplies && !negotiation) {
                socket->write(R"({"error": {"class": "GenericError", "desc": "refused"}})" "\r\n");
            } else if (negotiation) {
                socket->write(R"({"return": {}})" "\r\n");
            } else { // names the command, so a test sees which request was answered
                const QByteArray name = QJsonDocument::fromJson(line).object().value("execute").toString().toUtf8();
                socket->write(R"({"return": {"answered": ")" + name + "\"}}\r\n");
            }
        }
    }

    Behaviour m_behaviour;
    QLocalServer m_server;
    QList<QPointer<QLocalSocket>> m_sockets;
    QHash<QLocalSocket *, QByteArray> m_pending;
};

} // namespace calvora::test
