#pragma once

#include "platform/hypervisor/MachineConfiguration.h"
#include "virtualization/backend/LocalQEMUController.h"

#include <memory>
#include <optional>

namespace calvora {

class VMConfigurationBuilder;

// Runs a VM on Calvora's hypervisor layer: builds the machine description from the record (the
// layer's disk image, variable store and machine identifier, the firmware of its Secure Boot
// setting), and runs it as the layer's recipe over the local QEMU engine (LocalQEMUController).
class HypervisorController : public LocalQEMUController {
    Q_OBJECT
public:
    // A controller with its own builder on a disk manager over the process-wide file service.
    explicit HypervisorController(QObject *parent = nullptr);
    explicit HypervisorController(std::shared_ptr<VMConfigurationBuilder> builder, QObject *parent = nullptr);
    ~HypervisorController() override;

    VMBackendType backendType() const override { return VMBackendType::hypervisorLayer; }

    // Builds the description and prepares the run from it, replacing the earlier one. Throws the
    // builder's errors, HypervisorError for a description the layer refuses or an engine that is not
    // installed; a failure changes nothing. The state is not touched.
    void configure(const VMConfiguration &configuration, VMBuildMode mode, std::optional<QUrl> attachISO) override;
    // Prepares the run of a description the caller built itself (the installer's).
    void configure(hypervisor::MachineConfiguration description);

    // The description of the prepared run; none before the first configure.
    const std::optional<hypervisor::MachineConfiguration> &machineConfiguration() const { return m_description; }
    const std::shared_ptr<VMConfigurationBuilder> &configurationBuilder() const { return m_configurationBuilder; }

protected:
    QString lifecycleErrorPrefix() const override { return QStringLiteral("VM lifecycle error: "); }

private:
    std::optional<hypervisor::MachineConfiguration> m_description;
    std::shared_ptr<VMConfigurationBuilder> m_configurationBuilder;
};

} // namespace calvora
