#pragma once

#include "models/VMConfiguration.h"
#include "platform/hypervisor/MachineConfiguration.h"

namespace calvora {

// Makes the network card of a hypervisor-layer machine. Holds no state.
class NetworkManager {
public:
    // For nat: a virtio card on the host's NAT (user-mode networking; address and MAC address are the
    // engine's defaults). For disconnected: a virtio card with no attachment, i.e. no cable plugged in
    // (the builder never asks for one; it leaves the card out instead).
    hypervisor::NetworkDeviceConfiguration makeNetworkDevice(VMNetworkMode mode) const;
};

} // namespace calvora
