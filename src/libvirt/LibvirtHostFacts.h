#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace calvora {

// What a host can give an aarch64 `virt` guest, read from its libvirt domain capabilities.
struct LibvirtHostFacts {
    QString domainType = QStringLiteral("qemu"); // "kvm" when the host accelerates aarch64, else "qemu"
    QString emulator;                            // the emulator binary the host would use
    bool efiFirmware = false;                    // firmware='efi' can be chosen automatically
    QStringList tpmModels;                       // "tpm-crb", "tpm-tis", … the host offers
    bool tpmEmulator = false;                    // the TPM can be emulated (swtpm on the host)
    qint64 hostCPUCount = 0;                     // the host's logical CPUs (0: not known)
    quint64 hostMemoryBytes = 0;                 // the host's memory (0: not known)

    bool operator==(const LibvirtHostFacts &) const = default;

    // The TPM model a Windows guest gets: tpm-crb when offered, else tpm-tis; none without an
    // emulated TPM.
    std::optional<QString> tpmModel() const;

    // Reads the domain capabilities document. Throws LibvirtError when it is not one.
    static LibvirtHostFacts fromDomainCapabilities(const QString &xml);
};

// A disk of a domain on its host: its size and the free space of the storage pool that holds it.
struct LibvirtDiskRoom {
    quint64 capacityBytes = 0;
    quint64 availableBytes = 0;
    bool operator==(const LibvirtDiskRoom &) const = default;
};

} // namespace calvora
