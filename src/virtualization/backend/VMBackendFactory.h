#pragma once

#include "models/VMConfiguration.h"
#include "host/QEMUDependencyService.h"
#include "virtualization/backend/VMBackendController.h"

#include <functional>
#include <memory>

namespace calvora {

class VMConfigurationBuilder;

// Makes the controller for a back end: a QEMUBackendController for qemu, an
// HypervisorController for hypervisorLayer, a LibvirtController for libvirt. Holds no
// state.
class VMBackendFactory {
public:
    // How the VM manager obtains new controllers (replaceable in tests). The caller owns the result.
    using Maker = std::function<VMBackendController *(VMBackendType)>;

    // Controllers with their own defaults (the host's QEMU search, a default builder).
    static VMBackendController *makeController(VMBackendType backend);
    // Controllers on the given builder (null: a default one) and QEMU search.
    static VMBackendController *makeController(VMBackendType backend,
                                               std::shared_ptr<VMConfigurationBuilder> configurationBuilder,
                                               QEMUDependencyService qemuDependencyService);
};

} // namespace calvora
