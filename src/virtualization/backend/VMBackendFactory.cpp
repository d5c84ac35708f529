#include "virtualization/backend/VMBackendFactory.h"

#include "virtualization/CalvoraError.h"
#include "virtualization/backend/QEMUBackendController.h"

namespace calvora {

VMBackendController *VMBackendFactory::makeController(VMBackendType backend)
{
    switch (backend) {
    case VMBackendType::qemuHVF:
        return new QEMUBackendController();
    case VMBackendType::appleVirtualization:
        break;
    }
    throw CalvoraError::virtualizationUnavailable();
}

} // namespace calvora
