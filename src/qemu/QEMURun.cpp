#include "qemu/QEMURun.h"

#include "base/AsyncWait.h"
#include "base/DiagnosticLogger.h"
#include "host/QEMUDependencyService.h"
#include "qemu/QEMUCommandLine.h"
#include "qemu/QEMURunError.h"
#include "qemu/QMPError.h"
#include "qemu/UnixSocketPath.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <exception>

namespace calvora {

QEMURun::QEMURun(QObject *parent) : QObject(parent)
{
    connect(&m_qemu, &QEMUProcessRunner::eventReceived, this, &QEMURun::onEvent);
    connect(&m_serialWatch, &SerialLogWatcher::lineRead, this, &QEMURun::onSerialLine);
    connect(&m_swtpm, &SWTPMProcessManager::endedUnexpectedly, this, &QEMURun::onSWTPMEnded);
}

QEMURun::~QEMURun()
{
    // The runner and the swtpm manager hand what still runs to the reaper; the sockets go now.
    m_serialWatch.stop();
    QEMURunDirectory::remove(m_paths);
}

QString QEMURun::controlErrorText(const QMPError &error, int socketWaitTimeoutMs)
{
    const QString &command = error.command();
    using Reason = QMPError::Reason;
    switch (error.reason()) {
    case Reason::refused:
        return QStringLiteral("QEMU refused “%1”: %2").arg(command, error.detail());
    case Reason::timedOut:
    case Reason::writeTimedOut:
        return command.isEmpty() ? QStringLiteral("QEMU did not greet on its control socket in time.")
                                 : QStringLiteral("QEMU did not answer “%1” in time.").arg(command);
    case Reason::closed:
    case Reason::readFailed:
    case Reason::writeFailed:
        return command.isEmpty() ? QStringLiteral("QEMU closed its control socket before greeting.")
                                 : QStringLiteral("The control session ended before QEMU answered “%1”.").arg(command);
    case Reason::notOpen:
        return QStringLiteral("QEMU cannot run “%1”: its control session is not open.").arg(command);
    case Reason::lineTooLong:
        return QStringLiteral("QEMU sent a control message longer than the allowed size.");
    case Reason::socketMissing:
        return QStringLiteral("QEMU did not open its control socket within %1 seconds.")
            .arg(qMax(1, socketWaitTimeoutMs / 1000));
    case Reason::pathTooLong:
    case Reason::connectFailed:
        return QStringLiteral("The virtual machine's control socket could not be reached.");
    }
    return error.description();
}

QCoro::Task<> QEMURun::start(QEMUMachineSetup setup)
{
    if (m_active || m_starting) {
        throw QEMURunError(QStringLiteral("The virtual machine is already running."));
    }
    QPointer<QEMURun> self(this);
    m_starting = true;
    m_ending = false;
    m_shutdownSeen = false;
    ++m_run;
    setBootProblem(std::nullopt);
    std::exception_ptr failure;
    try {
        co_await launch(std::move(setup));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return;
    }
    if (failure) {
        m_ending = true;
        co_await tearDown(true);
        if (self) {
            m_starting = false;
        }
        std::rethrow_exception(failure);
    }
    m_starting = false;
    m_active = true;
}

QCoro::Task<> QEMURun::launch(QEMUMachineSetup setup)
{
    QPointer<QEMURun> self(this);
    // The TPM model this QEMU offers is probed once per binary; normally it is known by now.
    QString tpmDevice;
    if (setup.tpm) {
        tpmDevice = co_await QEMUDependencyService::tpmDevice(setup.emulator);
        if (!self) {
            co_return;
        }
    }
    QEMURunDirectory::remove(m_paths);
    m_paths = QEMURunDirectory::create(runDirectoryBase);
    m_arguments = QEMUCommandLine::arguments(setup, m_paths, tpmDevice);
    m_installationMediaSlots.clear();
    for (const QEMUDrive &drive : std::as_const(setup.drives)) {
        if (drive.readOnly && drive.pciSlot > 0) {
            m_installationMediaSlots.append(drive.pciSlot);
        }
    }

    if (setup.tpm) {
        co_await m_swtpm.start(setup.tpmStateDirectory, m_paths.tpmSocket, setup.swtpmBinary);
        if (!self) {
            co_return;
        }
    }

    const quint64 run = m_run;
    m_qemu.onTermination([self, run](const QEMUExit &exit) {
        if (self) {
            self->onQEMUEnded(run, exit);
        }
    });
    std::optional<QString> launchFailure;
    try {
        co_await m_qemu.start(setup.emulator, m_arguments, setup.workingDirectory);
    } catch (const ProcessLaunchError &error) {
        launchFailure = error.reason();
    }
    if (launchFailure) {
        throw QEMURunError(QStringLiteral("QEMU could not be started: %1.").arg(*launchFailure));
    }
    if (!self) {
        co_return;
    }
    Q_EMIT launched();

    std::optional<QString> sessionFailure;
    try {
        m_session = co_await m_qemu.openQMP(m_paths.qmpSocket, qmpSocketWaitTimeoutMs);
    } catch (const QEMUExitError &error) {
        sessionFailure = QStringLiteral("The virtual machine could not be started: ") + error.exit().cause();
    } catch (const QMPError &error) {
        sessionFailure = controlErrorText(error, qmpSocketWaitTimeoutMs);
        if (error.reason() == QMPError::Reason::socketMissing) {
            sessionFailure = QStringLiteral("The virtual machine could not be started: ") + *sessionFailure;
        }
    }
    if (!self) {
        co_return;
    }
    if (sessionFailure) {
        throw QEMURunError(*sessionFailure);
    }
    // QEMU has opened (and emptied) the serial log by the time it serves its session, so nothing of
    // an earlier run is read.
    if (!setup.serialLog.isEmpty()) {
        m_serialWatch.start(setup.serialLog);
    }
    // QEMU makes its display socket while it sets up the machine, before it serves the session;
    // the short wait covers a QEMU that does it later.
    const QPointer<QEMUProcessRunner> runner(&m_qemu);
    CallbackAwaiter::Setup qemuEnded = [runner](QObject *context, CallbackAwaiter::Finish finish) {
        QObject::connect(runner.data(), &QEMUProcessRunner::exited, context, [finish] { finish(true); });
    };
    const bool display =
        co_await UnixSocketPath::waitForEntry(m_paths.displaySocket, displaySocketWaitTimeoutMs, std::move(qemuEnded));
    if (!self) {
        co_return;
    }
    if (m_qemu.lastExit()) {
        throw QEMURunError(QStringLiteral("The virtual machine could not be started: ") + m_qemu.lastExit()->cause());
    }
    if (!display) {
        throw QEMURunError(QStringLiteral("QEMU did not open the virtual machine's display."));
    }
    logInfo(QStringLiteral("QEMU running: ") + QFileInfo(setup.emulator).fileName() + QStringLiteral(" in ")
            + m_paths.directory);
}

QCoro::Task<> QEMURun::stop()
{
    QPointer<QEMURun> self(this);
    m_ending = true;
    const std::shared_ptr<QMPClient> session = m_session;
    if (session && session->isOpen() && m_qemu.isRunning()) {
        try {
            co_await session->quit();
        } catch (const QMPError &) {
            // QEMU may close the session before its answer arrives; its exit is what counts.
        }
        if (!self) {
            co_return;
        }
        co_await m_qemu.waitForExit(quitWaitMs);
        if (!self) {
            co_return;
        }
    }
    // SIGTERM, then SIGKILL after the runner's grace: nothing of the run may stay behind.
    co_await m_qemu.stop();
    if (!self) {
        co_return;
    }
    const bool ended = !m_qemu.isRunning();
    co_await tearDown(false);
    if (!self) {
        co_return;
    }
    if (!ended) {
        throw QEMURunError(QStringLiteral("QEMU did not end after it was told to quit and then killed."));
    }
    logInfo(QStringLiteral("QEMU stopped"));
}

QCoro::Task<> QEMURun::kill()
{
    m_ending = true;
    return tearDown(true);
}

QCoro::Task<> QEMURun::tearDown(bool killQEMU)
{
    QPointer<QEMURun> self(this);
    m_active = false;
    m_session.reset();
    m_serialWatch.checkNow();
    m_serialWatch.stop();
    if (killQEMU) {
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
    QEMURunDirectory::remove(m_paths);
}

void QEMURun::onQEMUEnded(quint64 run, const QEMUExit &exit)
{
    // A start or a stop under way handles the end itself; the rest is handled as a step of its own
    // on the main thread, after whatever runs now.
    if (run != m_run || m_starting || m_ending) {
        return;
    }
    QPointer<QEMURun> self(this);
    QTimer::singleShot(0, this, [self, run, exit] {
        if (self) {
            runDetached(self->finishEndedRun(run, exit), QStringLiteral("Handling the end of QEMU failed"));
        }
    });
}

QCoro::Task<> QEMURun::finishEndedRun(quint64 run, QEMUExit exit)
{
    if (run != m_run || m_ending || !m_active) {
        co_return; // a stop or a newer run took over meanwhile
    }
    QPointer<QEMURun> self(this);
    logInfo(QStringLiteral("QEMU exited with status %1").arg(exit.exitCode)
            + (exit.lastErrorLine.isEmpty() ? QString() : QStringLiteral(": ") + exit.lastErrorLine));
    co_await tearDown(false);
    if (!self || run != m_run) {
        co_return;
    }
    // A guest that shut down (also one whose hung QEMU was ended after it) and a QEMU that exited
    // cleanly power off; anything else is a failure with its cause.
    const bool guestShutdown = exit.shutdownSeen && exit.shutdownByGuest;
    if (!exit.panicked && (guestShutdown || exit.isClean())) {
        logInfo(guestShutdown ? QStringLiteral("Guest shut down") : QStringLiteral("QEMU ended cleanly"));
        Q_EMIT ended(Ending::poweredOff, QString());
        co_return;
    }
    const QString cause =
        exit.panicked ? QStringLiteral("The guest operating system panicked; ") + exit.cause() : exit.cause();
    logError(QStringLiteral("QEMU VM stopped with error: ") + cause);
    Q_EMIT ended(Ending::failed, cause);
}

void QEMURun::onEvent(const QString &name, const QJsonObject &data)
{
    QPointer<QEMURun> self(this);
    const quint64 run = m_run;
    if (name == QLatin1String("SHUTDOWN")) {
        m_shutdownSeen = true;
        logInfo(QStringLiteral("QEMU reports a shutdown (%1)").arg(data.value(QStringLiteral("reason")).toString()));
        // QEMU exits right after a shutdown; one that hangs there is ended, so the run does not stay
        // up with a guest that has gone.
        QTimer::singleShot(shutdownExitLimitMs, this, [self, run] {
            if (self && self->m_run == run && self->m_qemu.isRunning() && !self->m_ending && !self->m_starting) {
                logError(QStringLiteral("QEMU did not exit after the guest shut down; ending it"));
                runDetached(self->m_qemu.stop(), QStringLiteral("Ending QEMU after the guest shut down failed"));
            }
        });
    } else if (name == QLatin1String("GUEST_PANICKED")) {
        // A panicked guest does not come back; its end is reported as a failure that names the panic.
        if (m_qemu.isRunning() && !m_ending) {
            logError(QStringLiteral("The guest operating system panicked; ending its QEMU"));
            runDetached(m_qemu.forceStop(), QStringLiteral("Ending a panicked guest's QEMU failed"));
        }
    }
}

void QEMURun::onSWTPMEnded(const QString &how, bool cleanExit)
{
    // swtpm ends with its QEMU (it is told to, or its connection closes): only an end while QEMU
    // runs on, not asked for and not after a shutdown, is a lost TPM.
    if (!m_active || m_ending || m_shutdownSeen || !m_qemu.isRunning()) {
        return;
    }
    if (!cleanExit) {
        reportTPMLost(how);
        return;
    }
    QPointer<QEMURun> self(this);
    const quint64 run = m_run;
    QTimer::singleShot(swtpmCleanExitGraceMs, this, [self, run, how] {
        if (self && self->m_run == run && self->m_active && !self->m_ending && !self->m_shutdownSeen
            && self->m_qemu.isRunning()) {
            self->reportTPMLost(how);
        }
    });
}

void QEMURun::reportTPMLost(const QString &how)
{
    logError(QStringLiteral("swtpm ended while its machine ran: ") + how);
    Q_EMIT tpmLost(how);
}

void QEMURun::onSerialLine(const QByteArray &line)
{
    const std::optional<FirmwareBootProblem> problem = FirmwareBootProblem::fromLogLine(line, m_installationMediaSlots);
    if (problem && (!m_bootProblem || problem->outranks(*m_bootProblem))) {
        setBootProblem(problem);
    }
}

void QEMURun::setBootProblem(std::optional<FirmwareBootProblem> problem)
{
    if (problem == m_bootProblem) {
        return;
    }
    m_bootProblem = problem;
    Q_EMIT bootProblemChanged();
}

QCoro::Task<QJsonValue> QEMURun::execute(QString command, QJsonObject arguments)
{
    const std::shared_ptr<QMPClient> session = m_session;
    if (!m_active || !session || !session->isOpen()) {
        throw QEMURunError(QStringLiteral("The virtual machine is not running, so “%1” cannot be sent.").arg(command));
    }
    std::optional<QString> failure;
    try {
        co_return co_await session->execute(command, arguments);
    } catch (const QMPError &error) {
        failure = controlErrorText(error, qmpSocketWaitTimeoutMs);
    }
    throw QEMURunError(*failure);
}

QCoro::Task<> QEMURun::sendCommand(QString command)
{
    co_await execute(command);
}

QCoro::Task<> QEMURun::pause()
{
    return sendCommand(QStringLiteral("stop"));
}

QCoro::Task<> QEMURun::resume()
{
    return sendCommand(QStringLiteral("cont"));
}

QCoro::Task<> QEMURun::powerDown()
{
    return sendCommand(QStringLiteral("system_powerdown"));
}

QCoro::Task<> QEMURun::reset()
{
    return sendCommand(QStringLiteral("system_reset"));
}

} // namespace calvora
