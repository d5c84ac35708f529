#include "virtualization/backend/HypervisorController.h"

#include "platform/hypervisor/HypervisorEngine.h"
#include "platform/hypervisor/HypervisorError.h"
#include "virtualization/backend/VMConfigurationBuilder.h"

namespace calvora {

HypervisorController::HypervisorController(QObject *parent)
    : HypervisorController(std::make_shared<VMConfigurationBuilder>(), parent)
{
}

HypervisorController::HypervisorController(std::shared_ptr<VMConfigurationBuilder> builder, QObject *parent)
    : LocalQEMUController(parent),
      m_configurationBuilder(builder ? std::move(builder) : std::make_shared<VMConfigurationBuilder>())
{
}

HypervisorController::~HypervisorController() = default;

void HypervisorController::configure(const VMConfiguration &configuration, VMBuildMode mode,
                                     std::optional<QUrl> attachISO)
{
    // A failing build throws before anything of the controller changes.
    configure(m_configurationBuilder->build(configuration, mode, std::move(attachISO)));
}

void HypervisorController::configure(hypervisor::MachineConfiguration description)
{
    // The firmware build follows the description's Secure Boot, as its variable store did.
    const bool secureBoot = description.bootLoader && description.bootLoader->secureBoot;
    const std::optional<hypervisor::EngineFiles> files = hypervisor::HypervisorEngine::locate(secureBoot);
    if (!files) {
        throw hypervisor::HypervisorError(QStringLiteral("The virtual machine engine is not installed: it needs "
                                                         "qemu-system-aarch64 and an aarch64 UEFI firmware."));
    }
    QEMUMachineSetup setup = hypervisor::HypervisorEngine::machineSetup(description, *files);
    const QString name = description.name;
    m_description = std::move(description);
    setPreparedRun(std::move(setup), secureBoot, name, false);
}

} // namespace calvora
