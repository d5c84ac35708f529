#pragma once

#include "models/VMConfiguration.h"
#include "host/QEMUDependencyService.h"
#include "virtualization/backend/VMBackendController.h"
#include "qemu/FirmwareBootProblem.h"
#include "qemu/QEMUArguments.h"
#include "qemu/QEMURuntimePaths.h"
#include "qemu/QEMUProcessRunner.h"
#include "qemu/QMPClient.h"
#include "qemu/SWTPMProcessManager.h"
#include "qemu/SerialLogWatcher.h"

#include <QCoroTask>

#include <memory>
#include <optional>

namespace calvora {

// Runs a VM under QEMU: swtpm and qemu-system-aarch64 as child processes, control over one QMP
// session per run, display over VNC on 127.0.0.1 behind a password made fresh for each run (kept in
// memory only). When QEMU ends on its own the controller tidies up: a clean exit (the guest shut
// down, or QEMU was told to quit) becomes poweredOff, any other end becomes error and is logged with
// its cause. A swtpm that ends during a run is reported at once as the lastError, while the guest
// keeps running (its unsaved work matters more than its TPM). Destroying the controller ends its
// children without waiting for them.
class QEMUBackendController : public VMBackendController {
    Q_OBJECT
public:
    explicit QEMUBackendController(QObject *parent = nullptr);
    explicit QEMUBackendController(QEMUDependencyService dependencyService, QObject *parent = nullptr);
    ~QEMUBackendController() override;

    VMBackendType backendType() const override { return VMBackendType::qemu; }
    VMDisplayKind displayKind() const override { return VMDisplayKind::vnc; }
    QObject *vzMachine() const override { return nullptr; }
    std::optional<QString> vncHost() const override { return QStringLiteral("127.0.0.1"); }
    std::optional<qint64> vncPort() const override;
    // The current run's VNC password; none before a start has set it and once the run has ended.
    std::optional<QString> vncPassword() const override { return m_vncPassword; }

    // Checks the dependencies, picks the firmware by the VM's Secure Boot setting (with it, a build
    // that enforces Secure Boot with the usual keys enrolled; without, one that enforces nothing),
    // prepares the bundle's QEMU files and builds the argument list (with
    // the TPM device of this QEMU as far as it is known; start() waits for the probe's answer and
    // builds the list again if it differs). Throws CalvoraError (missing dependencies, missing
    // installation or driver image, Secure Boot off with only firmware that enforces it, a bundle
    // path too long for a Unix socket, a QMP or TPM socket another live process listens on) or a
    // filesystem error;
    // a failure keeps the earlier prepared run. Never runs a program itself.
    void configure(const VMConfiguration &configuration, VMBuildMode mode, std::optional<QUrl> attachISO) override;
    QCoro::Task<> start() override;
    QCoro::Task<> stop() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> resume() override;

    // What the last successful configure prepared.
    const std::optional<VMConfiguration> &configuration() const { return m_configuration; }
    const std::optional<QEMURuntimePaths> &runtimePaths() const { return m_runtimePaths; }
    const QStringList &pendingArguments() const { return m_pendingArguments; }
    const std::optional<QEMUDependencies> &pendingDependencies() const { return m_pendingDependencies; }
    // The QMP session of the current run (QEMU serves one client at a time, so other users ask
    // through it); none while no run is up.
    std::shared_ptr<QMPClient> qmpClient() const { return m_qmpClient; }

    // What the firmware said on the serial console when it could not start a system in the current
    // (or last) run, as a sentence for the console; none until it says so, cleared when a start begins.
    const std::optional<QString> &firmwareNotice() const { return m_firmwareNotice; }
    const std::optional<FirmwareBootProblem> &firmwareBootProblem() const { return m_bootProblem; }

    // The child processes (read by tests and diagnostics).
    const SWTPMProcessManager &swtpm() const { return m_swtpm; }
    const QEMUProcessRunner &qemu() const { return m_qemu; }

    // How long start() waits for QEMU's QMP socket, and for the VNC port after that (probed every
    // 100 ms; QEMU offers no signal for it).
    int vncWaitTimeoutMs = 10000;
    int qmpSocketWaitTimeoutMs = 5000;
    // How long QEMU may take to exit after the guest shut down before it is told to end.
    int shutdownExitLimitMs = 10000;
    // QEMU tells swtpm to end (a clean exit) on its own way out: a swtpm that ended cleanly is
    // reported only when QEMU still runs this long afterwards without having shut down.
    int swtpmCleanExitGraceMs = 2000;

    // True when something accepts TCP connections on 127.0.0.1 at the port. Never throws; ports
    // outside 1…65535 answer false.
    static QCoro::Task<bool> isPortOpen(qint64 port);

Q_SIGNALS:
    // firmwareNotice() changed.
    void firmwareNoticeChanged();
    // Internal: no stop or clean-up holds back the handling of QEMU's exit any more.
    void exitHandlingReleased();

protected:
    QCoro::Task<> cleanUpAfterFailure() override;
    QCoro::Task<> requestGuestPowerOff() override;
    QCoro::Task<> requestGuestReset() override;
    QString lifecycleErrorPrefix() const override { return QStringLiteral("QEMU lifecycle error: "); }

private:
    // Marks a stretch (a stop, a clean-up) during which a reported QEMU exit waits.
    class ExitHandlingHold;

    // What configure was given, so start() can build the list again with the probed TPM device.
    struct BuildInputs {
        VMBuildMode mode = VMBuildMode::normalBoot;
        std::optional<QUrl> attachISO;
        QEMUHostOptions hostOptions;
    };

    QCoro::Task<> runStart(QEMURuntimePaths paths, QEMUDependencies dependencies, QStringList arguments,
                           QString workingDirectory);
    QCoro::Task<> runStop(std::shared_ptr<QMPClient> client);
    // Ends the run's QEMU (SIGTERM, or SIGKILL with `kill`) and swtpm and removes their sockets;
    // the exit this causes is not reported as the guest's own.
    QCoro::Task<> endRun(bool kill);
    QCoro::Task<> waitForVNCPort(int timeoutMs);
    QCoro::Task<> setVNCPassword(std::shared_ptr<QMPClient> client, QString password);
    static QString makeVNCPassword();
    void onQEMUEvent(const QString &name, const QJsonObject &data);
    // The run's swtpm ended by itself while QEMU runs: the guest goes on without its TPM.
    void onSWTPMEnded(const QString &how, bool cleanExit);
    void reportSWTPMEnd(const QString &how);
    // `requested`: the controller had asked QEMU to end when it did.
    QCoro::Task<> handleProcessExit(quint64 run, QEMUExit exit, bool requested);
    void cleanupSockets();
    static void prepareUEFIVariables(const QString &templatePath, const QString &destination);
    void onSerialLine(const QByteArray &line);
    void setBootProblem(std::optional<FirmwareBootProblem> problem);
    // Reads what QEMU wrote last to the serial console, then stops following it.
    void finishSerialWatch();

    QEMUDependencyService m_dependencyService;
    std::optional<VMConfiguration> m_configuration;
    std::optional<QEMURuntimePaths> m_runtimePaths;
    SWTPMProcessManager m_swtpm;
    QEMUProcessRunner m_qemu; // declared after m_swtpm: destroyed first
    std::shared_ptr<QMPClient> m_qmpClient;
    QStringList m_pendingArguments;
    std::optional<QEMUDependencies> m_pendingDependencies;
    std::optional<QString> m_pendingWorkingDirectory;
    std::optional<BuildInputs> m_pendingBuild;
    std::optional<QString> m_vncPassword;
    SerialLogWatcher m_serialWatch;
    std::optional<FirmwareBootProblem> m_bootProblem;
    std::optional<QString> m_firmwareNotice;
    int m_exitHandlingHeld = 0;
    quint64 m_run = 0;          // counts starts, so a late exit report of an old run changes nothing
    bool m_endRequested = false; // this run's QEMU was told to end (stop or clean-up)
    bool m_shutdownReported = false; // this run's QEMU reported a shutdown
};

} // namespace calvora
