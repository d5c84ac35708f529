#pragma once

#include "models/VMConfigurationEnums.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>

namespace calvora {

inline constexpr quint64 kGiB = quint64(1) << 30;

struct VMConfiguration;

// What a new record starts with, what a config.json may leave out, the sizes offered to the user and
// where bundles go. VMConfiguration's static members of the same meaning answer from here.
struct VMConfigurationDefaults {
    static constexpr GuestOperatingSystem guestOS = GuestOperatingSystem::linuxARM64;
    static constexpr VMBackendType backend = VMBackendType::hypervisorLayer;
    static constexpr qint64 cpuCount = 4;
    static constexpr quint64 memorySizeBytes = 8 * kGiB;
    static constexpr quint64 diskSizeBytes = 128 * kGiB;
    static constexpr VMNetworkMode networkMode = VMNetworkMode::nat;
    static constexpr qint64 displayWidth = 1920;
    static constexpr qint64 displayHeight = 1080;
    static constexpr double displayScaling = 1.0;
    // The first port of the range defaultVNCPort() spreads new VMs over.
    static constexpr qint64 firstVNCPort = 5901;

    // Secure Boot when a record does not say: always on the QEMU back end (Windows 11 needs it), on for
    // Windows guests of a libvirt host, off on the hypervisor layer (its bundles from before the
    // setting boot the firmware without it).
    static constexpr bool secureBoot(GuestOperatingSystem guest, VMBackendType backend)
    {
        return backend == VMBackendType::qemu
               || (backend == VMBackendType::libvirt && guest == GuestOperatingSystem::windows11ARM64);
    }

    static QString diskFileName() { return QStringLiteral("disk.img"); }
    static QString efiVariableStoreFileName() { return QStringLiteral("efi_vars.bin"); }
    static QString machineIdentifierFileName() { return QStringLiteral("machine_id.bin"); }

    // $HOME/Virtual Machines as a directory URL (ending in "/"). Read from $HOME on each call so a
    // changed HOME (tests, screenshot script) takes effect.
    static QUrl storageRoot();
    static QString storagePath();
    // 4, 8, 16, 24, 32 GiB in bytes.
    static QList<quint64> memoryOptions();
    // 64, 128, 256, 512, 1024 GiB in bytes.
    static QList<quint64> diskOptions();
    // 5901 + hash(id) % 100, so always 5901…6000.
    static qint64 vncPort(const QUuid &id);

    // The bundle directory's name for a VM name: name + ".vm", with "/" and ":" replaced by "-" and a
    // leading "." by "_", so the bundle is a single visible directory entry a scan finds again.
    static QString bundleDirectoryName(const QString &name);
    // parentDirectory (a directory URL or path) + bundleDirectoryName(name) as a directory URL.
    static QUrl bundleDirectoryURL(const QUrl &parentDirectory, const QString &name);

    // A new record: fresh id, the back end recommended for the guest, the defaults above, bundle in
    // storageRoot(), both dates now.
    static VMConfiguration configuration(const QString &name, GuestOperatingSystem guestOS);
};

} // namespace calvora
