#include "virtualization/VMLifecycle.h"

#include "base/AsyncWait.h"
#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"
#include "virtualization/LibvirtConnectionList.h"
#include "virtualization/VMBackendAvailability.h"
#include "virtualization/VMBusyScope.h"
#include "virtualization/VMInstaller.h"
#include "virtualization/VMLibrary.h"
#include "virtualization/backend/VMHostProvisioning.h"

#include <algorithm>

namespace calvora {

namespace {

// Whether the controller holds a guest: anything but powered off or failed (a suspended guest
// still exists on its host).
bool holdsGuest(const VMBackendController *controller)
{
    return controller && controller->state() != VMState::poweredOff && controller->state() != VMState::error;
}

// Reads what the domain does now and follows it; a host out of reach is only logged (the VM stays as
// it is, and its next action reaches the host again and says why when it cannot).
QCoro::Task<> attachQuietly(QPointer<VMBackendController> host, QString name)
{
    try {
        if (host) {
            co_await host->attachToGuest();
        }
    } catch (...) {
        logWarning(QStringLiteral("The state of %1 on its host cannot be read now: %2")
                       .arg(name, currentExceptionDescription()));
    }
}

// Logs a refused or failed start with the sentence the user is shown (call inside a catch block).
// A failure that came out of the controller's start is skipped when the controller has recorded
// that very sentence: its lifecycle wrapper logged it already.
void logStartFailure(const QString &operation, const QString &name, const VMBackendController *controller,
                     bool insideControllerStart)
{
    const QString sentence = currentExceptionDescription();
    if (insideControllerStart && controller && controller->lastError() == sentence) {
        return;
    }
    logError(QStringLiteral("%1 of “%2” failed: %3").arg(operation, name, sentence));
}

} // namespace

VMLifecycle::VMLifecycle(VMLibrary &library, const VMBackendAvailability &availability,
                         std::shared_ptr<VMInstaller> installer, VMBackendFactory::Maker controllerFactory,
                         QObject *parent)
    : QObject(parent), m_library(library), m_availability(availability), m_installer(std::move(installer)),
      m_controllerFactory(std::move(controllerFactory))
{
    m_library.setGuestCheck([this](const VirtualMachine *vm) { return holdsGuest(vm); });
    connect(&m_library, &VMLibrary::loadFinished, this, &VMLifecycle::followListedHostDomains);
    connect(&m_library, &VMLibrary::virtualMachineLeaving, this, &VMLifecycle::forget);
}

VMLifecycle::~VMLifecycle()
{
    m_library.setGuestCheck({});
}

VMBackendController *VMLifecycle::controller(const VirtualMachine *vm) const
{
    return vm ? m_controllers.value(vm->id()) : nullptr;
}

bool VMLifecycle::recordFailure(const QPointer<VirtualMachine> &vm, const QPointer<VMBackendController> &controller)
{
    const bool live = calvora::holdsGuest(controller);
    if (vm) {
        vm->setLastError(currentExceptionDescription());
        vm->setLifecycleState(live ? std::nullopt : std::optional<VMState>(VMState::error));
    }
    return live;
}

bool VMLifecycle::holdsGuest(const VirtualMachine *vm) const
{
    return calvora::holdsGuest(controller(vm));
}

void VMLifecycle::followListedHostDomains()
{
    // What the domains of libvirt VMs do now is read from their hosts, off the window's thread: from
    // the hosts of the connection list, which the library reaches anyway. Others (and libvirt itself,
    // with its many libraries) wait for the VM's first action.
    const QList<VirtualMachine *> &vms = m_library.virtualMachines();
    const bool anyOnHost = std::any_of(vms.cbegin(), vms.cend(), [](const VirtualMachine *vm) {
        return vm->configuration().backend == VMBackendType::libvirt;
    });
    if (!anyOnHost) {
        return;
    }
    const LibvirtConnectionList listed;
    for (VirtualMachine *vm : vms) {
        const std::optional<QString> &uri = vm->configuration().libvirtConnectionURI;
        if (uri && listed.find(*uri)) {
            followHostDomain(vm);
        }
    }
}

void VMLifecycle::forget(VirtualMachine *vm)
{
    if (m_activeVMID == vm->id()) {
        setActive(nullptr, std::nullopt);
    }
    if (VMBackendController *idle = m_controllers.take(vm->id())) {
        idle->deleteLater();
    }
}

void VMLifecycle::releaseBundleLockWhenIdle(const QUuid &id)
{
    if (!calvora::holdsGuest(m_controllers.value(id))) {
        m_bundleLocks.release(id);
    }
}

void VMLifecycle::adoptRunningGuest(VirtualMachine *vm, VMBackendController *controller)
{
    if (m_bundleLocks.isHeld(vm->id())) {
        return; // started here, or adopted already
    }
    try {
        m_bundleLocks.lock(vm);
    } catch (...) {
        // Another Calvora runs it: the VM shows that, and its bundle stays closed to changes here
        // for as long as the guest is seen running.
        const QString sentence = currentExceptionDescription();
        m_lockRefusals.insert(vm->id(), sentence);
        vm->setLastError(sentence);
        return;
    }
    m_lockRefusals.remove(vm->id());
    logInfo(QStringLiteral("%1 is running on its host without a start from this window; its files are now held here")
                .arg(vm->name()));
    setActive(controller, vm->id());
}

void VMLifecycle::settleEndedGuest(VirtualMachine *vm, VMBackendController *controller)
{
    if (m_activeController == controller) {
        setActive(nullptr, std::nullopt);
    }
    releaseBundleLockWhenIdle(vm->id());
    // The refusal spoke of the guest that ran elsewhere; it ended.
    const std::optional<QString> refusal = m_lockRefusals.take(vm->id());
    if (refusal && vm->lastError() == refusal) {
        vm->setLastError(std::nullopt);
    }
}

void VMLifecycle::setActive(VMBackendController *controller, std::optional<QUuid> id)
{
    m_activeController = controller;
    Q_EMIT activeControllerChanged();
    if (m_activeVMID != id) {
        m_activeVMID = std::move(id);
        Q_EMIT activeVMIDChanged();
    }
}

void VMLifecycle::refuseStartOverLiveGuest(VirtualMachine *vm) const
{
    // Configuring the controller for a new boot would replace the machine of a paused or running guest
    // (and its control socket) before the state machine refuses the start, so the refusal comes first
    // and leaves that guest as it is.
    VMBackendController *existing = m_controllers.value(vm->id());
    if (existing && !canStart(existing->state())) {
        throw VMStateTransitionError::invalidTransition(existing->state(),
                                                        VMStateMachine::operationText(VMState::starting));
    }
}

bool VMLifecycle::adoptStartedController(VirtualMachine *vm, VMBackendController *controller)
{
    if (!vm || !controller) {
        return false;
    }
    vm->setLifecycleState(std::nullopt);
    setActive(controller, vm->id());
    return true;
}

VMBackendController *VMLifecycle::ensureController(VirtualMachine *vm)
{
    if (VMBackendController *existing = m_controllers.value(vm->id())) {
        return existing;
    }
    VMBackendController *made = m_controllerFactory(vm->configuration().backend);
    made->setParent(this);
    m_controllers.insert(vm->id(), made);
    follow(vm, made);
    return made;
}

void VMLifecycle::followHostDomain(VirtualMachine *vm)
{
    const VMConfiguration &configuration = vm->configuration();
    if (configuration.backend != VMBackendType::libvirt || !configuration.libvirtDomainUUID
        || m_controllers.contains(vm->id()) || vm->operationInProgress()) {
        return;
    }
    std::unique_ptr<VMBackendController> host;
    try {
        host = makeHostController();
        host->configure(configuration, VMBuildMode::normalBoot, std::nullopt);
    } catch (...) {
        logWarning(QStringLiteral("The state of %1 on its host is not followed: %2")
                       .arg(configuration.name, currentExceptionDescription()));
        return;
    }
    QPointer<VMBackendController> made(host.get());
    adoptController(vm, std::move(host));
    runDetached(attachQuietly(made, configuration.name),
                QStringLiteral("Reading the state of a libvirt virtual machine"));
}

void VMLifecycle::follow(VirtualMachine *vm, VMBackendController *controller)
{
    // The VM shows each change of its controller at once, also one the guest makes by itself (it
    // powers off, crashes or its emulator is killed), so every view of the VM follows.
    // The manager's own part is skipped once it is being destroyed (its controllers go with it).
    QPointer<VMLifecycle> self(this);
    vm->followController(controller, [controller] { return controller->state(); });
    connect(controller, &VMBackendController::stateChanged, vm, [self, vm, controller] {
        // The controller acted: its state shows from now on.
        vm->setLifecycleState(std::nullopt);
        if (!self) {
            return;
        }
        // A guest that runs without a start of this manager (found running on its host, back after a
        // lost connection, started by another program) is held as one it started.
        if (calvora::holdsGuest(controller)) {
            self->adoptRunningGuest(vm, controller);
        } else if (!vm->operationInProgress()) {
            // A guest that ended by itself is no longer the active one; an operation under way settles
            // that when it ends.
            self->settleEndedGuest(vm, controller);
        }
    });
    connect(vm, &VirtualMachine::operationInProgressChanged, controller, [self, vm, controller] {
        if (self && !vm->operationInProgress() && !calvora::holdsGuest(controller)) {
            self->settleEndedGuest(vm, controller);
        }
    });
    connect(controller, &VMBackendController::lastErrorChanged, vm,
            [vm, controller] { vm->setLastError(controller->lastError()); });
    connect(controller, &VMBackendController::shutdownOverdueChanged, vm,
            [vm](bool overdue) { vm->setShutdownOverdue(overdue); });
}

QCoro::Task<> VMLifecycle::start(VirtualMachine *vm, std::optional<QUrl> attachISO)
{
    const QString name = vm->name();
    try {
        if (vm->operationInProgress()) {
            throw CalvoraError::operationInProgress();
        }
        if (vm->installationState() != VMInstallationState::completed && attachISO) {
            throw CalvoraError::configurationInvalid(QStringLiteral("Use Install to boot from installation media."));
        }
        m_availability.validate(vm->configuration());
        refuseStartOverLiveGuest(vm);
    } catch (...) {
        logStartFailure(QStringLiteral("Start"), name, nullptr, false);
        throw;
    }

    QPointer<VirtualMachine> guard(vm);
    const QUuid id = vm->id();
    VMBusyScope busy(vm);
    vm->setLifecycleState(VMState::starting);
    vm->setLastError(std::nullopt);
    QPointer<VMBackendController> backend;
    bool insideControllerStart = false;
    try {
        VMLibrary::refuseMissingBundle(vm);
        m_bundleLocks.lock(vm);
        backend = ensureController(vm);
        backend->configure(vm->configuration(), VMBuildMode::normalBoot, attachISO);
        insideControllerStart = true;
        co_await backend->start();
        insideControllerStart = false;
        if (!adoptStartedController(guard, backend)) {
            co_return;
        }
        m_library.updateMetadata(vm, [](VMPersistedMetadata &record) { record.lastBootedAt = recordNow(); });
    } catch (...) {
        logStartFailure(QStringLiteral("Start"), name, backend, insideControllerStart);
        recordFailure(guard, backend);
        releaseBundleLockWhenIdle(id);
        throw;
    }
}

QCoro::Task<> VMLifecycle::stop(VirtualMachine *vm)
{
    if (vm->operationInProgress()) {
        throw CalvoraError::operationInProgress();
    }
    QPointer<VirtualMachine> guard(vm);
    const QUuid id = vm->id();
    VMBusyScope busy(vm);
    vm->setLifecycleState(VMState::stopping);
    QPointer<VMBackendController> backend;
    try {
        backend = ensureController(vm);
        co_await backend->stop();
        releaseBundleLockWhenIdle(id);
        if (!guard || !backend) {
            co_return;
        }
        vm->setLifecycleState(std::nullopt);
        if (m_activeVMID == vm->id()) {
            setActive(nullptr, std::nullopt);
        }
    } catch (...) {
        recordFailure(guard, backend);
        releaseBundleLockWhenIdle(id);
        throw;
    }
}

QCoro::Task<> VMLifecycle::pause(VirtualMachine *vm) { return forwardRequest(vm, &VMBackendController::pause); }

QCoro::Task<> VMLifecycle::resume(VirtualMachine *vm) { return forwardRequest(vm, &VMBackendController::resume); }

QCoro::Task<> VMLifecycle::shutDown(VirtualMachine *vm) { return forwardRequest(vm, &VMBackendController::shutDown); }

QCoro::Task<> VMLifecycle::restart(VirtualMachine *vm) { return forwardRequest(vm, &VMBackendController::restart); }

QCoro::Task<> VMLifecycle::forwardRequest(VirtualMachine *vm, QCoro::Task<> (VMBackendController::*request)())
{
    if (vm->operationInProgress()) {
        throw CalvoraError::operationInProgress();
    }
    // A failure changes neither the state nor lastError.
    QPointer<VirtualMachine> guard(vm);
    VMBusyScope busy(vm);
    QPointer<VMBackendController> backend(ensureController(vm));
    co_await (backend.data()->*request)();
    if (guard && backend) {
        vm->setLifecycleState(std::nullopt);
    }
}

bool VMLifecycle::installsFromImageOnHost(const VMConfiguration &configuration)
{
    return configuration.backend == VMBackendType::libvirt
        && (configuration.libvirtInstallationVolume || configuration.installationMediaPath);
}

QCoro::Task<> VMLifecycle::beginInstallation(VirtualMachine *vm, std::optional<QUrl> isoURL)
{
    const QString name = vm->name();
    QUrl image;
    try {
        if (vm->operationInProgress()) {
            throw CalvoraError::operationInProgress();
        }
        if (vm->installationState() == VMInstallationState::completed) {
            throw CalvoraError::configurationInvalid(QStringLiteral("This virtual machine is already installed."));
        }
        m_availability.validate(vm->configuration());
        refuseStartOverLiveGuest(vm);
        // A libvirt domain has its image attached on its host since it was made (the upload's copy
        // or a volume that was there): the file on this computer is not needed any more.
        if (isoURL || !installsFromImageOnHost(vm->configuration())) {
            image = m_installer->resolveISO(vm->configuration(), isoURL);
        }
    } catch (...) {
        logStartFailure(QStringLiteral("Installation"), name, nullptr, false);
        throw;
    }

    QPointer<VirtualMachine> guard(vm);
    const QUuid id = vm->id();
    VMBusyScope busy(vm);

    QPointer<VMBackendController> backend;
    bool insideControllerStart = false;
    vm->setLifecycleState(VMState::starting);
    vm->setLastError(std::nullopt);
    vm->setInstallationState(VMInstallationState::inProgress);
    try {
        VMLibrary::refuseMissingBundle(vm);
        m_bundleLocks.lock(vm);
        backend = ensureController(vm);
        // The hypervisor layer boots from files of the bundle that a new VM does not have yet.
        if (vm->configuration().backend == VMBackendType::hypervisorLayer) {
            m_installer->prepareBundle(vm->configuration());
        }
        backend->configure(vm->configuration(), VMBuildMode::installation,
                           image.isEmpty() ? std::nullopt : std::optional<QUrl>(image));
        insideControllerStart = true;
        co_await backend->start();
        insideControllerStart = false;
        if (!adoptStartedController(guard, backend)) {
            co_return;
        }

        // The bundle remembers the image the guest was actually installed from.
        if (!image.isEmpty()) {
            VMConfiguration configuration = vm->configuration();
            configuration.installationMediaPath = image.toLocalFile();
            configuration.installationMediaType = InstallationMediaType::iso;
            vm->setConfiguration(configuration);
            m_library.saveConfiguration(vm);
        }
        m_library.updateMetadata(vm, [](VMPersistedMetadata &record) {
            record.installationState = VMInstallationState::inProgress;
            record.lastBootedAt = recordNow();
        });
        logInfo(QStringLiteral("Started installation for ") + vm->name());
    } catch (...) {
        logStartFailure(QStringLiteral("Installation"), name, backend, insideControllerStart);
        // A guest that did boot the installer keeps it in progress.
        if (!recordFailure(guard, backend) && guard) {
            vm->setInstallationState(VMInstallationState::ready);
        }
        releaseBundleLockWhenIdle(id);
        throw;
    }
}

void VMLifecycle::completeInstallation(VirtualMachine *vm)
{
    if (vm->state() != VMState::poweredOff) {
        throw CalvoraError::configurationInvalid(
            QStringLiteral("Stop the virtual machine before marking installation complete."));
    }
    vm->setInstallationState(VMInstallationState::completed);
    m_library.updateMetadata(vm, [](VMPersistedMetadata &record) {
        record.installationState = VMInstallationState::completed;
        record.installationCompletedAt = recordNow();
    });
    logInfo(QStringLiteral("Marked installation complete for ") + vm->name());
}

VMHostProvisioning *VMLifecycle::hostProvisioning(VirtualMachine *vm)
{
    VMBackendController *host = ensureController(vm);
    VMHostProvisioning *provisioning = host->hostProvisioning();
    if (!provisioning) {
        throw CalvoraError::internalError(QStringLiteral("This build of Calvora cannot reach libvirt hosts."));
    }
    host->configure(vm->configuration(), VMBuildMode::normalBoot, std::nullopt);
    return provisioning;
}

std::unique_ptr<VMBackendController> VMLifecycle::makeHostController() const
{
    std::unique_ptr<VMBackendController> made(m_controllerFactory(VMBackendType::libvirt));
    if (!made || !made->hostProvisioning()) {
        throw CalvoraError::internalError(QStringLiteral("This build of Calvora cannot reach libvirt hosts."));
    }
    return made;
}

void VMLifecycle::adoptController(VirtualMachine *vm, std::unique_ptr<VMBackendController> controller)
{
    controller->setParent(this);
    m_controllers.insert(vm->id(), controller.get());
    follow(vm, controller.release());
}

} // namespace calvora
