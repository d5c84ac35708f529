#pragma once

#include "QEMUTestSupport.h"

#include "qemu/QEMURun.h"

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

// A scripted QMP server on a Unix socket, served from the test's own event loop. Replies carry the
// id of their command, as QEMU's do.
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
        otherIdsFirst, // like answer, but replies with other ids (and ids that only look alike) come first
        eventFlood,    // negotiates, then answers no command and sends events without end
        endlessLine,   // sends a 100 MB line without a line feed instead of a greeting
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

    // Stops listening and leaves a socket file nobody listens on at `path`, as an ended QEMU does.
    void endLikeQEMU(const QString &path)
    {
        m_server.close();
        if (!isSocket(path)) {
            makeStaleSocket(path);
        }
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
    // Bytes the flooding modes have sent so far.
    qint64 floodBytes = 0;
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

    // Sends an event line to every open connection.
    void sendEvent(const QString &name, const QJsonObject &data)
    {
        const QJsonObject event{{"event", name}, {"data", data}, {"timestamp", QJsonObject{{"seconds", 1}, {"microseconds", 2}}}};
        for (const auto &socket : m_sockets) {
            if (socket && socket->state() == QLocalSocket::ConnectedState) {
                socket->write(QJsonDocument(event).toJson(QJsonDocument::Compact) + "\r\n");
            }
        }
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
            case Behaviour::endlessLine:
                startFlood(socket, false);
                break;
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
            const QJsonObject request = QJsonDocument::fromJson(line).object();
            const bool negotiation = request.value("execute").toString() == "qmp_capabilities";
            const QJsonValue id = request.value("id");
            if (m_behaviour == Behaviour::eventsFirst) {
                socket->write(R"({"timestamp": {"seconds": 1, "microseconds": 2}, "event": "RESUME"})" "\r\n");
            }
            if (m_behaviour == Behaviour::eventFlood && !negotiation) {
                startFlood(socket, true);
                continue;
            }
            if (m_behaviour == Behaviour::otherIdsFirst && !negotiation) {
                // None of these is the command's own id, though a careless reader might take them
                // for it: another number, the id with a fraction, a number out of range, the id as
                // text, and no id at all.
                const QByteArray own = QByteArray::number(id.toInteger());
                for (const QByteArray &other : {QByteArray::number(id.toInteger() + 1000), own + ".5",
                                                QByteArray("1e300"), "\"" + own + "\""}) {
                    socket->write(R"({"return": {"answered": "someone else"}, "id": )" + other + "}\r\n");
                }
                socket->write(R"({"return": {"answered": "nobody"}})" "\r\n");
            }
            QJsonObject reply;
            if (m_behaviour == Behaviour::errorReplies && !negotiation) {
                reply.insert("error", QJsonObject{{"class", "GenericError"}, {"desc", "refused"}});
            } else if (negotiation) {
                reply.insert("return", QJsonObject());
            } else { // names the command, so a test sees which request was answered
                reply.insert("return", QJsonObject{{"answered", request.value("execute").toString()}});
            }
            if (!id.isUndefined()) {
                reply.insert("id", id);
            }
            socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + "\r\n");
        }
    }

    // Writes events (or one endless line) for as long as the connection lasts, a batch per turn of
    // the event loop and only while the client keeps reading, so the server holds little itself.
    void startFlood(QLocalSocket *socket, bool events)
    {
        static constexpr qint64 lineBytes = 100LL * 1000 * 1000;
        QPointer<QLocalSocket> target(socket);
        auto *timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [this, target, timer, events] {
            if (!target || target->state() != QLocalSocket::ConnectedState) {
                timer->stop();
                return;
            }
            if (target->bytesToWrite() > 256 * 1024) {
                return;
            }
            QByteArray batch;
            if (events) {
                for (int i = 0; i < 256; ++i) {
                    batch += R"({"timestamp": {"seconds": 1, "microseconds": 2}, "event": "RTC_CHANGE", "data": {"offset": 0}})" "\r\n";
                }
            } else {
                batch = QByteArray(int(qMin<qint64>(64 * 1024, lineBytes - floodBytes)), 'x');
                if (batch.isEmpty()) {
                    timer->stop();
                    return;
                }
            }
            floodBytes += batch.size();
            target->write(batch);
        });
        timer->start(0);
    }

    Behaviour m_behaviour;
    QLocalServer m_server;
    QList<QPointer<QLocalSocket>> m_sockets;
    QHash<QLocalSocket *, QByteArray> m_pending;
};

// Serves what a stand-in QEMU of a run does not: as soon as the run has launched its QEMU, a scripted
// QMP server answers on the run's control socket and something listens on its display socket; when
// the stand-in ends, its control socket goes with it, as QEMU's does.
class StandInRunServer {
public:
    explicit StandInRunServer(QEMURun &run, FakeQMPServer::Behaviour behaviour = FakeQMPServer::Behaviour::answer)
        : qmp(behaviour), m_run(&run)
    {
        QObject::connect(&run, &QEMURun::launched, &qmp, [this] {
            qmp.listen(m_run->paths().qmpSocket);
            if (serveDisplay) {
                listenOnDisplay();
            }
        });
        QObject::connect(&run.qemu(), &QEMUProcessRunner::exited, &qmp,
                         [this] { qmp.endLikeQEMU(m_run->paths().qmpSocket); });
    }
    ~StandInRunServer()
    {
        if (m_display >= 0) {
            ::close(m_display);
        }
    }
    StandInRunServer(const StandInRunServer &) = delete;
    StandInRunServer &operator=(const StandInRunServer &) = delete;

    // (Again) listens on the run's display socket.
    bool listenOnDisplay()
    {
        if (m_display >= 0) {
            ::close(m_display);
        }
        m_display = bindUnixSocket(m_run->paths().displaySocket);
        return m_display >= 0 && ::listen(m_display, 4) == 0;
    }

    FakeQMPServer qmp;
    bool serveDisplay = true;

private:
    QEMURun *m_run;
    int m_display = -1;
};

} // namespace calvora::test
