#include "virtualization/qemu/QMPClient.h"

#include "virtualization/CalvoraError.h"
#include "virtualization/qemu/AsyncWait.h"
#include "virtualization/qemu/UnixSocketConnection.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <sys/stat.h>

namespace calvora {

namespace {

bool entryExists(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// The first complete line of `buffer` that is QEMU's answer to a command, if one has arrived.
std::optional<QByteArray> takeReply(QByteArray &buffer)
{
    qsizetype end;
    while ((end = buffer.indexOf('\n')) >= 0) {
        const QByteArray line = buffer.left(end).trimmed();
        buffer.remove(0, end + 1);
        const QJsonObject message = QJsonDocument::fromJson(line).object();
        if (message.contains(QStringLiteral("return")) || message.contains(QStringLiteral("error"))) {
            return line;
        }
    }
    return std::nullopt;
}

} // namespace

QMPClient::QMPClient(QString socketPath) : m_socketPath(std::move(socketPath)) {}

QByteArray QMPClient::frame(const QString &command)
{
    return QByteArrayLiteral("{\"execute\":\"") + command.toUtf8() + QByteArrayLiteral("\"}\n");
}

QCoro::Task<> QMPClient::send(QString command)
{
    co_await exchange(std::move(command), false);
}

QCoro::Task<QByteArray> QMPClient::execute(QString command)
{
    co_return co_await exchange(std::move(command), true);
}

QCoro::Task<QByteArray> QMPClient::exchange(QString command, bool wantReply)
{
    // Copies: the client may be replaced while this call is suspended.
    const QString path = m_socketPath;
    const int ioTimeout = ioTimeoutMs;

    QDeadlineTimer deadline(socketWaitTimeoutMs);
    for (;;) {
        if (deadline.hasExpired()) {
            throw CalvoraError::internalError(QStringLiteral("Timed out waiting for QMP socket."));
        }
        if (entryExists(path)) {
            break;
        }
        co_await delay(50);
    }

    auto connection = std::make_unique<UnixSocketConnection>(path);
    co_await connection->read(4096, ioTimeout); // greeting
    co_await connection->write(frame(QStringLiteral("qmp_capabilities")), ioTimeout);
    co_await connection->read(4096, ioTimeout);
    co_await connection->write(frame(command), ioTimeout);

    QByteArray reply;
    if (!wantReply) {
        reply = co_await connection->read(4096, ioTimeout);
    } else {
        QByteArray buffer;
        QDeadlineTimer replyDeadline(ioTimeout);
        for (;;) {
            const QByteArray chunk = co_await connection->read(4096, int(qMax<qint64>(1, replyDeadline.remainingTime())));
            if (chunk.isEmpty()) {
                throw CalvoraError::internalError(QStringLiteral("Failed to read from QMP socket."));
            }
            buffer += chunk;
            if (auto line = takeReply(buffer)) {
                reply = *line;
                break;
            }
        }
    }
    connection->close();
    co_return reply;
}

} // namespace calvora
