// Measures how fast the VNC client takes in full-HD Raw frames from a local server, against a plain
// memcpy of the same bytes in the same run, and how much CPU the client uses on a screen that does
// not change.
//
// The server runs on its own thread with blocking POSIX sockets, so the client's thread does only
// the client's work. Phase 1: every update request is answered at once with a whole 1920 × 1080
// 32-bit frame (a screen that changes all the time). Phase 2: requests are not answered (an idle
// guest under QEMU, which answers incremental requests only when something changed).
//
// Usage: bench_vnc_decode [seconds per phase, default 5 and 10]

#include "display/VNCClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr size_t frameBytes = size_t(width) * height * 4;

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool readExactly(int fd, void *buffer, size_t count)
{
    auto *p = static_cast<char *>(buffer);
    while (count > 0) {
        const ssize_t got = ::read(fd, p, count);
        if (got <= 0) {
            return false;
        }
        p += got;
        count -= size_t(got);
    }
    return true;
}

bool writeAll(int fd, const void *buffer, size_t count)
{
    const auto *p = static_cast<const char *>(buffer);
    while (count > 0) {
        const ssize_t sent = ::send(fd, p, count, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        p += sent;
        count -= size_t(sent);
    }
    return true;
}

void putU16(std::vector<unsigned char> &out, unsigned value)
{
    out.push_back((value >> 8) & 0xff);
    out.push_back(value & 0xff);
}

void putU32(std::vector<unsigned char> &out, unsigned value)
{
    putU16(out, value >> 16);
    putU16(out, value & 0xffff);
}

// A minimal RFB 3.8 server for one client.
class FrameServer {
public:
    std::atomic<bool> answerRequests{true};
    std::atomic<long> framesSent{0};

    FrameServer()
    {
        // One update: header + one Raw rectangle covering the screen, pixels as QEMU sends them.
        putU16(m_frame, 0); // type 0, padding
        putU16(m_frame, 1);
        putU16(m_frame, 0);
        putU16(m_frame, 0);
        putU16(m_frame, width);
        putU16(m_frame, height);
        putU32(m_frame, 0);
        m_pixelsOffset = m_frame.size();
        m_frame.resize(m_pixelsOffset + frameBytes);
        for (size_t i = 0; i < frameBytes / 4; ++i) {
            const unsigned x = unsigned(i % width), y = unsigned(i / width);
            unsigned char *px = m_frame.data() + m_pixelsOffset + i * 4;
            px[0] = (unsigned char)(x * 255 / width);
            px[1] = (unsigned char)(y * 255 / height);
            px[2] = (unsigned char)((x ^ y) & 0xff);
            px[3] = 0;
        }
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~FrameServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        if (m_client >= 0) {
            ::shutdown(m_client, SHUT_RDWR);
        }
        m_thread.join();
        if (m_client >= 0) {
            ::close(m_client);
        }
    }

    quint16 port() const { return m_port; }
    const unsigned char *pixels() const { return m_frame.data() + m_pixelsOffset; }

private:
    void serve()
    {
        m_client = ::accept(m_listener, nullptr, nullptr);
        if (m_client < 0) {
            return;
        }
        const int one = 1;
        ::setsockopt(m_client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        unsigned char buffer[64];
        std::vector<unsigned char> init;
        putU16(init, width);
        putU16(init, height);
        const unsigned char format[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
        init.insert(init.end(), format, format + 16);
        const char name[] = "bench";
        putU32(init, sizeof name - 1);
        init.insert(init.end(), name, name + sizeof name - 1);
        if (!writeAll(m_client, "RFB 003.008\n", 12) || !readExactly(m_client, buffer, 12) ||
            !writeAll(m_client, "\x01\x01", 2) || !readExactly(m_client, buffer, 1) ||
            !writeAll(m_client, "\0\0\0\0", 4) || !readExactly(m_client, buffer, 1) ||
            !writeAll(m_client, init.data(), init.size())) {
            return;
        }
        // Client messages: SetPixelFormat (0), SetEncodings (2), FramebufferUpdateRequest (3).
        while (readExactly(m_client, buffer, 1)) {
            bool ok = true;
            switch (buffer[0]) {
            case 0: ok = readExactly(m_client, buffer, 19); break;
            case 2: {
                ok = readExactly(m_client, buffer, 3);
                const unsigned count = (unsigned(buffer[1]) << 8) | buffer[2];
                for (unsigned i = 0; ok && i < count; ++i) {
                    ok = readExactly(m_client, buffer, 4);
                }
                break;
            }
            case 3:
                ok = readExactly(m_client, buffer, 9);
                if (ok && answerRequests) {
                    ok = writeAll(m_client, m_frame.data(), m_frame.size());
                    ++framesSent;
                }
                break;
            default: return;
            }
            if (!ok) {
                return;
            }
        }
    }

    std::vector<unsigned char> m_frame;
    size_t m_pixelsOffset = 0;
    int m_listener = -1;
    int m_client = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

void spin(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int streamSeconds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int idleSeconds = argc > 2 ? std::max(1, atoi(argv[2])) : 10;

    FrameServer server;
    calvora::VNCClient client;
    long frames = 0;
    QObject::connect(&client, &calvora::VNCClient::imageChanged, [&] { ++frames; });
    client.connectToHost("127.0.0.1", server.port());

    // Warm up: the first frame (connection, allocation).
    QElapsedTimer warm;
    warm.start();
    while (frames == 0 && warm.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (frames == 0) {
        std::fprintf(stderr, "no frame from the local server: %s\n", qPrintable(client.errorMessage()));
        return 1;
    }
    // The decoded picture must be the served one, or the figures mean nothing.
    auto pictureIsRight = [&] {
        const QImage image = client.image();
        for (const QPoint p : {QPoint(0, 0), QPoint(1919, 0), QPoint(777, 555), QPoint(1919, 1079)}) {
            const unsigned x = unsigned(p.x()), y = unsigned(p.y());
            if (image.pixel(p) != qRgb(int((x ^ y) & 0xff), int(y * 255 / height), int(x * 255 / width))) {
                return false;
            }
        }
        return image.size() == QSize(width, height);
    };
    if (!pictureIsRight()) {
        std::fprintf(stderr, "the decoded picture differs from the served one\n");
        return 1;
    }

    // Phase 1: frames as fast as the server sends them.
    frames = 0;
    QElapsedTimer wall;
    const double cpuStart = threadCpuSeconds();
    wall.start();
    spin(streamSeconds * 1000);
    const double streamWall = wall.elapsed() / 1000.0;
    const double streamCpu = threadCpuSeconds() - cpuStart;
    const long decoded = frames;
    if (!pictureIsRight()) {
        std::fprintf(stderr, "the decoded picture differs from the served one\n");
        return 1;
    }

    // Reference: memcpy of the same bytes, frame by frame, in the same process.
    std::vector<unsigned char> target(frameBytes);
    const int copies = 200;
    QElapsedTimer copyTimer;
    copyTimer.start();
    for (int i = 0; i < copies; ++i) {
        std::memcpy(target.data(), server.pixels(), frameBytes);
        asm volatile("" : : "r"(target.data()) : "memory");
    }
    const double copySeconds = copyTimer.nsecsElapsed() / 1e9;

    // Phase 2: an unchanging screen.
    server.answerRequests = false;
    spin(300); // let the last answered frame land
    const long framesBeforeIdle = frames;
    const double idleCpuStart = threadCpuSeconds();
    spin(idleSeconds * 1000);
    const double idleCpu = threadCpuSeconds() - idleCpuStart;

    const double decodeFps = decoded / streamWall;
    const double memcpyFps = copies / copySeconds;
    const double cpuPerFrameMs = decoded > 0 ? streamCpu * 1000.0 / decoded : 0;
    const double memcpyPerFrameMs = copySeconds * 1000.0 / copies;
    std::printf("vnc decode 1920x1080 raw: %.1f frames/s (%.2f ms client CPU per frame)\n", decodeFps, cpuPerFrameMs);
    std::printf("memcpy of the same bytes: %.1f frames/s (%.2f ms per frame)\n", memcpyFps, memcpyPerFrameMs);
    std::printf("ratio client CPU per frame / memcpy per frame: %.2f\n",
                memcpyPerFrameMs > 0 ? cpuPerFrameMs / memcpyPerFrameMs : 0.0);
    std::printf("ratio memcpy frames/s / decode frames/s: %.2f\n", decodeFps > 0 ? memcpyFps / decodeFps : 0.0);
    std::printf("client CPU on an unchanging screen for %d s: %.1f ms (%ld updates)\n", idleSeconds, idleCpu * 1000.0,
                frames - framesBeforeIdle);
    return client.errorMessage().isEmpty() ? 0 : 1;
}
