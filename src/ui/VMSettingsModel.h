#pragma once

#include "host/VMConfigurationValidator.h"
#include "models/VMConfiguration.h"
#include "virtualization/VMManager.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace calvora {

class AppState;
class VirtualMachine;

// The editable values of a VM's settings form, from the moment the form is shown until they are saved.
struct VMSettingsDraft {
    QString name;
    qint64 cpuCount = 4;
    quint64 memoryBytes = 8 * kGiB;
    VMNetworkMode networkMode = VMNetworkMode::nat;
    qint64 displayWidth = 1920;
    qint64 displayHeight = 1080;
    double displayScaling = 1.0;
    bool secureBoot = true;

    static VMSettingsDraft of(const VMConfiguration &configuration);
    // Puts every value but the name into `configuration`; Secure Boot is stored only once chosen, so
    // a record that never had it keeps following the default.
    void applyTo(VMConfiguration &configuration) const;

    bool operator==(const VMSettingsDraft &) const = default;
};

// The settings of one VM behind its form: the draft of the editable values, what may be edited now,
// the ranges a save is checked against (this computer's for the VM's back end, or for a VM on a
// libvirt host what that host has, read in the background), the save and the growth of the disk.
// A VM on a libvirt host saves its hardware and Secure Boot on the host's definition of its domain
// first. A changed Secure Boot setting is saved only once confirmed (the firmware's variables are made
// afresh, which resets the guest's boot entries); the variables go only after the save succeeded.
// Failures go into AppState's errorMessage. changed() follows every change of what the form shows.
class VMSettingsModel : public QObject {
    Q_OBJECT
public:
    VMSettingsModel(VirtualMachine *vm, AppState *appState, QObject *parent = nullptr);

    VirtualMachine *vm() const { return m_vm; }

    // ---- The draft ----
    const VMSettingsDraft &draft() const { return m_draft; }
    // Copies the VM's configuration into the draft.
    void load();
    bool isLoaded() const { return m_loaded; }
    // A name that cannot be saved says why at once (saveMessage()), and Save waits for a good one.
    void setName(const QString &name);
    void setCPUCount(qint64 count) { m_draft.cpuCount = count; }
    void setMemoryBytes(quint64 bytes) { m_draft.memoryBytes = bytes; }
    void setNetworkMode(VMNetworkMode mode) { m_draft.networkMode = mode; }
    void setDisplayWidth(qint64 width) { m_draft.displayWidth = width; }
    void setDisplayHeight(qint64 height) { m_draft.displayHeight = height; }
    void setDisplayScaling(double scaling) { m_draft.displayScaling = scaling; }
    void setSecureBoot(bool on) { m_draft.secureBoot = on; }

    // ---- What may be edited now ----
    // Running, starting or paused: nothing is editable.
    bool isRunning() const;
    // Not running and no save on the VM's host under way.
    bool isEditable() const;
    bool canSave() const;
    // What a libvirt host holds is changed there: only once its limits are known.
    bool canEditHostSettings() const { return isEditable() && hostRangesKnown(); }
    // Changing it replaces the firmware's variables: only while powered off with nothing under way.
    bool canChangeSecureBoot() const;
    // The disk can be grown now: powered off (or failed), nothing under way; on a libvirt host once
    // its size and room are known.
    bool canGrowDisk() const;

    // ---- Ranges and facts ----
    bool isOnLibvirtHost() const;
    // The CPU and memory ranges the form offers and a save is checked against.
    VMHardwareRanges ranges() const;
    // The host's limits are known (always for a VM of this computer).
    bool hostRangesKnown() const { return !isOnLibvirtHost() || m_hostRanges.has_value(); }
    // The sentences about stored sizes this computer cannot give the VM.
    QStringList problems() const;
    // For a VM on a libvirt host: what is known of the host's limits (reading, known, or why not);
    // empty for other VMs. hostUnreachable(): the last read failed.
    QString hostSentence() const;
    bool hostUnreachable() const { return !m_hostProblem.isEmpty(); }
    // Reads the libvirt host's limits in the background (nothing for other VMs).
    void readHostRanges();
    // The disk's present size: its image here, or its volume on a libvirt host once read.
    quint64 currentDiskBytes() const;
    // How much the disk may grow by: its volume's free space (its pool's, on a libvirt host).
    quint64 diskRoomBytes() const;

    // ---- Saving ----
    std::optional<QString> saveMessage() const { return m_saveMessage; }
    bool isSavingOnHost() const { return m_savingOnHost; }
    // Whether the draft turns Secure Boot on or off (a save then needs the user's confirmation).
    bool changesSecureBoot() const;
    // Saves the draft. `secureBootConfirmed`: the user agreed to a changed Secure Boot setting; without
    // it such a save does nothing and returns false. A VM on a libvirt host saves there in the
    // background (isSavingOnHost()); a refusal keeps the draft, so it can be corrected and saved again.
    bool save(bool secureBootConfirmed);
    // Extends the disk image (the volume, on a libvirt host, in the background) to `newSize` and saves
    // it; on failure the image and the record stay as they were.
    void growDisk(quint64 newSize);

Q_SIGNALS:
    // What the form shows may have changed (the VM, the host's answer, a save, a message).
    void changed();
    // The ranges changed (a libvirt host's limits arrived): the form puts them on its controls.
    void rangesChanged();

private:
    static QCoro::Task<> readHostRanges(QPointer<VMSettingsModel> model, quint64 generation);
    bool changesHost(const VMConfiguration &changed) const;
    void commit(bool resetFirmware);
    using HostWork = std::function<QCoro::Task<>(VMManager *, VirtualMachine *)>;
    static QCoro::Task<> runOnHost(QPointer<VMSettingsModel> model, HostWork work,
                                   void (VMSettingsModel::*settle)(bool succeeded));
    void settleSave(bool succeeded);
    void settleGrowth(bool succeeded);

    QPointer<VirtualMachine> m_vm;
    QPointer<AppState> m_appState;
    VMSettingsDraft m_draft;
    bool m_loaded = false;
    std::optional<QString> m_saveMessage;
    // A libvirt host's limits: known, or why not (empty while they are read).
    std::optional<VMHardwareRanges> m_hostRanges;
    std::optional<LibvirtDiskRoom> m_hostDisk; // its disk's size and its pool's room
    QString m_hostProblem;
    quint64 m_hostReads = 0;
    bool m_savingOnHost = false;
};

} // namespace calvora
