#pragma once

#include "models/VMConfiguration.h"
#include "models/VMStorage.h"
#include "models/UnreadableBundle.h"
#include "models/VirtualMachine.h"
#include "host/QEMUDependencyService.h"
#include "host/SystemInfoService.h"
#include "libvirt/LibvirtHostFacts.h"
#include "virtualization/backend/VMBackendFactory.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QUuid>

#include <QCoroTask>

#include <memory>
#include <optional>

class QLockFile;

namespace calvora {

class DiskManager;
class LibvirtController;
struct LibvirtDomainSummary;
class VMCloner;
class VMCreationProgress;
class VMConfigurationBuilder;
class VMInstaller;

namespace hypervisor {
class HypervisorCapabilities;
}

// The one manager of the VM library: loads and creates bundles, keeps one back-end controller per VM
// and carries out the lifecycle and installation requests. Observable; main thread only.
//
// virtualMachinesChanged and activeControllerChanged are emitted on every write; activeVMIDChanged only
// when the id really changes.
class VMManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<calvora::VirtualMachine *> virtualMachines READ virtualMachines NOTIFY virtualMachinesChanged)
    Q_PROPERTY(calvora::VMBackendController *activeController READ activeController NOTIFY activeControllerChanged)
    Q_PROPERTY(std::optional<QUuid> activeVMID READ activeVMID NOTIFY activeVMIDChanged)
    Q_PROPERTY(calvora::SystemCapabilities systemCapabilities READ systemCapabilities CONSTANT)

public:
    // Everything the manager works with. Each empty member is replaced by its default: storage under
    // $HOME/Virtual Machines, the host's hypervisor capabilities and QEMU prefixes, and the default
    // disk manager, builder, installer and back-end factory.
    struct Dependencies {
        std::optional<VMStorage> storage;
        std::shared_ptr<DiskManager> diskManager;
        std::shared_ptr<VMConfigurationBuilder> configurationBuilder;
        std::shared_ptr<VMInstaller> installer;
        std::optional<SystemInfoService> systemInfoService;
        std::optional<QEMUDependencyService> qemuDependencyService;
        // Answers whether the hypervisor layer can run guests and its CPU and memory limits.
        std::shared_ptr<const hypervisor::HypervisorCapabilities> hypervisorCapabilities;
        VMBackendFactory::Maker controllerFactory;
    };

    explicit VMManager(QObject *parent = nullptr);
    explicit VMManager(Dependencies dependencies, QObject *parent = nullptr);
    ~VMManager() override;

    // ---- Observable fields ----
    const QList<VirtualMachine *> &virtualMachines() const { return m_virtualMachines; }
    VMBackendController *activeController() const { return m_activeController; }
    const std::optional<QUuid> &activeVMID() const { return m_activeVMID; }
    // Probed from the host when first asked for (not while the first window is built), then kept.
    const SystemCapabilities &systemCapabilities() const;

    // The library entry with this id, or nullptr.
    VirtualMachine *virtualMachine(const QUuid &id) const;
    // The last known metadata of a VM, if any.
    std::optional<VMPersistedMetadata> metadata(const QUuid &id) const;
    // The bundles of the last load that cannot be opened as VMs (a config.json that is missing,
    // unreadable or does not decode, or a copy holding the id of another VM), sorted by folder name.
    // Nothing in them is written, moved or locked.
    const QList<UnreadableBundle> &unreadableBundles() const { return m_unreadableBundles; }
    // Why the VM's metadata.json could not be read at the last load, if it could not: the VM opens
    // with fresh metadata, and the damaged file is kept (set aside before anything new is written).
    std::optional<QString> metadataProblem(const QUuid &id) const;

    const VMStorage &storage() const { return m_storage; }
    const QEMUDependencyService &qemuDependencyService() const { return m_qemuDependencyService; }
    const std::shared_ptr<DiskManager> &diskManager() const { return m_diskManager; }

    // ---- Library ----

    // Scans the storage root and publishes one VM per readable bundle, sorted by name; new VMs are
    // powered off. A later load keeps the object (and controller) of each VM it finds again and
    // refreshes it from its bundle; a VM whose bundle is gone is dropped with its controller, unless
    // its guest runs or an operation of it is under way (then it stays, at the end of the list).
    // Of bundles with the same id only the first is taken. Bundles that cannot be opened are listed
    // in unreadableBundles() instead (a VM in use keeps its place instead). Never throws: a failing
    // scan is logged and the library keeps what it held. A libvirt VM new to the library whose host
    // is in the connection list of the settings gets its controller, which then reads (in the
    // background) and follows what its domain does there; a guest found running is held as one this
    // manager started (see start()). Other libvirt VMs reach their host at their first action.
    QCoro::Task<> loadVirtualMachines();
    // True once a load of the library has finished, also one that could not read it (libraryLoaded()
    // follows the first, after that load's virtualMachinesChanged).
    bool hasLoadedLibrary() const { return m_libraryLoaded; }
    // Creates the bundle (disk image, for hypervisor-layer VMs also the variable store and machine
    // identifier, both JSON files) and appends the new VM. Refuses a bundle directory that already holds
    // a VM before anything is written. Throws the failing step's error; no VM is added then.
    // A configuration for the libvirt back end (with its connection URI) gets a bundle of the two JSON
    // files only; then its host receives the installation images, a disk volume in its default pool
    // and the domain, whose UUID the configuration records. `progress`, when given, follows that
    // upload and can cancel it (a VMOperationError whose isCancelled() is true). A failed or cancelled
    // create leaves neither the bundle nor anything on the host.
    QCoro::Task<VirtualMachine *> createVirtualMachine(VMConfiguration configuration,
                                                       QPointer<VMCreationProgress> progress = {});
    // Adds a domain that the libvirt host at `uri` already has: a bundle (config.json and
    // metadata.json, no disk) with the libvirt back end, the host's address and the domain's UUID,
    // named after the domain's title or name (made unique in the library), the hardware its document
    // gives, the size its host reports of its first disk, and the defaults for the rest; installed.
    // Refuses a domain already in the library and one that is not an ARM64 guest; throws the host's
    // failure; nothing is left on disk then. The new VM follows its domain from then on (a running
    // one shows running).
    QCoro::Task<VirtualMachine *> addLibvirtDomain(QString uri, LibvirtDomainSummary domain);
    // Throws CalvoraError::virtualizationUnavailable or ::qemuDependenciesMissing.
    void validateBackendAvailability(const VMConfiguration &configuration) const;
    // Writes the VM's configuration and last known metadata; no validation. A bundle removed from
    // disk is not made again: that throws "The files of “X” are missing: …" and the VM shows it.
    void saveConfiguration(VirtualMachine *vm);
    // Saves `changed` (the VM's configuration with other settings) for a VM on a libvirt host: its
    // domain's definition there first (LibvirtController::applySettings, checked against the host's
    // own limits), then the bundle. Only while the VM may change its bundle (canChangeBundle); busy
    // meanwhile. When the host refuses, the bundle and the VM keep their configuration and the
    // host's sentence is thrown; a bundle that cannot be written puts the host's definition back.
    QCoro::Task<> saveSettingsOnHost(VirtualMachine *vm, VMConfiguration changed);
    // The sizes the VM may have on its libvirt host (LibvirtController::hostRanges). Throws when the
    // host cannot be reached.
    QCoro::Task<VMHardwareRanges> libvirtHostRanges(VirtualMachine *vm);
    // The size of the VM's disk on its libvirt host and the free space of the pool holding it
    // (LibvirtController::diskRoom). Throws when the host cannot be reached.
    QCoro::Task<LibvirtDiskRoom> libvirtDiskRoom(VirtualMachine *vm);
    // Grows the disk of a VM on a libvirt host to `capacityBytes` there (LibvirtController::growDisk),
    // then records the new size. Only while the VM may change its bundle; busy meanwhile. Throws the
    // host's sentence, and the record keeps its size, when the host refuses.
    QCoro::Task<> growDiskOnHost(VirtualMachine *vm, quint64 capacityBytes);
    // Why a name cannot be a VM's name: empty (only white space), or too long for the bundle's folder
    // name. None when it can.
    static std::optional<QString> nameProblem(const QString &name);
    // Why a new VM cannot be made in the bundle folder its configuration names: a VM is there already,
    // or a folder of that name holds other files (a bundle that cannot be opened, say), which a create
    // would overwrite. None when the folder is missing or empty.
    static std::optional<QString> bundlePlaceProblem(const VMConfiguration &configuration);
    // The name of the lock file inside a bundle held by the process that runs the VM.
    static QString bundleLockFileName();
    // Measures the VM's disk image; leaves the value as it was when that fails.
    void refreshDiskUsage(VirtualMachine *vm);

    // ---- Lifecycle ----

    // The VM's controller: made on first use for its back end at that time, then never replaced.
    // From then on the VM follows the controller's state and lastError as they change.
    VMBackendController *controller(VirtualMachine *vm);

    // Each refuses a busy VM with CalvoraError::operationInProgress and clears the busy flag on every
    // way out. Start and installation refuse a bundle whose files are gone, and take the bundle's lock
    // for as long as the guest runs: a VM that another process runs is refused with "“X” is running in
    // another Calvora." before anything is touched. A guest that runs without a start here (found
    // running on its libvirt host, there again after a lost connection, started by another program)
    // takes the lock too and becomes the active one; when another process holds the lock, the VM
    // shows that sentence in lastError while that guest runs. Every way to a stopped guest (or a lost
    // connection) gives the lock back once no operation is under way. A failed start or stop puts the text in lastError and leaves the VM in error, or in its
    // controller's state when that still holds a guest.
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

    // ---- Installation ----

    // Boots the VM from its installation image (or `isoURL` when given) and marks it inProgress.
    QCoro::Task<> beginInstallation(VirtualMachine *vm, std::optional<QUrl> isoURL = std::nullopt);
    // A libvirt VM whose installation image is on its host: a volume that was there already or the
    // copy uploaded when the VM was made, attached to its domain then.
    static bool installsFromImageOnHost(const VMConfiguration &configuration);
    // Marks the installation completed; the VM must be powered off.
    void completeInstallation(VirtualMachine *vm);

    // ---- Bundle operations (delete, clone, rename) ----
    // Each acts on a VM without a guest: powered off (or failed), not busy. A refusal or failure
    // throws VMOperationError or VMStorageError with a sentence; nothing half-done stays on disk.

    // True when the VM may be deleted, cloned or renamed now.
    bool canChangeBundle(const VirtualMachine *vm) const;
    // Moves the VM's bundle to the desktop's trash and takes the VM out of the library at once (the
    // object is deleted later). When the trash cannot take it, throws and keeps everything. The
    // bundle only: the domain of a libvirt VM stays on its host (removeVirtualMachine() deletes both).
    void deleteVirtualMachine(VirtualMachine *vm);
    // Deletes the VM: for a VM on a libvirt host first its domain and the domain's volumes there
    // (the VM busy meanwhile), then, as for any VM, its bundle goes to the trash. A host that refuses
    // throws a sentence naming it, also put in the VM's lastError, and keeps the bundle.
    QCoro::Task<> removeVirtualMachine(VirtualMachine *vm);
    // The host a VM's configuration names, as the user reads it ("build.example", "this computer").
    static QString hostName(const VMConfiguration &configuration);
    // "<name> copy", then "<name> copy 2", … : the first that no VM of the library and no bundle
    // directory in the storage root has.
    QString suggestedCloneName(const VirtualMachine *vm) const;
    // A new VM from a copy of this one's machine files (disk image, variable stores, TPM state; kept
    // sparse) under `name`: a new id, machine identifier and console port, its metadata reset (the
    // installation state stays, as the disk holds what was installed). `cloner`, when given, reports
    // progress and can cancel; a cancel throws a VMOperationError whose isCancelled() is true.
    // A libvirt VM is copied on its host: the host clones its disk volume and a new domain is defined
    // on the copy, recorded in the new bundle; a cancel there takes effect once the host's copy is
    // done, and removes it again.
    QCoro::Task<VirtualMachine *> cloneVirtualMachine(VirtualMachine *vm, QString name,
                                                      QPointer<VMCloner> cloner = {});
    // Renames the VM and its bundle directory (by the creation rules for the directory's name) and
    // saves its configuration. Refused while the VM runs or when the name or directory is taken.
    void renameVirtualMachine(VirtualMachine *vm, const QString &name);

Q_SIGNALS:
    void virtualMachinesChanged();
    // Emitted only when the list really changes, before that load's libraryLoaded.
    void unreadableBundlesChanged();
    // A load found, or no longer found, a damaged metadata.json.
    void metadataProblemsChanged();
    void libraryLoaded();
    void activeControllerChanged();
    void activeVMIDChanged();

private:
    VirtualMachine *makeVirtualMachine(const VMConfiguration &configuration, VMInstallationState installationState);
    // For a libvirt VM without a controller yet: makes it and lets it drive the VM's domain in the
    // background, so what the domain does now (and later, by its events) is shown.
    void followHostDomain(VirtualMachine *vm);
    // Connects the VM to its controller's state and lastError.
    void follow(VirtualMachine *vm, VMBackendController *controller);
    // Busy, or its controller holds a guest.
    bool isInUse(VirtualMachine *vm) const;
    void setVirtualMachines(QList<VirtualMachine *> list);
    void markLibraryLoaded();
    void setActive(VMBackendController *controller, std::optional<QUuid> id);
    // Applies `update` to the VM's metadata (in memory first), then writes metadata.json.
    template <typename Update>
    void updateMetadata(VirtualMachine *vm, Update update);
    bool virtualizationSupported() const;
    // Throws "The files of “X” are missing: …" when the VM's bundle or its config.json is gone.
    void refuseMissingBundle(const VirtualMachine *vm) const;
    // Takes the VM's bundle lock (kept while held already); throws when another process holds it.
    void lockBundle(const VirtualMachine *vm);
    // Gives the bundle lock back once the VM's controller holds no guest any more.
    void releaseBundleLockWhenIdle(const QUuid &id);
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
    // pause and resume: the busy protocol around one controller request, then the controller's state.
    QCoro::Task<> forwardRequest(VirtualMachine *vm, QCoro::Task<> (VMBackendController::*request)());
    // Throws VMOperationError ("Stop “name” before …") unless canChangeBundle(vm).
    void refuseBundleChange(const VirtualMachine *vm, const QString &operation) const;
    // True when a VM of the library other than `except` has this name (case-insensitive).
    bool nameTaken(const QString &name, const VirtualMachine *except) const;
    // The libvirt storage pool new disks and images go to.
    static QString defaultStoragePool();
    // A new controller for the libvirt back end from the factory; throws when it makes none.
    std::unique_ptr<LibvirtController> makeLibvirtController() const;
    // The VM's controller as a libvirt one, configured with the VM's record.
    LibvirtController *libvirtController(VirtualMachine *vm);
    QCoro::Task<VirtualMachine *> cloneOnLibvirtHost(VirtualMachine *vm, VMConfiguration copy,
                                                     VMPersistedMetadata metadata, QPointer<VMCloner> cloner);
    // A console port no other VM of the library uses, starting from the id's default.
    qint64 freeVNCPort(const QUuid &id) const;

    QList<VirtualMachine *> m_virtualMachines;
    bool m_libraryLoaded = false;
    QPointer<VMBackendController> m_activeController;
    std::optional<QUuid> m_activeVMID;
    VMStorage m_storage;
    std::shared_ptr<DiskManager> m_diskManager;
    std::shared_ptr<VMConfigurationBuilder> m_configurationBuilder;
    std::shared_ptr<VMInstaller> m_installer;
    QHash<QUuid, VMBackendController *> m_controllers;
    QHash<QUuid, VMPersistedMetadata> m_metadataByVMID;
    QList<UnreadableBundle> m_unreadableBundles;
    QHash<QUuid, QString> m_metadataProblems;
    QHash<QUuid, std::shared_ptr<QLockFile>> m_bundleLocks;
    // Why a guest seen running could not take its bundle's lock, by VM.
    QHash<QUuid, QString> m_lockRefusals;
    std::optional<SystemInfoService> m_systemInfo;
    mutable std::optional<SystemCapabilities> m_systemCapabilities;
    QEMUDependencyService m_qemuDependencyService;
    std::shared_ptr<const hypervisor::HypervisorCapabilities> m_hypervisorCapabilities;
    VMBackendFactory::Maker m_controllerFactory;
};

} // namespace calvora
