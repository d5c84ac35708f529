#pragma once

#include "models/VMState.h"
#include "platform/hypervisor/Machine.h"
#include "platform/hypervisor/MachineConfiguration.h"
#include "virtualization/backend/VMBackendController.h"

#include <QPointer>

#include <memory>
#include <optional>

namespace calvora {

class VMConfigurationBuilder;

// Runs a VM on Calvora's hypervisor layer: builds the machine description from the record, owns the
// machine object, drives it through start, stop, pause and resume, and follows the machine's own
// reports when the guest stops by itself. The console shows the machine through the layer's view.
class HypervisorController : public VMBackendController, public hypervisor::MachineDelegate {
    Q_OBJECT
public:
    // A controller with its own builder on a disk manager over the process-wide file service.
    explicit HypervisorController(QObject *parent = nullptr);
    explicit HypervisorController(std::shared_ptr<VMConfigurationBuilder> builder, QObject *parent = nullptr);
    ~HypervisorController() override;

    VMBackendType backendType() const override { return VMBackendType::hypervisorLayer; }
    VMDisplayKind displayKind() const override { return VMDisplayKind::virtualMachineView; }
    // The current machine object (a hypervisor::Machine), nullptr before the first configure.
    QObject *vzMachine() const override { return m_virtualMachine.get(); }
    std::optional<QString> vncHost() const override { return std::nullopt; }
    std::optional<qint64> vncPort() const override { return std::nullopt; }

    // Builds the description and makes a new machine from it, replacing the earlier one. Throws the
    // builder's errors; a failure changes nothing. The state is not touched.
    void configure(const VMConfiguration &configuration, VMBuildMode mode, std::optional<QUrl> attachISO) override;
    // Makes a new machine from a description the caller built itself. Cannot fail.
    void configure(hypervisor::MachineConfiguration description);

    QCoro::Task<> start() override;
    QCoro::Task<> start(hypervisor::MachineStartOptions options);
    // The immediate stop: the guest is not asked to shut down.
    QCoro::Task<> stop() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> resume() override;

    hypervisor::Machine *virtualMachine() const { return m_virtualMachine.get(); }
    const std::optional<hypervisor::MachineConfiguration> &virtualMachineConfiguration() const
    {
        return m_virtualMachineConfiguration;
    }
    const std::shared_ptr<VMConfigurationBuilder> &configurationBuilder() const { return m_configurationBuilder; }

    // Machine delegate: each hands its work to the main thread as a separate step and returns.
    void guestDidStop(hypervisor::Machine *machine) override;
    void machineDidStopWithError(hypervisor::Machine *machine, const hypervisor::HypervisorError &error) override;

protected:
    QCoro::Task<> cleanUpAfterFailure() override;
    QCoro::Task<> requestGuestPowerOff() override;
    QCoro::Task<> requestGuestReset() override;
    QString lifecycleErrorPrefix() const override { return QStringLiteral("VM lifecycle error: "); }

private:
    static QCoro::Task<> startMachine(hypervisor::Machine *machine, hypervisor::MachineStartOptions options);
    static QCoro::Task<> stopMachine(hypervisor::Machine *machine);
    // Runs pause or resume on the machine.
    static QCoro::Task<> requestMachine(hypervisor::Machine *machine, QCoro::Task<> (hypervisor::Machine::*request)());

    struct MachineDeleter {
        void operator()(hypervisor::Machine *machine) const;
    };

    std::unique_ptr<hypervisor::Machine, MachineDeleter> m_virtualMachine;
    std::optional<hypervisor::MachineConfiguration> m_virtualMachineConfiguration;
    std::shared_ptr<VMConfigurationBuilder> m_configurationBuilder;
};

} // namespace calvora
