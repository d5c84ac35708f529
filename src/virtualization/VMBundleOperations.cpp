/*
 * Carries out changes to VM bundles as a fixed sequence: refuse, claim, change files or host, then
 * update the library. Existing VMs pass refuseBundleChange() first, and a BundleClaim then keeps
 * them busy while the work runs. Checks come before writes, and a new VM enters the library after
 * its files and, on libvirt, its domain exist, so a failure before that has just files and a
 * domain to undo. The long operations are coroutines: this object, the VM or a progress object can
 * be destroyed while they wait, so they hold copies and QPointers and test these after a wait.
 */
#include "virtualization/VMBundleOperations.h"

#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"
#include "host/HostPlatform.h"
#include "host/VMConfigurationValidator.h"
#include "libvirt/LibvirtError.h"
#include "virtualization/backend/DiskManager.h"
#include "virtualization/LibvirtHostOperations.h"
#include "virtualization/SnapshotManager.h"
#include "virtualization/VMBackendAvailability.h"
#include "virtualization/VMBusyScope.h"
#include "virtualization/VMCloner.h"
#include "virtualization/VMCreationProgress.h"
#include "virtualization/VMLibrary.h"
#include "virtualization/VMLifecycle.h"
#include "virtualization/VMOperationError.h"
#include "virtualization/backend/VMHostProvisioning.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace calvora {

namespace {

// An operation on a VM's files: the VM is busy and its bundle's lock held until the claim ends, so
// another Calvora neither starts the VM nor changes its files meanwhile. Throws like a start when
// another process holds the lock.
class BundleClaim {
public:
    // Asks whether the lock is held before taking it, because afterwards the answer would be yes
    // in both cases. A lock held earlier, for instance for a running guest, is then left alone
    // when the claim ends. If lock() throws, the VM has not been marked busy and the destructor
    // does not run, so there is nothing to undo.
    BundleClaim(VMLifecycle &lifecycle, VirtualMachine *vm) : m_lifecycle(&lifecycle), m_id(vm->id())
    {
        m_ownLock = !lifecycle.bundleLocks().isHeld(m_id);
        lifecycle.bundleLocks().lock(vm);
        m_busy.emplace(vm);
    }
    // The body runs before the members are destroyed, so the lock's release is asked for while
    // m_busy still exists.
    ~BundleClaim() { releaseLock(); }
    BundleClaim(const BundleClaim &) = delete;
    BundleClaim &operator=(const BundleClaim &) = delete;

    // Gives the lock back before the claim ends (before the bundle moves, with its lock file inside).
    void releaseLock()
    {
        // The lifecycle can be destroyed while a coroutine holding this claim is suspended; then
        // there is nobody left to give the lock back to.
        if (m_ownLock && m_lifecycle) {
            m_lifecycle->releaseBundleLockWhenIdle(m_id);
        }
        // Makes a second call do nothing: after an early release the destructor still calls this
        // function.
        m_ownLock = false;
    }

private:
    QPointer<VMLifecycle> m_lifecycle;
    // A copy of the id, so that giving the lock back does not touch the VM, which may be gone by
    // then.
    QUuid m_id;
    // True while this claim has a lock to give back, meaning one it took itself and has not
    // released yet.
    bool m_ownLock = false;
    // Optional so that it can be filled after the lock was taken; an early releaseLock() leaves it
    // set, and the VM stays busy until the claim is destroyed.
    std::optional<VMBusyScope> m_busy;
};

} // namespace

// The library, lifecycle and availability are kept as references and not owned, so they must
// outlive this object. Coroutines reach them through this object, which is why they test a
// QPointer to it after waiting.
VMBundleOperations::VMBundleOperations(VMLibrary &library, VMLifecycle &lifecycle,
                                       const VMBackendAvailability &availability,
                                       std::shared_ptr<DiskManager> diskManager, QObject *parent)
    : QObject(parent), m_library(library), m_lifecycle(lifecycle), m_availability(availability),
      m_diskManager(std::move(diskManager))
{
}

VMBundleOperations::~VMBundleOperations() = default;

QString VMBundleOperations::defaultStoragePool() { return QStringLiteral("default"); }

// Works in four stages: settle and check the configuration, write the local bundle, make the
// domain for a libvirt VM, then add the VM to the library. The configuration is taken by value
// because it is edited here and must survive the suspensions.
QCoro::Task<VirtualMachine *> VMBundleOperations::createVirtualMachine(VMConfiguration configuration,
                                                              QPointer<VMCreationProgress> progress)
{
    const bool onLibvirtHost = configuration.backend == VMBackendType::libvirt;
    if (onLibvirtHost) {
        // A URI of nothing but spaces counts as missing.
        if (!configuration.libvirtConnectionURI || configuration.libvirtConnectionURI->trimmed().isEmpty()) {
            throw CalvoraError::configurationInvalid(
                QStringLiteral("Choose the libvirt host the virtual machine runs on."));
        }
        // The domain is made below; one named beforehand would be another VM's.
        configuration.libvirtDomainUUID.reset();
    } else {
        // Off libvirt the caller's choice of back end is replaced by the one recommended for the
        // guest system.
        configuration.backend = recommendedBackend(configuration.guestOS);
        // A volume of a libvirt host is nothing this computer's back ends can attach.
        configuration.libvirtInstallationVolume.reset();
    }
    // From here to the place check nothing is written yet, so a refusal needs no clean-up.
    if (const std::optional<QString> problem = VMLibrary::nameProblem(configuration.name)) {
        throw CalvoraError::configurationInvalid(*problem);
    }
    m_availability.validate(configuration);
    VMConfigurationValidator(m_availability.hypervisorCapabilities()).validate(configuration);
    if (const std::optional<QString> problem = bundlePlaceProblem(configuration)) {
        throw CalvoraError::configurationInvalid(*problem);
    }
    m_library.storage().ensureRootDirectory();
    // A create that fails half way takes back what it made, so no bundle without config.json (or,
    // worse, a config.json without its disk) is left behind. Files that were there before stay.
    const QString bundle = configuration.storagePath();
    // Must be read before the first write; once the disk is made the folder would exist in either
    // case.
    const bool bundleExisted = QFileInfo::exists(bundle);
    QStringList made;
    // Notes which of the bundle's files are absent now, so that a failure removes those and leaves
    // the others.
    for (const QString &path : {configuration.diskPath(), configuration.efiVariableStorePath(),
                                configuration.machineIdentifierPath(), configuration.configFilePath(),
                                configuration.metadataFilePath()}) {
        if (!QFileInfo::exists(path)) {
            made << path;
        }
    }
    // A folder that this create made goes as a whole. One that was there before stays, and just
    // the files listed in `made` are deleted: creating into an existing empty folder that then
    // fails leaves the empty folder. It captures local variables by reference, so it must not
    // outlive this call.
    const auto takeBack = [&bundle, bundleExisted, &made, &configuration](const QString &failure) {
        if (!bundleExisted) {
            QDir(bundle).removeRecursively();
        } else {
            for (const QString &path : std::as_const(made)) {
                QFile::remove(path);
            }
        }
        logError(QStringLiteral("Creating %1 failed, its files were removed: %2").arg(configuration.name, failure));
    };
    // With an installation image or a volume on the host to install from, the VM starts as ready;
    // without either it is notStarted.
    const VMInstallationState installationState =
        configuration.installationMediaURL() || configuration.libvirtInstallationVolume
        ? VMInstallationState::ready
        : VMInstallationState::notStarted;
    VMPersistedMetadata metadata;
    metadata.installationState = installationState;
    try {
        // A libvirt VM's disk is a volume on its host; its bundle holds the two records only.
        if (!onLibvirtHost) {
            m_diskManager->createDisk(configuration.diskURL(), configuration.diskSizeBytes);
        }
        // The variable store and the machine identifier are made for the hypervisor layer alone;
        // other back ends get neither file here.
        if (configuration.backend == VMBackendType::hypervisorLayer) {
            m_diskManager->loadOrCreateEFIVariableStore(configuration.efiVariableStoreURL(),
                                                        configuration.secureBootEnabled());
            m_diskManager->loadOrCreateMachineIdentifier(configuration.machineIdentifierURL());
        }
        // The records are written after the disk. For a libvirt VM this first save has no domain
        // UUID yet; a second save adds it once the domain exists.
        m_library.storage().save(configuration, metadata);
    } catch (...) {
        takeBack(currentExceptionDescription());
        throw;
    }

    // Declared outside the block because, on success, the controller is handed to the lifecycle
    // further down.
    std::unique_ptr<VMBackendController> host;
    if (onLibvirtHost) {
        QPointer<VMBundleOperations> self(this);
        // Tells the clean-up whether there is a domain to remove. It turns true after create() has
        // returned; if create() itself throws, just the local files are taken back here.
        bool defined = false;
        // The exception is stored and dealt with after the handlers, since C++ does not allow
        // co_await inside a catch block and removing the domain has to wait for the host.
        std::exception_ptr failure;
        try {
            host = m_lifecycle.makeHostController();
            host->configure(configuration, VMBuildMode::installation, std::nullopt);
            // Captures a QPointer and tests it on each call, as the progress object may disappear
            // during the upload.
            std::function<void(qint64, qint64)> report = [progress](qint64 done, qint64 total) {
                if (progress) {
                    progress->report(done, total);
                }
            };
            const QString pool = defaultStoragePool();
            std::shared_ptr<LibvirtTransfer> transfer = progress ? progress->transfer() : nullptr;
            const QUuid domain = co_await host->hostProvisioning()->create(pool, transfer, report);
            defined = true;
            // A cancel that came after the last byte still cancels; so does the manager going away.
            if ((progress && progress->isCancelled()) || !self) {
                // Thrown as a LibvirtError so that it takes the same path as a cancel during the
                // transfer. It also leaves before m_library is used, which would be invalid if
                // this object is gone.
                throw LibvirtError::cancelled();
            }
            configuration.libvirtDomainUUID = domain;
            // If this save fails, `defined` is already true, so the new domain is removed as well
            // as the bundle.
            m_library.storage().save(configuration, metadata);
        } catch (const LibvirtError &error) {
            // A cancel is turned into a VMOperationError that callers can tell from a failure;
            // other libvirt errors are passed on unchanged.
            failure = error.kind() == LibvirtError::Kind::cancelled
                          ? std::make_exception_ptr(VMOperationError::cancelled(
                                QStringLiteral("The creation of “%1” was cancelled.").arg(configuration.name)))
                          : std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (defined) {
                try {
                    // A failure to remove the domain is logged and goes no further, so the caller
                    // still gets the error that stopped the create.
                    co_await host->hostProvisioning()->remove();
                } catch (...) {
                    logError(QStringLiteral("The domain of %1 could not be removed from its host again: %2")
                                 .arg(configuration.name, currentExceptionDescription()));
                }
            }
            takeBack(exceptionDescription(failure));
            std::rethrow_exception(failure);
        }
    }

    VirtualMachine *vm = m_library.makeVirtualMachine(configuration, installationState);
    // Set for libvirt VMs alone. The controller is handed over before the VM is appended, so the
    // VM already has it when it enters the library.
    if (host) {
        // The controller that made the domain drives it from now on, on the connection it opened.
        m_lifecycle.adoptController(vm, std::move(host));
    }
    m_library.append(vm, metadata);
    logInfo(QStringLiteral("VM created: %1 [%2]").arg(configuration.name, HostPlatform::backendName(configuration.backend)));
    co_return vm;
}

// Looks for a VM first and for other content second, so the two cases get different messages. A
// missing or an empty folder is accepted.
std::optional<QString> VMBundleOperations::bundlePlaceProblem(const VMConfiguration &configuration)
{
    // Two VMs with the same name in the same place would share one bundle: the second would overwrite
    // the first one's configuration and take over its disk. A folder without config.json may still
    // hold a disk worth keeping.
    if (FileService().exists(configuration.configFilePath())) {
        return QStringLiteral("A virtual machine named “%1” already exists in this location.").arg(configuration.name);
    }
    const QFileInfo bundle(configuration.storagePath());
    // A symbolic link is tested by itself because exists() follows links and is false for a
    // dangling one. Hidden and system entries count too: a folder holding a single dot file is
    // occupied.
    const bool occupied = bundle.isSymLink() || (bundle.exists() && !bundle.isDir()) ||
                          (bundle.isDir() && !QDir(bundle.filePath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    if (occupied) {
        return QStringLiteral("A folder named “%1” with other files is already in this location; choose another name.")
            .arg(bundle.fileName());
    }
    return std::nullopt;
}

// A null VM gives false. The guest test stands beside the state test, so a VM whose recorded state
// is powered off is still refused while the lifecycle holds a guest for it.
bool VMBundleOperations::canChangeBundle(const VirtualMachine *vm) const
{
    if (!vm || vm->operationInProgress() || m_lifecycle.holdsGuest(vm)) {
        return false;
    }
    // The error state is allowed too, so a VM that failed can still be deleted, renamed or cloned.
    return vm->state() == VMState::poweredOff || vm->state() == VMState::error;
}

// The VM must not be null, since it is read before canChangeBundle() could test it. `operation` is
// put into the sentence as it stands: “cloning” gives “Shut down “Web” before cloning it.”
void VMBundleOperations::refuseBundleChange(const VirtualMachine *vm, const QString &operation) const
{
    // Asked first because a busy VM would also fail canChangeBundle() and be told to shut down,
    // although it may be off already.
    if (vm->operationInProgress()) {
        throw CalvoraError::operationInProgress();
    }
    if (!canChangeBundle(vm)) {
        throw VMOperationError(QStringLiteral("Shut down “%1” before %2 it.").arg(vm->name(), operation));
    }
}

void VMBundleOperations::deleteVirtualMachine(VirtualMachine *vm)
{
    refuseBundleChange(vm, QStringLiteral("deleting"));
    {
        // Taken even though its lock is given back at once: the constructor throws when another
        // process holds the lock, and the VM stays busy during the move.
        BundleClaim claim(m_lifecycle, vm);
        // The lock file goes before the bundle moves: in the trash it would still say "running".
        claim.releaseLock();
        m_library.storage().moveBundleToTrash(vm->configuration());
    }
    logInfo(QStringLiteral("Moved VM to the trash: ") + vm->name());
    // Reached after the move succeeded; a throw from it ends the claim and leaves the VM in the
    // library.
    m_library.remove(vm);
}

QCoro::Task<> VMBundleOperations::removeVirtualMachine(VirtualMachine *vm)
{
    refuseBundleChange(vm, QStringLiteral("deleting"));
    if (vm->configuration().backend != VMBackendType::libvirt) {
        deleteVirtualMachine(vm);
        co_return;
    }
    // A copy, because the messages below need the name and host even if the VM is destroyed during
    // the wait.
    const VMConfiguration configuration = vm->configuration();
    QPointer<VMBundleOperations> self(this);
    QPointer<VirtualMachine> guard(vm);
    std::exception_ptr failure;
    {
        try {
            // Inside the try, so a lock held elsewhere is reported like a failure of the host. The
            // claim must also end before deleteVirtualMachine() runs, which refuses a busy VM and
            // makes a claim of its own.
            BundleClaim claim(m_lifecycle, vm);
            VMHostProvisioning *host = m_lifecycle.hostProvisioning(vm);
            // A VM whose domain was never made (or is gone already) has nothing on its host to delete.
            if (configuration.libvirtDomainUUID) {
                co_await host->remove();
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        const QString sentence = QStringLiteral("“%1” could not be deleted from %2: %3")
                                     .arg(configuration.name, LibvirtHostOperations::hostName(configuration), exceptionDescription(failure));
        if (guard) {
            guard->setLastError(sentence);
        }
        throw VMOperationError(sentence);
    }
    // Without this test the code below could use a destroyed VM or library reference; the task
    // then ends without an error.
    if (!self || !guard) {
        co_return;
    }
    logInfo(QStringLiteral("Deleted the domain of %1 from %2").arg(configuration.name, LibvirtHostOperations::hostName(configuration)));
    try {
        // No suspension lies between the test above and this call, so the plain pointer is still
        // valid.
        deleteVirtualMachine(vm);
    } catch (...) {
        // The domain is gone; deleting again only moves the bundle.
        const QString sentence =
            QStringLiteral("The domain of “%1” was deleted from %2, but its files could not be moved to the Trash: %3")
                .arg(configuration.name, LibvirtHostOperations::hostName(configuration), currentExceptionDescription());
        vm->setLastError(sentence);
        throw VMOperationError(sentence);
    }
}

// Counts upwards until a name is free. For “Web” it tries “Web copy”, then “Web copy 2”; for “Web
// copy” it starts with “Web copy copy”.
QString VMBundleOperations::suggestedCloneName(const VirtualMachine *vm) const
{
    const QString base = vm->name() + QStringLiteral(" copy");
    for (int number = 1;; ++number) {
        const QString candidate = number == 1 ? base : base + QLatin1Char(' ') + QString::number(number);
        const QString bundle = m_library.storage().rootDirectory() + QLatin1Char('/') + VMConfiguration::bundleDirectoryName(candidate);
        // The name and the folder are checked apart, as a folder can remain without a VM in the
        // library. The link test catches dangling links, which exists() reports as missing.
        if (!m_library.nameTaken(candidate, nullptr) && !QFileInfo(bundle).exists() && !QFileInfo(bundle).isSymLink()) {
            return candidate;
        }
    }
}

// Builds the copy's configuration and metadata first, which both kinds of VM share, then either
// hands over to cloneOnLibvirtHost() or copies the files here. The name is taken by value so that
// it can be trimmed and outlives the wait.
QCoro::Task<VirtualMachine *> VMBundleOperations::cloneVirtualMachine(VirtualMachine *vm, QString name, QPointer<VMCloner> cloner)
{
    refuseBundleChange(vm, QStringLiteral("cloning"));
    name = name.trimmed();
    if (name.isEmpty()) {
        throw VMOperationError(QStringLiteral("Enter a name for the copy."));
    }
    const VMConfiguration source = vm->configuration();
    if (m_library.nameTaken(name, nullptr)) {
        throw VMOperationError(QStringLiteral("A virtual machine named “%1” already exists.").arg(name));
    }

    // Starts from the full source and then replaces what two VMs must not share: id, name, folder,
    // console port, domain and dates. A new configuration field with a value unique to one VM
    // needs a line here as well.
    VMConfiguration copy = source;
    copy.id = QUuid::createUuid();
    copy.name = name;
    // The copy goes into the library's storage root, even when the source's bundle lies elsewhere.
    copy.storageDirectory = VMConfiguration::bundleDirectoryURL(m_library.storage().rootDirectoryURL(), name);
    copy.vncPort = m_library.freeVNCPort(copy.id);
    // A libvirt VM's copy lives on the same host, in a domain of its own made below.
    if (copy.backend != VMBackendType::libvirt) {
        copy.libvirtConnectionURI.reset();
    }
    // Cleared for both kinds; otherwise the copy's record would name the source's domain.
    copy.libvirtDomainUUID.reset();
    copy.createdAt = recordNow();
    copy.modifiedAt = copy.createdAt;
    // Stricter than creating a VM: here even an empty folder of that name is refused.
    if (QFileInfo(copy.storagePath()).exists() || QFileInfo(copy.storagePath()).isSymLink()) {
        throw VMOperationError(QStringLiteral("A virtual machine named “%1” already exists in this location.").arg(name));
    }
    // Starts from the VM's current state and prefers the library's record when there is one. Just
    // these two fields are carried over; the rest of the metadata keeps its defaults.
    VMPersistedMetadata metadata;
    metadata.installationState = vm->installationState();
    if (const std::optional<VMPersistedMetadata> known = m_library.metadata(vm->id())) {
        metadata.installationState = known->installationState;
        metadata.installationCompletedAt = known->installationCompletedAt;
    }

    if (source.backend == VMBackendType::libvirt) {
        co_return co_await cloneOnLibvirtHost(vm, copy, metadata, cloner);
    }

    // The machine's own state: disk, both back ends' variable stores and the TPM's state files.
    // The machine identifier is not copied: the clone gets its own below.
    QStringList files{source.diskFileName, source.efiVariableStoreFileName, QStringLiteral("uefi_vars.fd")};
    const QString tpm = QStringLiteral("tpm");
    // Takes the files directly inside the folder, hidden ones included, with paths relative to the
    // bundle. Without such a folder the list is empty and nothing is added.
    for (const QString &entry : QDir(source.pathInBundle(tpm)).entryList(QDir::Files | QDir::Hidden)) {
        files.append(tpm + QLatin1Char('/') + entry);
    }
    // The source's own variable store may bear the fixed name added above and would then be listed
    // twice.
    files.removeDuplicates();

    m_library.storage().ensureRootDirectory();
    QPointer<VMBundleOperations> self(this);
    QPointer<VirtualMachine> guard(vm);
    // Owned by the coroutine's frame, so a cloner made here lives through the copy while `cloner`
    // merely points to it.
    std::unique_ptr<VMCloner> ownCloner;
    if (!cloner) {
        ownCloner = std::make_unique<VMCloner>();
        cloner = ownCloner.get();
    }
    {
        // The claim is on the source, whose files must stay unchanged while they are read; it ends
        // once the copy is finished.
        BundleClaim claim(m_lifecycle, vm);
        co_await cloner->copyBundle(source.storagePath(), copy.storagePath(), files);
    }
    // The library cannot be reached any more, so the finished copy could not be registered. It is
    // deleted, and the caller sees a cancel.
    if (!self) {
        QDir(copy.storagePath()).removeRecursively();
        throw VMOperationError::cancelled(QStringLiteral("The copy of the virtual machine was cancelled."));
    }
    try {
        if (copy.backend == VMBackendType::hypervisorLayer) {
            m_diskManager->loadOrCreateMachineIdentifier(copy.machineIdentifierURL());
        }
        m_library.storage().save(copy, metadata);
    } catch (...) {
        QDir(copy.storagePath()).removeRecursively();
        throw;
    }
    VirtualMachine *made = m_library.makeVirtualMachine(copy, metadata.installationState);
    m_library.append(made, metadata);
    logInfo(QStringLiteral("VM cloned: %1 from %2").arg(copy.name, source.name));
    co_return made;
}

// Saves the new bundle, checks the source on its host, has the host clone it, then saves again
// with the new domain's UUID. A failure after the first save is undone in the block below the
// handlers.
QCoro::Task<VirtualMachine *> VMBundleOperations::cloneOnLibvirtHost(VirtualMachine *vm, VMConfiguration copy,
                                                             VMPersistedMetadata metadata, QPointer<VMCloner> cloner)
{
    const VMConfiguration source = vm->configuration();
    if (!source.libvirtDomainUUID) {
        throw VMOperationError(
            QStringLiteral("“%1” has no domain on %2 to copy.").arg(source.name, LibvirtHostOperations::hostName(source)));
    }
    // The copy's bundle first: it claims the folder (and name) before anything is made on the host.
    m_library.storage().ensureRootDirectory();
    m_library.storage().save(copy, metadata);
    QPointer<VMBundleOperations> self(this);
    QPointer<VirtualMachine> guard(vm);
    std::optional<QUuid> made;
    std::exception_ptr failure;
    try {
        BundleClaim claim(m_lifecycle, vm);
        VMHostProvisioning *host = m_lifecycle.hostProvisioning(vm);
        // The controller may be replaced or destroyed while its host answers, so it is tested
        // before its state is read.
        QPointer<VMBackendController> original(m_lifecycle.controller(vm));
        // What the domain does now, as its host says (another client may have started it).
        co_await original->attachToGuest();
        if (!original || !guard || !self) {
            throw VMOperationError::cancelled(QStringLiteral("The copy of the virtual machine was cancelled."));
        }
        // refuseBundleChange() judged by what was known before the host was asked; this repeats
        // the test with the refreshed state.
        if (original->state() != VMState::poweredOff) {
            throw VMOperationError(QStringLiteral("Shut down “%1” before cloning it.").arg(source.name));
        }
        // In the storage pool of the original's disk.
        const QString originalPool;
        // Stays empty if cloneTo() throws, so the clean-up looks for a domain to remove only after
        // the host reported one.
        made = co_await host->cloneTo(copy, originalPool);
        if (!self || (cloner && cloner->isCancelled())) {
            throw VMOperationError::cancelled(QStringLiteral("The copy of the virtual machine was cancelled."));
        }
        copy.libvirtDomainUUID = made;
        m_library.storage().save(copy, metadata);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (made) {
            // The new domain goes again, with its disk, through a controller of its own.
            VMConfiguration recorded = copy;
            recorded.libvirtDomainUUID = made;
            try {
                // Making a controller needs m_lifecycle, which is reached through this object.
                // With the object gone, the throw leads to the log entry below and the removal is
                // skipped.
                if (!self) {
                    throw VMOperationError(QStringLiteral("Calvora is closing."));
                }
                std::unique_ptr<VMBackendController> undo = m_lifecycle.makeHostController();
                undo->configure(recorded, VMBuildMode::normalBoot, std::nullopt);
                co_await undo->hostProvisioning()->remove();
            } catch (...) {
                logError(QStringLiteral("The copy %1 could not be removed from its host again: %2")
                             .arg(copy.name, currentExceptionDescription()));
            }
        }
        QDir(copy.storagePath()).removeRecursively();
        // Rethrown to sort it by type: a VMOperationError, such as a cancel or a request to shut
        // down, already has its sentence and passes unchanged. Other errors are wrapped in one
        // that names the VM and the host.
        try {
            std::rethrow_exception(failure);
        } catch (const VMOperationError &) {
            throw;
        } catch (...) {
            const QString sentence = QStringLiteral("“%1” could not be copied on %2: %3")
                                         .arg(source.name, LibvirtHostOperations::hostName(source), currentExceptionDescription());
            if (guard) {
                guard->setLastError(sentence);
            }
            throw VMOperationError(sentence);
        }
    }
    VirtualMachine *vmCopy = m_library.makeVirtualMachine(copy, metadata.installationState);
    m_library.append(vmCopy, metadata);
    logInfo(QStringLiteral("VM cloned on %1: %2 from %3").arg(LibvirtHostOperations::hostName(source), copy.name, source.name));
    co_return vmCopy;
}

void VMBundleOperations::renameVirtualMachine(VirtualMachine *vm, const QString &name)
{
    const QString trimmed = name.trimmed();
    // Comes before the refusal, so an unchanged name is accepted even for a running VM: “ Web ”
    // for “Web” does nothing.
    if (trimmed == vm->name()) {
        return;
    }
    refuseBundleChange(vm, QStringLiteral("renaming"));
    if (trimmed.isEmpty()) {
        throw VMOperationError(QStringLiteral("Virtual machine name cannot be empty."));
    }
    if (m_library.nameTaken(trimmed, vm)) {
        throw VMOperationError(QStringLiteral("A virtual machine named “%1” already exists.").arg(trimmed));
    }
    const VMConfiguration before = vm->configuration();
    // Lives to the end of the function, so the VM remains busy through the move and the save
    // although the lock goes back at once.
    BundleClaim claim(m_lifecycle, vm);
    // The lock file inside must not move with the folder: under the new name nothing would remove it.
    claim.releaseLock();
    // A record that cannot be saved puts the folder back, so the bundle stays as it was.
    const std::optional<VMPersistedMetadata> kept = m_library.metadata(vm->id());
    const VMStorage &storage = m_library.storage();
    // The callback saves the records at the new place as part of the rename. The VM object gets
    // the new configuration after this returned, so an exception leaves it with the old name and
    // path.
    const VMConfiguration renamed =
        storage.renameBundle(before, trimmed, [&storage, &kept](const VMConfiguration &moved) { storage.save(moved, kept); });
    vm->setConfiguration(renamed);
    logInfo(QStringLiteral("VM renamed: %1 to %2").arg(before.name, trimmed));
}

QCoro::Task<> VMBundleOperations::takeSnapshot(VirtualMachine *vm, QString name,
                                               std::shared_ptr<SnapshotManager> snapshots)
{
    return changeSnapshots(vm, SnapshotStep::take, std::move(name), std::move(snapshots));
}

QCoro::Task<> VMBundleOperations::restoreSnapshot(VirtualMachine *vm, QString name,
                                                  std::shared_ptr<SnapshotManager> snapshots)
{
    return changeSnapshots(vm, SnapshotStep::restore, std::move(name), std::move(snapshots));
}

QCoro::Task<> VMBundleOperations::deleteSnapshot(VirtualMachine *vm, QString name,
                                                 std::shared_ptr<SnapshotManager> snapshots)
{
    return changeSnapshots(vm, SnapshotStep::remove, std::move(name), std::move(snapshots));
}

// Shared by the three snapshot calls, which differ in `step` alone. The name and the shared
// manager are held by value so that both last through the wait. An exception, a refusal included,
// reaches the caller when it awaits the task.
QCoro::Task<> VMBundleOperations::changeSnapshots(VirtualMachine *vm, SnapshotStep step, QString name,
                                                  std::shared_ptr<SnapshotManager> snapshots)
{
    refuseBundleChange(vm, QStringLiteral("changing the snapshots of"));
    QPointer<VMBundleOperations> self(this);
    QPointer<VirtualMachine> guard(vm);
    std::exception_ptr failure;
    {
        // Outside the try, unlike in removeVirtualMachine(): if another process holds the lock,
        // the exception leaves at once and the disk is not measured.
        BundleClaim claim(m_lifecycle, vm);
        try {
            switch (step) {
            case SnapshotStep::take:
                co_await snapshots->createSnapshot(name);
                break;
            case SnapshotStep::restore:
                co_await snapshots->restoreSnapshot(name);
                break;
            case SnapshotStep::remove:
                co_await snapshots->deleteSnapshot(name);
                break;
            }
        } catch (...) {
            // Kept until later, so that the claim ends and a restore's disk is measured before the
            // caller learns of the failure.
            failure = std::current_exception();
        }
    }
    // Done after a failed restore too, since it may have changed the disk before it stopped. Both
    // objects are tested because either may have gone during the wait.
    if (step == SnapshotStep::restore && self && guard) {
        m_library.refreshDiskUsage(vm);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace calvora
