#pragma once

#include "qemu/FirmwareBootProblem.h"
#include "qemu/QEMUMachineSetup.h"
#include "qemu/QEMUProcessRunner.h"
#include "qemu/QEMURunDirectory.h"
#include "qemu/QMPClient.h"
#include "qemu/SWTPMProcessManager.h"
#include "qemu/SerialLogWatcher.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace calvora {

class QMPError;

// The one local QEMU engine: one run of a machine described by a QEMUMachineSetup. A run is its
// private run directory (sockets), its swtpm when the machine has a TPM, the QEMU process and its one
// QMP session, and the guest's serial log, read for the firmware's boot problems. It has one stop
// policy (quit, a wait, then SIGTERM, then SIGKILL), one event policy (a guest that shut down but
// whose QEMU hangs is ended after shutdownExitLimitMs; a panicked guest is ended at once) and one
// classification of how a run ended by itself (ended()). Lives on the main thread; nothing here
// waits on the thread, and a run destroyed while QEMU still runs hands its children to
// ChildProcessReaper and removes its run directory.
class QEMURun : public QObject {
    Q_OBJECT
public:
    // How a run that nobody stopped ended.
    enum class Ending {
        poweredOff, // the guest shut down, or QEMU exited cleanly
        failed,     // a crash, a kill from outside, a panicked guest: the cause says which
    };
    Q_ENUM(Ending)

    explicit QEMURun(QObject *parent = nullptr);
    ~QEMURun() override;

    // Makes the run directory, starts swtpm (for a TPM), launches QEMU and opens its session; the run
    // is up once its display socket is there. Throws QEMURunError (or the swtpm manager's error) with
    // a sentence that names the cause; a failed start leaves nothing running and no run directory.
    QCoro::Task<> start(QEMUMachineSetup setup);
    // The stop policy: "quit" on the session, up to quitWaitMs for QEMU to go, then SIGTERM and,
    // after the runner's grace, SIGKILL; then swtpm, the serial log and the run directory. Throws
    // QEMURunError when QEMU could not be ended at all. Nothing is reported by ended().
    QCoro::Task<> stop();
    // SIGKILL at once, then the same clean-up (Force Stop's last resort, a failed start's clean-up).
    QCoro::Task<> kill();

    // "stop" and "cont" on the session; throw QEMURunError when QEMU refuses or does not answer.
    QCoro::Task<> pause();
    QCoro::Task<> resume();
    // The guest's power button ("system_powerdown") and a hardware reset ("system_reset").
    QCoro::Task<> powerDown();
    QCoro::Task<> reset();
    // Any command on the session (e.g. "query-status").
    QCoro::Task<QJsonValue> execute(QString command, QJsonObject arguments = {});

    // Started and not ended yet.
    bool isActive() const { return m_active; }
    // This run's paths and QEMU arguments (kept after its end for diagnostics).
    const QEMURunPaths &paths() const { return m_paths; }
    const QStringList &arguments() const { return m_arguments; }
    qint64 processId() const { return m_qemu.processId(); }
    // What the firmware reported on the serial console when it could not start a system in this (or
    // the last) run; cleared when a start begins.
    const std::optional<FirmwareBootProblem> &bootProblem() const { return m_bootProblem; }

    const QEMUProcessRunner &qemu() const { return m_qemu; }
    const SWTPMProcessManager &swtpm() const { return m_swtpm; }

    // Where run directories go; empty: QEMURunDirectory::base().
    QString runDirectoryBase;
    int qmpSocketWaitTimeoutMs = 15000;
    int displaySocketWaitTimeoutMs = 5000;
    int quitWaitMs = 5000;
    int shutdownExitLimitMs = 10000;
    // QEMU tells swtpm to end (a clean exit) on its own way out: a swtpm that ended cleanly counts as
    // lost only when QEMU still runs this long afterwards without having shut down.
    int swtpmCleanExitGraceMs = 2000;

    // The sentence for a failure on the control session.
    static QString controlErrorText(const QMPError &error, int socketWaitTimeoutMs);

Q_SIGNALS:
    // QEMU of a start was launched: paths() and arguments() are this run's (its session is not open yet).
    void launched();
    // The run ended without stop() or kill(), after its clean-up; `cause` names it for `failed`.
    void ended(calvora::QEMURun::Ending ending, const QString &cause);
    // bootProblem() changed.
    void bootProblemChanged();
    // The run's swtpm ended while the guest runs on without its TPM; `how` says how it ended.
    void tpmLost(const QString &how);

private:
    QCoro::Task<> launch(QEMUMachineSetup setup);
    // Ends what is left of the run: QEMU (killed or already gone), swtpm, the serial log, the directory.
    QCoro::Task<> tearDown(bool killQEMU);
    void onQEMUEnded(quint64 run, const QEMUExit &exit);
    QCoro::Task<> finishEndedRun(quint64 run, QEMUExit exit);
    void onEvent(const QString &name, const QJsonObject &data);
    void onSWTPMEnded(const QString &how, bool cleanExit);
    void reportTPMLost(const QString &how);
    void onSerialLine(const QByteArray &line);
    void setBootProblem(std::optional<FirmwareBootProblem> problem);
    QCoro::Task<> sendCommand(QString command);

    SWTPMProcessManager m_swtpm;
    QEMUProcessRunner m_qemu; // declared after m_swtpm: destroyed first
    SerialLogWatcher m_serialWatch;
    std::shared_ptr<QMPClient> m_session;
    QEMURunPaths m_paths;
    QStringList m_arguments;
    std::optional<FirmwareBootProblem> m_bootProblem;
    QList<int> m_installationMediaSlots; // the run's read-only PCI drives in slots of their own
    quint64 m_run = 0;        // counts starts, so a late report of an earlier run changes nothing
    bool m_active = false;
    bool m_starting = false;
    bool m_ending = false;    // stop() or kill() of this run is under way
    bool m_shutdownSeen = false;
};

} // namespace calvora
