#pragma once

#include "models/UnreadableBundle.h"
#include "models/VMStorage.h"
#include "models/VirtualMachine.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QUuid>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace calvora {

class DiskManager;

// The list of VMs of the storage root: scans and loads their bundles, keeps each VM's last known
// metadata, the bundles that cannot be opened and the metadata files that cannot be read, and writes
// records back. Runs no guest. Observable; main thread only.
//
// virtualMachinesChanged is emitted on every write of the list.
class VMLibrary : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<calvora::VirtualMachine *> virtualMachines READ virtualMachines NOTIFY virtualMachinesChanged)

public:
    // Whether a VM is in use beyond its busy flag (its guest runs); such a VM stays in the list when
    // its bundle disappears.
    using GuestCheck = std::function<bool(const VirtualMachine *)>;

    VMLibrary(VMStorage storage, std::shared_ptr<DiskManager> diskManager, QObject *parent = nullptr);
    ~VMLibrary() override;

    void setGuestCheck(GuestCheck holdsGuest) { m_holdsGuest = std::move(holdsGuest); }

    const QList<VirtualMachine *> &virtualMachines() const { return m_virtualMachines; }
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
    const std::shared_ptr<DiskManager> &diskManager() const { return m_diskManager; }

    // Scans the storage root and publishes one VM per readable bundle, sorted by name; new VMs are
    // powered off. A later load keeps the object of each VM it finds again and refreshes it from its
    // bundle; a VM whose bundle is gone is dropped (virtualMachineLeaving, then deleted later),
    // unless it is in use: busy, or its guest runs (then it stays, at the end of the list).
    // Of bundles with the same id only the first is taken. Bundles that cannot be opened are listed
    // in unreadableBundles() instead (a VM in use keeps its place instead). Never throws: a failing
    // scan is logged and the library keeps what it held. Each load ends with loadFinished.
    QCoro::Task<> loadVirtualMachines();
    // True once a load of the library has finished, also one that could not read it (libraryLoaded()
    // follows the first, after that load's virtualMachinesChanged).
    bool hasLoadedLibrary() const { return m_libraryLoaded; }

    // Writes the VM's configuration and last known metadata; no validation. A bundle removed from
    // disk is not made again: that throws "The files of “X” are missing: …" and the VM shows it.
    void saveConfiguration(VirtualMachine *vm);
    // Applies `update` to the VM's metadata (in memory first), then writes metadata.json.
    void updateMetadata(VirtualMachine *vm, const std::function<void(VMPersistedMetadata &)> &update);
    // Measures the VM's disk image; leaves the value as it was when that fails.
    void refreshDiskUsage(VirtualMachine *vm);
    // Throws "The files of “X” are missing: …" when the VM's bundle or its config.json is gone.
    static void refuseMissingBundle(const VirtualMachine *vm);

    // Why a name cannot be a VM's name: empty (only white space), or too long for the bundle's folder
    // name. None when it can.
    static std::optional<QString> nameProblem(const QString &name);
    // True when a VM of the library other than `except` has this name (case-insensitive).
    bool nameTaken(const QString &name, const VirtualMachine *except) const;
    // A console port no other VM of the library uses, starting from the id's default.
    qint64 freeVNCPort(const QUuid &id) const;

    // A new, powered-off VM object of the library (not listed yet).
    VirtualMachine *makeVirtualMachine(const VMConfiguration &configuration, VMInstallationState installationState);
    // Lists a VM made by makeVirtualMachine with its metadata, at the end.
    void append(VirtualMachine *vm, const VMPersistedMetadata &metadata);
    // Takes a VM out of the list (virtualMachineLeaving first) and deletes the object later.
    void remove(VirtualMachine *vm);

Q_SIGNALS:
    void virtualMachinesChanged();
    // Emitted only when the list really changes, before that load's libraryLoaded.
    void unreadableBundlesChanged();
    // A load found, or no longer found, a damaged metadata.json.
    void metadataProblemsChanged();
    void libraryLoaded();
    // After every load that read the storage root, once the list is published.
    void loadFinished();
    // The VM leaves the library (its bundle is gone or deleted); the object is deleted later.
    void virtualMachineLeaving(calvora::VirtualMachine *vm);

private:
    // Busy, or its guest runs.
    bool isInUse(const VirtualMachine *vm) const;
    void setVirtualMachines(QList<VirtualMachine *> list);
    void markLibraryLoaded();

    QList<VirtualMachine *> m_virtualMachines;
    bool m_libraryLoaded = false;
    VMStorage m_storage;
    std::shared_ptr<DiskManager> m_diskManager;
    QHash<QUuid, VMPersistedMetadata> m_metadataByVMID;
    QList<UnreadableBundle> m_unreadableBundles;
    QHash<QUuid, QString> m_metadataProblems;
    GuestCheck m_holdsGuest;
};

} // namespace calvora
