#pragma once

#include "libvirt/LibvirtHostFacts.h"
#include "models/VMConfiguration.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace calvora {

// How a libvirt guest's network card is attached.
enum class LibvirtNetworkAttachment {
    none,           // no network card
    libvirtNetwork, // a virtual network of the host (for NAT: the host's "default" network)
    userMode,       // QEMU's user-mode NAT, for hosts without an active virtual network
};

// What a domain needs beside the VM's configuration: where its disk is on the host and how it
// reaches the network and the display.
struct LibvirtDomainPlan {
    QUuid uuid;
    QString name;                   // the domain's name on the host
    QString diskPool;               // the storage pool of the disk volume
    QString diskVolume;             // the disk volume's name in that pool
    std::optional<QString> installationMediaPath; // an image file on the host, attached as a CD
    std::optional<QString> driversMediaPath;      // a second CD (Windows drivers)
    LibvirtNetworkAttachment network = LibvirtNetworkAttachment::none;
    QString networkName;            // for libvirtNetwork
    QString vncPassword;            // the display's password (the protocol uses at most 8 bytes)

    bool operator==(const LibvirtDomainPlan &) const = default;
};

// The libvirt documents Calvora writes and the few facts it reads back from a domain's document.
// Every value is written through QXmlStreamWriter, so names, paths and passwords are escaped.
class LibvirtDomainXML {
public:
    // The domain document for an aarch64 `virt` guest: UEFI firmware (Secure Boot with enrolled keys
    // as the configuration chooses, by default for Windows 11), an emulated TPM for Windows 11 as the host offers it, a virtio disk on the
    // plan's volume, the network of the plan, virtio-gpu at the configured size, USB tablet and
    // keyboard, and VNC on the host's loopback behind the plan's password. Throws LibvirtError when
    // the host cannot run the guest (no UEFI firmware; Windows 11 without an emulated TPM).
    static QString domain(const VMConfiguration &configuration, const LibvirtHostFacts &host,
                          const LibvirtDomainPlan &plan);
    // The host's persistent definition `definition` with the settings of `configuration`: its title,
    // processors, memory and display size; with `secureBoot` the firmware features of its Secure Boot
    // choice (for a definition that lets libvirt pick the firmware); with `network` (the mode changed)
    // its network cards are replaced by the one of that attachment (none for none). Everything else stays as the
    // host had it (disks, display password, devices another program added). A processor topology is
    // dropped, since it would no longer add up to the count. Throws LibvirtError when the document
    // cannot be read.
    struct NetworkChoice {
        LibvirtNetworkAttachment attachment = LibvirtNetworkAttachment::none;
        QString networkName; // for libvirtNetwork
    };
    static QString withSettings(const QString &definition, const VMConfiguration &configuration,
                                std::optional<NetworkChoice> network, bool secureBoot);
    // The definition lets libvirt pick the UEFI firmware by its features (os firmware='efi'), so the
    // Secure Boot choice can be changed; false for one that names its firmware files itself.
    static bool choosesFirmwareByFeatures(const QString &definition);
    // The Secure Boot feature the definition asks of its firmware; none when it does not say.
    static std::optional<bool> secureBootFeature(const QString &definition);
    // A raw, sparse volume of the given size.
    static QString volume(const QString &name, quint64 capacityBytes);

    // A domain name the host accepts for a VM name: letters, digits, '.', '_' and '-' kept, anything
    // else as '-', "vm" before a name that does not start with a letter or digit, followed by '-' and
    // the first eight hex digits of the id, so two VMs of the same name never clash on one host.
    static QString domainName(const QString &vmName, const QUuid &id);
    // Eight printable ASCII characters from the system's random source.
    static QString makeVNCPassword();

    // From a domain document (read with its secure parts): the VNC password, the VNC port the
    // running domain listens on (none before it runs or with autoport unresolved), and the disk
    // volumes (pool, volume) it uses.
    static std::optional<QString> vncPassword(const QString &domainXML);
    static std::optional<int> vncPort(const QString &domainXML);
    // The guest architecture (domain/os/type@arch); empty when the document names none.
    static QString architecture(const QString &domainXML);
    struct VolumeRef {
        QString pool;
        QString volume;
        bool operator==(const VolumeRef &) const = default;
    };
    static QList<VolumeRef> diskVolumes(const QString &domainXML);
    // Where a disk (device "disk", not a CD) of a domain keeps its data: a volume of a pool
    // (<source pool volume>), or a file or block device on the host (<source file> / <source dev>).
    struct DiskSource {
        QString pool;
        QString volume;
        QString path;
        bool isBlockDevice = false; // path is a device, not a file
        bool isVolume() const { return !pool.isEmpty() && !volume.isEmpty(); }
        bool operator==(const DiskSource &) const = default;
    };
    // The domain's disks in the document's order; those of other kinds (network disks) are left out.
    static QList<DiskSource> disks(const QString &domainXML);
};

} // namespace calvora
