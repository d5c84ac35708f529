#include "ui/VMSettingsView.h"
#include "host/VMConfigurationValidator.h"

#include "ui/AppState.h"
#include "base/ByteAmount.h"
#include "base/DiagnosticLogger.h"
#include "base/FileService.h"
#include "models/VirtualMachine.h"
#include "ui/ByteFormat.h"
#include "ui/FormBuilder.h"
#include "ui/SizePicker.h"
#include "ui/components/Style.h"
#include "ui/UITask.h"
#include "base/AsyncWait.h"
#include "base/DescribedError.h"
#include "virtualization/backend/DiskManager.h"
#include "virtualization/VMManager.h"
#include "virtualization/FirmwareVariablesReset.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace calvora {

namespace {
constexpr int kScalingSteps = 1000; // slider positions per 1.0 of scaling
constexpr double kMinimumScaling = 0.5;
constexpr double kMaximumScaling = 2.0;

QString lastLogLines(int count)
{
    const QString log = DiagnosticLogger::shared().formattedLog();
    if (log.isEmpty()) {
        return QString();
    }
    QStringList lines = log.split(QLatin1Char('\n'));
    if (lines.size() > count) {
        lines = lines.mid(lines.size() - count);
    }
    return lines.join(QLatin1Char('\n'));
}

void setRowVisible(QFormLayout *form, QWidget *field, bool visible)
{
    form->setRowVisible(field, visible);
}

// The length of the VM's disk image, or its recorded size when the image cannot be measured.
quint64 diskImageLength(const VMConfiguration &configuration)
{
    const QFileInfo image(configuration.diskPath());
    return image.exists() ? quint64(image.size()) : configuration.diskSizeBytes;
}
} // namespace

VMSettingsView::VMSettingsView(VirtualMachine *vm, AppState *appState, QWidget *parent)
    : QWidget(parent), m_vm(vm), m_appState(appState)
{
    QVBoxLayout *column = setUpFormPage(this, QStringLiteral("VM Settings"));
    FormBuilder builder(column);

    m_problemsLabel = new QLabel;
    m_problemsLabel->setObjectName(QStringLiteral("problemsLabel"));
    m_problemsLabel->setWordWrap(true);
    m_problemsLabel->setTextFormat(Qt::PlainText);
    QFont problemsFont = m_problemsLabel->font();
    problemsFont.setWeight(QFont::DemiBold);
    m_problemsLabel->setFont(problemsFont);
    m_problemsLabel->setVisible(false);
    column->addWidget(m_problemsLabel);

    m_hostLabel = new QLabel;
    m_hostLabel->setObjectName(QStringLiteral("hostLabel"));
    m_hostLabel->setWordWrap(true);
    m_hostLabel->setTextFormat(Qt::PlainText);
    Style::setSecondary(m_hostLabel);
    m_hostLabel->setVisible(false);
    column->addWidget(m_hostLabel);

    QFormLayout *general = builder.addSection(QStringLiteral("General"));
    m_nameField = new QLineEdit;
    FormBuilder::addRow(general, QStringLiteral("Name"), m_nameField);
    m_operatingSystem = FormBuilder::addValueRow(general, QStringLiteral("Operating System"), QString());

    QFormLayout *cpu = builder.addSection(QStringLiteral("CPU"));
    m_cpuStepper = new QSpinBox;
    m_cpuStepper->setObjectName(QStringLiteral("cpuStepper"));
    m_cpuStepper->setSuffix(QStringLiteral(" cores"));
    m_cpuStepper->setSingleStep(1);
    cpu->addRow(m_cpuStepper);

    QFormLayout *memory = builder.addSection(QStringLiteral("Memory"));
    m_memoryPicker = new SizePicker(VMHardwareRanges::memoryStepBytes);
    m_memoryPicker->setQuickChoices(VMConfiguration::memoryOptions());
    FormBuilder::addRow(memory, QStringLiteral("RAM"), m_memoryPicker);

    m_storageForm = builder.addSection(QStringLiteral("Storage"));
    m_maximumSize = FormBuilder::addValueRow(m_storageForm, QStringLiteral("Maximum Size"), QString());
    auto *growRow = new QWidget;
    auto *growLayout = new QHBoxLayout(growRow);
    growLayout->setContentsMargins(0, 0, 0, 0);
    m_diskSizePicker = new SizePicker(VMHardwareRanges::diskStepBytes, growRow);
    m_diskSizePicker->setObjectName(QStringLiteral("diskSizePicker"));
    growLayout->addWidget(m_diskSizePicker, 1);
    m_growDiskButton = new QPushButton(QStringLiteral("Grow Disk"), growRow);
    m_growDiskButton->setAutoDefault(false);
    growLayout->addWidget(m_growDiskButton);
    FormBuilder::addRow(m_storageForm, QStringLiteral("New Size"), growRow);
    m_growDiskNote = new QLabel(QStringLiteral("A virtual disk can grow, never shrink: making it smaller would cut off "
                                               "the guest's data. The guest sees the new size at its next start; "
                                               "its partitions are enlarged inside the guest."));
    m_growDiskNote->setObjectName(QStringLiteral("growDiskNote"));
    m_growDiskNote->setWordWrap(true);
    m_growDiskNote->setFont(Style::captionFont());
    Style::setSecondary(m_growDiskNote);
    m_storageForm->addRow(m_growDiskNote);
    m_hostUsage = FormBuilder::addValueRow(m_storageForm, QStringLiteral("Host Usage"), QString());
    m_path = FormBuilder::addValueRow(m_storageForm, QStringLiteral("Path"), QString());
    m_virtio = FormBuilder::addValueRow(m_storageForm, QStringLiteral("Virtio Drivers ISO"), QString());
    m_refreshButton = new QPushButton(QStringLiteral("Refresh Disk Usage"));
    m_refreshButton->setAutoDefault(false);
    m_storageForm->addRow(m_refreshButton);

    QFormLayout *network = builder.addSection(QStringLiteral("Network"));
    m_networkPicker = new QComboBox;
    for (VMNetworkMode mode : allCases<VMNetworkMode>()) {
        m_networkPicker->addItem(displayName(mode), int(mode));
    }
    FormBuilder::addRow(network, QStringLiteral("Mode"), m_networkPicker);

    QFormLayout *display = builder.addSection(QStringLiteral("Display"));
    m_widthStepper = new QSpinBox;
    m_widthStepper->setObjectName(QStringLiteral("widthStepper"));
    m_widthStepper->setPrefix(QStringLiteral("Width: "));
    m_widthStepper->setRange(800, 7680);
    display->addRow(m_widthStepper);
    m_heightStepper = new QSpinBox;
    m_heightStepper->setObjectName(QStringLiteral("heightStepper"));
    m_heightStepper->setPrefix(QStringLiteral("Height: "));
    m_heightStepper->setRange(600, 4320);
    display->addRow(m_heightStepper);
    m_scalingSlider = new QSlider(Qt::Horizontal);
    m_scalingSlider->setRange(int(kMinimumScaling * kScalingSteps), int(kMaximumScaling * kScalingSteps));
    FormBuilder::addRow(display, QStringLiteral("Scaling"), m_scalingSlider);

    QFormLayout *advanced = builder.addSection(QStringLiteral("Advanced"));
    m_advancedForm = advanced;
    FormBuilder::addValueRow(advanced, QStringLiteral("Boot"), QStringLiteral("EFI"));
    m_secureBootBox = new QCheckBox(QStringLiteral("Secure Boot"));
    m_secureBootBox->setObjectName(QStringLiteral("secureBoot"));
    advanced->addRow(m_secureBootBox);
    m_secureBootNote = new QLabel(QStringLiteral("Starts only signed systems, as Windows 11 expects; turn it off for "
                                                 "an installation image that is not signed."));
    m_secureBootNote->setObjectName(QStringLiteral("secureBootNote"));
    m_secureBootNote->setWordWrap(true);
    m_secureBootNote->setFont(Style::captionFont());
    Style::setSecondary(m_secureBootNote);
    advanced->addRow(m_secureBootNote);
    m_logs = new QLabel;
    m_logs->setFont(Style::monospacedCaptionFont());
    m_logs->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_logs->setWordWrap(true);
    Style::setSecondary(m_logs);
    FormBuilder::addRow(advanced, QStringLiteral("Logs"), m_logs);

    m_runningHint = new QLabel(QStringLiteral("Stop the virtual machine to change hardware settings."));
    m_runningHint->setObjectName(QStringLiteral("runningHint"));
    Style::setSecondary(m_runningHint);
    column->addWidget(m_runningHint);

    auto *saveRow = new QHBoxLayout;
    m_saveButton = new QPushButton(QStringLiteral("Save Changes"));
    m_saveButton->setAutoDefault(false);
    m_saveMessageLabel = new QLabel;
    m_saveMessageLabel->setObjectName(QStringLiteral("saveMessage"));
    Style::setSecondary(m_saveMessageLabel);
    saveRow->addWidget(m_saveButton);
    saveRow->addWidget(m_saveMessageLabel);
    saveRow->addStretch(1);
    column->addLayout(saveRow);
    column->addStretch(1);

    // Edits go into the form's own copy only.
    connect(m_nameField, &QLineEdit::textEdited, this, [this](const QString &text) {
        m_name = text;
        // A name that cannot be saved says why at once, and Save waits for a good one.
        const std::optional<QString> problem = VMLibrary::nameProblem(m_name);
        if (problem || m_saveMessage != QStringLiteral("Saved.")) {
            m_saveMessage = problem;
        }
        updateEnabled();
        refreshFacts();
    });
    connect(m_cpuStepper, &QSpinBox::valueChanged, this, [this](int value) {
        if (!m_showingValues) {
            m_cpuCount = value;
        }
    });
    connect(m_memoryPicker, &SizePicker::bytesChanged, this, [this](quint64 bytes) {
        if (!m_showingValues) {
            m_memoryBytes = bytes;
        }
    });
    connect(m_diskSizePicker, &SizePicker::bytesChanged, this, &VMSettingsView::updateEnabled);
    connect(m_growDiskButton, &QPushButton::clicked, this, &VMSettingsView::growDisk);
    connect(m_networkPicker, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!m_showingValues && index >= 0) {
            m_networkMode = static_cast<VMNetworkMode>(m_networkPicker->itemData(index).toInt());
        }
    });
    connect(m_widthStepper, &QSpinBox::valueChanged, this, [this](int value) {
        if (!m_showingValues) {
            m_displayWidth = value;
        }
    });
    connect(m_heightStepper, &QSpinBox::valueChanged, this, [this](int value) {
        if (!m_showingValues) {
            m_displayHeight = value;
        }
    });
    connect(m_scalingSlider, &QSlider::valueChanged, this, [this](int value) {
        if (!m_showingValues) {
            m_displayScaling = double(value) / kScalingSteps;
        }
    });
    connect(m_secureBootBox, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_showingValues) {
            m_secureBoot = on;
        }
    });
    connect(m_refreshButton, &QPushButton::clicked, this, [this] {
        if (m_vm && m_appState) {
            m_appState->vmManager()->library().refreshDiskUsage(m_vm.data());
        }
    });
    connect(m_saveButton, &QPushButton::clicked, this, &VMSettingsView::saveChanges);

    if (vm) {
        connect(vm, &VirtualMachine::changed, this, [this] {
            refreshFacts();
            updateEnabled();
        });
    }
    applyRanges();
    refreshFacts();
    updateEnabled();
}

bool VMSettingsView::isOnLibvirtHost() const
{
    return m_vm && m_vm->configuration().backend == VMBackendType::libvirt;
}

VMHardwareRanges VMSettingsView::ranges() const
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

void VMSettingsView::applyRanges()
{
    const VMHardwareRanges allowed = ranges();
    m_showingValues = true;
    m_cpuStepper->setRange(int(allowed.cpuCount.lower), int(std::max(allowed.cpuCount.lower, allowed.cpuCount.upper)));
    m_memoryPicker->setRange(allowed.memory.lower, allowed.memory.upper);
    m_showingValues = false;
    if (m_loaded) {
        // A value outside the new range is shown clamped: what is saved is what is shown.
        m_cpuCount = m_cpuStepper->value();
        m_memoryBytes = m_memoryPicker->bytes();
    }
}

void VMSettingsView::readHostRanges()
{
    if (!isOnLibvirtHost() || !m_appState) {
        return;
    }
    m_hostProblem.clear();
    const quint64 generation = ++m_hostReads;
    runDetached(readHostRanges(QPointer<VMSettingsView>(this), generation),
                QStringLiteral("Reading the limits of a libvirt host"));
    refreshFacts();
    updateEnabled();
}

QCoro::Task<> VMSettingsView::readHostRanges(QPointer<VMSettingsView> view, quint64 generation)
{
    QPointer<VMManager> manager = view->m_appState->vmManager();
    QPointer<VirtualMachine> vm = view->m_vm;
    std::optional<VMHardwareRanges> ranges;
    std::optional<LibvirtDiskRoom> disk;
    QString problem;
    try {
        if (!manager || !vm) {
            throw std::runtime_error("The virtual machine was closed.");
        }
        ranges = co_await manager->hostOperations().hostRanges(vm);
        if (manager && vm) {
            disk = co_await manager->hostOperations().diskRoom(vm);
        }
    } catch (...) {
        problem = currentExceptionDescription();
    }
    if (!view || view->m_hostReads != generation) {
        co_return;
    }
    view->m_hostRanges = ranges;
    view->m_hostDisk = disk;
    view->m_hostProblem = problem;
    view->applyRanges();
    view->refreshFacts();
    view->updateEnabled();
}

bool VMSettingsView::isRunning() const
{
    if (!m_vm) {
        return false;
    }
    const VMState state = m_vm->state();
    return state == VMState::running || state == VMState::starting || state == VMState::paused;
}

void VMSettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_loaded) {
        m_loaded = true;
        loadFromVM();
    }
    readHostRanges();
    refreshFacts();
}

void VMSettingsView::loadFromVM()
{
    if (!m_vm) {
        return;
    }
    m_loaded = true;
    const VMConfiguration &configuration = m_vm->configuration();
    m_name = configuration.name;
    m_cpuCount = configuration.cpuCount;
    m_memoryBytes = configuration.memorySizeBytes;
    m_networkMode = configuration.networkMode;
    m_displayWidth = configuration.displayWidth;
    m_displayHeight = configuration.displayHeight;
    m_displayScaling = configuration.displayScaling;
    m_secureBoot = configuration.secureBootEnabled();
    showValues();
    updateEnabled();
}

void VMSettingsView::showValues()
{
    m_showingValues = true;
    m_nameField->setText(m_name);
    m_cpuStepper->setValue(int(m_cpuCount));
    m_memoryPicker->setBytes(m_memoryBytes);
    m_networkPicker->setCurrentIndex(m_networkPicker->findData(int(m_networkMode)));
    m_widthStepper->setValue(int(m_displayWidth));
    m_heightStepper->setValue(int(m_displayHeight));
    m_scalingSlider->setValue(int(std::lround(m_displayScaling * kScalingSteps)));
    m_secureBootBox->setChecked(m_secureBoot);
    m_showingValues = false;
    // A stored value outside a control's range is shown clamped; keep what is saved equal to what is shown.
    m_cpuCount = m_cpuStepper->value();
    m_memoryBytes = m_memoryPicker->bytes();
    m_displayWidth = m_widthStepper->value();
    m_displayHeight = m_heightStepper->value();
    if (std::abs(m_displayScaling - double(m_scalingSlider->value()) / kScalingSteps) > 0.5 / kScalingSteps) {
        m_displayScaling = double(m_scalingSlider->value()) / kScalingSteps;
    }
}

void VMSettingsView::setDisplayScaling(double scaling)
{
    m_scalingSlider->setValue(int(std::lround(std::clamp(scaling, kMinimumScaling, kMaximumScaling) * kScalingSteps)));
}

void VMSettingsView::refreshFacts()
{
    if (!m_vm) {
        return;
    }
    const VMConfiguration &configuration = m_vm->configuration();
    m_operatingSystem->setText(displayName(configuration.guestOS));
    m_maximumSize->setText(ByteFormat::wholeGiB(configuration.diskSizeBytes));

    // What the stored record holds that this computer cannot give the VM, as the validator says it.
    const QStringList problems = hostRangesKnown() ? ranges().problems(configuration) : QStringList();
    m_problemsLabel->setText(problems.isEmpty()
                                 ? QString()
                                 : problems.join(QLatin1Char('\n'))
                                       + QStringLiteral("\nThe form shows the nearest allowed values; Save Changes "
                                                        "stores them."));
    m_problemsLabel->setVisible(!problems.isEmpty());
    const QString host = LibvirtHostOperations::hostName(configuration);
    if (!isOnLibvirtHost()) {
        m_hostLabel->clear();
    } else if (!m_hostProblem.isEmpty()) {
        m_hostLabel->setText(m_hostProblem
                             + QStringLiteral(" Processors, memory, network, display size and Secure Boot can be "
                                              "changed once %1 answers: open the settings again to retry.")
                                   .arg(host));
    } else if (!m_hostRanges) {
        m_hostLabel->setText(QStringLiteral("Reading how many cores and how much memory %1 has…").arg(host));
    } else {
        m_hostLabel->setText(QStringLiteral("%1 offers up to %2 cores and %3 of memory.")
                                 .arg(host, QString::number(m_hostRanges->cpuCount.upper),
                                      binaryByteAmount(m_hostRanges->memory.upper)));
    }
    const bool unreachable = !m_hostProblem.isEmpty();
    if (m_hostLabel->property("failure").toBool() != unreachable) {
        m_hostLabel->setProperty("failure", unreachable);
        Style::setTone(m_hostLabel, unreachable ? Style::Tone::failure : Style::Tone::secondary);
    }
    m_hostLabel->setVisible(isOnLibvirtHost());

    // The disk grows from its present size by at most the free space of its volume; that of a VM on
    // a libvirt host is a volume there, grown by at most what its pool has free.
    const quint64 current = currentDiskBytes();
    quint64 free = 0;
    try {
        if (isOnLibvirtHost()) {
            free = m_hostDisk ? m_hostDisk->availableBytes : 0;
        } else {
            free = FileService().availableDiskSpace(configuration.storagePath());
        }
    } catch (const std::exception &) {
        free = 0;
    }
    const quint64 growMinimum = (current + VMHardwareRanges::diskStepBytes - 1) / VMHardwareRanges::diskStepBytes
                                * VMHardwareRanges::diskStepBytes;
    const quint64 keep = m_diskSizePicker->bytes();
    m_diskSizePicker->setRange(growMinimum, std::max(growMinimum, current + free));
    m_diskSizePicker->setQuickChoices(VMConfiguration::diskOptions());
    m_diskSizePicker->setBytes(std::max(keep, growMinimum));
    const auto usage = m_vm->actualDiskUsageBytes();
    m_hostUsage->setText(usage ? ByteFormat::fileSize(*usage) : QString());
    setRowVisible(m_storageForm, m_hostUsage, usage.has_value());
    m_path->setText(configuration.diskPath());
    const bool showVirtio = configuration.backend == VMBackendType::qemu && configuration.virtioDriversMediaPath;
    m_virtio->setText(showVirtio ? QFileInfo(*configuration.virtioDriversMediaPath).fileName() : QString());
    setRowVisible(m_storageForm, m_virtio, showVirtio);
    const bool secureBootSetting = configuration.hasSecureBootSetting();
    setRowVisible(m_advancedForm, m_secureBootBox, secureBootSetting);
    setRowVisible(m_advancedForm, m_secureBootNote, secureBootSetting);
    m_logs->setText(lastLogLines(3));
    m_saveMessageLabel->setText(m_saveMessage.value_or(QString()));
    m_saveMessageLabel->setVisible(m_saveMessage.has_value());
}

void VMSettingsView::updateEnabled()
{
    const bool running = isRunning();
    const bool editable = !running && !m_savingOnHost;
    // What a libvirt host holds is changed there: only once its limits are known.
    const bool hostKnown = hostRangesKnown();
    for (QWidget *control : std::initializer_list<QWidget *>{m_nameField, m_scalingSlider}) {
        control->setEnabled(editable);
    }
    for (QWidget *control :
         std::initializer_list<QWidget *>{m_cpuStepper, m_memoryPicker, m_networkPicker, m_widthStepper, m_heightStepper}) {
        control->setEnabled(editable && hostKnown);
    }
    m_saveButton->setEnabled(editable && !VMLibrary::nameProblem(m_name));
    m_runningHint->setVisible(running);
    // Changing it replaces the firmware's variables: only while powered off with nothing under way.
    m_secureBootBox->setEnabled(editable && hostKnown && m_vm && m_appState
                                && m_appState->vmManager()->bundleOperations().canChangeBundle(m_vm));
    const bool growable = canGrowDisk();
    m_diskSizePicker->setEnabled(growable);
    m_growDiskButton->setEnabled(growable && m_diskSizePicker->bytes() > currentDiskBytes());
}

quint64 VMSettingsView::currentDiskBytes() const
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

bool VMSettingsView::canGrowDisk() const
{
    // The image must not be open in a guest, nor be copied by a snapshot or a clone meanwhile: the
    // rule of every change to a VM's files. The disk of a VM on a libvirt host grows there, once its
    // size and room are known.
    if (isOnLibvirtHost() && (!m_hostDisk || m_savingOnHost)) {
        return false;
    }
    return m_vm && m_appState && m_appState->vmManager()->bundleOperations().canChangeBundle(m_vm);
}

void VMSettingsView::growDisk()
{
    if (!canGrowDisk()) {
        return;
    }
    if (isOnLibvirtHost()) {
        m_savingOnHost = true;
        m_saveMessage = QStringLiteral("Growing the disk on %1…").arg(LibvirtHostOperations::hostName(m_vm->configuration()));
        updateEnabled();
        refreshFacts();
        const quint64 capacity = m_diskSizePicker->bytes();
        HostWork grow = [capacity](VMManager *manager, VirtualMachine *vm) {
            return manager->hostOperations().growDiskOnHost(vm, capacity);
        };
        runReportingErrors(m_appState, runOnHost(QPointer<VMSettingsView>(this), std::move(grow),
                                                 &VMSettingsView::settleGrowth));
        return;
    }
    VMManager *manager = m_appState->vmManager();
    VirtualMachine *vm = m_vm.data();
    const VMConfiguration before = vm->configuration();
    const quint64 previousLength = diskImageLength(before);
    const quint64 newSize = m_diskSizePicker->bytes();
    const bool grown = performReportingErrors(m_appState, [manager, vm, before, previousLength, newSize] {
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
            throw;
        }
    });
    if (grown) {
        manager->library().refreshDiskUsage(vm);
    }
    refreshFacts();
    updateEnabled();
}

void VMSettingsView::saveChanges()
{
    if (!m_vm || !m_appState) {
        return;
    }
    if (const std::optional<QString> problem = VMLibrary::nameProblem(m_name)) {
        m_saveMessage = problem;
        refreshFacts();
        return;
    }
    const VMConfiguration &current = m_vm->configuration();
    if (current.hasSecureBootSetting() && m_secureBoot != current.secureBootEnabled()) {
        askToChangeSecureBoot();
        return;
    }
    commitChanges(false);
}

void VMSettingsView::askToChangeSecureBoot()
{
    if (m_secureBootConfirmation) {
        return;
    }
    auto *box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("secureBootConfirmation"));
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("VM Settings"));
    box->setTextFormat(Qt::PlainText);
    box->setText(m_secureBoot ? QStringLiteral("Turn on Secure Boot for “%1”?").arg(m_vm->name())
                              : QStringLiteral("Turn off Secure Boot for “%1”?").arg(m_vm->name()));
    box->setInformativeText(QStringLiteral("The firmware starts with fresh settings, so the boot entries it keeps "
                                           "are reset. A system on the virtual disk is found again at the next "
                                           "start."));
    QPushButton *confirm = box->addButton(m_secureBoot ? QStringLiteral("Turn On") : QStringLiteral("Turn Off"),
                                          QMessageBox::AcceptRole);
    QPushButton *cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::finished, this, [this, box, confirm] {
        m_secureBootConfirmation = nullptr;
        if (box->clickedButton() == confirm) {
            commitChanges(true);
        }
    });
    m_secureBootConfirmation = box;
    box->open();
}

void VMSettingsView::commitChanges(bool resetFirmware)
{
    if (!m_vm || !m_appState) {
        return;
    }
    // A VM on a libvirt host makes its firmware's variables afresh on the host, with its new definition.
    if (resetFirmware && !isOnLibvirtHost()) {
        // The VM may have started while the question was open.
        if (!m_appState->vmManager()->bundleOperations().canChangeBundle(m_vm)) {
            m_appState->setErrorMessage(
                QStringLiteral("Shut down “%1” before changing its Secure Boot setting.").arg(m_vm->name()));
            updateEnabled();
            return;
        }
    }
    // Each field goes through the observable VM so views showing it update at once.
    auto write = [this](auto apply) {
        VMConfiguration configuration = m_vm->configuration();
        apply(configuration);
        m_vm->setConfiguration(configuration);
    };
    // A new name renames the bundle's folder too; when that is refused nothing is saved and the form
    // keeps its edits.
    VMManager *renamer = m_appState->vmManager();
    VirtualMachine *renamed = m_vm.data();
    const QString newName = m_name;
    if (!performReportingErrors(m_appState,
                                [renamer, renamed, newName] { renamer->bundleOperations().renameVirtualMachine(renamed, newName); })) {
        m_saveMessage.reset();
        refreshFacts();
        return;
    }
    if (isOnLibvirtHost()) {
        VMConfiguration changed = m_vm->configuration();
        changed.cpuCount = m_cpuCount;
        changed.memorySizeBytes = m_memoryBytes;
        changed.networkMode = m_networkMode;
        changed.displayWidth = m_displayWidth;
        changed.displayHeight = m_displayHeight;
        changed.displayScaling = m_displayScaling;
        if (m_secureBoot != changed.secureBootEnabled()) {
            changed.secureBoot = m_secureBoot;
        }
        if (changesHost(changed)) {
            if (!m_appState->vmManager()->bundleOperations().canChangeBundle(m_vm)) {
                m_appState->setErrorMessage(
                    QStringLiteral("Shut down “%1” before changing its settings.").arg(m_vm->name()));
                updateEnabled();
                return;
            }
            m_savingOnHost = true;
            m_saveMessage = QStringLiteral("Saving on %1…").arg(LibvirtHostOperations::hostName(changed));
            updateEnabled();
            refreshFacts();
            HostWork save = [changed](VMManager *manager, VirtualMachine *vm) {
                return manager->hostOperations().saveSettingsOnHost(vm, changed);
            };
            runReportingErrors(m_appState, runOnHost(QPointer<VMSettingsView>(this), std::move(save),
                                                     &VMSettingsView::settleSave));
            return;
        }
    }
    // What the bundle holds now: a save that fails puts it back, so the VM shows what is on disk.
    const VMConfiguration saved = m_vm->configuration();
    write([this](VMConfiguration &c) { c.cpuCount = m_cpuCount; });
    write([this](VMConfiguration &c) { c.memorySizeBytes = m_memoryBytes; });
    write([this](VMConfiguration &c) { c.networkMode = m_networkMode; });
    write([this](VMConfiguration &c) { c.displayWidth = m_displayWidth; });
    write([this](VMConfiguration &c) { c.displayHeight = m_displayHeight; });
    write([this](VMConfiguration &c) { c.displayScaling = m_displayScaling; });
    // Stored only once chosen, so a record that never had it keeps following the default.
    write([this](VMConfiguration &c) {
        if (c.hasSecureBootSetting() && m_secureBoot != c.secureBootEnabled()) {
            c.secureBoot = m_secureBoot;
        }
    });
    VMManager *manager = m_appState->vmManager();
    VirtualMachine *vm = m_vm.data();
    // Fresh firmware variables go with the new Secure Boot setting; a save that fails keeps the old ones.
    const bool freshVariables = resetFirmware && !isOnLibvirtHost();
    auto save = [manager, vm, freshVariables] {
        if (freshVariables) {
            FirmwareVariablesReset::saveResetting(vm->configuration(), [manager, vm] { manager->library().saveConfiguration(vm); });
        } else {
            manager->library().saveConfiguration(vm);
        }
    };
    if (performReportingErrors(m_appState, save)) {
        m_saveMessage = QStringLiteral("Saved.");
    } else if (m_vm) {
        m_vm->setConfiguration(saved);
        m_saveMessage.reset();
    }
    refreshFacts();
}

bool VMSettingsView::changesHost(const VMConfiguration &changed) const
{
    const VMConfiguration &recorded = m_vm->configuration();
    return changed.cpuCount != recorded.cpuCount || changed.memorySizeBytes != recorded.memorySizeBytes
           || changed.networkMode != recorded.networkMode || changed.displayWidth != recorded.displayWidth
           || changed.displayHeight != recorded.displayHeight
           || changed.secureBootEnabled() != recorded.secureBootEnabled();
}

QCoro::Task<> VMSettingsView::runOnHost(QPointer<VMSettingsView> view, HostWork work,
                                        void (VMSettingsView::*settle)(bool succeeded))
{
    QPointer<VMManager> manager = view->m_appState->vmManager();
    QPointer<VirtualMachine> vm = view->m_vm;
    std::exception_ptr failure;
    try {
        if (!manager || !vm) {
            throw std::runtime_error("The virtual machine was closed.");
        }
        co_await work(manager.data(), vm.data());
    } catch (...) {
        failure = std::current_exception();
    }
    if (view) {
        view->m_savingOnHost = false;
        (view.data()->*settle)(!failure);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void VMSettingsView::settleSave(bool succeeded)
{
    // A refusal keeps the form's edits, so they can be corrected and saved again.
    m_saveMessage = succeeded ? std::optional<QString>(QStringLiteral("Saved.")) : std::nullopt;
    refreshFacts();
    updateEnabled();
}

void VMSettingsView::settleGrowth(bool)
{
    m_saveMessage.reset();
    // The disk's size and its pool's room as the host has them now.
    readHostRanges();
}

} // namespace calvora
