#pragma once

#include "host/QEMUDependencyService.h"
#include "host/SystemInfoService.h"
#include "models/VMStorage.h"
#include "virtualization/LibvirtHostOperations.h"
#include "virtualization/VMBackendAvailability.h"
#include "virtualization/VMBundleOperations.h"
#include "virtualization/VMLibrary.h"
#include "virtualization/VMLifecycle.h"
#include "virtualization/backend/VMBackendFactory.h"

#include <QObject>

#include <memory>
#include <optional>

namespace calvora {

class DiskManager;
class LibvirtHostOperations;
class VMBackendAvailability;
class VMBundleOperations;
class VMConfigurationBuilder;
class VMInstaller;
class VMLibrary;
class VMLifecycle;

namespace hypervisor {
class HypervisorCapabilities;
}

// Puts the VM services together and hands them out: the library (the list of VMs and their
// records), the lifecycle (controllers, running guests, the active VM), the bundle operations
// (create, clone, rename, delete, snapshots) and the operations on libvirt hosts. Owns them and
// the host facts they share. Main thread only.
class VMManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(calvora::SystemCapabilities systemCapabilities READ systemCapabilities CONSTANT)

public:
    // Everything the services work with. Each empty member is replaced by its default: storage under
    // $HOME/Virtual Machines, the host's hypervisor capabilities and QEMU prefixes, and the default
    // disk manager, builder, installer and back-end factory.
    struct Dependencies {
        std::optional<VMStorage> storage;
        std::shared_ptr<DiskManager> diskManager;
        std::shared_ptr<VMConfigurationBuilder> configurationBuilder;
        std::shared_ptr<VMInstaller> installer;
        std::optional<SystemInfoService> systemInfoService;
        std::optional<QEMUDependencyService> qemuDependencyService;
        // Answers whether the hypervisor layer can run guests and its CPU and memory limits.
        std::shared_ptr<const hypervisor::HypervisorCapabilities> hypervisorCapabilities;
        VMBackendFactory::Maker controllerFactory;
    };

    explicit VMManager(QObject *parent = nullptr);
    explicit VMManager(Dependencies dependencies, QObject *parent = nullptr);
    ~VMManager() override;

    VMLibrary &library() const { return *m_library; }
    VMLifecycle &lifecycle() const { return *m_lifecycle; }
    VMBundleOperations &bundleOperations() const { return *m_bundleOperations; }
    LibvirtHostOperations &hostOperations() const { return *m_hostOperations; }
    // Whether this computer can run each back end.
    const VMBackendAvailability &backendAvailability() const { return *m_availability; }

    // Probed from the host when first asked for (not while the first window is built), then kept.
    const SystemCapabilities &systemCapabilities() const;
    const QEMUDependencyService &qemuDependencyService() const;

private:
    std::unique_ptr<VMBackendAvailability> m_availability;
    std::optional<SystemInfoService> m_systemInfo;
    mutable std::optional<SystemCapabilities> m_systemCapabilities;
    // Children of the manager, made in this order and destroyed in the reverse one.
    VMLibrary *m_library = nullptr;
    VMLifecycle *m_lifecycle = nullptr;
    VMBundleOperations *m_bundleOperations = nullptr;
    LibvirtHostOperations *m_hostOperations = nullptr;
};

} // namespace calvora
