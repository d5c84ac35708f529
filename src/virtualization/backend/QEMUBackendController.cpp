#include "virtualization/backend/QEMUBackendController.h"

#include "base/AsyncWait.h"
#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"
#include "qemu/QEMUCommandBuilder.h"
#include "qemu/UnixSocketPath.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include <filesystem>

namespace calvora {

namespace {

namespace fs = std::filesystem;

fs::path toPath(const QString &path)
{
    return fs::path(QFile::encodeName(path).toStdString());
}

} // namespace

class QEMUBackendController::ExitHandlingHold {
public:
    explicit ExitHandlingHold(QEMUBackendController *controller) : m_controller(controller)
    {
        ++m_controller->m_exitHandlingHeld;
    }
    ~ExitHandlingHold()
    {
        // The controller may have gone while the holding operation was suspended.
        if (m_controller && --m_controller->m_exitHandlingHeld == 0) {
            Q_EMIT m_controller->exitHandlingReleased();
        }
    }
    ExitHandlingHold(const ExitHandlingHold &) = delete;
    ExitHandlingHold &operator=(const ExitHandlingHold &) = delete;

private:
    QPointer<QEMUBackendController> m_controller;
};

QEMUBackendController::QEMUBackendController(QObject *parent)
    : QEMUBackendController(QEMUDependencyService(), parent)
{
}

QEMUBackendController::QEMUBackendController(QEMUDependencyService dependencyService, QObject *parent)
    : VMBackendController(parent), m_dependencyService(std::move(dependencyService))
{
    connect(&m_qemu, &QEMUProcessRunner::eventReceived, this, &QEMUBackendController::onQEMUEvent);
    connect(&m_serialWatch, &SerialLogWatcher::lineRead, this, &QEMUBackendController::onSerialLine);
    connect(&m_swtpm, &SWTPMProcessManager::endedUnexpectedly, this, &QEMUBackendController::onSWTPMEnded);
}

QEMUBackendController::~QEMUBackendController() = default;

std::optional<qint64> QEMUBackendController::vncPort() const
{
    if (!m_configuration) {
        return std::nullopt;
    }
    return m_configuration->vncPort;
}

void QEMUBackendController::prepareUEFIVariables(const QString &templatePath, const QString &destination)
{
    if (UnixSocketPath::entryExists(destination)) {
        return; // the guest's own variables survive from run to run
    }
    // Copy beside the destination and rename, so an interrupted copy never leaves a torn file that
    // would then be kept for good.
    const QString partial = destination + QStringLiteral(".partial");
    fs::copy_file(toPath(templatePath), toPath(partial), fs::copy_options::overwrite_existing);
    try {
        fs::permissions(toPath(partial), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
        fs::rename(toPath(partial), toPath(destination));
    } catch (...) {
        std::error_code ignored;
        fs::remove(toPath(partial), ignored);
        throw;
    }
}

void QEMUBackendController::configure(const VMConfiguration &configuration, VMBuildMode mode,
                                      std::optional<QUrl> attachISO)
{
    const bool secureBoot = configuration.secureBootEnabled();
    const QEMUDependencyStatus status = m_dependencyService.status(
        secureBoot ? UEFIFirmwareFlavor::secureBootWithEnrolledKeys : UEFIFirmwareFlavor::withoutSecureBoot);
    if (!status.isReady()) {
        throw CalvoraError::qemuDependenciesMissing(status.missingComponents.join(QStringLiteral(", ")));
    }
    // Keys enrolled in the template mean the firmware refuses unsigned systems: not what "off" asks.
    if (!secureBoot && status.firmwareFeatures.contains(QStringLiteral("secure-boot"))
        && status.firmwareFeatures.contains(QStringLiteral("enrolled-keys"))) {
        throw CalvoraError::configurationInvalid(
            QStringLiteral("Secure Boot is turned off for this virtual machine, but the only UEFI firmware installed "
                           "enforces it. Install a firmware without Secure Boot (package qemu-efi-aarch64), or turn "
                           "Secure Boot on in the VM's settings."));
    }
    const QEMUDependencies dependencies = *status.dependencies;
    const QEMURuntimePaths paths = QEMURuntimePaths::forConfiguration(configuration);

    // The directories come first so the variables copy has a place to go.
    fs::create_directories(toPath(configuration.storagePath()));
    fs::create_directories(toPath(paths.tpmDirectory));
    prepareUEFIVariables(dependencies.uefiVarsTemplate, paths.uefiVars);

    const QEMUHostOptions hostOptions = QEMUHostOptions::forBinary(dependencies.qemuBinary);
    const QStringList arguments = QEMUCommandBuilder(dependencies, hostOptions)
                                      .buildArguments(configuration, mode, attachISO, paths.uefiVars,
                                                      paths.tpmSocket, paths.qmpSocket);

    if (!UnixSocketPath::fits(paths.qmpSocket) || !UnixSocketPath::fits(paths.tpmSocket)) {
        throw CalvoraError::configurationInvalid(
            QStringLiteral("The folder of this virtual machine has too long a path for QEMU's control sockets. "
                           "Move it to a folder with a shorter path."));
    }

    // A socket file left by a crashed QEMU or swtpm would make the next start fail; the sockets of
    // this controller's own running processes are not stale and stay. One that another live process
    // listens on (the VM run elsewhere) stays too, and refuses the start: QEMU and swtpm would take
    // it over.
    const auto clearSocket = [](const QString &socket, const QString &name) {
        if (const UnixSocketPath::Check found = UnixSocketPath::removeIfStale(socket); found.mustStay()) {
            throw CalvoraError::internalError(UnixSocketPath::inUseText(socket, found, name));
        }
    };
    if (!m_qemu.isRunning()) {
        clearSocket(paths.qmpSocket, QStringLiteral("QMP socket"));
    }
    if (!m_swtpm.isRunning()) {
        clearSocket(paths.tpmSocket, QStringLiteral("TPM socket"));
    }

    m_configuration = configuration;
    m_runtimePaths = paths;
    m_pendingArguments = arguments;
    m_pendingDependencies = dependencies;
    m_pendingWorkingDirectory = configuration.storagePath();
    m_pendingBuild = BuildInputs{mode, std::move(attachISO), hostOptions};
}

QCoro::Task<> QEMUBackendController::start()
{
    if (!m_pendingDependencies || m_pendingArguments.isEmpty() || !m_pendingWorkingDirectory || !m_runtimePaths) {
        throw CalvoraError::configurationInvalid(QStringLiteral("QEMU backend is not configured."));
    }
    const QEMURuntimePaths paths = *m_runtimePaths;
    const QEMUDependencies dependencies = *m_pendingDependencies;
    const QStringList arguments = m_pendingArguments;
    const QString workingDirectory = *m_pendingWorkingDirectory;
    // Named first: a capturing lambda must not be a temporary of a co_await (see AsyncWait.h).
    Operation operation = [this, paths, dependencies, arguments, workingDirectory] {
        return runStart(paths, dependencies, arguments, workingDirectory);
    };
    co_await performLifecycleOperation(VMState::running, std::move(operation));
}

QCoro::Task<> QEMUBackendController::runStart(QEMURuntimePaths paths, QEMUDependencies dependencies,
                                              QStringList arguments, QString workingDirectory)
{
    // The guard comes before the first suspension: the controller may be destroyed during any of
    // the waits below, and nothing of it may be touched after that. A new run begins before
    // anything suspends, so an exit report of the previous run that is still pending cannot touch
    // this run's swtpm, sockets or state.
    QPointer<QEMUBackendController> self(this);
    // An exit during the start is handled once the start has finished (and a failed one has been
    // cleaned up), against the state it leaves.
    const ExitHandlingHold hold(this);
    const quint64 run = ++m_run;
    m_vncPassword.reset();
    m_qmpClient.reset();
    m_endRequested = false;
    m_serialWatch.stop();
    setBootProblem(std::nullopt);
    m_shutdownReported = false;

    // The TPM device this QEMU offers: probed once per binary (normally already answered when the
    // dependencies were found); the list is built again only when the answer differs.
    const QEMUHostOptions host = co_await QEMUHostOptions::probe(dependencies.qemuBinary);
    if (!self) {
        co_return;
    }
    if (m_pendingBuild && m_configuration && m_pendingArguments == arguments && host != m_pendingBuild->hostOptions) {
        arguments = QEMUCommandBuilder(dependencies, host)
                        .buildArguments(*m_configuration, m_pendingBuild->mode, m_pendingBuild->attachISO,
                                        paths.uefiVars, paths.tpmSocket, paths.qmpSocket);
        m_pendingArguments = arguments;
        m_pendingBuild->hostOptions = host;
    }

    co_await m_swtpm.start(paths.tpmDirectory, paths.tpmSocket, dependencies.swtpmBinary);
    if (!self) {
        co_return;
    }

    m_qemu.onTermination([self, run](const QEMUExit &exit) {
        // Handled as a task of its own on the main thread, after whatever is running now; whether
        // the end was asked for is taken now, before a clean-up that follows can ask for it.
        if (!self) {
            return;
        }
        const bool requested = self->m_endRequested;
        QTimer::singleShot(0, self.data(), [self, run, exit, requested] {
            if (self) {
                runDetached(self->handleProcessExit(run, exit, requested),
                            QStringLiteral("Handling the end of QEMU failed"));
            }
        });
    });
    co_await m_qemu.start(dependencies.qemuBinary, arguments, workingDirectory);
    if (!self) {
        co_return;
    }

    // QEMU greets on its QMP socket once it has set up the machine, the VNC server included, so the
    // session comes first: the display is then normally up at the first look, and a QEMU that fails
    // while setting up is reported at once with its own message.
    const std::shared_ptr<QMPClient> client = co_await m_qemu.openQMP(paths.qmpSocket, qmpSocketWaitTimeoutMs);
    if (!self) {
        co_return;
    }
    m_qmpClient = client;
    // QEMU has opened (and emptied) the serial log by the time it serves QMP, so nothing of an
    // earlier run is read.
    m_serialWatch.start(paths.serialLog);
    co_await waitForVNCPort(vncWaitTimeoutMs);
    if (!self) {
        co_return;
    }
    // QEMU's VNC server refuses every login until it has a password, so there is no open moment.
    const QString password = makeVNCPassword();
    co_await setVNCPassword(client, password);
    if (!self) {
        co_return;
    }
    m_vncPassword = password;
    logInfo(QStringLiteral("QEMU VM running on VNC port ")
            + QString::number(m_configuration ? m_configuration->vncPort : 0));
}

QCoro::Task<bool> QEMUBackendController::isPortOpen(qint64 port)
{
    if (port < 1 || port > 65535) {
        co_return false;
    }
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(port));
    QPointer<QTcpSocket> guard(&socket);
    CallbackAwaiter::Setup setup = [guard](QObject *context, CallbackAwaiter::Finish finish) {
        QObject::connect(guard.data(), &QTcpSocket::connected, context, [finish] { finish(true); });
        QObject::connect(guard.data(), &QTcpSocket::errorOccurred, context, [finish] { finish(true); });
    };
    const bool settled =
        socket.state() == QAbstractSocket::ConnectedState || socket.state() == QAbstractSocket::UnconnectedState;
    const bool answered = co_await CallbackAwaiter(settled, 2000, std::move(setup));
    const bool open = answered && socket.state() == QAbstractSocket::ConnectedState;
    socket.abort();
    co_return open;
}

QCoro::Task<> QEMUBackendController::waitForVNCPort(int timeoutMs)
{
    if (!m_configuration) {
        co_return;
    }
    const qint64 port = m_configuration->vncPort;
    QPointer<QEMUBackendController> self(this);
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // Only while our own QEMU runs: another program on the port must not pass for the VM's display.
        if (m_qemu.isRunning()) {
            const bool open = co_await isPortOpen(port);
            if (!self) {
                co_return;
            }
            if (open && m_qemu.isRunning()) {
                co_return;
            }
        }
        co_await delay(100);
        if (!self) {
            co_return;
        }
    }
    throw CalvoraError::internalError(QStringLiteral("Timed out waiting for the VM display."));
}

QString QEMUBackendController::makeVNCPassword()
{
    // VNC Authentication uses 8 bytes of the password: 8 printable ASCII characters fill them.
    QString password;
    for (int i = 0; i < 8; ++i) {
        password.append(QChar(char16_t(QRandomGenerator::system()->bounded('!', '~' + 1))));
    }
    return password;
}

QCoro::Task<> QEMUBackendController::setVNCPassword(std::shared_ptr<QMPClient> client, QString password)
{
    if (!client) {
        throw CalvoraError::internalError(QStringLiteral("QEMU backend is not configured."));
    }
    const QJsonObject arguments{{QStringLiteral("protocol"), QStringLiteral("vnc")},
                                {QStringLiteral("password"), password}};
    QString refusal;
    bool refused = false;
    try {
        co_await client->execute(QStringLiteral("set_password"), arguments);
    } catch (const QMPError &error) {
        if (error.reason() != QMPError::Reason::refused) {
            throw;
        }
        refused = true;
        refusal = error.detail();
    }
    if (refused) {
        throw CalvoraError::internalError(QStringLiteral("QEMU did not accept the VM display's password")
                                          + (refusal.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + refusal));
    }
}

QCoro::Task<> QEMUBackendController::stop()
{
    const std::shared_ptr<QMPClient> client = m_qmpClient;
    Operation operation = [this, client] { return runStop(client); };
    co_await performLifecycleOperation(VMState::poweredOff, std::move(operation));
}

QCoro::Task<> QEMUBackendController::runStop(std::shared_ptr<QMPClient> client)
{
    QPointer<QEMUBackendController> self(this);
    const ExitHandlingHold hold(this);
    m_endRequested = true;
    if (client && client->isOpen()) {
        try {
            co_await client->quit();
        } catch (...) {
            // QEMU may not answer; the signal below ends it anyway.
        }
        if (!self) {
            co_return;
        }
    }
    co_await endRun(false);
    if (self) {
        logInfo(QStringLiteral("QEMU VM stopped"));
    }
}

QCoro::Task<> QEMUBackendController::pause()
{
    const std::shared_ptr<QMPClient> client = m_qmpClient;
    Operation request = [client] { return client->pause(); };
    co_await performPause(client != nullptr, std::move(request));
}

QCoro::Task<> QEMUBackendController::resume()
{
    const std::shared_ptr<QMPClient> client = m_qmpClient;
    Operation request = [client] { return client->resume(); };
    co_await performResume(client != nullptr, std::move(request));
}

QCoro::Task<> QEMUBackendController::requestGuestPowerOff()
{
    const std::shared_ptr<QMPClient> client = m_qmpClient;
    if (!client || !client->isOpen()) {
        throw CalvoraError::internalError(QStringLiteral("The virtual machine is not running."));
    }
    co_await client->execute(QStringLiteral("system_powerdown"));
}

QCoro::Task<> QEMUBackendController::requestGuestReset()
{
    const std::shared_ptr<QMPClient> client = m_qmpClient;
    if (!client || !client->isOpen()) {
        throw CalvoraError::internalError(QStringLiteral("The virtual machine is not running."));
    }
    co_await client->execute(QStringLiteral("system_reset"));
}

QCoro::Task<> QEMUBackendController::cleanUpAfterFailure()
{
    return endRun(true);
}

QCoro::Task<> QEMUBackendController::endRun(bool kill)
{
    QPointer<QEMUBackendController> self(this);
    const ExitHandlingHold hold(this);
    m_endRequested = true;
    m_vncPassword.reset();
    m_qmpClient.reset();
    finishSerialWatch();
    // Two plain co_awaits: g++ 12 mishandles a conditional of two tasks inside one.
    if (kill) {
        co_await m_qemu.forceStop();
    } else {
        co_await m_qemu.stop();
    }
    if (!self) {
        co_return;
    }
    co_await m_swtpm.stop();
    if (!self) {
        co_return;
    }
    cleanupSockets();
}

void QEMUBackendController::cleanupSockets()
{
    // This run's processes have ended; a socket someone still listens on belongs to another process.
    if (m_runtimePaths) {
        UnixSocketPath::removeIfStale(m_runtimePaths->qmpSocket);
        UnixSocketPath::removeIfStale(m_runtimePaths->tpmSocket);
    }
}

void QEMUBackendController::finishSerialWatch()
{
    m_serialWatch.checkNow();
    m_serialWatch.stop();
}

void QEMUBackendController::onSerialLine(const QByteArray &line)
{
    const std::optional<FirmwareBootProblem> problem = FirmwareBootProblem::fromLogLine(line);
    if (problem && (!m_bootProblem || problem->outranks(*m_bootProblem))) {
        setBootProblem(problem);
    }
}

void QEMUBackendController::setBootProblem(std::optional<FirmwareBootProblem> problem)
{
    const bool secureBoot = m_configuration && m_configuration->secureBootEnabled();
    std::optional<QString> notice;
    if (problem) {
        notice = problem->sentence(secureBoot);
    }
    m_bootProblem = problem;
    if (notice == m_firmwareNotice) {
        return;
    }
    m_firmwareNotice = notice;
    if (notice) {
        logInfo(QStringLiteral("Firmware could not boot: ") + *notice);
    }
    Q_EMIT firmwareNoticeChanged();
}

void QEMUBackendController::onQEMUEvent(const QString &name, const QJsonObject &data)
{
    if (name != QLatin1String("SHUTDOWN")) {
        return;
    }
    m_shutdownReported = true;
    logInfo(QStringLiteral("QEMU reports a shutdown (%1)").arg(data.value(QStringLiteral("reason")).toString()));
    // QEMU exits right after a shutdown; one that hangs there is ended, so the run does not stay
    // up with a guest that has gone.
    QPointer<QEMUBackendController> self(this);
    const quint64 run = m_run;
    QTimer::singleShot(shutdownExitLimitMs, this, [self, run] {
        if (self && self->m_run == run && self->m_qemu.isRunning() && !self->isOperationInProgress()) {
            logError(QStringLiteral("QEMU did not exit after the guest shut down; ending it"));
            self->m_endRequested = true;
            runDetached(self->m_qemu.stop(), QStringLiteral("Ending QEMU after the guest shut down failed"));
        }
    });
}

void QEMUBackendController::onSWTPMEnded(const QString &how, bool cleanExit)
{
    // Without QEMU the end of the run reports itself; a stop under way has ended swtpm on purpose.
    if (!m_qemu.isRunning() || m_endRequested || m_shutdownReported) {
        return;
    }
    if (!cleanExit) {
        reportSWTPMEnd(how);
        return;
    }
    // A clean exit is what QEMU asks for while it goes down itself: judged once QEMU had time to go.
    QPointer<QEMUBackendController> self(this);
    const quint64 run = m_run;
    QTimer::singleShot(swtpmCleanExitGraceMs, this, [self, run, how] {
        if (self && self->m_run == run && self->m_qemu.isRunning() && !self->m_endRequested
            && !self->m_shutdownReported) {
            self->reportSWTPMEnd(how);
        }
    });
}

void QEMUBackendController::reportSWTPMEnd(const QString &how)
{
    // The guest is not stopped: it may hold unsaved work, and QEMU carries on without the TPM.
    const bool windows = m_configuration && m_configuration->guestOS == GuestOperatingSystem::windows11ARM64;
    reportRunProblem(QStringLiteral("The software TPM of “%1” stopped (%2). %3 may stop working; shut the VM down "
                                    "and start it again.")
                         .arg(m_configuration ? m_configuration->name : QString(), how,
                              windows ? QStringLiteral("Windows") : QStringLiteral("The guest")));
}

QCoro::Task<> QEMUBackendController::handleProcessExit(quint64 run, QEMUExit exit, bool requested)
{
    if (run != m_run) {
        co_return; // a newer run owns the processes and sockets now
    }
    logInfo(QStringLiteral("QEMU exited with status %1").arg(exit.exitCode)
            + (exit.lastErrorLine.isEmpty() ? QString() : QStringLiteral(": ") + exit.lastErrorLine));

    // A stop or a failure clean-up that is under way finishes first, so the exit is handled against
    // the state it leaves (error after a failed start, poweredOff after a stop).
    QPointer<QEMUBackendController> self(this);
    while (m_exitHandlingHeld > 0) {
        co_await waitForSignal(self, &QEMUBackendController::exitHandlingReleased, -1);
        if (!self) {
            co_return;
        }
    }
    if (run != m_run) {
        co_return;
    }
    m_vncPassword.reset();
    m_qmpClient.reset();
    finishSerialWatch();
    co_await m_swtpm.stop();
    if (!self || run != m_run) {
        co_return;
    }
    cleanupSockets();
    // The end this controller asked for (a stop, the clean-up of a failed start), a guest that shut
    // down and a QEMU that exited cleanly power off (a failure already shown stays the last error);
    // any other end is a failure with its cause.
    const bool guestShutdown = exit.shutdownSeen && exit.shutdownByGuest && !exit.panicked;
    if (guestShutdown) {
        logInfo(QStringLiteral("Guest shut down"));
    }
    if (guestShutdown || requested || exit.isClean()) {
        guestEnded(std::nullopt);
    } else {
        if (state() != VMState::error) { // a failed start has said so already
            logError(QStringLiteral("QEMU VM stopped with error: ") + exit.cause());
        }
        guestEnded(exit.cause());
    }
}

} // namespace calvora
