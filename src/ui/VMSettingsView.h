#pragma once

#include "host/VMConfigurationValidator.h"
#include "libvirt/LibvirtHostFacts.h"
#include "models/VMConfiguration.h"

#include <QCoroTask>

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;

class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QSpinBox;

namespace calvora {

class AppState;
class VirtualMachine;
class VMManager;

class SizePicker;

// The settings form of one VM: name, hardware, network and display, with its storage facts. The
// form keeps its own copy of the editable values from the moment it is shown until "Save Changes"
// writes them back. Every editable control is disabled while the VM runs. The CPU and memory
// controls offer what the VM's back end allows on this computer, or for a VM on a libvirt host what
// that host has (read in the background each time the form is shown; until then the stored values
// are shown as they are); a stored size outside that is named as a problem above the form. A VM on a
// libvirt host saves its hardware and Secure Boot on the host's definition of its domain first; a
// host that cannot be reached says so and those controls wait for it. The disk can be grown (not
// shrunk) while the VM is powered off, which takes effect at once.
class VMSettingsView : public QWidget {
    Q_OBJECT
public:
    VMSettingsView(VirtualMachine *vm, AppState *appState, QWidget *parent = nullptr);

    VirtualMachine *vm() const { return m_vm; }
    bool isRunning() const;

    // Copies the VM's configuration into the form's values (the form does this when first shown).
    void loadFromVM();
    // Writes the values back into the VM and asks the manager to save it. A changed Secure Boot
    // setting is asked about first (secureBootConfirmation()): the firmware's variables are made
    // afresh for the other firmware, which resets the guest's boot entries; Cancel saves nothing
    // and keeps the form's edits.
    void saveChanges();
    // Extends the disk image (the volume, on a libvirt host, in the background) to the size picked
    // for it and saves the new size; on failure the image and the record stay as they were and the
    // error goes to the main window's alert.
    void growDisk();
    // The disk can be grown now: powered off (or failed), nothing under way.
    bool canGrowDisk() const;

    std::optional<QString> saveMessage() const { return m_saveMessage; }

    // The widgets, for tests and screenshots.
    QLineEdit *nameField() const { return m_nameField; }
    QSpinBox *cpuStepper() const { return m_cpuStepper; }
    SizePicker *memoryPicker() const { return m_memoryPicker; }
    SizePicker *diskSizePicker() const { return m_diskSizePicker; }
    QPushButton *growDiskButton() const { return m_growDiskButton; }
    // The sentences about stored sizes this computer cannot give the VM (hidden when there are none).
    QLabel *problemsLabel() const { return m_problemsLabel; }
    // For a VM on a libvirt host: what is known of the host's limits (reading, or why they are not
    // known); hidden for other VMs and once the limits are known.
    QLabel *hostLabel() const { return m_hostLabel; }
    // The host's limits are known (always for a VM of this computer).
    bool hostRangesKnown() const { return !isOnLibvirtHost() || m_hostRanges.has_value(); }
    // A save on the VM's libvirt host is under way.
    bool isSavingOnHost() const { return m_savingOnHost; }
    QComboBox *networkPicker() const { return m_networkPicker; }
    QSpinBox *widthStepper() const { return m_widthStepper; }
    QSpinBox *heightStepper() const { return m_heightStepper; }
    QSlider *scalingSlider() const { return m_scalingSlider; }
    QPushButton *saveButton() const { return m_saveButton; }
    QPushButton *refreshDiskUsageButton() const { return m_refreshButton; }
    QLabel *runningHint() const { return m_runningHint; }
    // "Secure Boot", shown for QEMU back-end VMs only and enabled only while the VM is powered off.
    QCheckBox *secureBootCheckBox() const { return m_secureBootBox; }
    QLabel *secureBootNote() const { return m_secureBootNote; }
    // The question a Save with a changed Secure Boot setting asks, while it is open.
    QMessageBox *secureBootConfirmation() const { return m_secureBootConfirmation; }
    QLabel *saveMessageLabel() const { return m_saveMessageLabel; }

    // Value of the displayed scaling (the slider's position maps 0.5 … 2.0).
    double displayScaling() const { return m_displayScaling; }
    void setDisplayScaling(double scaling);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void showValues();
    bool isOnLibvirtHost() const;
    // The CPU and memory ranges the form offers and a save is checked against.
    VMHardwareRanges ranges() const;
    // Puts the ranges on the CPU and memory controls (keeping the form's values where they fit).
    void applyRanges();
    // Reads the libvirt host's limits in the background.
    void readHostRanges();
    static QCoro::Task<> readHostRanges(QPointer<VMSettingsView> view, quint64 generation);
    // True when a save would change what the VM's host holds (hardware, network, display, Secure Boot).
    bool changesHost(const VMConfiguration &changed) const;
    // Runs `work` (a save or a disk growth on the VM's libvirt host) in the background with the form
    // waiting for it, then `settle` with how it ended; a failure goes to the main window's alert.
    using HostWork = std::function<QCoro::Task<>(VMManager *, VirtualMachine *)>;
    static QCoro::Task<> runOnHost(QPointer<VMSettingsView> view, HostWork work,
                                   void (VMSettingsView::*settle)(bool succeeded));
    void settleSave(bool succeeded);
    void settleGrowth(bool succeeded);
    // The disk's present size: its image here, or its volume on a libvirt host once read.
    quint64 currentDiskBytes() const;
    void refreshFacts();
    void updateEnabled();
    void askToChangeSecureBoot();
    // Saves the form; with `resetFirmware` the VM's firmware variables go once the save succeeded, so
    // the next start makes them for the firmware of the new Secure Boot setting.
    void commitChanges(bool resetFirmware);

    QPointer<VirtualMachine> m_vm;
    QPointer<AppState> m_appState;
    bool m_loaded = false;
    bool m_showingValues = false;

    // The form's own copy of the editable values.
    QString m_name;
    qint64 m_cpuCount = 4;
    quint64 m_memoryBytes = 8 * kGiB;
    VMNetworkMode m_networkMode = VMNetworkMode::nat;
    qint64 m_displayWidth = 1920;
    qint64 m_displayHeight = 1080;
    double m_displayScaling = 1.0;
    bool m_secureBoot = true;
    std::optional<QString> m_saveMessage;
    // A libvirt host's limits: known, or why not (empty while they are read).
    std::optional<VMHardwareRanges> m_hostRanges;
    std::optional<LibvirtDiskRoom> m_hostDisk; // its disk's size and its pool's room
    QString m_hostProblem;
    quint64 m_hostReads = 0;
    bool m_savingOnHost = false;

    QLineEdit *m_nameField;
    QLabel *m_operatingSystem;
    QSpinBox *m_cpuStepper;
    SizePicker *m_memoryPicker;
    QLabel *m_problemsLabel;
    QLabel *m_hostLabel;
    QFormLayout *m_storageForm;
    SizePicker *m_diskSizePicker;
    QPushButton *m_growDiskButton;
    QLabel *m_growDiskNote;
    QLabel *m_maximumSize;
    QLabel *m_hostUsage;
    QLabel *m_path;
    QLabel *m_virtio;
    QPushButton *m_refreshButton;
    QComboBox *m_networkPicker;
    QSpinBox *m_widthStepper;
    QSpinBox *m_heightStepper;
    QSlider *m_scalingSlider;
    QFormLayout *m_advancedForm;
    QCheckBox *m_secureBootBox;
    QLabel *m_secureBootNote;
    QPointer<QMessageBox> m_secureBootConfirmation;
    QLabel *m_logs;
    QLabel *m_runningHint;
    QPushButton *m_saveButton;
    QLabel *m_saveMessageLabel;
};

} // namespace calvora
