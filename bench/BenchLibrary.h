#pragma once

// Writes a library of generated bundles for the benchmarks: `count` VMs, Linux and Windows guests
// alternating, each with its config.json, metadata.json and a sparse disk image.

#include "models/VMStorage.h"
#include "virtualization/backend/DiskManager.h"

#include <QString>
#include <QUrl>

namespace calvora::bench {

inline void writeLibrary(const QString &root, int count)
{
    const VMStorage storage(root);
    storage.ensureRootDirectory();
    const DiskManager disks;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("Bench VM %1").arg(i, 4, 10, QLatin1Char('0'));
        const GuestOperatingSystem guest = i % 2 ? GuestOperatingSystem::windows11ARM64 : GuestOperatingSystem::linuxARM64;
        VMConfiguration configuration = VMConfiguration::defaultConfiguration(name, guest);
        configuration.storageDirectory = VMConfiguration::bundleDirectoryURL(QUrl::fromLocalFile(root + '/'), name);
        VMPersistedMetadata metadata;
        metadata.installationState = VMInstallationState::completed;
        storage.save(configuration, metadata);
        disks.createDisk(configuration.diskURL(), configuration.diskSizeBytes);
    }
}

} // namespace calvora::bench
