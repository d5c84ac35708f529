/*
 * Holds a draft of one VM's settings and stores it in the local bundle at once or, when a libvirt
 * host is concerned, through a background task. load() fills the draft, the setters change nothing
 * but the draft and its message, and save() checks the name and the Secure Boot confirmation
 * before commit() renames the bundle and stores the rest. Host limits are read by a coroutine
 * whose answer counts unless a newer read has begun. Saves and disk growth on a host share
 * runOnHost(), and m_savingOnHost blocks editing until it has settled.
 */
#include "ui/VMSettingsModel.h"

#include "base/AsyncWait.h"
#include "base/ByteAmount.h"
#include "base/DescribedError.h"
#include "base/FileService.h"
#include "models/VirtualMachine.h"
#include "ui/AppState.h"
#include "ui/UITask.h"
#include "virtualization/FirmwareVariablesReset.h"
#include "virtualization/backend/DiskManager.h"

#include <QFileInfo>

#include <algorithm>

namespace calvora {

namespace {
// The length of the VM's disk image, or its recorded size when the image cannot be measured.
quint64 diskImageLength(const VMConfiguration &configuration)
{
    const QFileInfo image(configuration.diskPath());
    return image.exists() ? quint64(image.size()) : configuration.diskSizeBytes;
}
} // namespace

// The values are matched to the draft's members by position, so both orders must agree; swapped
// width and height would still compile. Secure Boot is taken as the effective setting, so a record
// without a choice shows its default.
VMSettingsDraft VMSettingsDraft::of(const VMConfiguration &configuration)
{
    return VMSettingsDraft{configuration.name,         configuration.cpuCount,       configuration.memorySizeBytes,
                           configuration.networkMode,  configuration.displayWidth,   configuration.displayHeight,
                           configuration.displayScaling, configuration.secureBootEnabled()};
}

void VMSettingsDraft::applyTo(VMConfiguration &configuration) const
{
    configuration.cpuCount = cpuCount;
    configuration.memorySizeBytes = memoryBytes;
    configuration.networkMode = networkMode;
    configuration.displayWidth = displayWidth;
    configuration.displayHeight = displayHeight;
    configuration.displayScaling = displayScaling;
    // The comparison is with the effective setting: where no choice is stored and the default is
    // on, a draft with it on writes nothing, and a draft with it off stores false.
    if (configuration.hasSecureBootSetting() && secureBoot != configuration.secureBootEnabled()) {
        configuration.secureBoot = secureBoot;
    }
}

VMSettingsModel::VMSettingsModel(VirtualMachine *vm, AppState *appState, QObject *parent)
    : QObject(parent), m_vm(vm), m_appState(appState)
{
    if (vm) {
        // Passes the VM's own changes on, so a form listening to this model also learns of them,
        // and can ask again what is editable.
        connect(vm, &VirtualMachine::changed, this, &VMSettingsModel::changed);
    }
}

// Replaces edits that have not been saved. Without a VM nothing happens and isLoaded() stays
// false.
void VMSettingsModel::load()
{
    if (!m_vm) {
        return;
    }
    m_loaded = true;
    m_draft = VMSettingsDraft::of(m_vm->configuration());
    Q_EMIT changed();
}

// The draft takes a bad name too, so the form keeps what was typed; canSave() and save() check it
// again.
void VMSettingsModel::setName(const QString &name)
{
    m_draft.name = name;
    const std::optional<QString> problem = VMLibrary::nameProblem(name);
    // A problem always replaces the message, and a good name clears an earlier problem. "Saved."
    // outlives a good name, so typing on after a save does not remove it.
    if (problem || m_saveMessage != QStringLiteral("Saved.")) {
        m_saveMessage = problem;
    }
    Q_EMIT changed();
}

// False without a VM, so isEditable() can be true with none; code that needs the VM checks m_vm
// itself.
bool VMSettingsModel::isRunning() const
{
    if (!m_vm) {
        return false;
    }
    const VMState state = m_vm->state();
    return state == VMState::running || state == VMState::starting || state == VMState::paused;
}

bool VMSettingsModel::isEditable() const { return !isRunning() && !m_savingOnHost; }

bool VMSettingsModel::canSave() const { return isEditable() && !VMLibrary::nameProblem(m_draft.name); }

bool VMSettingsModel::canChangeSecureBoot() const
{
    return canEditHostSettings() && m_vm && m_appState && m_appState->vmManager()->bundleOperations().canChangeBundle(m_vm);
}

bool VMSettingsModel::canGrowDisk() const
{
    // The image must not be open in a guest, nor be copied by a snapshot or a clone meanwhile: the
    // rule of every change to a VM's files.
    if (isOnLibvirtHost() && (!m_hostDisk || m_savingOnHost)) {
        return false;
    }
    return m_vm && m_appState && m_appState->vmManager()->bundleOperations().canChangeBundle(m_vm);
}

bool VMSettingsModel::isOnLibvirtHost() const
{
    return m_vm && m_vm->configuration().backend == VMBackendType::libvirt;
}

// For a VM on a libvirt host these may be stand-by limits, so a caller that judges values by them
// asks hostRangesKnown() first, as problems() does.
VMHardwareRanges VMSettingsModel::ranges() const
{
    if (isOnLibvirtHost()) {
        // Until the host has answered: as much as a libvirt VM may be given, so the stored values
        // show as they are.
        return m_hostRanges.value_or(VMConfigurationValidator::libvirtHostRanges(0, 0));
    }
    if (!m_vm || !m_appState) {
        return VMHardwareRanges{};
    }
    return m_appState->vmManager()->systemCapabilities().ranges(m_vm->configuration().backend);
}

// Judges the stored configuration, not the draft, and stays silent until a host's real limits are
// known.
QStringList VMSettingsModel::problems() const
{
    return m_vm && hostRangesKnown() ? ranges().problems(m_vm->configuration()) : QStringList();
}

QString VMSettingsModel::hostSentence() const
{
    if (!isOnLibvirtHost()) {
        return QString();
    }
    const QString host = LibvirtHostOperations::hostName(m_vm->configuration());
    // Looked at before the limits: a failed read can leave them empty, and the text would
    // otherwise go on saying that they are being read.
    if (!m_hostProblem.isEmpty()) {
        return m_hostProblem
               + QStringLiteral(" Processors, memory, network, display size and Secure Boot can be changed once %1 "
                                "answers: open the settings again to retry.")
                     .arg(host);
    }
    if (!m_hostRanges) {
        return QStringLiteral("Reading how many cores and how much memory %1 has…").arg(host);
    }
    // One arg() call with three values fills the places in a single pass, so a percent sign in the
    // host's name is not taken for a place of its own.
    return QStringLiteral("%1 offers up to %2 cores and %3 of memory.")
        .arg(host, QString::number(m_hostRanges->cpuCount.upper), binaryByteAmount(m_hostRanges->memory.upper));
}

// Each call starts a new read and makes earlier ones stale. Limits from an earlier read stay in
// use until the new answer arrives, while an earlier problem is cleared at once.
void VMSettingsModel::readHostRanges()
{
    if (!isOnLibvirtHost() || !m_appState) {
        return;
    }
    m_hostProblem.clear();
    const quint64 generation = ++m_hostReads;
    runDetached(readHostRanges(QPointer<VMSettingsModel>(this), generation),
                QStringLiteral("Reading the limits of a libvirt host"));
    Q_EMIT changed();
}

// Static, with a guarded pointer instead of this, because the form and its model may be destroyed
// while the host is answering. After a wait the model is checked before it is used.
QCoro::Task<> VMSettingsModel::readHostRanges(QPointer<VMSettingsModel> model, quint64 generation)
{
    // Fetched before the first wait, while the model is still there. The manager and the VM are
    // guarded separately, since either can go during a wait.
    QPointer<VMManager> manager = model->m_appState->vmManager();
    QPointer<VirtualMachine> vm = model->m_vm;
    std::optional<VMHardwareRanges> ranges;
    std::optional<LibvirtDiskRoom> disk;
    QString problem;
    try {
        if (!manager || !vm) {
            throw std::runtime_error("The virtual machine was closed.");
        }
        // The limits are read before the disk. If the disk read fails, the limits already read are
        // still handed over, together with the problem.
        ranges = co_await manager->hostOperations().hostRanges(vm);
        if (manager && vm) {
            disk = co_await manager->hostOperations().diskRoom(vm);
        }
    } catch (...) {
        problem = currentExceptionDescription();
    }
    // Drops an overtaken answer: if read 1 is still waiting when read 2 starts, m_hostReads is 2,
    // and read 1 ends here without overwriting anything.
    if (!model || model->m_hostReads != generation) {
        co_return;
    }
    model->m_hostRanges = ranges;
    model->m_hostDisk = disk;
    model->m_hostProblem = problem;
    Q_EMIT model->rangesChanged();
    Q_EMIT model->changed();
}

// Takes the larger of the recorded and the measured size: a record of 64 GiB with an image of 80
// GiB gives 80 GiB. Until a host has answered, the recorded size stands alone.
quint64 VMSettingsModel::currentDiskBytes() const
{
    if (!m_vm) {
        return 0;
    }
    const VMConfiguration &configuration = m_vm->configuration();
    if (isOnLibvirtHost()) {
        return std::max(configuration.diskSizeBytes, m_hostDisk ? m_hostDisk->capacityBytes : 0);
    }
    return std::max(configuration.diskSizeBytes, diskImageLength(configuration));
}

// Zero means no known room: no VM, a host that has not answered yet, or free space that could not
// be read, as well as a full volume.
quint64 VMSettingsModel::diskRoomBytes() const
{
    if (!m_vm) {
        return 0;
    }
    if (isOnLibvirtHost()) {
        return m_hostDisk ? m_hostDisk->availableBytes : 0;
    }
    try {
        return FileService().availableDiskSpace(m_vm->configuration().storagePath());
    } catch (const std::exception &) {
        return 0;
    }
}

bool VMSettingsModel::changesSecureBoot() const
{
    if (!m_vm) {
        return false;
    }
    const VMConfiguration &current = m_vm->configuration();
    return current.hasSecureBootSetting() && m_draft.secureBoot != current.secureBootEnabled();
}

// True means that the save was handed to commit(), not that it succeeded: a refused rename, a
// failed store or a host's later answer shows in saveMessage() and AppState's error message.
bool VMSettingsModel::save(bool secureBootConfirmed)
{
    if (!m_vm || !m_appState) {
        return false;
    }
    if (const std::optional<QString> problem = VMLibrary::nameProblem(m_draft.name)) {
        m_saveMessage = problem;
        Q_EMIT changed();
        return false;
    }
    const bool resetFirmware = changesSecureBoot();
    // Returns without a message or signal, so the caller can tell this from a bad name by
    // changesSecureBoot(), ask the user and call again with true.
    if (resetFirmware && !secureBootConfirmed) {
        return false;
    }
    commit(resetFirmware);
    return true;
}

// Works in a fixed order: the Secure Boot check, the rename, then the host's definition or the
// local record. Nothing has been changed when the first two refuse, but a failure after the rename
// does not take the new name back.
void VMSettingsModel::commit(bool resetFirmware)
{
    // A VM on a libvirt host makes its firmware's variables afresh on the host, with its new definition.
    if (resetFirmware && !isOnLibvirtHost()) {
        // The VM may have started while the question was open.
        if (!m_appState->vmManager()->bundleOperations().canChangeBundle(m_vm)) {
            m_appState->setErrorMessage(
                QStringLiteral("Shut down “%1” before changing its Secure Boot setting.").arg(m_vm->name()));
            Q_EMIT changed();
            return;
        }
    }
    // A new name renames the bundle's folder too; when that is refused nothing is saved and the draft
    // stays.
    VMManager *manager = m_appState->vmManager();
    VirtualMachine *vm = m_vm.data();
    const QString newName = m_draft.name;
    if (!performReportingErrors(m_appState, [manager, vm, newName] { manager->bundleOperations().renameVirtualMachine(vm, newName); })) {
        m_saveMessage.reset();
        Q_EMIT changed();
        return;
    }
    if (isOnLibvirtHost()) {
        // A copy carries the new values to the host; the VM's own configuration is not touched
        // here, so a refusal by the host needs no undoing in this function.
        VMConfiguration changedConfiguration = m_vm->configuration();
        m_draft.applyTo(changedConfiguration);
        // A draft that differs just in name or display scaling does not concern the host and goes
        // on to the local save below. With scaling changed from 1.0 to 2.0 and a new processor
        // count, both travel in the copy.
        if (changesHost(changedConfiguration)) {
            if (!manager->bundleOperations().canChangeBundle(m_vm)) {
                m_appState->setErrorMessage(
                    QStringLiteral("Shut down “%1” before changing its settings.").arg(m_vm->name()));
                Q_EMIT changed();
                return;
            }
            // Set before changed() goes out, so the form already finds itself locked when it asks
            // isEditable(). runOnHost() clears it.
            m_savingOnHost = true;
            m_saveMessage = QStringLiteral("Saving on %1…").arg(LibvirtHostOperations::hostName(changedConfiguration));
            Q_EMIT changed();
            // Captures the configuration by value, because the work can still be running after
            // commit() has returned and its locals are gone.
            HostWork work = [changedConfiguration](VMManager *host, VirtualMachine *target) {
                return host->hostOperations().saveSettingsOnHost(target, changedConfiguration);
            };
            runReportingErrors(m_appState, runOnHost(QPointer<VMSettingsModel>(this), std::move(work),
                                                     &VMSettingsModel::settleSave));
            return;
        }
    }
    // What the bundle holds now: a save that fails puts it back, so the VM shows what is on disk.
    const VMConfiguration saved = m_vm->configuration();
    // Each field goes through the observable VM so views showing it update at once.
    auto write = [this](auto apply) {
        // Starts from the VM's configuration as it is at that moment, so each write keeps the
        // fields set by the writes before it.
        VMConfiguration configuration = m_vm->configuration();
        apply(configuration);
        m_vm->setConfiguration(configuration);
    };
    // Views may react between the writes below; the copy holds all of them to the values the draft
    // had when they began.
    const VMSettingsDraft draft = m_draft;
    write([&draft](VMConfiguration &c) { c.cpuCount = draft.cpuCount; });
    write([&draft](VMConfiguration &c) { c.memorySizeBytes = draft.memoryBytes; });
    write([&draft](VMConfiguration &c) { c.networkMode = draft.networkMode; });
    write([&draft](VMConfiguration &c) { c.displayWidth = draft.displayWidth; });
    write([&draft](VMConfiguration &c) { c.displayHeight = draft.displayHeight; });
    write([&draft](VMConfiguration &c) { c.displayScaling = draft.displayScaling; });
    // Stored only once chosen, so a record that never had it keeps following the default.
    write([&draft](VMConfiguration &c) {
        if (c.hasSecureBootSetting() && draft.secureBoot != c.secureBootEnabled()) {
            c.secureBoot = draft.secureBoot;
        }
    });
    // Fresh firmware variables go with the new Secure Boot setting; a save that fails keeps the old ones.
    const bool freshVariables = resetFirmware && !isOnLibvirtHost();
    // Stores what the VM holds in memory, so it has to run after the writes above.
    auto store = [manager, vm, freshVariables] {
        if (freshVariables) {
            FirmwareVariablesReset::saveResetting(vm->configuration(), [manager, vm] { manager->library().saveConfiguration(vm); });
        } else {
            manager->library().saveConfiguration(vm);
        }
    };
    if (performReportingErrors(m_appState, store)) {
        m_saveMessage = QStringLiteral("Saved.");
    } else if (m_vm) {
        // The copy was taken after the rename, so this undoes the fields written since then and
        // nothing earlier. The VM is checked first, as it may be gone by now.
        m_vm->setConfiguration(saved);
        m_saveMessage.reset();
    }
    Q_EMIT changed();
}

// Display scaling and the name are left out on purpose of the comparison: neither makes a save on
// the host necessary. Secure Boot is compared by its effective value, so a missing choice and an
// equal stored one count as the same.
bool VMSettingsModel::changesHost(const VMConfiguration &changedConfiguration) const
{
    const VMConfiguration &recorded = m_vm->configuration();
    return changedConfiguration.cpuCount != recorded.cpuCount
           || changedConfiguration.memorySizeBytes != recorded.memorySizeBytes
           || changedConfiguration.networkMode != recorded.networkMode
           || changedConfiguration.displayWidth != recorded.displayWidth
           || changedConfiguration.displayHeight != recorded.displayHeight
           || changedConfiguration.secureBootEnabled() != recorded.secureBootEnabled();
}

// newSize is the new total in bytes, not the amount added: growing 64 GiB by 16 GiB takes 80 GiB.
// The condition is checked again here because the VM may have started since the form offered the
// growth.
void VMSettingsModel::growDisk(quint64 newSize)
{
    if (!canGrowDisk()) {
        return;
    }
    if (isOnLibvirtHost()) {
        m_savingOnHost = true;
        m_saveMessage = QStringLiteral("Growing the disk on %1…").arg(LibvirtHostOperations::hostName(m_vm->configuration()));
        Q_EMIT changed();
        // Captures the size alone; the manager and the VM are handed in by runOnHost() once it has
        // found both still there.
        HostWork grow = [newSize](VMManager *manager, VirtualMachine *vm) { return manager->hostOperations().growDiskOnHost(vm, newSize); };
        runReportingErrors(m_appState, runOnHost(QPointer<VMSettingsModel>(this), std::move(grow),
                                                 &VMSettingsModel::settleGrowth));
        return;
    }
    VMManager *manager = m_appState->vmManager();
    VirtualMachine *vm = m_vm.data();
    const VMConfiguration before = vm->configuration();
    // Measured before the image is extended, since undoing needs the old length, and that can
    // differ from the recorded size.
    const quint64 previousLength = diskImageLength(before);
    const bool grown = performReportingErrors(m_appState, [manager, vm, before, previousLength, newSize] {
        // Stands outside the inner try: when the extension itself throws, neither the VM nor its
        // record has been changed and this function has nothing to put back.
        manager->library().diskManager()->expandDisk(before.diskURL(), newSize);
        VMConfiguration after = before;
        after.diskSizeBytes = newSize;
        vm->setConfiguration(after);
        try {
            manager->library().saveConfiguration(vm);
        } catch (...) {
            // The record on disk still has the old size: so do the image and the VM in memory.
            manager->library().diskManager()->revertExpansion(before.diskURL(), previousLength, newSize);
            vm->setConfiguration(before);
            // Thrown on so that performReportingErrors() reports it and returns false, which skips
            // the refresh of the disk usage below.
            throw;
        }
    });
    if (grown) {
        manager->library().refreshDiskUsage(vm);
    }
    Q_EMIT changed();
}

// Runs work on the host, settles the model, then passes a failure on to the caller's error
// reporting. The work is taken by value so that it and its captures live as long as the coroutine.
// Model, manager and VM are guarded, as each may go during the wait.
QCoro::Task<> VMSettingsModel::runOnHost(QPointer<VMSettingsModel> model, HostWork work,
                                         void (VMSettingsModel::*settle)(bool succeeded))
{
    QPointer<VMManager> manager = model->m_appState->vmManager();
    QPointer<VirtualMachine> vm = model->m_vm;
    std::exception_ptr failure;
    try {
        if (!manager || !vm) {
            throw std::runtime_error("The virtual machine was closed.");
        }
        co_await work(manager.data(), vm.data());
    } catch (...) {
        // Kept instead of thrown on at once, so the model is unlocked and settled after a failure
        // as well as after a success.
        failure = std::current_exception();
    }
    if (model) {
        // Cleared before settling, because the settle functions emit changed() and the form then
        // has to find itself editable again.
        model->m_savingOnHost = false;
        (model.data()->*settle)(!failure);
    }
    // Outside the check for the model: a failure is passed on even when the form was closed
    // meanwhile.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void VMSettingsModel::settleSave(bool succeeded)
{
    // A refusal keeps the draft, so it can be corrected and saved again.
    m_saveMessage = succeeded ? std::optional<QString>(QStringLiteral("Saved.")) : std::nullopt;
    Q_EMIT changed();
}

void VMSettingsModel::settleGrowth(bool)
{
    // The note about growing goes away whatever the outcome, since a failure is reported through
    // runOnHost()'s caller. The host is then read again in both cases, so the sizes shown come
    // from its answer and not from the size that was asked for.
    m_saveMessage.reset();
    // The disk's size and its pool's room as the host has them now.
    readHostRanges();
    Q_EMIT changed();
}

} // namespace calvora
