#include "virtualization/VMManager.h"

#include "host/HostPlatform.h"
#include "host/VMConfigurationValidator.h"

#include "host/HypervisorCapabilities.h"
#include "base/AsyncWait.h"
#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"
#include "virtualization/backend/DiskManager.h"
#include "virtualization/LibvirtConnectionList.h"
#include "virtualization/LibvirtLibraryEntry.h"
#include "virtualization/backend/VMConfigurationBuilder.h"
#include "libvirt/LibvirtConnection.h"
#include "libvirt/LibvirtDomainXML.h"
#include "libvirt/LibvirtError.h"
#include "virtualization/VMCloner.h"
#include "virtualization/VMCreationProgress.h"
#include "virtualization/VMInstaller.h"
#include "virtualization/VMOperationError.h"
#include "virtualization/backend/HypervisorController.h"
#include "virtualization/backend/LibvirtController.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>

namespace calvora {

namespace {

// Clears a VM's busy flag when the operation leaves its scope, whichever way it leaves.
class BusyScope {
public:
    explicit BusyScope(VirtualMachine *vm) : m_vm(vm) { m_vm->setOperationInProgress(true); }
    ~BusyScope()
    {
        if (m_vm) {
            m_vm->setOperationInProgress(false);
        }
    }
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;

private:
    QPointer<VirtualMachine> m_vm;
};

// Whether the controller holds a guest: anything but powered off or failed (a suspended guest
// still exists on its host).
bool holdsGuest(const VMBackendController *controller)
{
    return controller && controller->state() != VMState::poweredOff && controller->state() != VMState::error;
}

// A failed start or stop (call inside a catch block): the failure's text becomes lastError. The VM
// shows error, unless its controller still holds a guest (the start worked but a later step failed):
// then it shows that guest's state, so Stop stays offered. Answers whether a guest is held.
bool recordFailure(const QPointer<VirtualMachine> &vm, const QPointer<VMBackendController> &controller)
{
    const bool live = holdsGuest(controller);
    if (vm) {
        vm->setLastError(currentExceptionDescription());
        vm->setState(live ? controller->state() : VMState::error);
    }
    return live;
}

// Drives the domain and reads what it does now; a host out of reach is only logged (the VM stays as
// it is, and its next action reaches the host again and says why when it cannot).
QCoro::Task<> attachQuietly(QPointer<LibvirtController> host, QUuid domain, QString name)
{
    try {
        if (host) {
            co_await host->attach(domain);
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

VMManager::VMManager(QObject *parent) : VMManager(Dependencies{}, parent) {}

VMManager::VMManager(Dependencies dependencies, QObject *parent)
    : QObject(parent),
      m_storage(dependencies.storage ? std::move(*dependencies.storage) : VMStorage()),
      m_diskManager(dependencies.diskManager ? std::move(dependencies.diskManager) : std::make_shared<DiskManager>()),
      m_qemuDependencyService(dependencies.qemuDependencyService ? std::move(*dependencies.qemuDependencyService)
                                                                 : QEMUDependencyService()),
      m_hypervisorCapabilities(dependencies.hypervisorCapabilities ? std::move(dependencies.hypervisorCapabilities)
                                                                   : hypervisor::HypervisorCapabilities::host())
{
    m_configurationBuilder = dependencies.configurationBuilder
                                 ? std::move(dependencies.configurationBuilder)
                                 : std::make_shared<VMConfigurationBuilder>(m_diskManager, NetworkManager(),
                                                                            m_hypervisorCapabilities);
    m_installer = dependencies.installer ? std::move(dependencies.installer)
                                         : std::make_shared<VMInstaller>(m_configurationBuilder, m_diskManager);
    if (dependencies.controllerFactory) {
        m_controllerFactory = std::move(dependencies.controllerFactory);
    } else {
        // New controllers work with the manager's own builder and QEMU search.
        std::shared_ptr<VMConfigurationBuilder> builder = m_configurationBuilder;
        QEMUDependencyService qemu = m_qemuDependencyService;
        m_controllerFactory = [builder, qemu](VMBackendType backend) {
            return VMBackendFactory::makeController(backend, builder, qemu);
        };
    }
    m_systemInfo = dependencies.systemInfoService ? std::move(*dependencies.systemInfoService)
                                                  : SystemInfoService(m_hypervisorCapabilities);
}

VMManager::~VMManager() = default;

const SystemCapabilities &VMManager::systemCapabilities() const
{
    if (!m_systemCapabilities) {
        m_systemCapabilities = m_systemInfo->currentCapabilities();
    }
    return *m_systemCapabilities;
}

VirtualMachine *VMManager::virtualMachine(const QUuid &id) const
{
    const auto found = std::find_if(m_virtualMachines.begin(), m_virtualMachines.end(),
                                    [&id](VirtualMachine *vm) { return vm->id() == id; });
    return found == m_virtualMachines.end() ? nullptr : *found;
}

std::optional<VMPersistedMetadata> VMManager::metadata(const QUuid &id) const
{
    const auto found = m_metadataByVMID.constFind(id);
    if (found == m_metadataByVMID.constEnd()) {
        return std::nullopt;
    }
    return *found;
}

std::optional<QString> VMManager::metadataProblem(const QUuid &id) const
{
    const auto found = m_metadataProblems.constFind(id);
    if (found == m_metadataProblems.constEnd()) {
        return std::nullopt;
    }
    return *found;
}

// ---- Library ----

QCoro::Task<> VMManager::loadVirtualMachines()
{
    QList<VMConfiguration> configurations;
    QList<UnreadableBundle> unreadable;
    try {
        configurations = m_storage.scanVirtualMachines(&unreadable);
    } catch (...) {
        logError(QStringLiteral("Failed to load VMs: ") + currentExceptionDescription());
        markLibraryLoaded();
        co_return;
    }
    // A bundle copied in a file manager carries its original's id, and one id stands for one VM, its
    // files and its guest: of several bundles with one id, the one where the VM already is wins,
    // else the first.
    QHash<QUuid, QUrl> chosenBundle;
    for (const VMConfiguration &configuration : std::as_const(configurations)) {
        const VirtualMachine *existing = virtualMachine(configuration.id);
        if (!chosenBundle.contains(configuration.id)
            || (existing && existing->configuration().storageDirectory == configuration.storageDirectory)) {
            chosenBundle.insert(configuration.id, configuration.storageDirectory);
        }
    }
    QList<VirtualMachine *> loaded;
    loaded.reserve(configurations.size());
    QHash<QUuid, VMPersistedMetadata> metadataByVMID;
    QHash<QUuid, QString> metadataProblems;
    for (VMConfiguration configuration : configurations) {
        if (chosenBundle.value(configuration.id) != configuration.storageDirectory) {
            logWarning(QStringLiteral("Skipped bundle at %1: another bundle holds the virtual machine with the same id.")
                           .arg(configuration.storagePath()));
            const QString holder = QDir(QUrl(chosenBundle.value(configuration.id)).toLocalFile()).dirName();
            unreadable.append(UnreadableBundle{
                configuration.storagePath(),
                QStringLiteral("Its config.json holds the id of the virtual machine in “%1”: a copy made in a file "
                               "manager cannot be opened beside it.")
                    .arg(holder)});
            continue;
        }
        // Windows guests only run on QEMU, whatever an older bundle says.
        if (configuration.backend == VMBackendType::hypervisorLayer
            && configuration.guestOS == GuestOperatingSystem::windows11ARM64) {
            configuration.backend = VMBackendType::qemu;
        }
        // Metadata is secondary: a damaged metadata.json does not keep the VM closed. The file stays as
        // it is; the storage sets it aside before it writes a new one.
        VMPersistedMetadata metadata;
        try {
            metadata = m_storage.loadMetadata(configuration.storageDirectory);
        } catch (...) {
            metadata = VMPersistedMetadata{};
            QString reason = currentExceptionDescription();
            logWarning(QStringLiteral("The metadata.json of %1 cannot be read, so it opens with fresh metadata; the file "
                                      "is kept: %2")
                           .arg(configuration.storagePath(), reason));
            while (reason.endsWith(QLatin1Char('.'))) {
                reason.chop(1);
            }
            if (reason.size() > 1 && reason.at(0).isUpper() && reason.at(1).isLower()) {
                reason[0] = reason.at(0).toLower();
            }
            metadataProblems.insert(configuration.id,
                                    QStringLiteral("metadata.json cannot be read: %1. It is kept, and renamed to "
                                                   "metadata.json.damaged before Calvora records anything new.")
                                        .arg(reason));
        }
        VirtualMachine *vm = virtualMachine(configuration.id);
        if (!vm) {
            vm = makeVirtualMachine(configuration, metadata.installationState);
        } else if (isInUse(vm)) {
            // The files of a running guest or of an operation under way stay as they are in memory;
            // only where they are follows the scan.
            VMConfiguration current = vm->configuration();
            current.storageDirectory = configuration.storageDirectory;
            vm->setConfiguration(current);
            metadata = this->metadata(vm->id()).value_or(metadata);
        } else {
            // Found again: the same object (views keep it) takes what the bundle holds now.
            vm->setConfiguration(configuration);
            vm->setInstallationState(metadata.installationState);
            refreshDiskUsage(vm);
        }
        metadataByVMID.insert(configuration.id, metadata);
        loaded.append(vm);
    }

    // VMs whose bundle is gone leave the library, unless a guest of theirs runs or an operation is
    // under way: those stay (after the others) so they can still be watched and stopped.
    QList<VirtualMachine *> dropped;
    for (VirtualMachine *vm : std::as_const(m_virtualMachines)) {
        if (metadataByVMID.contains(vm->id())) {
            continue;
        }
        if (isInUse(vm)) {
            loaded.append(vm);
            if (const std::optional<VMPersistedMetadata> kept = metadata(vm->id())) {
                metadataByVMID.insert(vm->id(), *kept);
            }
            if (const std::optional<QString> known = metadataProblem(vm->id())) {
                metadataProblems.insert(vm->id(), *known);
            }
            // Its bundle may have become unreadable meanwhile: it shows as the VM it still is.
            const QString path = vm->configuration().storagePath();
            unreadable.removeIf([&path](const UnreadableBundle &bundle) { return bundle.path == path; });
            continue;
        }
        dropped.append(vm);
    }
    m_metadataByVMID = std::move(metadataByVMID);
    const bool problemsChanged = metadataProblems != m_metadataProblems;
    m_metadataProblems = std::move(metadataProblems);
    // The copies found by id sort in among the others, by folder name.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(unreadable.begin(), unreadable.end(), [&collator](const UnreadableBundle &a, const UnreadableBundle &b) {
        return collator.compare(a.folderName(), b.folderName()) < 0;
    });
    const bool unreadableChanged = unreadable != m_unreadableBundles;
    m_unreadableBundles = std::move(unreadable);
    setVirtualMachines(std::move(loaded));
    if (unreadableChanged) {
        Q_EMIT unreadableBundlesChanged();
    }
    if (problemsChanged) {
        Q_EMIT metadataProblemsChanged();
    }
    markLibraryLoaded();
    // What the domains of libvirt VMs do now is read from their hosts, off the window's thread: from
    // the hosts of the connection list, which the library reaches anyway. Others (and libvirt itself,
    // with its many libraries) wait for the VM's first action.
    const bool anyOnHost = std::any_of(m_virtualMachines.cbegin(), m_virtualMachines.cend(), [](const VirtualMachine *vm) {
        return vm->configuration().backend == VMBackendType::libvirt;
    });
    if (anyOnHost) {
        const LibvirtConnectionList listed;
        for (VirtualMachine *vm : std::as_const(m_virtualMachines)) {
            const std::optional<QString> &uri = vm->configuration().libvirtConnectionURI;
            if (uri && listed.find(*uri)) {
                followHostDomain(vm);
            }
        }
    }
    for (VirtualMachine *vm : std::as_const(dropped)) {
        if (VMBackendController *idle = m_controllers.take(vm->id())) {
            idle->deleteLater();
        }
        vm->deleteLater();
    }
    logInfo(QStringLiteral("Loaded %1 virtual machine(s)").arg(m_virtualMachines.size()));
    co_return;
}

bool VMManager::isInUse(VirtualMachine *vm) const
{
    return vm->operationInProgress() || holdsGuest(m_controllers.value(vm->id()));
}

QCoro::Task<VirtualMachine *> VMManager::createVirtualMachine(VMConfiguration configuration,
                                                              QPointer<VMCreationProgress> progress)
{
    const bool onLibvirtHost = configuration.backend == VMBackendType::libvirt;
    if (onLibvirtHost) {
        if (!configuration.libvirtConnectionURI || configuration.libvirtConnectionURI->trimmed().isEmpty()) {
            throw CalvoraError::configurationInvalid(
                QStringLiteral("Choose the libvirt host the virtual machine runs on."));
        }
        // The domain is made below; one named beforehand would be another VM's.
        configuration.libvirtDomainUUID.reset();
    } else {
        configuration.backend = recommendedBackend(configuration.guestOS);
        // A volume of a libvirt host is nothing this computer's back ends can attach.
        configuration.libvirtInstallationVolume.reset();
    }
    if (const std::optional<QString> problem = nameProblem(configuration.name)) {
        throw CalvoraError::configurationInvalid(*problem);
    }
    validateBackendAvailability(configuration);
    VMConfigurationValidator(m_hypervisorCapabilities).validate(configuration);
    if (const std::optional<QString> problem = bundlePlaceProblem(configuration)) {
        throw CalvoraError::configurationInvalid(*problem);
    }
    m_storage.ensureRootDirectory();
    // A create that fails half way takes back what it made, so no bundle without config.json (or,
    // worse, a config.json without its disk) is left behind. Files that were there before stay.
    const QString bundle = configuration.storagePath();
    const bool bundleExisted = QFileInfo::exists(bundle);
    QStringList made;
    for (const QString &path : {configuration.diskPath(), configuration.efiVariableStorePath(),
                                configuration.machineIdentifierPath(), configuration.configFilePath(),
                                configuration.metadataFilePath()}) {
        if (!QFileInfo::exists(path)) {
            made << path;
        }
    }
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
        if (configuration.backend == VMBackendType::hypervisorLayer) {
            m_diskManager->loadOrCreateEFIVariableStore(configuration.efiVariableStoreURL());
            m_diskManager->loadOrCreateMachineIdentifier(configuration.machineIdentifierURL());
        }
        m_storage.save(configuration, metadata);
    } catch (...) {
        takeBack(currentExceptionDescription());
        throw;
    }

    std::unique_ptr<LibvirtController> host;
    if (onLibvirtHost) {
        QPointer<VMManager> self(this);
        bool defined = false;
        std::exception_ptr failure;
        try {
            host = makeLibvirtController();
            host->configure(configuration, VMBuildMode::installation, std::nullopt);
            std::function<void(qint64, qint64)> report = [progress](qint64 done, qint64 total) {
                if (progress) {
                    progress->report(done, total);
                }
            };
            const QString pool = defaultStoragePool();
            std::shared_ptr<LibvirtTransfer> transfer = progress ? progress->transfer() : nullptr;
            const QUuid domain = co_await host->create(pool, transfer, report);
            defined = true;
            // A cancel that came after the last byte still cancels; so does the manager going away.
            if ((progress && progress->isCancelled()) || !self) {
                throw LibvirtError::cancelled();
            }
            configuration.libvirtDomainUUID = domain;
            m_storage.save(configuration, metadata);
        } catch (const LibvirtError &error) {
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
                    co_await host->remove();
                } catch (...) {
                    logError(QStringLiteral("The domain of %1 could not be removed from its host again: %2")
                                 .arg(configuration.name, currentExceptionDescription()));
                }
            }
            takeBack(exceptionDescription(failure));
            std::rethrow_exception(failure);
        }
    }

    VirtualMachine *vm = makeVirtualMachine(configuration, installationState);
    m_metadataByVMID.insert(configuration.id, metadata);
    if (host) {
        // The controller that made the domain drives it from now on, on the connection it opened.
        host->setParent(this);
        m_controllers.insert(configuration.id, host.get());
        follow(vm, host.release());
    }
    QList<VirtualMachine *> list = m_virtualMachines;
    list.append(vm);
    setVirtualMachines(std::move(list));
    logInfo(QStringLiteral("VM created: %1 [%2]").arg(configuration.name, HostPlatform::backendName(configuration.backend)));
    co_return vm;
}

QString VMManager::defaultStoragePool() { return QStringLiteral("default"); }

std::unique_ptr<LibvirtController> VMManager::makeLibvirtController() const
{
    std::unique_ptr<VMBackendController> made(m_controllerFactory(VMBackendType::libvirt));
    auto *host = qobject_cast<LibvirtController *>(made.get());
    if (!host) {
        throw CalvoraError::internalError(QStringLiteral("This build of Calvora cannot reach libvirt hosts."));
    }
    made.release();
    return std::unique_ptr<LibvirtController>(host);
}

LibvirtController *VMManager::libvirtController(VirtualMachine *vm)
{
    auto *host = qobject_cast<LibvirtController *>(controller(vm));
    if (!host) {
        throw CalvoraError::internalError(QStringLiteral("This build of Calvora cannot reach libvirt hosts."));
    }
    host->configure(vm->configuration(), VMBuildMode::normalBoot, std::nullopt);
    return host;
}

QCoro::Task<VirtualMachine *> VMManager::addLibvirtDomain(QString uri, LibvirtDomainSummary domain)
{
    const QString label = LibvirtLibraryEntry::displayName(domain);
    const auto refuseKnown = [&] {
        if (LibvirtLibraryEntry::isInLibrary(m_virtualMachines, uri, domain.uuid)) {
            throw VMOperationError(QStringLiteral("“%1” is already in the library.").arg(label));
        }
    };
    refuseKnown();
    QPointer<VMManager> self(this);
    const std::shared_ptr<LibvirtConnection> connection = co_await LibvirtConnection::shared(uri);
    const QString document = co_await connection->domainXML(domain.uuid, false);
    LibvirtDomainHardware hardware = LibvirtDomainHardware::fromDomainXML(document);
    if (hardware.architecture != QLatin1String("aarch64")) {
        throw VMOperationError(QStringLiteral("“%1” is not an ARM64 virtual machine, so Calvora cannot run it.").arg(label));
    }
    // The disk's size as its host knows it; a disk no pool of the host holds keeps the default.
    const QList<LibvirtDomainXML::DiskSource> disks = LibvirtDomainXML::disks(document);
    if (!disks.isEmpty()) {
        try {
            hardware.diskSizeBytes = co_await connection->diskCapacity(disks.first());
        } catch (...) {
            logWarning(QStringLiteral("The disk size of %1 cannot be read from its host: %2")
                           .arg(label, currentExceptionDescription()));
        }
    }
    if (!self) {
        co_return nullptr;
    }
    // Another add of the same domain may have finished meanwhile.
    refuseKnown();
    // A name the library and the storage folder can take: the domain's, else "<name> 2", "<name> 3", …
    // The host's text, on one line and without control characters.
    QString base;
    for (const QChar c : label) {
        base.append(c.isPrint() ? c : QChar(u' '));
    }
    base = base.simplified();
    if (nameProblem(base)) {
        base = domain.name;
    }
    if (const std::optional<QString> problem = nameProblem(base)) {
        throw CalvoraError::configurationInvalid(*problem);
    }
    const QUrl root = m_storage.rootDirectoryURL();
    QString name = base;
    for (int number = 2; nameTaken(name, nullptr)
                         || QFileInfo::exists(VMConfiguration::bundleDirectoryURL(root, name).toLocalFile());
         ++number) {
        name = QStringLiteral("%1 %2").arg(base).arg(number);
    }
    VMConfiguration configuration = LibvirtLibraryEntry::configuration(uri, domain, hardware, name, root);
    configuration.vncPort = freeVNCPort(configuration.id);
    // The guest was installed on its host; there is nothing for Calvora to install.
    VMPersistedMetadata metadata;
    metadata.installationState = VMInstallationState::completed;
    m_storage.ensureRootDirectory();
    try {
        m_storage.save(configuration, metadata);
    } catch (...) {
        QDir(configuration.storagePath()).removeRecursively();
        throw;
    }
    VirtualMachine *vm = makeVirtualMachine(configuration, metadata.installationState);
    m_metadataByVMID.insert(configuration.id, metadata);
    QList<VirtualMachine *> list = m_virtualMachines;
    list.append(vm);
    setVirtualMachines(std::move(list));
    logInfo(QStringLiteral("VM added from %1: %2 [domain %3]")
                .arg(LibvirtError::hostName(uri), name, domain.uuid.toString(QUuid::WithoutBraces)));
    // The domain may be running already.
    followHostDomain(vm);
    co_return vm;
}

void VMManager::validateBackendAvailability(const VMConfiguration &configuration) const
{
    switch (configuration.backend) {
    case VMBackendType::hypervisorLayer:
        if (!virtualizationSupported()) {
            throw CalvoraError::virtualizationUnavailable();
        }
        return;
    case VMBackendType::qemu: {
        const QEMUDependencyStatus status = m_qemuDependencyService.status();
        if (status.dependencies && status.dependencies->isComplete()) {
            return;
        }
        throw CalvoraError::qemuDependenciesMissing(status.missingComponents.join(QStringLiteral(", ")));
    }
    case VMBackendType::libvirt:
        // The host says what it can run when its connection opens.
        return;
    }
}

void VMManager::saveConfiguration(VirtualMachine *vm)
{
    if (const std::optional<QString> problem = nameProblem(vm->configuration().name)) {
        throw CalvoraError::configurationInvalid(*problem);
    }
    try {
        refuseMissingBundle(vm);
    } catch (...) {
        vm->setLastError(currentExceptionDescription());
        throw;
    }
    m_storage.save(vm->configuration(), metadata(vm->id()));
}

QCoro::Task<> VMManager::saveSettingsOnHost(VirtualMachine *vm, VMConfiguration changed)
{
    refuseBundleChange(vm, QStringLiteral("changing the settings of"));
    refuseMissingBundle(vm);
    if (const std::optional<QString> problem = nameProblem(changed.name)) {
        throw CalvoraError::configurationInvalid(*problem);
    }
    QPointer<VMManager> self(this);
    QPointer<VirtualMachine> guard(vm);
    LibvirtController *host = libvirtController(vm);
    QPointer<LibvirtController> hostGuard(host);
    const VMConfiguration before = vm->configuration();
    {
        BusyScope busy(vm);
        co_await host->applySettings(changed);
    }
    if (!self || !guard) {
        co_return;
    }
    vm->setConfiguration(changed);
    std::exception_ptr failure;
    try {
        saveConfiguration(vm);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        logInfo(QStringLiteral("VM settings saved on its host: %1").arg(changed.name));
        co_return;
    }
    // The bundle still holds the old record: so do the VM and, as far as it lets, its host.
    vm->setConfiguration(before);
    if (hostGuard) {
        try {
            BusyScope busy(vm);
            co_await hostGuard->applySettings(before);
        } catch (...) {
            logError(QStringLiteral("The settings of %1 on its host could not be put back: %2")
                         .arg(before.name, currentExceptionDescription()));
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<VMHardwareRanges> VMManager::libvirtHostRanges(VirtualMachine *vm)
{
    LibvirtController *host = libvirtController(vm);
    co_return co_await host->hostRanges();
}

QCoro::Task<LibvirtDiskRoom> VMManager::libvirtDiskRoom(VirtualMachine *vm)
{
    LibvirtController *host = libvirtController(vm);
    co_return co_await host->diskRoom();
}

QCoro::Task<> VMManager::growDiskOnHost(VirtualMachine *vm, quint64 capacityBytes)
{
    refuseBundleChange(vm, QStringLiteral("growing the disk of"));
    refuseMissingBundle(vm);
    QPointer<VMManager> self(this);
    QPointer<VirtualMachine> guard(vm);
    LibvirtController *host = libvirtController(vm);
    {
        BusyScope busy(vm);
        co_await host->growDisk(capacityBytes);
    }
    if (!self || !guard) {
        co_return;
    }
    const VMConfiguration before = vm->configuration();
    VMConfiguration grown = before;
    grown.diskSizeBytes = capacityBytes;
    vm->setConfiguration(grown);
    try {
        saveConfiguration(vm);
    } catch (...) {
        // The volume cannot be made smaller again safely; the record keeps what it said, and the next
        // read of the disk shows its real size.
        vm->setConfiguration(before);
        throw;
    }
}

std::optional<QString> VMManager::bundlePlaceProblem(const VMConfiguration &configuration)
{
    // Two VMs with the same name in the same place would share one bundle: the second would overwrite
    // the first one's configuration and take over its disk. A folder without config.json may still
    // hold a disk worth keeping.
    if (FileService().exists(configuration.configFilePath())) {
        return QStringLiteral("A virtual machine named “%1” already exists in this location.").arg(configuration.name);
    }
    const QFileInfo bundle(configuration.storagePath());
    const bool occupied = bundle.isSymLink() || (bundle.exists() && !bundle.isDir()) ||
                          (bundle.isDir() && !QDir(bundle.filePath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    if (occupied) {
        return QStringLiteral("A folder named “%1” with other files is already in this location; choose another name.")
            .arg(bundle.fileName());
    }
    return std::nullopt;
}

std::optional<QString> VMManager::nameProblem(const QString &name)
{
    if (name.trimmed().isEmpty()) {
        return QStringLiteral("Enter a name for the virtual machine.");
    }
    // The bundle is one folder named after the VM: the name and ".vm" must fit in one directory entry.
    const qsizetype limit = NAME_MAX - qsizetype(sizeof(".vm") - 1);
    const qsizetype bytes = VMConfiguration::bundleDirectoryName(name).toUtf8().size() - qsizetype(sizeof(".vm") - 1);
    if (bytes > limit) {
        return QStringLiteral("The name is too long: a folder name holds at most %1 bytes, and this one needs %2.")
            .arg(limit)
            .arg(bytes);
    }
    return std::nullopt;
}

QString VMManager::bundleLockFileName() { return QStringLiteral(".calvora.lock"); }

void VMManager::refuseMissingBundle(const VirtualMachine *vm) const
{
    // Writing into a bundle removed by hand would make a new one with no disk and a fresh variable
    // store, which then looks like the VM it replaced.
    const VMConfiguration &configuration = vm->configuration();
    QString gone;
    if (!QFileInfo(configuration.storagePath()).isDir()) {
        gone = configuration.storagePath();
    } else if (!QFileInfo::exists(configuration.configFilePath())) {
        gone = configuration.configFilePath();
    }
    if (!gone.isEmpty()) {
        throw CalvoraError::internalError(
            QStringLiteral("The files of “%1” are missing: %2 no longer exists.").arg(configuration.name, gone));
    }
}

void VMManager::lockBundle(const VirtualMachine *vm)
{
    if (m_bundleLocks.contains(vm->id())) {
        return;
    }
    const VMConfiguration &configuration = vm->configuration();
    auto lock = std::make_shared<QLockFile>(configuration.storagePath() + QLatin1Char('/') + bundleLockFileName());
    // Held for as long as the guest runs, so never stale by age; a lock whose process is gone (a
    // killed Calvora) is taken over.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        if (lock->error() == QLockFile::LockFailedError) {
            qint64 pid = 0;
            QString host, application;
            lock->getLockInfo(&pid, &host, &application);
            logWarning(QStringLiteral("The bundle of %1 is locked by process %2 on %3.")
                           .arg(configuration.name).arg(pid).arg(host));
            throw CalvoraError::internalError(
                QStringLiteral("“%1” is running in another Calvora.").arg(configuration.name));
        }
        throw CalvoraError::internalError(QStringLiteral("The files of “%1” cannot be locked in %2.")
                                              .arg(configuration.name, configuration.storagePath()));
    }
    m_bundleLocks.insert(vm->id(), std::move(lock));
}

void VMManager::releaseBundleLockWhenIdle(const QUuid &id)
{
    if (!holdsGuest(m_controllers.value(id))) {
        m_bundleLocks.remove(id); // the last reference unlocks and removes the file
    }
}

void VMManager::adoptRunningGuest(VirtualMachine *vm, VMBackendController *controller)
{
    if (m_bundleLocks.contains(vm->id())) {
        return; // started here, or adopted already
    }
    try {
        lockBundle(vm);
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

void VMManager::settleEndedGuest(VirtualMachine *vm, VMBackendController *controller)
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

void VMManager::refreshDiskUsage(VirtualMachine *vm)
{
    try {
        const VMConfiguration &configuration = vm->configuration();
        vm->setActualDiskUsageBytes(
            m_diskManager->diskInfo(configuration.diskURL(), configuration.diskSizeBytes).actualUsageBytes);
    } catch (...) {
        // A missing or unreadable image shows no usage; the last known value stays.
    }
}

template <typename Update>
void VMManager::updateMetadata(VirtualMachine *vm, Update update)
{
    VMPersistedMetadata record;
    if (const auto found = m_metadataByVMID.constFind(vm->id()); found != m_metadataByVMID.constEnd()) {
        record = *found;
    } else {
        record.installationState = vm->installationState();
    }
    update(record);
    m_metadataByVMID.insert(vm->id(), record);
    m_storage.saveMetadata(record, vm->configuration());
}

VirtualMachine *VMManager::makeVirtualMachine(const VMConfiguration &configuration,
                                              VMInstallationState installationState)
{
    auto *vm = new VirtualMachine(configuration, VMState::poweredOff, installationState, this);
    refreshDiskUsage(vm);
    return vm;
}

void VMManager::markLibraryLoaded()
{
    if (!m_libraryLoaded) {
        m_libraryLoaded = true;
        Q_EMIT libraryLoaded();
    }
}

void VMManager::setVirtualMachines(QList<VirtualMachine *> list)
{
    m_virtualMachines = std::move(list);
    Q_EMIT virtualMachinesChanged();
}

void VMManager::setActive(VMBackendController *controller, std::optional<QUuid> id)
{
    m_activeController = controller;
    Q_EMIT activeControllerChanged();
    if (m_activeVMID != id) {
        m_activeVMID = std::move(id);
        Q_EMIT activeVMIDChanged();
    }
}

void VMManager::refuseStartOverLiveGuest(VirtualMachine *vm) const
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

bool VMManager::adoptStartedController(VirtualMachine *vm, VMBackendController *controller)
{
    if (!vm || !controller) {
        return false;
    }
    vm->setState(controller->state());
    setActive(controller, vm->id());
    return true;
}

bool VMManager::virtualizationSupported() const
{
    return m_hypervisorCapabilities && m_hypervisorCapabilities->isSupported();
}

// ---- Lifecycle ----

VMBackendController *VMManager::controller(VirtualMachine *vm)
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

void VMManager::followHostDomain(VirtualMachine *vm)
{
    const VMConfiguration &configuration = vm->configuration();
    if (configuration.backend != VMBackendType::libvirt || !configuration.libvirtDomainUUID
        || m_controllers.contains(vm->id()) || vm->operationInProgress()) {
        return;
    }
    std::unique_ptr<LibvirtController> host;
    try {
        host = makeLibvirtController();
        host->configure(configuration, VMBuildMode::normalBoot, std::nullopt);
    } catch (...) {
        logWarning(QStringLiteral("The state of %1 on its host is not followed: %2")
                       .arg(configuration.name, currentExceptionDescription()));
        return;
    }
    host->setParent(this);
    m_controllers.insert(vm->id(), host.get());
    follow(vm, host.get());
    runDetached(attachQuietly(host.release(), *configuration.libvirtDomainUUID, configuration.name),
                QStringLiteral("Reading the state of a libvirt virtual machine"));
}

void VMManager::follow(VirtualMachine *vm, VMBackendController *controller)
{
    // The VM shows each change of its controller at once, also one the guest makes by itself (it
    // powers off, crashes or its emulator is killed), so every view of the VM follows.
    // The manager's own part is skipped once it is being destroyed (its controllers go with it).
    QPointer<VMManager> self(this);
    connect(controller, &VMBackendController::stateChanged, vm, [self, vm, controller](VMState state) {
        vm->setState(state);
        if (!self) {
            return;
        }
        // A guest that runs without a start of this manager (found running on its host, back after a
        // lost connection, started by another program) is held as one it started.
        if (holdsGuest(controller)) {
            self->adoptRunningGuest(vm, controller);
        } else if (!vm->operationInProgress()) {
            // A guest that ended by itself is no longer the active one; an operation under way settles
            // that when it ends.
            self->settleEndedGuest(vm, controller);
        }
    });
    connect(vm, &VirtualMachine::operationInProgressChanged, controller, [self, vm, controller] {
        if (self && !vm->operationInProgress() && !holdsGuest(controller)) {
            self->settleEndedGuest(vm, controller);
        }
    });
    connect(controller, &VMBackendController::lastErrorChanged, vm,
            [vm, controller] { vm->setLastError(controller->lastError()); });
    connect(controller, &VMBackendController::shutdownOverdueChanged, vm,
            [vm](bool overdue) { vm->setShutdownOverdue(overdue); });
}

QCoro::Task<> VMManager::start(VirtualMachine *vm, std::optional<QUrl> attachISO)
{
    const QString name = vm->name();
    try {
        if (vm->operationInProgress()) {
            throw CalvoraError::operationInProgress();
        }
        if (vm->installationState() != VMInstallationState::completed && attachISO) {
            throw CalvoraError::configurationInvalid(QStringLiteral("Use Install to boot from installation media."));
        }
        validateBackendAvailability(vm->configuration());
        refuseStartOverLiveGuest(vm);
    } catch (...) {
        logStartFailure(QStringLiteral("Start"), name, nullptr, false);
        throw;
    }

    QPointer<VirtualMachine> guard(vm);
    const QUuid id = vm->id();
    BusyScope busy(vm);
    vm->setState(VMState::starting);
    vm->setLastError(std::nullopt);
    QPointer<VMBackendController> backend;
    bool insideControllerStart = false;
    try {
        refuseMissingBundle(vm);
        lockBundle(vm);
        backend = controller(vm);
        backend->configure(vm->configuration(), VMBuildMode::normalBoot, attachISO);
        insideControllerStart = true;
        co_await backend->start();
        insideControllerStart = false;
        if (!adoptStartedController(guard, backend)) {
            co_return;
        }
        updateMetadata(vm, [](VMPersistedMetadata &record) { record.lastBootedAt = recordNow(); });
    } catch (...) {
        logStartFailure(QStringLiteral("Start"), name, backend, insideControllerStart);
        recordFailure(guard, backend);
        releaseBundleLockWhenIdle(id);
        throw;
    }
}

QCoro::Task<> VMManager::stop(VirtualMachine *vm)
{
    if (vm->operationInProgress()) {
        throw CalvoraError::operationInProgress();
    }
    QPointer<VirtualMachine> guard(vm);
    const QUuid id = vm->id();
    BusyScope busy(vm);
    vm->setState(VMState::stopping);
    QPointer<VMBackendController> backend;
    try {
        backend = controller(vm);
        co_await backend->stop();
        releaseBundleLockWhenIdle(id);
        if (!guard || !backend) {
            co_return;
        }
        vm->setState(backend->state());
        if (m_activeVMID == vm->id()) {
            setActive(nullptr, std::nullopt);
        }
    } catch (...) {
        recordFailure(guard, backend);
        releaseBundleLockWhenIdle(id);
        throw;
    }
}

QCoro::Task<> VMManager::pause(VirtualMachine *vm) { return forwardRequest(vm, &VMBackendController::pause); }

QCoro::Task<> VMManager::resume(VirtualMachine *vm) { return forwardRequest(vm, &VMBackendController::resume); }

QCoro::Task<> VMManager::shutDown(VirtualMachine *vm) { return forwardRequest(vm, &VMBackendController::shutDown); }

QCoro::Task<> VMManager::restart(VirtualMachine *vm) { return forwardRequest(vm, &VMBackendController::restart); }

QCoro::Task<> VMManager::forwardRequest(VirtualMachine *vm, QCoro::Task<> (VMBackendController::*request)())
{
    if (vm->operationInProgress()) {
        throw CalvoraError::operationInProgress();
    }
    // A failure changes neither the state nor lastError.
    QPointer<VirtualMachine> guard(vm);
    BusyScope busy(vm);
    QPointer<VMBackendController> backend(controller(vm));
    co_await (backend.data()->*request)();
    if (guard && backend) {
        vm->setState(backend->state());
    }
}

// ---- Installation ----

bool VMManager::installsFromImageOnHost(const VMConfiguration &configuration)
{
    return configuration.backend == VMBackendType::libvirt
        && (configuration.libvirtInstallationVolume || configuration.installationMediaPath);
}

QCoro::Task<> VMManager::beginInstallation(VirtualMachine *vm, std::optional<QUrl> isoURL)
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
        validateBackendAvailability(vm->configuration());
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
    BusyScope busy(vm);

    QPointer<VMBackendController> backend;
    bool insideControllerStart = false;
    vm->setState(VMState::starting);
    vm->setLastError(std::nullopt);
    vm->setInstallationState(VMInstallationState::inProgress);
    try {
        refuseMissingBundle(vm);
        lockBundle(vm);
        backend = controller(vm);
        if (vm->configuration().backend == VMBackendType::hypervisorLayer) {
            auto *hypervisorController = qobject_cast<HypervisorController *>(backend.data());
            if (!hypervisorController) {
                throw CalvoraError::internalError(
                    QStringLiteral("The virtual machine's controller cannot run it on this computer's hypervisor."));
            }
            insideControllerStart = true;
            co_await m_installer->beginInstallation(vm->configuration(), image, hypervisorController);
        } else {
            backend->configure(vm->configuration(), VMBuildMode::installation,
                               image.isEmpty() ? std::nullopt : std::optional<QUrl>(image));
            insideControllerStart = true;
            co_await backend->start();
        }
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
            m_storage.save(configuration, metadata(vm->id()));
        }
        updateMetadata(vm, [](VMPersistedMetadata &record) {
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

void VMManager::completeInstallation(VirtualMachine *vm)
{
    if (vm->state() != VMState::poweredOff) {
        throw CalvoraError::configurationInvalid(
            QStringLiteral("Stop the virtual machine before marking installation complete."));
    }
    vm->setInstallationState(VMInstallationState::completed);
    updateMetadata(vm, [](VMPersistedMetadata &record) {
        record.installationState = VMInstallationState::completed;
        record.installationCompletedAt = recordNow();
    });
    logInfo(QStringLiteral("Marked installation complete for ") + vm->name());
}

// ---- Bundle operations ----

bool VMManager::canChangeBundle(const VirtualMachine *vm) const
{
    if (!vm || vm->operationInProgress() || holdsGuest(m_controllers.value(vm->id()))) {
        return false;
    }
    return vm->state() == VMState::poweredOff || vm->state() == VMState::error;
}

void VMManager::refuseBundleChange(const VirtualMachine *vm, const QString &operation) const
{
    if (vm->operationInProgress()) {
        throw CalvoraError::operationInProgress();
    }
    if (!canChangeBundle(vm)) {
        throw VMOperationError(QStringLiteral("Shut down “%1” before %2 it.").arg(vm->name(), operation));
    }
}

bool VMManager::nameTaken(const QString &name, const VirtualMachine *except) const
{
    return std::any_of(m_virtualMachines.begin(), m_virtualMachines.end(), [&](const VirtualMachine *other) {
        return other != except && other->name().compare(name, Qt::CaseInsensitive) == 0;
    });
}

qint64 VMManager::freeVNCPort(const QUuid &id) const
{
    const qint64 first = VMConfigurationDefaults::firstVNCPort;
    const qint64 preferred = VMConfiguration::defaultVNCPort(id);
    for (qint64 step = 0; step < 100; ++step) {
        const qint64 port = first + (preferred - first + step) % 100;
        const bool used = std::any_of(m_virtualMachines.begin(), m_virtualMachines.end(),
                                      [port](const VirtualMachine *vm) { return vm->configuration().vncPort == port; });
        if (!used) {
            return port;
        }
    }
    return preferred;
}

void VMManager::deleteVirtualMachine(VirtualMachine *vm)
{
    refuseBundleChange(vm, QStringLiteral("deleting"));
    m_storage.moveBundleToTrash(vm->configuration());

    QList<VirtualMachine *> list = m_virtualMachines;
    list.removeAll(vm);
    m_metadataByVMID.remove(vm->id());
    if (m_activeVMID == vm->id()) {
        setActive(nullptr, std::nullopt);
    }
    if (VMBackendController *idle = m_controllers.take(vm->id())) {
        idle->deleteLater();
    }
    setVirtualMachines(std::move(list));
    logInfo(QStringLiteral("Moved VM to the trash: ") + vm->name());
    vm->deleteLater();
}

QString VMManager::hostName(const VMConfiguration &configuration)
{
    return LibvirtError::hostName(configuration.libvirtConnectionURI.value_or(QString()));
}

QCoro::Task<> VMManager::removeVirtualMachine(VirtualMachine *vm)
{
    refuseBundleChange(vm, QStringLiteral("deleting"));
    if (vm->configuration().backend != VMBackendType::libvirt) {
        deleteVirtualMachine(vm);
        co_return;
    }
    const VMConfiguration configuration = vm->configuration();
    QPointer<VMManager> self(this);
    QPointer<VirtualMachine> guard(vm);
    std::exception_ptr failure;
    {
        BusyScope busy(vm);
        try {
            LibvirtController *host = libvirtController(vm);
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
                                     .arg(configuration.name, hostName(configuration), exceptionDescription(failure));
        if (guard) {
            guard->setLastError(sentence);
        }
        throw VMOperationError(sentence);
    }
    if (!self || !guard) {
        co_return;
    }
    logInfo(QStringLiteral("Deleted the domain of %1 from %2").arg(configuration.name, hostName(configuration)));
    try {
        deleteVirtualMachine(vm);
    } catch (...) {
        // The domain is gone; deleting again only moves the bundle.
        const QString sentence =
            QStringLiteral("The domain of “%1” was deleted from %2, but its files could not be moved to the Trash: %3")
                .arg(configuration.name, hostName(configuration), currentExceptionDescription());
        vm->setLastError(sentence);
        throw VMOperationError(sentence);
    }
}

QString VMManager::suggestedCloneName(const VirtualMachine *vm) const
{
    const QString base = vm->name() + QStringLiteral(" copy");
    for (int number = 1;; ++number) {
        const QString candidate = number == 1 ? base : base + QLatin1Char(' ') + QString::number(number);
        const QString bundle = m_storage.rootDirectory() + QLatin1Char('/') + VMConfiguration::bundleDirectoryName(candidate);
        if (!nameTaken(candidate, nullptr) && !QFileInfo(bundle).exists() && !QFileInfo(bundle).isSymLink()) {
            return candidate;
        }
    }
}

QCoro::Task<VirtualMachine *> VMManager::cloneVirtualMachine(VirtualMachine *vm, QString name, QPointer<VMCloner> cloner)
{
    refuseBundleChange(vm, QStringLiteral("cloning"));
    name = name.trimmed();
    if (name.isEmpty()) {
        throw VMOperationError(QStringLiteral("Enter a name for the copy."));
    }
    const VMConfiguration source = vm->configuration();
    if (nameTaken(name, nullptr)) {
        throw VMOperationError(QStringLiteral("A virtual machine named “%1” already exists.").arg(name));
    }

    VMConfiguration copy = source;
    copy.id = QUuid::createUuid();
    copy.name = name;
    copy.storageDirectory = VMConfiguration::bundleDirectoryURL(m_storage.rootDirectoryURL(), name);
    copy.vncPort = freeVNCPort(copy.id);
    // A libvirt VM's copy lives on the same host, in a domain of its own made below.
    if (copy.backend != VMBackendType::libvirt) {
        copy.libvirtConnectionURI.reset();
    }
    copy.libvirtDomainUUID.reset();
    copy.createdAt = recordNow();
    copy.modifiedAt = copy.createdAt;
    if (QFileInfo(copy.storagePath()).exists() || QFileInfo(copy.storagePath()).isSymLink()) {
        throw VMOperationError(QStringLiteral("A virtual machine named “%1” already exists in this location.").arg(name));
    }
    VMPersistedMetadata metadata;
    metadata.installationState = vm->installationState();
    if (const std::optional<VMPersistedMetadata> known = this->metadata(vm->id())) {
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
    for (const QString &entry : QDir(source.pathInBundle(tpm)).entryList(QDir::Files | QDir::Hidden)) {
        files.append(tpm + QLatin1Char('/') + entry);
    }
    files.removeDuplicates();

    m_storage.ensureRootDirectory();
    QPointer<VMManager> self(this);
    QPointer<VirtualMachine> guard(vm);
    std::unique_ptr<VMCloner> ownCloner;
    if (!cloner) {
        ownCloner = std::make_unique<VMCloner>();
        cloner = ownCloner.get();
    }
    {
        BusyScope busy(vm);
        co_await cloner->copyBundle(source.storagePath(), copy.storagePath(), files);
    }
    if (!self) {
        QDir(copy.storagePath()).removeRecursively();
        throw VMOperationError::cancelled(QStringLiteral("The copy of the virtual machine was cancelled."));
    }
    try {
        if (copy.backend == VMBackendType::hypervisorLayer) {
            m_diskManager->loadOrCreateMachineIdentifier(copy.machineIdentifierURL());
        }
        m_storage.save(copy, metadata);
    } catch (...) {
        QDir(copy.storagePath()).removeRecursively();
        throw;
    }
    VirtualMachine *made = makeVirtualMachine(copy, metadata.installationState);
    m_metadataByVMID.insert(copy.id, metadata);
    QList<VirtualMachine *> list = m_virtualMachines;
    list.append(made);
    setVirtualMachines(std::move(list));
    logInfo(QStringLiteral("VM cloned: %1 from %2").arg(copy.name, source.name));
    co_return made;
}

QCoro::Task<VirtualMachine *> VMManager::cloneOnLibvirtHost(VirtualMachine *vm, VMConfiguration copy,
                                                             VMPersistedMetadata metadata, QPointer<VMCloner> cloner)
{
    const VMConfiguration source = vm->configuration();
    if (!source.libvirtDomainUUID) {
        throw VMOperationError(
            QStringLiteral("“%1” has no domain on %2 to copy.").arg(source.name, hostName(source)));
    }
    LibvirtController *host = libvirtController(vm);
    // The copy's bundle first: it claims the folder (and name) before anything is made on the host.
    m_storage.ensureRootDirectory();
    m_storage.save(copy, metadata);
    QPointer<VMManager> self(this);
    QPointer<VirtualMachine> guard(vm);
    QPointer<LibvirtController> original(host);
    std::optional<QUuid> made;
    std::exception_ptr failure;
    {
        BusyScope busy(vm);
        try {
            // What the domain does now, as its host says (another client may have started it).
            co_await host->attach(*source.libvirtDomainUUID);
            if (!original || !guard) {
                throw VMOperationError::cancelled(QStringLiteral("The copy of the virtual machine was cancelled."));
            }
            if (original->state() != VMState::poweredOff) {
                throw VMOperationError(QStringLiteral("Shut down “%1” before cloning it.").arg(source.name));
            }
            // In the storage pool of the original's disk.
            const QString originalPool;
            made = co_await original->cloneTo(copy, originalPool);
            if (!self || (cloner && cloner->isCancelled())) {
                throw VMOperationError::cancelled(QStringLiteral("The copy of the virtual machine was cancelled."));
            }
            copy.libvirtDomainUUID = made;
            m_storage.save(copy, metadata);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        if (made) {
            // The new domain goes again, with its disk, through a controller of its own.
            VMConfiguration recorded = copy;
            recorded.libvirtDomainUUID = made;
            LibvirtController undo(original ? original->connection() : nullptr);
            try {
                undo.configure(recorded, VMBuildMode::normalBoot, std::nullopt);
                co_await undo.remove();
            } catch (...) {
                logError(QStringLiteral("The copy %1 could not be removed from its host again: %2")
                             .arg(copy.name, currentExceptionDescription()));
            }
        }
        QDir(copy.storagePath()).removeRecursively();
        try {
            std::rethrow_exception(failure);
        } catch (const VMOperationError &) {
            throw;
        } catch (...) {
            const QString sentence = QStringLiteral("“%1” could not be copied on %2: %3")
                                         .arg(source.name, hostName(source), currentExceptionDescription());
            if (guard) {
                guard->setLastError(sentence);
            }
            throw VMOperationError(sentence);
        }
    }
    VirtualMachine *vmCopy = makeVirtualMachine(copy, metadata.installationState);
    m_metadataByVMID.insert(copy.id, metadata);
    QList<VirtualMachine *> list = m_virtualMachines;
    list.append(vmCopy);
    setVirtualMachines(std::move(list));
    logInfo(QStringLiteral("VM cloned on %1: %2 from %3").arg(hostName(source), copy.name, source.name));
    co_return vmCopy;
}

void VMManager::renameVirtualMachine(VirtualMachine *vm, const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed == vm->name()) {
        return;
    }
    refuseBundleChange(vm, QStringLiteral("renaming"));
    if (trimmed.isEmpty()) {
        throw VMOperationError(QStringLiteral("Virtual machine name cannot be empty."));
    }
    if (nameTaken(trimmed, vm)) {
        throw VMOperationError(QStringLiteral("A virtual machine named “%1” already exists.").arg(trimmed));
    }
    const VMConfiguration before = vm->configuration();
    // A record that cannot be saved puts the folder back, so the bundle stays as it was.
    const std::optional<VMPersistedMetadata> kept = metadata(vm->id());
    const VMConfiguration renamed =
        m_storage.renameBundle(before, trimmed, [this, &kept](const VMConfiguration &moved) { m_storage.save(moved, kept); });
    vm->setConfiguration(renamed);
    logInfo(QStringLiteral("VM renamed: %1 to %2").arg(before.name, trimmed));
}

} // namespace calvora
