// Console frames per second of one libvirt domain, through the SSH tunnel against a direct local
// connection, side by side in one run.
//
// The domain runs the test guest (tests/guest) on the private test daemon (LibvirtTestDaemon, as root),
// whose screen echoes what is typed. Each round connects a fresh VNCClient the way Calvora's console
// does for each kind of host and types on it in a closed loop: the next key goes out once a frame
// has arrived since the last one, so the frame rate is what a person typing as fast as the screen
// follows would see, and it includes every delay of the path (ssh, the tunnel's socket pair, the
// daemon's handed-over socket). Every 32 keys an Enter makes the guest print its echo line.
//   direct  LibvirtConnection::openGraphicsDescriptor on qemu:///system (the daemon hands over a
//           socket already past the display's password)
//   tunnel  LibvirtController::openDisplaySocket on qemu+ssh://root@127.0.0.1:<port>/system, an
//           sshd on the loopback address: ssh -W to the display's port, VNC password from the daemon
// The two alternate within each round (the first of a round swaps each round). Prints each round,
// then the median and range of each, and the ratio tunnel / direct of the medians and its range
// over the rounds.
//
// Run (as root, after building the test guest): build/bench/bench_libvirt_tunnel_fps [--rounds N]
// [--seconds S]   (defaults: 5 rounds of 5 s per path)

#include "AsyncTest.h"
#include "LibvirtTestDaemon.h"
#include "LibvirtTestGuest.h"
#include "SSHTestServer.h"
#include "TestGuest.h"

#include "display/VNCClient.h"
#include "libvirt/LibvirtConnection.h"
#include "virtualization/backend/LibvirtController.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <unistd.h>

using namespace calvora;
using namespace calvora::test;

namespace {

struct Measure {
    double fps = 0;
    double keyToFrameMs = 0; // mean time from a key to the next frame
    double firstPictureMs = 0; // from asking for the display to its first whole picture
    int frames = 0;
};

// Waits in the event loop until `done` or the time limit; false on time-out.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0) {
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(int(std::min<qint64>(left, 5)), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Keys of the closed loop: a, s, d, f and Enter (keysym, XT scancode).
const VNCKey letters[] = {{0x61, 0x1e}, {0x73, 0x1f}, {0x64, 0x20}, {0x66, 0x21}};
const VNCKey enter{0xff0d, 0x1c};

std::optional<Measure> measure(int descriptor, const std::optional<QString> &password, int seconds,
                               const QElapsedTimer &asked, QString *problem)
{
    VNCClient client;
    client.setPassword(password);
    int frames = 0;
    QObject::connect(&client, &VNCClient::imageChanged, &client, [&frames] { ++frames; });
    client.connectToSocketDescriptor(descriptor);
    if (!waitUntil([&] { return !client.image().isNull(); }, 30000)) {
        *problem = QStringLiteral("no first picture: ") + client.errorMessage();
        return std::nullopt;
    }
    const double firstPictureMs = asked.nsecsElapsed() / 1e6;
    // Settle: the first picture and whatever the guest still draws.
    waitUntil([] { return false; }, 300);

    const auto type = [&client](const VNCKey &key) {
        client.sendKey(true, key);
        client.sendKey(false, key);
    };
    QElapsedTimer clock;
    clock.start();
    const int before = frames;
    qint64 waited = 0;
    int keys = 0;
    while (clock.elapsed() < seconds * 1000) {
        const VNCKey &key = (keys + 1) % 33 == 0 ? enter : letters[keys % 4];
        const int seen = frames;
        const qint64 sent = clock.nsecsElapsed();
        type(key);
        ++keys;
        if (!waitUntil([&] { return frames > seen || !client.isConnected(); }, 5000) || !client.isConnected()) {
            *problem = QStringLiteral("the screen stopped following the keys: ") + client.errorMessage();
            return std::nullopt;
        }
        waited += clock.nsecsElapsed() - sent;
    }
    Measure result;
    result.frames = frames - before;
    result.firstPictureMs = firstPictureMs;
    result.fps = result.frames / (clock.nsecsElapsed() / 1e9);
    result.keyToFrameMs = keys > 0 ? waited / 1e6 / keys : 0;
    // End the typed line, so the next round starts on a short one.
    type(enter);
    waitUntil([] { return false; }, 200);
    client.disconnect();
    return result;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

int fail(const QString &text)
{
    std::fprintf(stderr, "bench_libvirt_tunnel_fps: %s\n", qPrintable(text));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 5;
    int seconds = 5;
    const QStringList arguments = app.arguments();
    for (int i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--rounds")) {
            rounds = std::max(1, arguments.at(i + 1).toInt());
        } else if (arguments.at(i) == QLatin1String("--seconds")) {
            seconds = std::max(1, arguments.at(i + 1).toInt());
        }
    }
    if (!TestGuest::isBuilt()) {
        return fail(QStringLiteral("the test guest is not built (cmake --build build --target calvora_test_guest)"));
    }

    LibvirtTestDaemon daemon;
    QString problem = daemon.start();
    if (!problem.isEmpty()) {
        return fail(problem);
    }
    SSHTestServer ssh;
    problem = ssh.start();
    if (!problem.isEmpty()) {
        return fail(problem);
    }

    const VMConfiguration configuration = smallLibvirtGuest(
        LibvirtTestDaemon::domainPrefix() + QStringLiteral("bench-") + QUuid::createUuid().toString(QUuid::Id128).left(6));

    LibvirtController local(LibvirtTestDaemon::uri());
    local.configure(configuration, VMBuildMode::normalBoot, std::nullopt);
    auto created = runAsync(local.provisioner().create(LibvirtTestDaemon::pool()), 60000);
    if (!created.value) {
        return fail(QString::fromStdString(created.errorText()));
    }
    const QUuid uuid = *created.value;
    const QString uuidText = uuid.toString(QUuid::WithoutBraces);
    const QString domainName = LibvirtTestDaemon::virsh({QStringLiteral("domname"), uuidText});
    const QString disk = LibvirtTestDaemon::virsh(
        {QStringLiteral("vol-path"), QStringLiteral("--pool"), LibvirtTestDaemon::pool(), domainName + QStringLiteral(".img")});
    if (!TestGuest::installDisk(disk)) {
        return fail(QStringLiteral("cannot write the guest's disk ") + disk);
    }
    const auto started = runAsync(local.start(), 120000);
    if (started.error) {
        return fail(QString::fromStdString(started.errorText()));
    }
    std::printf("booting the test guest under software emulation…\n");
    std::fflush(stdout);
    if (!waitUntil([&] { return TestGuest::readyBoot(TestGuest::log(disk)) >= 1; }, 300000)) {
        return fail(QStringLiteral("the test guest did not get ready"));
    }

    VMConfiguration remoteRecord = configuration;
    remoteRecord.backend = VMBackendType::libvirt;
    remoteRecord.libvirtConnectionURI = ssh.uri();
    remoteRecord.libvirtDomainUUID = uuid;
    LibvirtController remote(ssh.uri());
    remote.configure(remoteRecord, VMBuildMode::normalBoot, std::nullopt);
    const auto attached = runAsync(remote.attach(uuid), 60000);
    if (attached.error) {
        return fail(QString::fromStdString(attached.errorText()));
    }

    std::printf("console frames per second, closed-loop typing on the test guest's screen (%d s per path "
                "and round; ZRLE, as Calvora asks on a handed-over socket)\n",
                seconds);
    std::printf("(ms/key: from a key to the next frame; first ms: from asking for the display to its first picture)\n");
    std::printf("%-6s %10s %11s %9s %10s %11s %9s %8s\n", "round", "direct fps", "direct ms/k", "first ms", "tunnel fps",
                "tunnel ms/k", "first ms", "ratio");
    std::vector<double> direct;
    std::vector<double> tunnel;
    std::vector<double> ratios;
    int exitCode = 0;
    for (int round = 0; round < rounds && exitCode == 0; ++round) {
        Measure results[2];
        for (int step = 0; step < 2; ++step) {
            const bool viaTunnel = (step == 1) != (round % 2 == 1);
            std::optional<int> descriptor;
            std::optional<QString> password;
            QElapsedTimer asked;
            asked.start();
            if (viaTunnel) {
                auto opened = runAsync(remote.openDisplaySocket(), 30000);
                if (!opened.value) {
                    exitCode = fail(QString::fromStdString(opened.errorText()));
                    break;
                }
                descriptor = opened.value->descriptor;
                password = opened.value->password;
            } else {
                auto opened = runAsync(local.connection()->openGraphicsDescriptor(uuid), 30000);
                if (!opened.value) {
                    exitCode = fail(QString::fromStdString(opened.errorText()));
                    break;
                }
                descriptor = *opened.value;
            }
            QString why;
            const std::optional<Measure> result = measure(*descriptor, password, seconds, asked, &why);
            if (!result) {
                exitCode = fail((viaTunnel ? QStringLiteral("tunnel: ") : QStringLiteral("direct: ")) + why);
                break;
            }
            results[viaTunnel ? 1 : 0] = *result;
        }
        if (exitCode != 0) {
            break;
        }
        direct.push_back(results[0].fps);
        tunnel.push_back(results[1].fps);
        ratios.push_back(results[0].fps > 0 ? results[1].fps / results[0].fps : 0);
        std::printf("%-6d %10.1f %11.1f %9.1f %10.1f %11.1f %9.1f %8.3f\n", round + 1, results[0].fps,
                    results[0].keyToFrameMs, results[0].firstPictureMs, results[1].fps, results[1].keyToFrameMs,
                    results[1].firstPictureMs, ratios.back());
        std::fflush(stdout);
    }
    if (exitCode == 0) {
        const auto range = [](const std::vector<double> &values) {
            const auto [low, high] = std::minmax_element(values.begin(), values.end());
            return std::make_pair(*low, *high);
        };
        const auto [directLow, directHigh] = range(direct);
        const auto [tunnelLow, tunnelHigh] = range(tunnel);
        const auto [ratioLow, ratioHigh] = range(ratios);
        std::printf("direct: median %.1f fps (range %.1f–%.1f)\n", median(direct), directLow, directHigh);
        std::printf("tunnel: median %.1f fps (range %.1f–%.1f)\n", median(tunnel), tunnelLow, tunnelHigh);
        std::printf("tunnel / direct: %.3f (median of each; per-round range %.3f–%.3f)\n",
                    median(direct) > 0 ? median(tunnel) / median(direct) : 0.0, ratioLow, ratioHigh);
        std::printf("(QEMU's VNC server sends at most one update per 30 ms refresh, about 33 per second: a path\n"
                    " that keeps up with it reaches that rate, and the ratio shows what the path costs beyond it)\n");
    }

    const auto removed = runAsync(local.provisioner().remove(), 60000);
    if (removed.error) {
        std::fprintf(stderr, "bench_libvirt_tunnel_fps: %s\n", removed.errorText().c_str());
    }
    ssh.stop();
    daemon.stop();
    return exitCode;
}
