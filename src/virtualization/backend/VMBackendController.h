#pragma once

#include "models/VMBuildMode.h"
#include "models/VMConfiguration.h"
#include "models/VMState.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace calvora {

class VMHostProvisioning;

// A stream socket connected to a guest's VNC server, and the password that server asks for (none
// where the socket was handed over past its authentication). `sameComputer` says that the server
// runs on this computer, so uncompressed pixels cost less than compressing them.
struct VMDisplaySocket {
    int descriptor = -1;
    std::optional<QString> password;
    bool sameComputer = false;
};

// The one contract through which the VM manager and the console drive a VM's execution back end.
// Controllers live on the main thread; every member is used there, and each coroutine resumes there.
class VMBackendController : public QObject {
    Q_OBJECT
public:
    explicit VMBackendController(QObject *parent = nullptr);
    ~VMBackendController() override;

    // The controller's current lifecycle state.
    VMState state() const { return m_stateMachine.state; }
    virtual VMBackendType backendType() const = 0;
    // A fresh socket to the running guest's display, which the caller owns (closing it ends whatever
    // carries it), with the password it asks for. Throws with a sentence when there is none (the
    // guest is not running, its display does not answer).
    virtual QCoro::Task<VMDisplaySocket> openDisplaySocket() = 0;
    // What the guest's firmware said when it could not start a system in the current (or last) run,
    // as a sentence for the console; none where the back end cannot tell.
    virtual std::optional<QString> firmwareNotice() const { return std::nullopt; }

    // What a back end that keeps its guests on a host of its own makes and changes there for the
    // configured VM (its domain, volumes and definition); nullptr for a back end without one (the
    // default). Lives as long as the controller.
    virtual VMHostProvisioning *hostProvisioning() { return nullptr; }
    // Reads what the configured VM's guest does now where it runs and follows it from then on, so a
    // guest running without a start from here is shown (a domain on a libvirt host). The default has
    // nothing to read: a local guest exists only after start(). Throws when the host cannot say.
    virtual QCoro::Task<> attachToGuest();

    // Prepares the next start; a later call replaces what an earlier one prepared. Throws on failure.
    virtual void configure(const VMConfiguration &configuration, VMBuildMode mode, std::optional<QUrl> attachISO) = 0;
    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<> stop() = 0;
    virtual QCoro::Task<> pause() = 0;
    virtual QCoro::Task<> resume() = 0;

    // Asks the guest to power off (the ACPI power button). Allowed where canShutDown; the state becomes
    // stopping and follows the guest: powered off once it has gone (error when it ends with a failure).
    // A request the back end cannot deliver returns the state to running and throws. A guest still
    // there after shutdownTimeLimitMs makes isShutdownOverdue() true; the state stays stopping and
    // stop() (Force Stop) ends it at once.
    QCoro::Task<> shutDown();
    // Resets the running guest (a hardware reset); the state stays running. Allowed where canRestart.
    QCoro::Task<> restart();
    // How long a guest asked to shut down may take before the Force Stop is offered.
    int shutdownTimeLimitMs = 60000;
    // The guest was asked to shut down and has not gone yet.
    bool isShutdownRequested() const { return m_shutdownRequested; }
    // … and the time limit has passed.
    bool isShutdownOverdue() const { return m_shutdownOverdue; }

    // True while start, stop, pause or resume is running.
    bool isOperationInProgress() const { return m_operationInProgress; }

    // Why the last run failed: a failed start or stop, or a guest that ended with an error (the
    // emulator crashed or was killed). None before any failure; cleared when a start begins.
    const std::optional<QString> &lastError() const { return m_lastError; }

Q_SIGNALS:
    // Emitted on every change of state(), also when the guest ends by itself.
    void stateChanged(calvora::VMState state);
    // Emitted on every change of lastError().
    void lastErrorChanged();
    // Emitted when isShutdownOverdue() changes.
    void shutdownOverdueChanged(bool overdue);
    // Emitted when firmwareNotice() changes.
    void firmwareNoticeChanged();

protected:
    // A user operation: start() and stop() run their work through this.
    using Operation = std::function<QCoro::Task<>()>;

    // The shared lifecycle wrapper. targetState is running (start) or poweredOff (stop). Refuses an
    // overlapping operation and a state that does not allow it; a start clears lastError. On failure
    // runs cleanUpAfterFailure(), moves to error with the error's text as lastError, logs
    // lifecycleErrorPrefix() + that text and re-throws.
    QCoro::Task<> performLifecycleOperation(VMState targetState, Operation operation);
    // pause(): checks canPause and the in-progress mark; without a target (hasTarget false) returns
    // without change; else awaits the request and moves to paused only once it succeeded (a failed
    // request leaves the state running and passes the error on).
    QCoro::Task<> performPause(bool hasTarget, Operation request);
    // resume(): the same checks with canResume; moves to running only after the request succeeded.
    QCoro::Task<> performResume(bool hasTarget, Operation request);

private:
    // The shared body of performPause and performResume: moves to `target` once the request succeeded.
    QCoro::Task<> performRunStateChange(bool allowed, QString operationWord, bool hasTarget, Operation request,
                                        VMState target);

protected:

    // The controller's own clean-up after a failed start or stop. Must not throw.
    virtual QCoro::Task<> cleanUpAfterFailure() = 0;
    // Deliver the guest's power-button press and a reset; they throw when the back end cannot.
    // The defaults throw: a back end without a guest channel offers neither.
    virtual QCoro::Task<> requestGuestPowerOff();
    virtual QCoro::Task<> requestGuestReset();

    // "VM lifecycle error: " or "QEMU lifecycle error: ".
    virtual QString lifecycleErrorPrefix() const = 0;

    // Puts the state machine into the given state without a transition check.
    void resetStateMachine(VMState state);
    // State changes go through these so stateChanged is emitted.
    void transitionState(VMState target);
    void forceState(VMState state);

    // The guest ended without a request from this controller. With no failure (the guest powered
    // itself off) the state becomes poweredOff; with one (a crash, the emulator killed) it becomes
    // error and the failure is the lastError. Ignored while stopping or powered off, where the end
    // was asked for (except after shutDown(), where the state follows the guest); after a run that already failed (error) the state becomes poweredOff and the
    // first failure stays the lastError.
    void guestEnded(std::optional<QString> failure);
    // A failure while the guest goes on (a helper process of the run ended): the text becomes the
    // lastError and is logged; the state stays as it is.
    void reportRunProblem(const QString &text);

    // Sets lastError and emits lastErrorChanged when it changes.
    void setLastError(std::optional<QString> error);

private:
    // Forgets a pending shutdown request once the state has left stopping.
    void clearShutdownRequest();

    bool m_shutdownRequested = false;
    bool m_shutdownOverdue = false;
    quint64 m_shutdownGeneration = 0; // a late time-limit timer of an earlier request changes nothing

    VMStateMachine m_stateMachine;
    bool m_operationInProgress = false;
    std::optional<QString> m_lastError;
};

} // namespace calvora
