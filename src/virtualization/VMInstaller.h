#pragma once

#include "models/VMConfiguration.h"
#include "platform/hypervisor/MachineConfiguration.h"

#include <QUrl>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace calvora {

class DiskManager;
class VMConfigurationBuilder;

// The installation steps of a VM: chooses and checks the installation image and prepares a
// hypervisor-layer VM to boot from it. Keeps no state besides its two helpers.
class VMInstaller {
public:
    // Null members are replaced by their defaults (a builder on the given or a default disk manager).
    explicit VMInstaller(std::shared_ptr<VMConfigurationBuilder> configurationBuilder = nullptr,
                         std::shared_ptr<DiskManager> diskManager = nullptr);
    ~VMInstaller();

    // The override when given, else the configured image; throws
    // CalvoraError::installationMediaUnavailable when there is none or no file exists at its path.
    QUrl resolveISO(const VMConfiguration &configuration, const std::optional<QUrl> &overrideISO) const;
    // Makes sure the disk, variable store and machine identifier of a hypervisor-layer VM exist.
    void prepareBundle(const VMConfiguration &configuration) const;
    // prepareBundle, then builds the machine
    // description that boots from `isoURL`. Each step's error is passed on.
    hypervisor::MachineConfiguration prepareForInstallation(const VMConfiguration &configuration,
                                                            const QUrl &isoURL) const;

    const std::shared_ptr<VMConfigurationBuilder> &configurationBuilder() const { return m_configurationBuilder; }
    const std::shared_ptr<DiskManager> &diskManager() const { return m_diskManager; }

private:
    std::shared_ptr<VMConfigurationBuilder> m_configurationBuilder;
    std::shared_ptr<DiskManager> m_diskManager;
};

} // namespace calvora
