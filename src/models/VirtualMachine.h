#pragma once

#include "models/VMConfiguration.h"
#include "models/VMInstallationState.h"
#include "models/VMState.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace calvora {

class VirtualMachine;

// Every VM's changes, reported through one object: a view of a whole library (the grid's model, the
// running section) follows them with one connection instead of one per VM, which would cost each VM
// of a large library its own connection lists. Main thread only.
class VirtualMachineChanges : public QObject {
    Q_OBJECT
public:
    static VirtualMachineChanges *shared();

Q_SIGNALS:
    // After the VM's own stateChanged, before its changed.
    void stateChanged(calvora::VirtualMachine *vm);
    // After the VM's own changed.
    void changed(calvora::VirtualMachine *vm);
};

// The live, observable object of one VM of the library. Every variable field has a property and a
// …Changed signal; writing a value equal to the current one stores nothing and emits nothing. The
// derived flags are recomputed on each read; `changed()` follows every field change, so a view that
// shows derived values can listen to that one signal. VirtualMachineChanges::shared() repeats
// stateChanged and changed of every VM. Main thread only.
class VirtualMachine : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id CONSTANT)
    Q_PROPERTY(calvora::VMConfiguration configuration READ configuration WRITE setConfiguration NOTIFY configurationChanged)
    Q_PROPERTY(calvora::VMState state READ state WRITE setState NOTIFY stateChanged)
    Q_PROPERTY(calvora::VMInstallationState installationState READ installationState WRITE setInstallationState NOTIFY installationStateChanged)
    Q_PROPERTY(std::optional<QString> lastError READ lastError WRITE setLastError NOTIFY lastErrorChanged)
    Q_PROPERTY(std::optional<quint64> actualDiskUsageBytes READ actualDiskUsageBytes WRITE setActualDiskUsageBytes NOTIFY actualDiskUsageBytesChanged)
    Q_PROPERTY(bool operationInProgress READ operationInProgress WRITE setOperationInProgress NOTIFY operationInProgressChanged)
    Q_PROPERTY(QString name READ name NOTIFY configurationChanged)
    Q_PROPERTY(bool canStart READ canStart NOTIFY changed)
    Q_PROPERTY(bool canStop READ canStop NOTIFY changed)
    Q_PROPERTY(bool canPause READ canPause NOTIFY changed)
    Q_PROPERTY(bool canResume READ canResume NOTIFY changed)
    Q_PROPERTY(bool canShutDown READ canShutDown NOTIFY changed)
    Q_PROPERTY(bool canRestart READ canRestart NOTIFY changed)
    Q_PROPERTY(bool canForceStop READ canForceStop NOTIFY changed)
    Q_PROPERTY(bool canInstall READ canInstall NOTIFY changed)
    Q_PROPERTY(bool needsInstallation READ needsInstallation NOTIFY changed)

public:
    VirtualMachine(const VMConfiguration &configuration, VMState state, VMInstallationState installationState,
                   QObject *parent = nullptr);

    QUuid id() const { return m_id; }

    const VMConfiguration &configuration() const { return m_configuration; }
    void setConfiguration(const VMConfiguration &configuration);
    // The state shown: the lifecycle's own while it acts before the VM's controller does (starting,
    // stopping) or after a step of it failed before the controller acted (error); otherwise the state
    // of the controller, read through; a VM that no controller runs shows its recorded state.
    VMState state() const;
    // The recorded state of a VM that no controller runs (powered off when loaded).
    void setState(VMState state);
    // The lifecycle's own state, if it shows one now (see state()).
    const std::optional<VMState> &lifecycleState() const { return m_lifecycleState; }
    VMInstallationState installationState() const { return m_installationState; }
    void setInstallationState(VMInstallationState installationState);
    const std::optional<QString> &lastError() const { return m_lastError; }
    void setLastError(const std::optional<QString> &lastError);
    std::optional<quint64> actualDiskUsageBytes() const { return m_actualDiskUsageBytes; }
    void setActualDiskUsageBytes(std::optional<quint64> bytes);
    bool operationInProgress() const { return m_operationInProgress; }
    void setOperationInProgress(bool inProgress);
    // The guest was asked to shut down and has not gone within the time limit: Force Stop is offered.
    bool shutdownOverdue() const { return m_shutdownOverdue; }
    void setShutdownOverdue(bool overdue);

    // Derived values. Each can… flag is false while an operation runs and otherwise the state's own
    // answer from the transition table (so a paused VM offers resume and stop, not start).
    QString name() const { return m_configuration.name; }
    GuestOperatingSystem guestOS() const { return m_configuration.guestOS; }
    bool hasInstallationMedia() const { return m_configuration.installationMediaPath.has_value(); }
    bool needsInstallation() const;
    bool canStart() const;
    bool canStop() const;
    bool canPause() const;
    bool canResume() const;
    bool canShutDown() const;
    bool canRestart() const;
    bool canForceStop() const;
    bool canInstall() const;

Q_SIGNALS:
    void configurationChanged();
    void stateChanged();
    void installationStateChanged();
    void lastErrorChanged();
    void actualDiskUsageBytesChanged();
    void operationInProgressChanged();
    // After any of the signals above.
    void changed();

private:
    // Only the lifecycle, which runs the VM, writes what state() reads beside the recorded state.
    friend class VMLifecycle;
    // Sets the lifecycle's own state (none: the controller's shows) and reads the controller again.
    void setLifecycleState(std::optional<VMState> state);
    // From now on state() reads `readState` for as long as `controller` exists.
    void followController(QObject *controller, std::function<VMState()> readState);
    // Announces stateChanged when what state() answers has changed since it was last announced.
    void refreshState();

    // Emits the field's own signal (when given), then changed(), each also through
    // VirtualMachineChanges.
    void announce(void (VirtualMachine::*fieldChanged)());

    const QUuid m_id;
    VMConfiguration m_configuration;
    VMState m_state;
    std::optional<VMState> m_lifecycleState;
    QPointer<QObject> m_controller;
    std::function<VMState()> m_readControllerState;
    VMState m_announcedState;
    VMInstallationState m_installationState;
    std::optional<QString> m_lastError;
    std::optional<quint64> m_actualDiskUsageBytes;
    bool m_operationInProgress = false;
    bool m_shutdownOverdue = false;
};

} // namespace calvora
