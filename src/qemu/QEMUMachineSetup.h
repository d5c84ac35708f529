#pragma once

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace calvora {

// One drive of a local machine: a raw image on a bus.
struct QEMUDrive {
    enum class Bus { virtioBlock, nvme, usbStorage };

    QString path; // absolute
    Bus bus = Bus::virtioBlock;
    bool readOnly = false;
    bool cdrom = false;     // shown to the guest as an optical disc
    int bootIndex = 0;      // the firmware's boot order, 1 first; 0: not a boot device
    QString serial;         // NVMe drives need one
    // A PCI drive's slot on the root bus, so the firmware's words about it can be told apart from
    // the other drives'; 0: the next free slot.
    int pciSlot = 0;

    bool operator==(const QEMUDrive &) const = default;
};

// One virtio network card; `userNetwork` connects it to the host's shared (user-mode) network, else
// its cable is unplugged.
struct QEMUNetworkCard {
    bool userNetwork = true;
    QString macAddress; // empty: QEMU's default

    bool operator==(const QEMUNetworkCard &) const = default;
};

// Everything one local run of qemu-system-aarch64 is made of. Both local back ends describe their
// machines with it; what differs between them (TPM, firmware, devices) is only data here.
struct QEMUMachineSetup {
    // A machine on `emulator` with this host's accelerator and CPU model (HostPlatform).
    static QEMUMachineSetup onEmulator(const QString &emulator);

    QString emulator;    // qemu-system-aarch64
    QString accelerator; // "kvm" or "tcg"
    QString cpuModel;    // "host" or "max"
    QString name;        // the guest's name for QEMU; empty: none
    QUuid uuid;          // the guest's SMBIOS system UUID; null: none
    qint64 cpuCount = 1;
    quint64 memoryBytes = quint64(128) << 20;

    QString firmwareCode;      // read-only flash
    QString firmwareVariables; // the machine's own variables (FirmwareVariables::prepare)

    QList<QEMUDrive> drives;
    QList<QEMUNetworkCard> networkCards;
    qint64 displayWidth = 0; // the virtio GPU's resolution; 0: QEMU's default
    qint64 displayHeight = 0;

    // A TPM 2.0 (swtpm) beside the machine, with its state in tpmStateDirectory.
    bool tpm = false;
    QString swtpmBinary;
    QString tpmStateDirectory;

    QString serialLog; // where the guest's serial console is written; empty: nowhere
    QString workingDirectory;

    bool operator==(const QEMUMachineSetup &) const = default;
};

} // namespace calvora
