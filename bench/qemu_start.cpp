// Time from start() to `running` through the QEMU back-end controller, against the same swtpm and
// QEMU command lines run bare to the same end point (launched directly, polled until the VNC port
// accepts, then the display password set over QMP), in interleaved pairs. Prints the first (cold)
// pair on its own, then the median ratio of the other pairs and their spread.

#include "models/VMConfiguration.h"
#include "base/DiagnosticLogger.h"
#include "host/QEMUDependencyService.h"
#include "virtualization/backend/QEMUBackendController.h"
#include "qemu/SWTPMProcessManager.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLocalSocket>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <QCoroTask>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

using namespace calvora;

namespace {

constexpr int rounds = 10;

quint16 freePort()
{
    for (quint16 port = 5901; port <= 6000; ++port) {
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port)) {
            return port;
        }
    }
    return 0;
}

QCoro::Task<> record(QCoro::Task<> task, bool *finished, std::exception_ptr *error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *finished = true;
}

// Drives a controller operation on this (main) thread until it is done; false on failure.
bool run(QCoro::Task<> task)
{
    bool finished = false;
    std::exception_ptr error;
    auto runner = record(std::move(task), &finished, &error);
    while (!finished) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "qemu_start: %s\n%s\n", e.what(),
                         qPrintable(DiagnosticLogger::shared().formattedLog()));
        }
        return false;
    }
    return true;
}

bool portAnswers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(1000);
}

void stopProcess(QProcess &process)
{
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
}

// What the controller does once the display is up: negotiate on the QMP socket and set the display
// password, waiting for each answer.
bool setPasswordOverQMP(const QString &socketPath)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(5000)) {
        return false;
    }
    const auto awaitLine = [&socket](const QByteArray &wanted) {
        QByteArray buffer;
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            if (!socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
                return false;
            }
            buffer += socket.readAll();
            if (buffer.contains(wanted)) {
                return true;
            }
        }
        return false;
    };
    if (!awaitLine("\"QMP\"")) {
        return false;
    }
    socket.write("{\"execute\":\"qmp_capabilities\",\"id\":1}\n");
    if (!awaitLine("\"id\": 1")) {
        return false;
    }
    socket.write("{\"execute\":\"set_password\",\"arguments\":{\"protocol\":\"vnc\",\"password\":\"bench123\"},\"id\":2}\n");
    return awaitLine("\"id\": 2");
}

// swtpm, then QEMU with the controller's own argument list, until the VNC port accepts and the
// display password is set. -1 on failure.
qint64 bareStart(const QEMUDependencies &deps, const QEMURuntimePaths &paths, const QStringList &arguments,
                 const QString &workingDirectory, quint16 port)
{
    QFile::remove(paths.tpmSocket);
    QFile::remove(paths.qmpSocket);
    QElapsedTimer timer;
    timer.start();
    QProcess swtpm;
    swtpm.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    const SWTPMProcessManager::Launch launch = SWTPMProcessManager::launch(paths.tpmDirectory, paths.tpmSocket);
    swtpm.setWorkingDirectory(launch.workingDirectory.isEmpty() ? workingDirectory : launch.workingDirectory);
    swtpm.start(deps.swtpmBinary, launch.arguments);
    QProcess qemu;
    qemu.setWorkingDirectory(workingDirectory);
    qint64 elapsed = -1;
    if (swtpm.waitForStarted(5000)) {
        QDeadlineTimer socketDeadline(5000);
        while (!QFileInfo::exists(paths.tpmSocket) && !socketDeadline.hasExpired()) {
            QThread::msleep(5);
        }
        qemu.start(deps.qemuBinary, arguments);
        if (qemu.waitForStarted(5000)) {
            QDeadlineTimer deadline(10000);
            while (!deadline.hasExpired() && qemu.state() == QProcess::Running) {
                if (portAnswers(port)) {
                    if (setPasswordOverQMP(paths.qmpSocket)) {
                        elapsed = timer.elapsed();
                    }
                    break;
                }
                QThread::msleep(5);
            }
        }
    }
    stopProcess(qemu);
    stopProcess(swtpm);
    QFile::remove(paths.tpmSocket);
    QFile::remove(paths.qmpSocket);
    return elapsed;
}

double median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? double(values[n / 2]) : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));

    const QEMUDependencyStatus status = QEMUDependencyService().status();
    if (!status.isReady()) {
        std::fprintf(stderr, "qemu_start: QEMU tools missing: %s\n", qPrintable(status.missingComponents.join(", ")));
        return 1;
    }

    VMConfiguration configuration = VMConfiguration::defaultConfiguration(QStringLiteral("Bench"), GuestOperatingSystem::windows11ARM64);
    configuration.backend = VMBackendType::qemu;
    configuration.cpuCount = 1;
    configuration.memorySizeBytes = quint64(512) << 20;
    QDir().mkpath(configuration.storagePath());
    {
        QFile disk(configuration.diskPath());
        if (!disk.open(QIODevice::WriteOnly) || !disk.resize(qint64(64) << 20)) {
            std::fprintf(stderr, "qemu_start: cannot create the disk image\n");
            return 1;
        }
    }

    std::vector<qint64> controllerTimes;
    std::vector<qint64> bareTimes;
    QEMUBackendController controller;
    for (int round = 0; round < rounds; ++round) {
        configuration.vncPort = freePort();
        try {
            controller.configure(configuration, VMBuildMode::normalBoot, std::nullopt);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "qemu_start: %s\n", e.what());
            return 1;
        }
        QElapsedTimer timer;
        timer.start();
        if (!run(controller.start())) {
            return 1;
        }
        controllerTimes.push_back(timer.elapsed());
        if (!run(controller.stop())) {
            return 1;
        }

        const qint64 bare = bareStart(*controller.pendingDependencies(), *controller.runtimePaths(),
                                      controller.pendingArguments(), configuration.storagePath(),
                                      quint16(configuration.vncPort));
        if (bare < 0) {
            std::fprintf(stderr, "qemu_start: the bare QEMU run did not open its VNC port\n");
            return 1;
        }
        bareTimes.push_back(bare);
    }

    // The first pair includes what a first start pays once (the TPM probe, cold caches).
    std::vector<qint64> warmController(controllerTimes.begin() + 1, controllerTimes.end());
    std::vector<qint64> warmBare(bareTimes.begin() + 1, bareTimes.end());
    std::vector<double> ratios;
    for (size_t i = 0; i < warmController.size(); ++i) {
        ratios.push_back(warmBare[i] > 0 ? double(warmController[i]) / double(warmBare[i]) : 0.0);
    }
    std::sort(ratios.begin(), ratios.end());
    const double medianRatio = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                                 : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2.0;
    std::printf("qemu_start: first (cold) pair: controller %lld ms, bare %lld ms, ratio %.2f\n",
                static_cast<long long>(controllerTimes.front()), static_cast<long long>(bareTimes.front()),
                bareTimes.front() > 0 ? double(controllerTimes.front()) / double(bareTimes.front()) : 0.0);
    std::printf("qemu_start: controller start to running %.0f ms, bare swtpm + QEMU to the same point %.0f ms "
                "(medians), ratio %.2f (median of %d pairs, spread %.2f to %.2f)\n",
                median(warmController), median(warmBare), medianRatio, int(ratios.size()), ratios.front(), ratios.back());
    return 0;
}
