#pragma once

#include "AsyncTest.h"

#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A scripted RFB server for tests: the test writes the server's bytes and reads what the client sent,
// step by step, spinning the event loop while it waits. Header-only (no moc) so the display and the
// UI tests can both use it.
namespace calvora::test {

class FakeRfbServer {
public:
    // Listens on 127.0.0.1 at a free port, or on a Unix socket when a path is given.
    explicit FakeRfbServer(const QString &unixSocketPath = QString())
    {
        if (unixSocketPath.isEmpty()) {
            m_tcp = std::make_unique<QTcpServer>();
            QObject::connect(m_tcp.get(), &QTcpServer::newConnection, [this] {
                while (QTcpSocket *socket = m_tcp->nextPendingConnection()) {
                    m_peers.emplace_back(socket);
                }
            });
            m_tcp->listen(QHostAddress::LocalHost, 0);
        } else {
            m_local = std::make_unique<QLocalServer>();
            QObject::connect(m_local.get(), &QLocalServer::newConnection, [this] {
                while (QLocalSocket *socket = m_local->nextPendingConnection()) {
                    m_peers.emplace_back(socket);
                }
            });
            QLocalServer::removeServer(unixSocketPath);
            m_local->listen(unixSocketPath);
        }
    }

    quint16 port() const { return m_tcp ? m_tcp->serverPort() : 0; }
    int connectionCount() const { return int(m_peers.size()); }
    QIODevice *peer() const { return m_peers.empty() ? nullptr : m_peers.back().data(); }

    bool waitForConnection(int count = 1, int timeoutMs = 5000)
    {
        return spinUntil([&] { return connectionCount() >= count; }, timeoutMs);
    }

    // True when the latest peer's connection has been closed by the client.
    bool peerClosed() const
    {
        QIODevice *device = peer();
        if (!device) {
            return true;
        }
        if (auto *tcp = qobject_cast<QTcpSocket *>(device)) {
            return tcp->state() == QAbstractSocket::UnconnectedState;
        }
        return static_cast<QLocalSocket *>(device)->state() == QLocalSocket::UnconnectedState;
    }

    void write(const QByteArray &bytes)
    {
        if (QIODevice *device = peer()) {
            device->write(bytes);
        }
    }

    // Pushes written bytes onto the wire now, so the client sees them as a separate piece.
    void flush()
    {
        if (auto *tcp = qobject_cast<QTcpSocket *>(peer())) {
            tcp->flush();
        } else if (auto *local = qobject_cast<QLocalSocket *>(peer())) {
            local->flush();
        }
        spinUntil([] { return false; }, 2);
    }

    void close()
    {
        if (auto *tcp = qobject_cast<QTcpSocket *>(peer())) {
            tcp->disconnectFromHost();
        } else if (auto *local = qobject_cast<QLocalSocket *>(peer())) {
            local->disconnectFromServer();
        }
    }

    // Exactly `count` bytes from the client, or fewer when they did not come in time.
    QByteArray read(qint64 count, int timeoutMs = 5000)
    {
        QIODevice *device = peer();
        if (!device) {
            return {};
        }
        spinUntil([&] { return device->bytesAvailable() >= count; }, timeoutMs);
        return device->read(count);
    }

    // Everything the client sends within the wait (used to check that nothing was sent).
    QByteArray readFor(int waitMs)
    {
        QIODevice *device = peer();
        spinUntil([] { return false; }, waitMs);
        return device ? device->readAll() : QByteArray();
    }

    // What the client sends right after ServerInit: SetPixelFormat, SetEncodings, first request.
    static constexpr int clientEncodings = 7;
    static constexpr int clientSetupBytes = 20 + 4 + clientEncodings * 4 + 10;

    // A VNC Authentication exchange worked out apart from the client (DES under the bit-reversed,
    // zero-padded password "secret"): the challenge the server sends and the only answer it accepts.
    struct Authentication {
        QByteArray challenge;
        QByteArray response;
    };
    static Authentication secretPasswordAuthentication()
    {
        return {QByteArray::fromHex("000102030405060708090a0b0c0d0e0f"),
                QByteArray::fromHex("ee22539f33a5983ec12f9c2edbc995dd")};
    }
    static constexpr const char *secretPassword = "secret";

    // The pixel format a server announces in ServerInit (QEMU's by default: 32 bpp true colour).
    struct PixelFormat {
        int bitsPerPixel = 32;
        int depth = 24;
        bool trueColour = true;
    };

    // How the server speaks: the version it announces, the one the client must answer with, whether
    // it asks for VNC Authentication, and its pixel format. RFB 3.3 lets the server choose the
    // security type; 3.3 and 3.7 send no SecurityResult for "None".
    struct Dialect {
        QByteArray version = "RFB 003.008\n";
        QByteArray clientVersion = "RFB 003.008\n";
        std::optional<Authentication> authentication;
        PixelFormat format;
    };

    // Server's side of the handshake up to ServerInit. Returns the client's SetPixelFormat,
    // SetEncodings and first update request, concatenated (empty when the client stalled). With
    // `authentication` the server offers only VNC Authentication and, when the client's answer is not
    // the expected one, sends a failed SecurityResult (with a reason in 3.8) and stops.
    QByteArray handshake(int width, int height, const QByteArray &name = "Fake",
                         const std::optional<Authentication> &authentication = std::nullopt)
    {
        Dialect dialect;
        dialect.authentication = authentication;
        return handshake(width, height, name, dialect);
    }

    QByteArray handshake(int width, int height, const QByteArray &name, const Dialect &dialect)
    {
        if (!waitForConnection()) {
            return {};
        }
        write(dialect.version);
        if (read(12) != dialect.clientVersion) {
            return {};
        }
        const int minor = dialect.clientVersion.mid(8, 3).toInt();
        const char type = dialect.authentication ? '\x02' : '\x01';
        if (minor == 3) {
            QByteArray chosen;
            appendU32(chosen, quint32(type));
            write(chosen);
        } else {
            write(QByteArray(1, '\x01') + type);
            if (read(1) != QByteArray(1, type)) {
                return {};
            }
        }
        if (dialect.authentication) {
            write(dialect.authentication->challenge);
            if (read(16) != dialect.authentication->response) {
                write(minor >= 8 ? QByteArray("\x00\x00\x00\x01\x00\x00\x00\x15" "Authentication failed", 8 + 21)
                                 : QByteArray("\x00\x00\x00\x01", 4));
                return {};
            }
            write(QByteArray(4, '\0'));
        } else if (minor >= 8) {
            write(QByteArray(4, '\0'));
        }
        if (read(1) != QByteArray(1, '\x01')) {
            return {};
        }
        write(serverInit(width, height, name, -1, dialect.format));
        QByteArray sent = read(20 + 4);
        const int encodings = sent.size() == 24 ? qFromBigEndian<quint16>(sent.constData() + 22) : 0;
        sent += read(4 * encodings + 10);
        return sent;
    }

    // Writes `chunk` again and again while the client keeps the connection, with at most a few
    // megabytes waiting in the server's own buffer, until `limit` bytes are written or the time is up.
    // Returns the count written.
    qint64 flood(const QByteArray &chunk, qint64 limit, int timeoutMs = 30000)
    {
        QIODevice *device = peer();
        qint64 written = 0;
        QDeadlineTimer deadline(timeoutMs);
        while (device && written < limit && !peerClosed() && !deadline.hasExpired()) {
            if (device->bytesToWrite() < (4 << 20)) {
                written += std::max<qint64>(device->write(chunk), 0);
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        return written;
    }

    // ServerInit with QEMU's pixel format unless told otherwise: 32 bpp little-endian true colour,
    // shifts 16/8/0. `nameLength` < 0 announces the name's real length.
    static QByteArray serverInit(int width, int height, const QByteArray &name, qint64 nameLength = -1)
    {
        return serverInit(width, height, name, nameLength, PixelFormat());
    }
    static QByteArray serverInit(int width, int height, const QByteArray &name, qint64 nameLength, PixelFormat format)
    {
        QByteArray out;
        appendU16(out, quint16(width));
        appendU16(out, quint16(height));
        out.append(char(format.bitsPerPixel));
        out.append(char(format.depth));
        out.append(char(0));
        out.append(char(format.trueColour ? 1 : 0));
        appendU16(out, 255);
        appendU16(out, 255);
        appendU16(out, 255);
        out.append(char(16));
        out.append(char(8));
        out.append(char(0));
        out.append(3, '\0');
        appendU32(out, nameLength < 0 ? quint32(name.size()) : quint32(nameLength));
        out.append(name);
        return out;
    }

    static QByteArray updateHeader(int rectangles)
    {
        QByteArray out;
        out.append(char(0));
        out.append(char(0));
        appendU16(out, quint16(rectangles));
        return out;
    }

    static QByteArray rectHeader(int x, int y, int w, int h, qint32 encoding)
    {
        QByteArray out;
        appendU16(out, quint16(x));
        appendU16(out, quint16(y));
        appendU16(out, quint16(w));
        appendU16(out, quint16(h));
        appendU32(out, quint32(encoding));
        return out;
    }

    // A Raw rectangle of one colour, pixels as QEMU sends them (blue, green, red, padding).
    static QByteArray rawRect(int x, int y, int w, int h, QColor colour)
    {
        QByteArray out = rectHeader(x, y, w, h, 0);
        const char pixel[4] = {char(colour.blue()), char(colour.green()), char(colour.red()), 0};
        out.reserve(out.size() + w * h * 4);
        for (int i = 0; i < w * h; ++i) {
            out.append(pixel, 4);
        }
        return out;
    }

    // A Raw rectangle with the pixels of an image.
    static QByteArray rawRect(int x, int y, const QImage &image)
    {
        QByteArray out = rectHeader(x, y, image.width(), image.height(), 0);
        const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
        for (int row = 0; row < rgb.height(); ++row) {
            const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(row));
            for (int col = 0; col < rgb.width(); ++col) {
                const char pixel[4] = {char(qBlue(line[col])), char(qGreen(line[col])), char(qRed(line[col])), 0};
                out.append(pixel, 4);
            }
        }
        return out;
    }

    // An ExtendedDesktopSize rectangle: `reason` (0 the server, 1 this client's request), `status`
    // (0 done), the screen's size and one screen with `screenId`.
    static QByteArray extendedDesktopSize(int reason, int status, int w, int h, quint32 screenId = 0, int screens = 1)
    {
        QByteArray out = rectHeader(reason, status, w, h, -308);
        out.append(char(screens));
        out.append(3, '\0');
        for (int i = 0; i < screens; ++i) {
            appendU32(out, screenId + quint32(i));
            appendU16(out, 0);
            appendU16(out, 0);
            appendU16(out, quint16(w));
            appendU16(out, quint16(h));
            appendU32(out, 0);
        }
        return out;
    }

    // What the client sends for SetDesktopSize of one screen.
    static QByteArray setDesktopSize(int w, int h, quint32 screenId)
    {
        QByteArray out;
        out.append(char(251));
        out.append(char(0));
        appendU16(out, quint16(w));
        appendU16(out, quint16(h));
        out.append(char(1));
        out.append(char(0));
        appendU32(out, screenId);
        appendU16(out, 0);
        appendU16(out, 0);
        appendU16(out, quint16(w));
        appendU16(out, quint16(h));
        appendU32(out, 0);
        return out;
    }

    // What the client sends for a KeyEvent, a QEMU extended key event and a PointerEvent.
    static QByteArray keyEvent(bool down, quint32 keysym)
    {
        QByteArray out;
        out.append(char(4));
        out.append(char(down ? 1 : 0));
        out.append(2, '\0');
        appendU32(out, keysym);
        return out;
    }
    static QByteArray extendedKeyEvent(bool down, quint32 keysym, quint32 scancode)
    {
        QByteArray out;
        out.append(char(255));
        out.append(char(0));
        appendU16(out, down ? 1 : 0);
        appendU32(out, keysym);
        appendU32(out, scancode);
        return out;
    }
    static QByteArray pointerEvent(int mask, int x, int y)
    {
        QByteArray out;
        out.append(char(5));
        out.append(char(mask));
        appendU16(out, quint16(x));
        appendU16(out, quint16(y));
        return out;
    }

    static void appendU16(QByteArray &out, quint16 value)
    {
        out.append(char(value >> 8));
        out.append(char(value & 0xff));
    }
    static void appendU32(QByteArray &out, quint32 value)
    {
        appendU16(out, quint16(value >> 16));
        appendU16(out, quint16(value & 0xffff));
    }

private:
    std::unique_ptr<QTcpServer> m_tcp;
    std::unique_ptr<QLocalServer> m_local;
    std::vector<QPointer<QIODevice>> m_peers;
};

// Parses a FramebufferUpdateRequest: {incremental, x, y, w, h}, or {} when `bytes` is not one.
struct UpdateRequest {
    bool valid = false;
    bool incremental = false;
    int x = 0, y = 0, w = 0, h = 0;

    static UpdateRequest parse(const QByteArray &bytes)
    {
        UpdateRequest r;
        if (bytes.size() != 10 || bytes.at(0) != 3) {
            return r;
        }
        const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
        r.valid = true;
        r.incremental = p[1] != 0;
        r.x = qFromBigEndian<quint16>(p + 2);
        r.y = qFromBigEndian<quint16>(p + 4);
        r.w = qFromBigEndian<quint16>(p + 6);
        r.h = qFromBigEndian<quint16>(p + 8);
        return r;
    }
};

} // namespace calvora::test
