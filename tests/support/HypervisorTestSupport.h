#pragma once

#include "TestLog.h"
#include "TestSupport.h"

#include "models/VMConfiguration.h"
#include "base/DiagnosticLogger.h"
#include "virtualization/backend/DiskManager.h"

#include <QDir>

namespace calvora::test {

// A VM record with its bundle under the given storage root: small enough for software emulation
// (one processor, 512 MiB, an 800 × 600 display). With `withDisk` the bundle gets a sparse 1 GiB
// disk image, which the firmware finds empty, so it ends up in its UEFI shell.
inline VMConfiguration makeRecord(const QString &storageRoot, GuestOperatingSystem guestOS, bool withDisk = true,
                                  const QString &name = QStringLiteral("Test Guest"))
{
    VMConfiguration record = VMConfiguration::defaultConfiguration(name, guestOS);
    record.backend = VMBackendType::hypervisorLayer;
    record.cpuCount = 1;
    record.memorySizeBytes = 512ULL << 20;
    record.diskSizeBytes = kGiB;
    record.displayWidth = 800;
    record.displayHeight = 600;
    record.storageDirectory = VMConfiguration::bundleDirectoryURL(QUrl::fromLocalFile(storageRoot), name);
    QDir().mkpath(record.storagePath());
    if (withDisk) {
        DiskManager().createDisk(record.diskURL(), record.diskSizeBytes);
    }
    return record;
}

} // namespace calvora::test
