#pragma once

#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

namespace calvora {

// A reason the UEFI firmware (edk2) gives on the serial console for not starting a system: a boot
// option it refused to load or start (Secure Boot turned the unsigned loader away), or no boot
// option left at all. The firmware's own applications (its shell, which Secure Boot refuses as well)
// do not count: they are what it falls back to, not what the user asked it to start.
struct FirmwareBootProblem {
    enum class Kind { imageRefused, nothingBootable };

    Kind kind = Kind::nothingBootable;
    // imageRefused: the refused option is on the attached installation image: a USB device (the
    // virtual disk is a PCI device), or a PCI device in one of the installation media's slots.
    bool onInstallationMedia = false;

    bool operator==(const FirmwareBootProblem &) const = default;

    // The problem one line of serial output reports (escape sequences and a trailing "\r" allowed);
    // none for any other line. `installationMediaSlots`: the root-bus PCI slots of the machine's
    // installation images.
    static std::optional<FirmwareBootProblem> fromLogLine(QByteArrayView line,
                                                          const QList<int> &installationMediaSlots = {});

    // The sentence for the user; it points to the VM's Secure Boot setting where turning it off helps.
    QString sentence(bool secureBoot) const;

    // A refusal says more than the "nothing bootable" that follows it.
    bool outranks(const FirmwareBootProblem &other) const
    {
        return kind == Kind::imageRefused && other.kind == Kind::nothingBootable;
    }
};

} // namespace calvora
