#pragma once

#include "host/QEMUDependencyService.h"
#include "qemu/QEMUMachineSetup.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace calvora::hypervisor {

struct MachineConfiguration;

// The host files the layer's engine runs on.
using EngineFiles = HypervisorEngineFiles;

// The engine behind the layer: qemu-system-aarch64 with KVM where it can be used, else TCG.
class HypervisorEngine {
public:
    // The engine files found on this host now (nothing is cached), with the firmware build of the
    // Secure Boot setting: the one with keys enrolled when on, one that enforces nothing when off;
    // none when something is missing.
    static std::optional<EngineFiles> locate(bool secureBoot = false);
    static std::optional<EngineFiles> locate(const QEMUDependencyService &service, bool secureBoot = false);

    // The layer's recipe over the local QEMU engine: the description's devices in description order
    // on the engine's files. Installation images (the read-only attachments) boot before the disks,
    // so the firmware never tries a network boot first.
    static QEMUMachineSetup machineSetup(const MachineConfiguration &configuration, const EngineFiles &files);

    // The root-bus PCI slot of the first installation image; further ones take the slots below it.
    static constexpr int installationImageFirstSlot = 0x1f;

    // The serial number an NVMe drive gets: stable for one machine identifier and drive index, at most
    // 20 characters.
    static QString nvmeSerial(const MachineConfiguration &configuration, int driveIndex);
};

} // namespace calvora::hypervisor
