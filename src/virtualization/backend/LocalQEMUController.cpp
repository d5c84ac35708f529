/*
 * Runs a VM through one QEMURun and translates between it and the base controller. The lifecycle
 * calls wrap an engine call in an operation and pass it to the base class, which is told the state
 * to reach or whether the run is active. In the other direction, the run's signals arrive in slots
 * that report its end, a lost TPM or a firmware boot problem. A start needs a setup stored by
 * setPreparedRun() first, and the display socket can be opened only while the run is active.
 */
#include "virtualization/backend/LocalQEMUController.h"

#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"
#include "host/HostPlatform.h"

#include <QPointer>

#include <QFile>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace calvora {

namespace {

// A blocking connect to a local stream socket (it answers at once or refuses); the descriptor, or
// -1 with errno set.
int connectUnixSocket(const QString &path)
{
    const QByteArray bytes = QFile::encodeName(path);
    sockaddr_un address{};
    // The path must leave room for its terminating zero, which the zeroed address supplies: with
    // Linux's 108-byte sun_path, 107 bytes fit and 108 are refused rather than cut short.
    if (bytes.size() >= qsizetype(sizeof(address.sun_path))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    // Close-on-exec keeps programs launched later from inheriting the connection.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        // close() may overwrite errno, and the caller builds its message from the connect error.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

LocalQEMUController::LocalQEMUController(QObject *parent) : VMBackendController(parent)
{
    connect(&m_run, &QEMURun::ended, this, &LocalQEMUController::onRunEnded);
    connect(&m_run, &QEMURun::tpmLost, this, &LocalQEMUController::onTPMLost);
    connect(&m_run, &QEMURun::bootProblemChanged, this, &LocalQEMUController::updateFirmwareNotice);
}

LocalQEMUController::~LocalQEMUController() = default;

void LocalQEMUController::setPreparedRun(QEMUMachineSetup setup, bool secureBoot, QString guestName, bool windowsGuest)
{
    // start() copies this setup, so replacing it later affects only the next start.
    m_prepared = std::move(setup);
    m_secureBoot = secureBoot;
    m_guestName = std::move(guestName);
    m_windowsGuest = windowsGuest;
}

QString LocalQEMUController::backendName() const
{
    return HostPlatform::backendName(backendType());
}

QCoro::Task<> LocalQEMUController::start()
{
    const std::optional<QEMUMachineSetup> setup = m_prepared;
    QEMURun *run = &m_run;
    const QString name = backendName();
    // The lambda is no coroutine: without a setup it throws as soon as it is called, before the
    // engine is touched.
    Operation operation = [run, setup, name]() -> QCoro::Task<> {
        if (!setup) {
            throw CalvoraError::configurationInvalid(QStringLiteral("Virtual machine is not configured."));
        }
        logInfo(QStringLiteral("Starting VM (%1)").arg(name));
        return run->start(*setup);
    };
    // The controller can be destroyed while the operation is awaited; the pointer is null then,
    // and the success line is skipped.
    QPointer<LocalQEMUController> self(this);
    co_await performLifecycleOperation(VMState::running, std::move(operation));
    if (self) {
        logInfo(QStringLiteral("VM running"));
    }
}

QCoro::Task<> LocalQEMUController::stop()
{
    QEMURun *run = &m_run;
    logInfo(QStringLiteral("Stopping VM (%1)").arg(backendName()));
    Operation operation = [run] { return run->stop(); };
    QPointer<LocalQEMUController> self(this);
    co_await performLifecycleOperation(VMState::poweredOff, std::move(operation));
    if (self) {
        logInfo(QStringLiteral("VM stopped"));
    }
}

QCoro::Task<> LocalQEMUController::pause()
{
    QEMURun *run = &m_run;
    // Read before the await, so the decision and the log line share one answer and no member is
    // touched after resuming.
    const bool active = m_run.isActive();
    Operation request = [run] { return run->pause(); };
    co_await performPause(active, std::move(request));
    if (active) {
        logInfo(QStringLiteral("VM paused"));
    }
}

QCoro::Task<> LocalQEMUController::resume()
{
    QEMURun *run = &m_run;
    const bool active = m_run.isActive();
    Operation request = [run] { return run->resume(); };
    co_await performResume(active, std::move(request));
    if (active) {
        logInfo(QStringLiteral("VM resumed"));
    }
}

QCoro::Task<> LocalQEMUController::requestGuestPowerOff()
{
    // Passes on the engine's own task, with no lifecycle operation around it.
    return m_run.powerDown();
}

QCoro::Task<> LocalQEMUController::requestGuestReset()
{
    return m_run.reset();
}

QCoro::Task<> LocalQEMUController::cleanUpAfterFailure()
{
    return m_run.kill();
}

QCoro::Task<VMDisplaySocket> LocalQEMUController::openDisplaySocket()
{
    if (!m_run.isActive()) {
        throw CalvoraError::internalError(QStringLiteral("The virtual machine is not running."));
    }
    const int fd = connectUnixSocket(m_run.paths().displaySocket);
    if (fd < 0) {
        throw CalvoraError::internalError(QStringLiteral("The virtual machine's display could not be reached (%1).")
                                              .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    // The open descriptor goes out with the result; nothing here closes it afterwards.
    co_return VMDisplaySocket{fd, std::nullopt, true};
}

void LocalQEMUController::onRunEnded(QEMURun::Ending ending, const QString &cause)
{
    // Only a failed run passes its cause on; any other ending is reported without one.
    if (ending == QEMURun::Ending::failed) {
        guestEnded(cause);
        return;
    }
    guestEnded(std::nullopt);
    logInfo(QStringLiteral("Guest stopped"));
}

void LocalQEMUController::onTPMLost(const QString &how)
{
    // The guest is not stopped: it may hold unsaved work, and QEMU carries on without the TPM.
    reportRunProblem(QStringLiteral("The software TPM of “%1” stopped (%2). %3 may stop working; shut the VM down "
                                    "and start it again.")
                         .arg(m_guestName, how, m_windowsGuest ? QStringLiteral("Windows") : QStringLiteral("The guest")));
}

void LocalQEMUController::updateFirmwareNotice()
{
    std::optional<QString> notice;
    if (m_run.bootProblem()) {
        notice = m_run.bootProblem()->sentence(m_secureBoot);
    }
    // An unchanged sentence is neither logged nor signalled again. When a problem clears, the
    // notice goes from a sentence to none: that is signalled but not logged.
    if (notice == m_firmwareNotice) {
        return;
    }
    m_firmwareNotice = notice;
    if (notice) {
        logInfo(QStringLiteral("Firmware could not boot: ") + *notice);
    }
    Q_EMIT firmwareNoticeChanged();
}

} // namespace calvora
