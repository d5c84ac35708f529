#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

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
class VMSettingsModel;
class VirtualMachine;

class SizePicker;

// The settings form of one VM: name, hardware, network and display, with its storage facts, laid out
// over a VMSettingsModel, which keeps the draft of the editable values from the moment the form is
// shown until "Save Changes" writes them back, and says what may be edited now (nothing while the VM
// runs). The CPU and memory controls offer the model's ranges; a stored size outside them is named as
// a problem above the form. For a VM on a libvirt host the host's limits are read each time the form
// is shown; a host that cannot be reached says so and those controls wait for it. The disk can be
// grown (not shrunk) while the VM is powered off, which takes effect at once.
class VMSettingsView : public QWidget {
    Q_OBJECT
public:
    VMSettingsView(VirtualMachine *vm, AppState *appState, QWidget *parent = nullptr);

    VirtualMachine *vm() const;
    bool isRunning() const;
    VMSettingsModel *model() const { return m_model; }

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

    std::optional<QString> saveMessage() const;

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
    bool hostRangesKnown() const;
    // A save on the VM's libvirt host is under way.
    bool isSavingOnHost() const;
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
    double displayScaling() const;
    void setDisplayScaling(double scaling);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void showValues();
    // Puts the model's ranges on the CPU and memory controls (keeping the draft's values where they fit).
    void applyRanges();
    void refreshFacts();
    void updateEnabled();
    void askToChangeSecureBoot();

    VMSettingsModel *m_model;
    // The controls are being set from the draft (their change signals are not edits).
    bool m_showingValues = false;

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
