#pragma once

#include <QString>
#include <QUuid>

#include <QCoroTask>

namespace calvora {

// The host-dependent parts of a QEMU command line.
struct QEMUHostOptions {
    QString accelerator; // "kvm" or "tcg" (HostPlatform)
    QString cpuModel;    // "host" or "max"
    QString tpmDevice;   // "tpm-crb-device" or "tpm-tis-device"

    // The host's accelerator and CPU model, and the TPM device of the given QEMU as far as it is
    // already known (QEMUDependencyService's probe); "tpm-tis-device" until the probe has answered.
    // Never runs anything.
    static QEMUHostOptions forBinary(const QString &qemuBinary);
    // The same after the probe of that QEMU has answered (it runs once per binary, without blocking).
    static QCoro::Task<QEMUHostOptions> probe(QString qemuBinary);

    bool operator==(const QEMUHostOptions &) const = default;
};

// Pieces of QEMU option values shared by both back ends. QEMU splits option values at commas, so
// every name or path inserted into one is escaped; absolute paths keep QEMU from reading a file name
// as a protocol ("nbd:…").
class QEMUArguments {
public:
    // Every comma doubled, which QEMU reads as a literal comma instead of the start of the next
    // option.
    static QString escapeOptionValue(const QString &value);

    // A "-drive" value for one of the virt machine's two flash units (firmware code or variables).
    static QString pflashDrive(const QString &path, bool readOnly);

    enum class Media { disk, readOnlyDisk, cdrom };
    // A "-drive" value for a raw image that a device takes by its id.
    static QString rawDrive(const QString &path, const QString &id, Media media);

    // "unix:<path>": the address of a Unix socket in a chardev, QMP or VNC option.
    static QString unixSocket(const QString &path);

    // The MAC address of a machine's network card number `index`, derived from the machine's
    // identity: stable across runs, different for another machine (a clone) or card, and never
    // QEMU's one default address that every machine would share. Locally administered and unicast,
    // in QEMU's "xx:xx:xx:xx:xx:xx" form.
    static QString macAddress(const QUuid &identity, int index = 0);
};

} // namespace calvora
