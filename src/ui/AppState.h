#pragma once

#include "base/RawValue.h"
#include "models/VirtualMachine.h"
#include "virtualization/VMManager.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace calvora {

// The main window's sidebar entries, in order. The raw value is the title and the id.
enum class SidebarSection { virtualMachines, running, downloads, settings };

// "Virtual Machines", "Running", "Downloads", "Settings".
QString rawValue(SidebarSection section);
template <>
std::optional<SidebarSection> fromRawValue<SidebarSection>(const QString &text);
template <>
QList<SidebarSection> allCases<SidebarSection>();
inline QString title(SidebarSection section) { return rawValue(section); }
// "desktopcomputer", "play.circle", "arrow.down.circle", "gearshape".
QString systemImage(SidebarSection section);

// The application-wide state shared by every window: selection, sheet flags and the last error text.
// Owns the VM manager. Every field has a property and a …Changed signal; writing an unchanged value
// emits nothing. The derived values notify when their result changes (selection, library or a VM's
// state). Main thread only.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(calvora::SidebarSection selectedSection READ selectedSection WRITE setSelectedSection NOTIFY selectedSectionChanged)
    Q_PROPERTY(std::optional<QUuid> selectedVMID READ selectedVMID WRITE setSelectedVMID NOTIFY selectedVMIDChanged)
    Q_PROPERTY(bool showingCreateVM READ showingCreateVM WRITE setShowingCreateVM NOTIFY showingCreateVMChanged)
    Q_PROPERTY(bool showingAppSettings READ showingAppSettings WRITE setShowingAppSettings NOTIFY showingAppSettingsChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(calvora::VMManager *vmManager READ vmManager CONSTANT)
    Q_PROPERTY(calvora::VirtualMachine *selectedVM READ selectedVM NOTIFY selectedVMChanged)
    Q_PROPERTY(QList<calvora::VirtualMachine *> filteredVirtualMachines READ filteredVirtualMachines NOTIFY filteredVirtualMachinesChanged)

public:
    // Takes ownership of the manager; without one it makes a VMManager with all its defaults.
    explicit AppState(std::unique_ptr<VMManager> vmManager = nullptr, QObject *parent = nullptr);
    ~AppState() override;

    SidebarSection selectedSection() const { return m_selectedSection; }
    void setSelectedSection(SidebarSection section);
    const std::optional<QUuid> &selectedVMID() const { return m_selectedVMID; }
    void setSelectedVMID(const std::optional<QUuid> &id);
    bool showingCreateVM() const { return m_showingCreateVM; }
    void setShowingCreateVM(bool showing);
    bool showingAppSettings() const { return m_showingAppSettings; }
    void setShowingAppSettings(bool showing);
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const std::optional<QString> &message);

    VMManager *vmManager() const { return m_vmManager.get(); }

    // The library entry whose id is selectedVMID, or nullptr.
    VirtualMachine *selectedVM() const;
    // For the running section the running and paused VMs in library order; otherwise the whole library.
    QList<VirtualMachine *> filteredVirtualMachines() const;

    // Loads the VM library (awaits the manager's loadVirtualMachines and nothing else).
    QCoro::Task<> bootstrap();

Q_SIGNALS:
    void selectedSectionChanged();
    void selectedVMIDChanged();
    void showingCreateVMChanged();
    void showingAppSettingsChanged();
    void errorMessageChanged();
    void selectedVMChanged();
    void filteredVirtualMachinesChanged();

private:
    void updateDerivedValues();

    std::unique_ptr<VMManager> m_vmManager;
    SidebarSection m_selectedSection = SidebarSection::virtualMachines;
    std::optional<QUuid> m_selectedVMID;
    bool m_showingCreateVM = false;
    bool m_showingAppSettings = false;
    std::optional<QString> m_errorMessage;
    // Last published derived values, so their signals fire only on a real change.
    QPointer<VirtualMachine> m_lastSelectedVM;
    QList<VirtualMachine *> m_lastFiltered;
};

} // namespace calvora
