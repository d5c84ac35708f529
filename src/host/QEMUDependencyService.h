#pragma once

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <optional>

namespace calvora {

// The four host files the QEMU back end needs, as absolute paths.
struct QEMUDependencies {
    QString qemuBinary;       // qemu-system-aarch64
    QString swtpmBinary;      // swtpm
    QString uefiCode;         // UEFI code image, used read-only
    QString uefiVarsTemplate; // UEFI variables template, copied once per VM

    // Both programs are executable files and both firmware files exist, checked now.
    bool isComplete() const;

    bool operator==(const QEMUDependencies &) const = default;
};

struct QEMUDependencyStatus {
    std::optional<QEMUDependencies> dependencies; // present only when all four files were found
    QStringList missingComponents;                // names of what was not found, in fixed order
    QString installHint;
    // The feature list of the firmware descriptor the code and template came from ("secure-boot",
    // "enrolled-keys", …); empty when they were found by their file names.
    QStringList firmwareFeatures;

    // Dependencies present and still complete on disk.
    bool isReady() const;
};

// Which UEFI build a caller would like when several are installed: a VM's Secure Boot setting picks
// one on either local back end.
enum class UEFIFirmwareFlavor {
    secureBootWithEnrolledKeys, // Secure Boot on (Windows 11 wants it)
    withoutSecureBoot,          // Secure Boot off
};

// An aarch64 UEFI code image and the variables template that belongs to it.
struct UEFIFirmware {
    QString code;
    QString varsTemplate;
    QString descriptorPath; // the firmware descriptor it came from; empty when found by file name
    QStringList features;   // the descriptor's feature list (empty when found by file name)

    bool operator==(const UEFIFirmware &) const = default;
};

// The host files the hypervisor layer's engine runs on: the emulator and an aarch64 UEFI firmware of
// one flavour (code image used read-only, variables template copied once per machine).
struct HypervisorEngineFiles {
    QString emulator;
    QString firmwareCode;
    QString firmwareVarsTemplate;

    bool operator==(const HypervisorEngineFiles &) const = default;
};

// Finds QEMU, swtpm and the aarch64 UEFI firmware under the installation prefixes, freshly on every
// call (tools installed while Calvora runs are seen at once; firmware descriptors are parsed again
// only when their files changed, see FirmwareDescriptors). The prefixes and
// the root they are resolved against can be replaced, so tests can search fake prefix trees.
// Finding a QEMU also starts the probe of its TPM device (below), so its answer is there when a
// machine is started.
class QEMUDependencyService {
public:
    // The host platform's prefixes under "/".
    QEMUDependencyService();
    // `root` is prepended to every prefix and to the paths inside firmware descriptors; an empty root
    // means "/".
    explicit QEMUDependencyService(QStringList prefixes, QString root = QString());

    // Everything the QEMU back end needs; firmware of the Secure Boot flavour when there is a choice.
    QEMUDependencyStatus status() const;
    QEMUDependencyStatus status(UEFIFirmwareFlavor flavor) const;

    // Single look-ups (the first prefix that has the program wins).
    std::optional<QString> findQEMUBinary() const;
    std::optional<QString> findSWTPMBinary() const;
    // A matching code + variables pair: the well-known file names under each prefix first, then the
    // QEMU firmware descriptors (share/qemu/firmware/*.json) of each prefix in file-name order,
    // preferring the given flavour and otherwise taking the first usable descriptor; without Secure
    // Boot, a build whose variables have no keys enrolled (so it enforces nothing) comes before one
    // with keys.
    std::optional<UEFIFirmware> findUEFIFirmware(UEFIFirmwareFlavor flavor) const;

    // The emulator and a firmware of the flavour (findUEFIFirmware); none when either is missing.
    std::optional<HypervisorEngineFiles> findHypervisorEngineFiles(
        UEFIFirmwareFlavor flavor = UEFIFirmwareFlavor::withoutSecureBoot) const;

    const QStringList &prefixes() const { return m_prefixes; }
    const QString &root() const { return m_root; }

    // The TPM device the QEMU binary's "virt" machine offers: "tpm-crb-device" when it lists one,
    // else "tpm-tis-device". QEMU is asked ("-machine virt -device help") once per binary path and
    // modification time, as a child process the calling (main) thread only awaits, never blocks on;
    // calls during a probe share it. A probe that fails or takes longer than tpmProbeTimeoutMs
    // answers "tpm-tis-device" and is not remembered.
    static QCoro::Task<QString> tpmDevice(QString qemuBinary);
    // The remembered answer for the binary as it is now, if a probe has given one.
    static std::optional<QString> knownTPMDevice(const QString &qemuBinary);
    // Starts the probe for the binary unless its answer is known or a probe is under way.
    static void prefetchTPMDevice(const QString &qemuBinary);
    // The choice for a "-machine virt -device help" listing.
    static QString tpmDeviceFromDeviceHelp(const QString &deviceHelpOutput);
    static constexpr int tpmProbeTimeoutMs = 10000;

    // Names used in missingComponents, in their fixed order.
    static QString qemuComponentName();
    static QString swtpmComponentName();
    static QString uefiCodeComponentName();
    static QString uefiVarsComponentName();

private:
    QString resolve(const QString &absolutePath) const;

    QStringList m_prefixes;
    QString m_root;
};

} // namespace calvora
