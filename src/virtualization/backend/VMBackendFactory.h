#pragma once

#include "models/VMConfiguration.h"
#include "virtualization/backend/VMBackendController.h"

#include <functional>

namespace calvora {

// Makes the controller for a back end: a QEMUBackendController for qemuHVF, an
// AppleVirtualizationController for appleVirtualization. Holds no state.
class VMBackendFactory {
public:
    // How the VM manager obtains new controllers (replaceable in tests). The caller owns the result.
    using Maker = std::function<VMBackendController *(VMBackendType)>;

    static VMBackendController *makeController(VMBackendType backend);
};

} // namespace calvora
