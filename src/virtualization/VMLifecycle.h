#pragma once

#include "models/VirtualMachine.h"
#include "virtualization/VMBundleLocks.h"
#include "virtualization/backend/VMBackendFactory.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QUuid>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace calvora {

class VMBackendAvailability;
class VMHostProvisioning;
class VMInstaller;
class VMLibrary;

// Runs the VMs of a library: one back-end controller per VM (made when an action needs it, then
// never replaced), start, stop, pause, resume, shut down, restart and installation, the bundle locks
// of running guests and the active VM. Observable; main thread only.
//
// activeControllerChanged is emitted on every write; activeVMIDChanged only when the id really changes.
class VMLifecycle : public QObject {
    Q_OBJECT
    Q_PROPERTY(calvora::VMBackendController *activeController READ activeController NOTIFY activeControllerChanged)
    Q_PROPERTY(std::optional<QUuid> activeVMID READ activeVMID NOTIFY activeVMIDChanged)

public:
    VMLifecycle(VMLibrary &library, const VMBackendAvailability &availability, std::shared_ptr<VMInstaller> installer,
                VMBackendFactory::Maker controllerFactory, QObject *parent = nullptr);
    ~VMLifecycle() override;

    VMBackendController *activeController() const { return m_activeController; }
    const std::optional<QUuid> &activeVMID() const { return m_activeVMID; }

    // The VM's controller when it has one; never makes one.
    VMBackendController *controller(const VirtualMachine *vm) const;
    // The VM's controller, made on first use for its back end at that time, then never replaced.
    // From then on the VM follows the controller's state and lastError as they change.
    VMBackendController *ensureController(VirtualMachine *vm);
    // Whether the VM's controller holds a guest: anything but powered off or failed (a suspended
    // guest still exists on its host).
    bool holdsGuest(const VirtualMachine *vm) const;

    // Each refuses a busy VM with CalvoraError::operationInProgress and clears the busy flag on every
    // way out. Start and installation refuse a bundle whose files are gone, and take the bundle's lock
    // for as long as the guest runs: a VM that another process runs is refused with "“X” is running in
    // another Calvora." before anything is touched. A guest that runs without a start here (found
    // running on its libvirt host, there again after a lost connection, started by another program)
    // takes the lock too and becomes the active one; when another process holds the lock, the VM
    // shows that sentence in lastError while that guest runs. Every way to a stopped guest (or a lost
    // connection) gives the lock back once no operation is under way. A failed start or stop puts the
    // text in lastError and leaves the VM in error, or in its controller's state when that still holds
    // a guest.
    QCoro::Task<> start(VirtualMachine *vm, std::optional<QUrl> attachISO = std::nullopt);
    QCoro::Task<> stop(VirtualMachine *vm);
    QCoro::Task<> pause(VirtualMachine *vm);
    QCoro::Task<> resume(VirtualMachine *vm);
    // Asks the guest to power off: the VM shows stopping and follows the guest to powered off. A
    // guest still there after the controller's time limit sets the VM's shutdownOverdue, which offers
    // forceStop(). A request that cannot be delivered throws and leaves the VM running.
    QCoro::Task<> shutDown(VirtualMachine *vm);
    // Resets the running guest; the VM stays running.
    QCoro::Task<> restart(VirtualMachine *vm);
    // The immediate stop (the same as stop()), also of a guest that was asked to shut down.
    QCoro::Task<> forceStop(VirtualMachine *vm) { return stop(vm); }

    // Boots the VM from its installation image (or `isoURL` when given) and marks it inProgress.
    QCoro::Task<> beginInstallation(VirtualMachine *vm, std::optional<QUrl> isoURL = std::nullopt);
    // A libvirt VM whose installation image is on its host: a volume that was there already or the
    // copy uploaded when the VM was made, attached to its domain then.
    static bool installsFromImageOnHost(const VMConfiguration &configuration);
    // Marks the installation completed; the VM must be powered off.
    void completeInstallation(VirtualMachine *vm);

    // The name of the lock file inside a bundle held by the process that runs the VM.
    static QString bundleLockFileName() { return VMBundleLocks::fileName(); }
    VMBundleLocks &bundleLocks() { return m_bundleLocks; }
    // Gives the bundle lock back once the VM's controller holds no guest any more.
    void releaseBundleLockWhenIdle(const QUuid &id);

    // What the VM's host makes and changes for it, on its controller (made when needed) configured
    // with the VM's record. Throws when its back end keeps no guests on a host of its own.
    VMHostProvisioning *hostProvisioning(VirtualMachine *vm);
    // A new controller of a back end that keeps its guests on a host (libvirt); throws when this
    // build makes none.
    std::unique_ptr<VMBackendController> makeHostController() const;
    // The controller that made the VM's domain drives it from now on.
    void adoptController(VirtualMachine *vm, std::unique_ptr<VMBackendController> controller);
    // For a libvirt VM without a controller yet: makes it and lets it drive the VM's domain in the
    // background, so what the domain does now (and later, by its events) is shown.
    void followHostDomain(VirtualMachine *vm);

Q_SIGNALS:
    void activeControllerChanged();
    void activeVMIDChanged();

private:
    // After a load: a libvirt VM whose host is in the connection list of the settings gets its
    // controller, which reads (in the background) and follows what its domain does there; a guest
    // found running is held as one started here. Other libvirt VMs reach their host at their first
    // action.
    void followListedHostDomains();
    // The VM left the library: its controller goes (later), and it stops being the active one.
    void forget(VirtualMachine *vm);
    // Connects the VM to its controller's state and lastError.
    void follow(VirtualMachine *vm, VMBackendController *controller);
    void setActive(VMBackendController *controller, std::optional<QUuid> id);
    // The controller holds a guest: the VM's bundle lock is taken (when not held already) and the
    // controller becomes the active one, as after a start. A lock another process holds is not
    // taken; the VM's lastError says so until that guest ends.
    void adoptRunningGuest(VirtualMachine *vm, VMBackendController *controller);
    // The controller holds no guest (any more) and no operation is under way: the lock goes back and
    // the controller stops being the active one.
    void settleEndedGuest(VirtualMachine *vm, VMBackendController *controller);
    // Throws the state machine's VMStateTransitionError when the VM's controller holds a guest that may
    // not be started again (paused, running, …), before anything is configured.
    void refuseStartOverLiveGuest(VirtualMachine *vm) const;
    // After a successful boot: the VM takes the controller's state and the controller becomes the
    // active one. False when either object is gone.
    bool adoptStartedController(VirtualMachine *vm, VMBackendController *controller);
    // A failed start or stop (call inside a catch block): the failure's text becomes lastError. The VM
    // shows error, unless its controller still holds a guest (the start worked but a later step failed):
    // then it shows that guest's state, so Stop stays offered. Answers whether a guest is held.
    static bool recordFailure(const QPointer<VirtualMachine> &vm, const QPointer<VMBackendController> &controller);
    // pause, resume, shut down and restart: the busy protocol around one controller request, then
    // the controller's state.
    QCoro::Task<> forwardRequest(VirtualMachine *vm, QCoro::Task<> (VMBackendController::*request)());

    VMLibrary &m_library;
    const VMBackendAvailability &m_availability;
    std::shared_ptr<VMInstaller> m_installer;
    VMBackendFactory::Maker m_controllerFactory;
    QHash<QUuid, VMBackendController *> m_controllers;
    VMBundleLocks m_bundleLocks;
    // Why a guest seen running could not take its bundle's lock, by VM.
    QHash<QUuid, QString> m_lockRefusals;
    QPointer<VMBackendController> m_activeController;
    std::optional<QUuid> m_activeVMID;
};

} // namespace calvora
