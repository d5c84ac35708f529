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

// The first complete line of `buffer`, if one has arrived.
std::optional<QByteArray> takeLine(QByteArray &buffer)
{
    const qsizetype end = buffer.indexOf('\n');
    if (end < 0) {
        return std::nullopt;
    }
    const QByteArray line = buffer.left(end).trimmed();
    buffer.remove(0, end + 1);
    return line;
}

// The first complete line of `buffer` that is QEMU's answer to a command, if one has arrived.
std::optional<QByteArray> takeReply(QByteArray &buffer)
{
    while (const std::optional<QByteArray> found = takeLine(buffer)) {
        const QByteArray line = *found;
        const QJsonObject message = QJsonDocument::fromJson(line).object();
        if (message.contains(QStringLiteral("return")) || message.contains(QStringLiteral("error"))) {
            return line;
        }
    }
    return std::nullopt;
}

// Reads into `buffer` until `take` finds what it looks for there.
QCoro::Task<QByteArray> readUntil(UnixSocketConnection *connection, QByteArray *buffer, int timeoutMs,
                                  std::optional<QByteArray> (*take)(QByteArray &))
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (auto found = take(*buffer)) {
            co_return *found;
        }
        const QByteArray chunk = co_await connection->read(4096, int(qMax<qint64>(1, deadline.remainingTime())));
        if (chunk.isEmpty()) {
            throw CalvoraError::internalError(QStringLiteral("Failed to read from QMP socket."));
        }
        *buffer += chunk;
    }
}

QCoro::Task<QByteArray> nextLine(UnixSocketConnection *connection, QByteArray *buffer, int timeoutMs)
{
    return readUntil(connection, buffer, timeoutMs, &takeLine);
}

// The next reply line; greeting and event lines on the way are skipped.
QCoro::Task<QByteArray> nextReply(UnixSocketConnection *connection, QByteArray *buffer, int timeoutMs)
{
    return readUntil(connection, buffer, timeoutMs, &takeReply);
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
    QByteArray reply;
    if (!wantReply) {
        // One read per message, as QEMU sends them: the reply itself is not looked at.
        co_await connection->read(4096, ioTimeout); // greeting
        co_await connection->write(frame(QStringLiteral("qmp_capabilities")), ioTimeout);
        co_await connection->read(4096, ioTimeout);
        co_await connection->write(frame(command), ioTimeout);
        reply = co_await connection->read(4096, ioTimeout);
    } else {
        // Whole lines, so a greeting or reply split by the transport is never taken for the next one.
        QByteArray buffer;
        co_await nextLine(connection.get(), &buffer, ioTimeout); // greeting
        co_await connection->write(frame(QStringLiteral("qmp_capabilities")), ioTimeout);
        co_await nextReply(connection.get(), &buffer, ioTimeout);
        co_await connection->write(frame(command), ioTimeout);
        reply = co_await nextReply(connection.get(), &buffer, ioTimeout);
    }
    connection->close();
    co_return reply;
}

} // namespace calvora
