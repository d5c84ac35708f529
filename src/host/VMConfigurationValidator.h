#pragma once

#include "base/DescribedError.h"
#include "models/VMConfiguration.h"

#include <QStringList>

#include <memory>

namespace calvora {

namespace hypervisor {
class HypervisorCapabilities;
}

class VMConfigurationValidationError : public DescribedError {
public:
    enum class Kind {
        invalidCPUCount,
        invalidMemory,
        invalidDiskSize,
        emptyName,
        virtualizationUnavailable,
    };

    static VMConfigurationValidationError invalidCPUCount(qint64 requested, qint64 allowedLower, qint64 allowedUpper);
    static VMConfigurationValidationError invalidMemory(quint64 requested, quint64 minimum, quint64 maximum);
    static VMConfigurationValidationError invalidDiskSize();
    static VMConfigurationValidationError emptyName();
    static VMConfigurationValidationError virtualizationUnavailable();

    Kind kind() const { return m_kind; }
    qint64 requestedCPUCount() const { return m_requestedCPU; }
    qint64 allowedCPULower() const { return m_allowedCPULower; }
    qint64 allowedCPUUpper() const { return m_allowedCPUUpper; }
    quint64 requestedMemory() const { return m_requestedMemory; }
    quint64 minimumMemory() const { return m_minimumMemory; }
    quint64 maximumMemory() const { return m_maximumMemory; }

private:
    explicit VMConfigurationValidationError(Kind kind) : m_kind(kind) {}
    Kind m_kind;
    qint64 m_requestedCPU = 0;
    qint64 m_allowedCPULower = 0;
    qint64 m_allowedCPUUpper = 0;
    quint64 m_requestedMemory = 0;
    quint64 m_minimumMemory = 0;
    quint64 m_maximumMemory = 0;
};

struct CPUCountRange {
    qint64 lower;
    qint64 upper;
    bool contains(qint64 value) const { return value >= lower && value <= upper; }
    bool operator==(const CPUCountRange &) const = default;
};

struct MemoryRange {
    quint64 lower;
    quint64 upper;
    bool contains(quint64 value) const { return value >= lower && value <= upper; }
    bool operator==(const MemoryRange &) const = default;
};

// The CPU counts and memory sizes a VM of one back end may have. The create sheet, the settings
// form and the validator all take them from here, so what is offered is what is accepted. Memory is
// offered in steps of memoryStepBytes between bounds that are whole steps; a range whose lower bound
// is above its upper one means this host cannot run such a VM at all.
struct VMHardwareRanges {
    static constexpr quint64 memoryStepBytes = quint64(256) << 20;
    static constexpr quint64 minimumMemoryBytes = quint64(512) << 20;
    static constexpr quint64 diskStepBytes = kGiB;
    static constexpr quint64 minimumDiskBytes = kGiB;

    CPUCountRange cpuCount{1, 1};
    MemoryRange memory{minimumMemoryBytes, minimumMemoryBytes};

    bool operator==(const VMHardwareRanges &) const = default;

    bool isEmpty() const { return cpuCount.lower > cpuCount.upper || memory.lower > memory.upper; }
    // The validator's sentence for each size of the record outside these ranges (CPU count, memory,
    // disk, in that order); empty when all are inside.
    QStringList problems(const VMConfiguration &configuration) const;
    // Throws the first of those problems as a VMConfigurationValidationError.
    void check(const VMConfiguration &configuration) const;
};

// Decides whether a record may be created, and gives the ranges each back end allows on this host.
// The hypervisor layer's capabilities answer for this computer (its CPUs and physical memory); by
// default the host's.
class VMConfigurationValidator {
public:
    // Fixed bounds of the back ends: a QEMU (Windows 11) VM needs 2 cores and 4 GiB; a libvirt host is
    // not measured here, so its VMs are held to what the `virt` machine can be given.
    static constexpr qint64 qemuMinimumCPUCount = 2;
    static constexpr quint64 qemuMinimumMemoryBytes = 4 * kGiB;
    static constexpr qint64 libvirtMaximumCPUCount = 512;
    static constexpr quint64 libvirtMaximumMemoryBytes = 1024 * kGiB;

    VMConfigurationValidator();
    explicit VMConfigurationValidator(std::shared_ptr<const hypervisor::HypervisorCapabilities> capabilities);

    // Throws VMConfigurationValidationError at the first failing check.
    void validate(const VMConfiguration &configuration) const;
    // The ranges a VM of this back end may have here.
    VMHardwareRanges ranges(VMBackendType backend) const;
    // The hypervisor layer's ranges (those of ranges(VMBackendType::hypervisorLayer)).
    CPUCountRange allowedCPUCountRange() const;
    MemoryRange allowedMemoryRange() const;

    // The same with the host's capabilities.
    static void validateOnHost(const VMConfiguration &configuration);
    // The ranges of a VM on a libvirt host of that many logical CPUs and that much memory: at most
    // what the host has, at least one core and minimumMemoryBytes. A size the host does not give
    // (0) is bounded by what the `virt` machine can be given instead.
    static VMHardwareRanges libvirtHostRanges(qint64 hostCPUCount, quint64 hostMemoryBytes);

private:
    std::shared_ptr<const hypervisor::HypervisorCapabilities> m_capabilities;
};

} // namespace calvora
