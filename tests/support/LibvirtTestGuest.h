#pragma once

#include "models/VMConfiguration.h"

#include <QImage>
#include <QString>

// The small guest the libvirt tests and benchmarks run: UEFI starts, finds nothing to boot on its
// empty disk and shows its screen.
namespace calvora::test {

inline VMConfiguration smallLibvirtGuest(const QString &name)
{
    VMConfiguration configuration = VMConfiguration::defaultConfiguration(name, GuestOperatingSystem::linuxARM64);
    configuration.cpuCount = 1;
    configuration.memorySizeBytes = 512ull << 20;
    configuration.diskSizeBytes = 64ull << 20;
    configuration.networkMode = VMNetworkMode::disconnected;
    configuration.displayWidth = 800;
    configuration.displayHeight = 600;
    return configuration;
}

// True when the picture shows anything but one colour (the firmware has drawn its screen).
inline bool showsSomething(const QImage &image)
{
    if (image.isNull()) {
        return false;
    }
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) {
            if (image.pixel(x, y) != first) {
                return true;
            }
        }
    }
    return false;
}

} // namespace calvora::test
