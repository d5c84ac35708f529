#pragma once

#include "models/VMConfigurationEnums.h"

#include <QString>

#include <optional>

namespace calvora {

// The hardware of an existing domain, read from its document, for a library entry made from it.
// Each value is empty when the document does not say it (or says something out of range).
struct LibvirtDomainHardware {
    QString architecture;           // domain/os/type@arch, "aarch64" for ARM64 guests
    QString title;                  // domain/title
    std::optional<qint64> cpuCount; // domain/vcpu (its "current" when it has one)
    std::optional<quint64> memorySizeBytes;  // domain/memory with its unit
    std::optional<qint64> displayWidth;      // the first video model's resolution
    std::optional<qint64> displayHeight;
    std::optional<VMNetworkMode> networkMode; // nat with a network card, disconnected without one
    // The capacity of the first disk: not in the document, the disk's host reports it.
    std::optional<quint64> diskSizeBytes;
    // Windows 11 when the operating-system metadata names Windows or, without such metadata, the
    // domain has a TPM; otherwise Linux.
    GuestOperatingSystem guestOS = GuestOperatingSystem::linuxARM64;

    bool operator==(const LibvirtDomainHardware &) const = default;

    static LibvirtDomainHardware fromDomainXML(const QString &domainXML);
};

} // namespace calvora
