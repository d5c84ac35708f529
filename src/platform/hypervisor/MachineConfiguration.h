#pragma once

#include "platform/hypervisor/EFIVariableStore.h"
#include "platform/hypervisor/MachineIdentifier.h"

#include <QList>
#include <QString>

#include <optional>

namespace calvora::hypervisor {

class HypervisorCapabilities;

// ---- Platform and boot ----

// A generic ARM64 platform with a stable identity.
struct GenericPlatformConfiguration {
    MachineIdentifier machineIdentifier;
    bool operator==(const GenericPlatformConfiguration &) const = default;
};

// UEFI boot with a persistent variable store. With Secure Boot the engine boots the firmware build
// whose variables have keys enrolled (it starts only signed systems), else one that enforces nothing;
// the store must have been made from the template of that same build.
struct EFIBootLoader {
    EFIVariableStore variableStore;
    bool secureBoot = false;
    bool operator==(const EFIBootLoader &) const = default;
};

// ---- Storage ----

// A disk image file opened for a machine, read-only or read-write.
class DiskImageStorageDeviceAttachment {
public:
    // Opens the image at `path` (made absolute) the way the machine will use it; fails with
    // HypervisorError when it is not a regular file or cannot be opened so.
    static DiskImageStorageDeviceAttachment open(const QString &path, bool readOnly);

    const QString &path() const { return m_path; }
    bool isReadOnly() const { return m_readOnly; }

    bool operator==(const DiskImageStorageDeviceAttachment &) const = default;

private:
    DiskImageStorageDeviceAttachment(QString path, bool readOnly) : m_path(std::move(path)), m_readOnly(readOnly) {}
    QString m_path;
    bool m_readOnly;
};

enum class StorageDeviceKind { virtioBlock, nvmeController };

struct StorageDeviceConfiguration {
    StorageDeviceKind kind;
    DiskImageStorageDeviceAttachment attachment;

    static StorageDeviceConfiguration virtioBlock(DiskImageStorageDeviceAttachment attachment)
    {
        return {StorageDeviceKind::virtioBlock, std::move(attachment)};
    }
    static StorageDeviceConfiguration nvmeController(DiskImageStorageDeviceAttachment attachment)
    {
        return {StorageDeviceKind::nvmeController, std::move(attachment)};
    }
    bool operator==(const StorageDeviceConfiguration &) const = default;
};

// ---- Network ----

// Outgoing traffic shared through the host (user-mode networking); no address or MAC address is set,
// so the engine's defaults apply.
enum class NetworkDeviceAttachment { nat };

// A virtio network card; without an attachment it is a card whose cable is not plugged in.
struct NetworkDeviceConfiguration {
    std::optional<NetworkDeviceAttachment> attachment;
    bool operator==(const NetworkDeviceConfiguration &) const = default;
};

// ---- Display and input ----

struct GraphicsScanoutConfiguration {
    qint64 widthInPixels = 0;
    qint64 heightInPixels = 0;
    bool operator==(const GraphicsScanoutConfiguration &) const = default;
};

// A virtio graphics device.
struct GraphicsDeviceConfiguration {
    QList<GraphicsScanoutConfiguration> scanouts;
    bool operator==(const GraphicsDeviceConfiguration &) const = default;
};

// A USB pointing device that reports absolute screen coordinates (a tablet).
struct PointingDeviceConfiguration {
    bool operator==(const PointingDeviceConfiguration &) const = default;
};

// A USB keyboard.
struct KeyboardConfiguration {
    bool operator==(const KeyboardConfiguration &) const = default;
};

// ---- The description ----

inline constexpr quint64 kMiB = quint64(1) << 20;

// Everything a machine is made of. Fill it in, then validate() before making a Machine from it.
struct MachineConfiguration {
    QString name; // how the engine names the machine; empty: no name
    qint64 cpuCount = 1;
    quint64 memorySize = 128 * kMiB;
    std::optional<GenericPlatformConfiguration> platform;
    std::optional<EFIBootLoader> bootLoader;
    QList<StorageDeviceConfiguration> storageDevices;
    QList<NetworkDeviceConfiguration> networkDevices;
    QList<GraphicsDeviceConfiguration> graphicsDevices;
    QList<PointingDeviceConfiguration> pointingDevices;
    QList<KeyboardConfiguration> keyboards;
    // A serial port whose output goes to this file (the firmware's messages among it); empty: none.
    QString serialLog;

    bool operator==(const MachineConfiguration &) const = default;

    // Throws HypervisorError with one sentence for the first fault: CPU count or memory outside the
    // allowed ranges, memory not a whole number of MiB, no platform, no boot loader, more than one
    // graphics device or not exactly one scanout of 1 … 8192 pixels each way, an attached image that
    // cannot be read, or the engine not installed. Uses the host's capabilities unless given others.
    void validate() const;
    void validate(const HypervisorCapabilities &capabilities) const;

    static constexpr qint64 maximumScanoutSide = 8192;
};

} // namespace calvora::hypervisor
