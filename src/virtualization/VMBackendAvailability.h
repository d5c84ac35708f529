#pragma once

#include "host/QEMUDependencyService.h"
#include "models/VMConfiguration.h"

#include <memory>

namespace calvora {

namespace hypervisor {
class HypervisorCapabilities;
}

// Whether this computer can run a VM's back end: the hypervisor layer when the host supports it,
// QEMU when its programs and firmware are found, a libvirt host always (it says what it can run
// when its connection opens).
class VMBackendAvailability {
public:
    VMBackendAvailability(QEMUDependencyService qemuDependencyService,
                          std::shared_ptr<const hypervisor::HypervisorCapabilities> hypervisorCapabilities);

    // Throws CalvoraError::virtualizationUnavailable or ::qemuDependenciesMissing.
    void validate(const VMConfiguration &configuration) const;

    const QEMUDependencyService &qemuDependencyService() const { return m_qemuDependencyService; }
    const std::shared_ptr<const hypervisor::HypervisorCapabilities> &hypervisorCapabilities() const
    {
        return m_hypervisorCapabilities;
    }

private:
    QEMUDependencyService m_qemuDependencyService;
    std::shared_ptr<const hypervisor::HypervisorCapabilities> m_hypervisorCapabilities;
};

} // namespace calvora
