/*
 * Starts from a default network device and changes only its attachment, to NAT, when the mode asks
 * for it.
 */
#include "virtualization/backend/NetworkManager.h"

namespace calvora {

hypervisor::NetworkDeviceConfiguration NetworkManager::makeNetworkDevice(VMNetworkMode mode) const
{
    hypervisor::NetworkDeviceConfiguration device;
    if (mode == VMNetworkMode::nat) {
        device.attachment = hypervisor::NetworkDeviceAttachment::nat;
    }
    return device;
}

} // namespace calvora
