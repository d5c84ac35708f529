#include "virtualization/VMLibrary.h"

#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"
#include "virtualization/backend/DiskManager.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <climits>

namespace calvora {

VMLibrary::VMLibrary(VMStorage storage, std::shared_ptr<DiskManager> diskManager, QObject *parent)
    : QObject(parent), m_storage(std::move(storage)), m_diskManager(std::move(diskManager))
{
}

VMLibrary::~VMLibrary() = default;

VirtualMachine *VMLibrary::virtualMachine(const QUuid &id) const
{
    const auto found = std::find_if(m_virtualMachines.begin(), m_virtualMachines.end(),
                                    [&id](VirtualMachine *vm) { return vm->id() == id; });
    return found == m_virtualMachines.end() ? nullptr : *found;
}

std::optional<VMPersistedMetadata> VMLibrary::metadata(const QUuid &id) const
{
    const auto found = m_metadataByVMID.constFind(id);
    if (found == m_metadataByVMID.constEnd()) {
        return std::nullopt;
    }
    return *found;
}

std::optional<QString> VMLibrary::metadataProblem(const QUuid &id) const
{
    const auto found = m_metadataProblems.constFind(id);
    if (found == m_metadataProblems.constEnd()) {
        return std::nullopt;
    }
    return *found;
}

QCoro::Task<> VMLibrary::loadVirtualMachines()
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
    Q_EMIT loadFinished();
    for (VirtualMachine *vm : std::as_const(dropped)) {
        Q_EMIT virtualMachineLeaving(vm);
        vm->deleteLater();
    }
    logInfo(QStringLiteral("Loaded %1 virtual machine(s)").arg(m_virtualMachines.size()));
    co_return;
}

bool VMLibrary::isInUse(const VirtualMachine *vm) const
{
    return vm->operationInProgress() || (m_holdsGuest && m_holdsGuest(vm));
}

void VMLibrary::saveConfiguration(VirtualMachine *vm)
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

std::optional<QString> VMLibrary::nameProblem(const QString &name)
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

void VMLibrary::refuseMissingBundle(const VirtualMachine *vm)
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

void VMLibrary::refreshDiskUsage(VirtualMachine *vm)
{
    try {
        const VMConfiguration &configuration = vm->configuration();
        vm->setActualDiskUsageBytes(
            m_diskManager->diskInfo(configuration.diskURL(), configuration.diskSizeBytes).actualUsageBytes);
    } catch (...) {
        // A missing or unreadable image shows no usage; the last known value stays.
    }
}

void VMLibrary::updateMetadata(VirtualMachine *vm, const std::function<void(VMPersistedMetadata &)> &update)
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

VirtualMachine *VMLibrary::makeVirtualMachine(const VMConfiguration &configuration,
                                              VMInstallationState installationState)
{
    auto *vm = new VirtualMachine(configuration, VMState::poweredOff, installationState, this);
    refreshDiskUsage(vm);
    return vm;
}

void VMLibrary::markLibraryLoaded()
{
    if (!m_libraryLoaded) {
        m_libraryLoaded = true;
        Q_EMIT libraryLoaded();
    }
}

void VMLibrary::setVirtualMachines(QList<VirtualMachine *> list)
{
    m_virtualMachines = std::move(list);
    Q_EMIT virtualMachinesChanged();
}

bool VMLibrary::nameTaken(const QString &name, const VirtualMachine *except) const
{
    return std::any_of(m_virtualMachines.begin(), m_virtualMachines.end(), [&](const VirtualMachine *other) {
        return other != except && other->name().compare(name, Qt::CaseInsensitive) == 0;
    });
}

qint64 VMLibrary::freeVNCPort(const QUuid &id) const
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

void VMLibrary::append(VirtualMachine *vm, const VMPersistedMetadata &metadata)
{
    m_metadataByVMID.insert(vm->id(), metadata);
    QList<VirtualMachine *> list = m_virtualMachines;
    list.append(vm);
    setVirtualMachines(std::move(list));
}

void VMLibrary::remove(VirtualMachine *vm)
{
    QList<VirtualMachine *> list = m_virtualMachines;
    list.removeAll(vm);
    m_metadataByVMID.remove(vm->id());
    Q_EMIT virtualMachineLeaving(vm);
    setVirtualMachines(std::move(list));
    vm->deleteLater();
}

} // namespace calvora
