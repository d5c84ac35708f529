#pragma once

#include "ui/CreateVMStep.h"

class QComboBox;
class QLabel;
class QSpinBox;

namespace calvora {

class SizePicker;

// Step 2: where the VM runs (this computer or one of the application's libvirt connections), CPU
// count and memory within what the guest's back end allows there, a disk of up to the free space
// where the VM is stored (on a libvirt host: in its storage pool), and the network. A host too small
// for the guest is said in a sentence, and the step cannot be left forward; so is an installation
// image of the host chosen before, which another host cannot use.
class CreateVMHardwareStep : public CreateVMStep {
    Q_OBJECT
public:
    explicit CreateVMHardwareStep(CreateVMModel *model, QWidget *parent = nullptr);
    void refresh() override;
    bool canContinue() const override;

private:
    // Fills the "Run on" picker from the connection list and selects the model's choice.
    void refreshRunOn();
    // The image chosen on the previous host was dropped with it and nothing replaced it yet: the
    // media step must be answered again before the VM can be created.
    bool mediaChosenAgain() const;

    QComboBox *m_runOnPicker = nullptr;
    QLabel *m_runOnNote = nullptr;
    QSpinBox *m_cpuStepper = nullptr;
    QLabel *m_cpuLabel = nullptr;
    QLabel *m_hostTooSmall = nullptr;
    SizePicker *m_memoryPicker = nullptr;
    SizePicker *m_diskPicker = nullptr;
    QLabel *m_diskNote = nullptr;
    QComboBox *m_networkPicker = nullptr;
    // Set while refresh() brings the controls in line, so their signals do not write back.
    bool m_refreshing = false;
};

} // namespace calvora
