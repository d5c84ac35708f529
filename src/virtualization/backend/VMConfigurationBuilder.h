#pragma once

#include "models/VMConfiguration.h"
#include "host/VMConfigurationValidator.h"
#include "platform/hypervisor/MachineConfiguration.h"
#include "virtualization/backend/NetworkManager.h"
#include "virtualization/backend/VMBackendController.h"

#include <QUrl>

#include <memory>
#include <optional>

namespace calvora {

class DiskManager;

namespace hypervisor {
class HypervisorCapabilities;
}

// Turns a stored VM record into a complete, validated machine description for the hypervisor layer:
// processors, memory, a generic platform with the VM's stable identifier, UEFI boot with its variable
// store, the disk (and an installation image), a network card, a display, a pointer and a keyboard.
class VMConfigurationBuilder {
public:
    // A builder on a DiskManager over the process-wide file service and the host's capabilities.
    VMConfigurationBuilder();
    // `capabilities` answers both the record's and the description's checks; the host's when null.
    explicit VMConfigurationBuilder(std::shared_ptr<DiskManager> diskManager, NetworkManager networkManager = {},
                                    std::shared_ptr<const hypervisor::HypervisorCapabilities> capabilities = nullptr);
    ~VMConfigurationBuilder();

    // Devices in this order: the disk (NVMe for Windows and other guests, virtio block for Linux) when
    // its file exists, then the installation image (attachISO, else in installation mode the record's
    // installation media) read-only on virtio block; a NAT network card unless disconnected; one
    // virtio display with one scanout of the record's size; a USB tablet and a USB keyboard.
    // Throws the validator's VMConfigurationValidationError, the disk manager's errors,
    // CalvoraError::installationMediaUnavailable, or CalvoraError::configurationInvalid (no storage
    // device, or the description refused by the hypervisor layer). The identifier and variable store
    // files made on the way stay on disk when a later step fails.
    hypervisor::MachineConfiguration build(const VMConfiguration &configuration, VMBuildMode mode,
                                           std::optional<QUrl> attachISO) const;

    const std::shared_ptr<DiskManager> &diskManager() const { return m_diskManager; }
    const NetworkManager &networkManager() const { return m_networkManager; }

private:
    std::shared_ptr<DiskManager> m_diskManager;
    NetworkManager m_networkManager;
    std::shared_ptr<const hypervisor::HypervisorCapabilities> m_capabilities;
};

} // namespace calvora
