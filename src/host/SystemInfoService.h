#pragma once

#include "models/VMConfiguration.h"
#include "host/VMConfigurationValidator.h"
#include "base/FileService.h"

#include <QString>

#include <array>
#include <memory>

namespace calvora {

namespace hypervisor {
class HypervisorCapabilities;
}

// What the host is, how much it has, and the VM sizes allowed and recommended on it.
struct SystemCapabilities {
    QString chipName;
    qint64 physicalCPUCount = 0;
    quint64 totalMemoryBytes = 0;
    quint64 availableStorageBytes = 0; // free space of the home directory's volume
    QString macOSVersion;              // the host operating system's version text
    bool isArm64Host = false;       // host processor is arm64
    bool virtualizationAvailable = false;
    // What the hypervisor layer itself accepts.
    CPUCountRange allowedCPUCountRange{1, 1};
    MemoryRange allowedMemoryRange{0, 0};
    qint64 recommendedCPUCount = 0;
    quint64 recommendedMemoryBytes = 0;
    quint64 recommendedDiskBytes = 0;
    // The sizes a VM may have here, per back end (VMConfigurationValidator::ranges, indexed by the
    // back end's value): the ranges the create sheet and the settings form offer.
    std::array<VMHardwareRanges, 3> backendRanges{};

    const VMHardwareRanges &ranges(VMBackendType backend) const { return backendRanges.at(std::size_t(backend)); }

    bool operator==(const SystemCapabilities &) const = default;
};

// Probes the host. Nothing here fails: a value the host does not give becomes empty or 0.
class SystemInfoService {
public:
    static constexpr qint64 preferredCPUCount = 8;
    static constexpr quint64 preferredMemoryBytes = 16 * kGiB;
    static constexpr quint64 recommendedDiskBytes = 128 * kGiB;

    // The host's hypervisor capabilities, the real /proc, /sys and /etc, and $HOME.
    SystemInfoService();
    // `hypervisor` null means the host's; `hostRoot` is prepended to /proc, /sys and /etc paths (empty =
    // the real ones); `homeDirectory` empty means $HOME at the time of the call.
    SystemInfoService(std::shared_ptr<const hypervisor::HypervisorCapabilities> hypervisor, FileService fileService = {},
                      QString hostRoot = QString(), QString homeDirectory = QString());

    SystemCapabilities currentCapabilities() const;

    // Processor name: "model name" of /proc/cpuinfo, else the device-tree model, else the DMI product
    // name (which may be empty).
    static QString chipName();
    static QString chipName(const QString &hostRoot);
    // PRETTY_NAME of /etc/os-release (then /usr/lib/os-release); empty when neither gives one.
    static QString operatingSystemVersion(const QString &hostRoot = QString());
    // True when the host processor is arm64.
    static bool isRunningOnArm64Host();

    // The recommendations, clamped into what the hypervisor allows.
    static qint64 recommendedCPUCount(const CPUCountRange &allowed);
    static quint64 recommendedMemoryBytes(const MemoryRange &allowed);

private:
    std::shared_ptr<const hypervisor::HypervisorCapabilities> m_hypervisor;
    FileService m_files;
    QString m_hostRoot;
    QString m_homeDirectory;
};

} // namespace calvora
