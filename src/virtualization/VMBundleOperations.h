#pragma once

#include "models/VMConfiguration.h"
#include "models/VMStorage.h"
#include "models/VirtualMachine.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace calvora {

class DiskManager;
class SnapshotManager;
class VMBackendAvailability;
class VMCloner;
class VMCreationProgress;
class VMLibrary;
class VMLifecycle;

namespace hypervisor {
class HypervisorCapabilities;
}

// What changes the files of VMs: create, clone, rename and delete bundles, and take, restore and
// delete snapshots. Every change to an existing VM acts on a VM without a guest (powered off or
// failed, not busy), keeps it busy meanwhile and holds its bundle lock, so another Calvora neither
// starts it nor changes its files at the same time. A refusal or failure throws VMOperationError,
// VMStorageError or the step's own error with a sentence; nothing half-done stays on disk.
// Main thread only.
class VMBundleOperations : public QObject {
    Q_OBJECT
public:
    VMBundleOperations(VMLibrary &library, VMLifecycle &lifecycle, const VMBackendAvailability &availability,
                       std::shared_ptr<DiskManager> diskManager, QObject *parent = nullptr);
    ~VMBundleOperations() override;

    // True when the VM's files may be changed now.
    bool canChangeBundle(const VirtualMachine *vm) const;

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
    // Why a new VM cannot be made in the bundle folder its configuration names: a VM is there already,
    // or a folder of that name holds other files (a bundle that cannot be opened, say), which a create
    // would overwrite. None when the folder is missing or empty.
    static std::optional<QString> bundlePlaceProblem(const VMConfiguration &configuration);

    // Moves the VM's bundle to the desktop's trash and takes the VM out of the library at once (the
    // object is deleted later). When the trash cannot take it, throws and keeps everything. The
    // bundle only: the domain of a libvirt VM stays on its host (removeVirtualMachine() deletes both).
    void deleteVirtualMachine(VirtualMachine *vm);
    // Deletes the VM: for a VM on a libvirt host first its domain and the domain's volumes there
    // (the VM busy meanwhile), then, as for any VM, its bundle goes to the trash. A host that refuses
    // throws a sentence naming it, also put in the VM's lastError, and keeps the bundle.
    QCoro::Task<> removeVirtualMachine(VirtualMachine *vm);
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

    // Take, restore or delete the snapshot `name` of the VM through `snapshots` (a SnapshotManager on
    // its configuration, whose progress and cancel the caller follows). Each throws what the
    // SnapshotManager throws; a restore measures the disk again, also after a failure.
    QCoro::Task<> takeSnapshot(VirtualMachine *vm, QString name, std::shared_ptr<SnapshotManager> snapshots);
    QCoro::Task<> restoreSnapshot(VirtualMachine *vm, QString name, std::shared_ptr<SnapshotManager> snapshots);
    QCoro::Task<> deleteSnapshot(VirtualMachine *vm, QString name, std::shared_ptr<SnapshotManager> snapshots);

    // Throws VMOperationError ("Shut down “name” before …") unless canChangeBundle(vm).
    void refuseBundleChange(const VirtualMachine *vm, const QString &operation) const;

private:
    enum class SnapshotStep { take, restore, remove };
    QCoro::Task<> changeSnapshots(VirtualMachine *vm, SnapshotStep step, QString name,
                                  std::shared_ptr<SnapshotManager> snapshots);
    QCoro::Task<VirtualMachine *> cloneOnLibvirtHost(VirtualMachine *vm, VMConfiguration copy,
                                                     VMPersistedMetadata metadata, QPointer<VMCloner> cloner);
    // The libvirt storage pool new disks and images go to.
    static QString defaultStoragePool();

    VMLibrary &m_library;
    VMLifecycle &m_lifecycle;
    const VMBackendAvailability &m_availability;
    std::shared_ptr<DiskManager> m_diskManager;
};

} // namespace calvora
