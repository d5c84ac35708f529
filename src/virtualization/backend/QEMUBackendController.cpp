#include "virtualization/backend/QEMUBackendController.h"

#include "host/CalvoraError.h"
#include "qemu/FirmwareVariables.h"
#include "qemu/QEMUArguments.h"
#include "qemu/QEMUBundleFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>

namespace calvora {

namespace {

namespace fs = std::filesystem;

fs::path toPath(const QString &path)
{
    return fs::path(QFile::encodeName(path).toStdString());
}

// An absolute, clean path: a stored path can never be read by QEMU as a protocol ("nbd:…") or as a
// path relative to QEMU's working directory.
QString absolutePath(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString localPath(const QUrl &url)
{
    return url.isLocalFile() ? url.toLocalFile() : url.toString();
}

} // namespace

QEMUBackendController::QEMUBackendController(QObject *parent)
    : QEMUBackendController(QEMUDependencyService(), parent)
{
}

QEMUBackendController::QEMUBackendController(QEMUDependencyService dependencyService, QObject *parent)
    : LocalQEMUController(parent), m_dependencyService(std::move(dependencyService))
{
}

QEMUBackendController::~QEMUBackendController() = default;

QEMUMachineSetup QEMUBackendController::machineSetup(const VMConfiguration &configuration, VMBuildMode mode,
                                                   std::optional<QUrl> attachISO, const QEMUDependencies &dependencies)
{
    std::optional<QString> installationImage;
    if (attachISO) {
        installationImage = localPath(*attachISO);
    } else if (mode == VMBuildMode::installation && configuration.installationMediaPath) {
        installationImage = *configuration.installationMediaPath;
    }
    const QEMUBundleFiles files = QEMUBundleFiles::forConfiguration(configuration);
    QEMUMachineSetup setup = QEMUMachineSetup::onEmulator(dependencies.qemuBinary);
    setup.name = configuration.name;
    setup.uuid = configuration.id; // the guest's SMBIOS UUID: stable across runs, new for a clone
    setup.cpuCount = configuration.cpuCount;
    setup.memoryBytes = configuration.memorySizeBytes;
    setup.firmwareCode = dependencies.uefiCode;
    setup.firmwareVariables = files.uefiVars;
    setup.displayWidth = configuration.displayWidth;
    setup.displayHeight = configuration.displayHeight;
    setup.tpm = true;
    setup.swtpmBinary = dependencies.swtpmBinary;
    setup.tpmStateDirectory = files.tpmDirectory;
    setup.serialLog = files.serialLog;
    setup.workingDirectory = configuration.storagePath();

    // The installation image boots first while installing, then the disk.
    if (installationImage) {
        const QString path = absolutePath(*installationImage);
        if (installationImage->isEmpty() || !QFileInfo::exists(path)) {
            throw CalvoraError::installationMediaUnavailable();
        }
        setup.drives.append(QEMUDrive{path, QEMUDrive::Bus::usbStorage, true, true, 1, QString()});
    }
    setup.drives.prepend(QEMUDrive{absolutePath(configuration.diskPath()), QEMUDrive::Bus::virtioBlock, false, false,
                                  installationImage ? 2 : 1, QString()});
    if (mode == VMBuildMode::installation && configuration.virtioDriversMediaPath) {
        const QString path = absolutePath(*configuration.virtioDriversMediaPath);
        if (configuration.virtioDriversMediaPath->isEmpty() || !QFileInfo::exists(path)) {
            throw CalvoraError::configurationInvalid(QStringLiteral("Virtio driver ISO could not be opened."));
        }
        setup.drives.append(QEMUDrive{path, QEMUDrive::Bus::usbStorage, true, true, 0, QString()});
    }
    if (configuration.networkMode == VMNetworkMode::nat) {
        // The card's address follows the VM's id, so a clone beside its original has its own.
        setup.networkCards.append(QEMUNetworkCard{
            true, configuration.id.isNull() ? QString() : QEMUArguments::macAddress(configuration.id)});
    }
    return setup;
}

void QEMUBackendController::configure(const VMConfiguration &configuration, VMBuildMode mode,
                                      std::optional<QUrl> attachISO)
{
    const bool secureBoot = configuration.secureBootEnabled();
    const QEMUDependencyStatus status = m_dependencyService.status(
        secureBoot ? UEFIFirmwareFlavor::secureBootWithEnrolledKeys : UEFIFirmwareFlavor::withoutSecureBoot);
    if (!status.isReady()) {
        throw CalvoraError::qemuDependenciesMissing(status.missingComponents.join(QStringLiteral(", ")));
    }
    // Keys enrolled in the template mean the firmware refuses unsigned systems: not what "off" asks.
    if (!secureBoot && status.firmwareFeatures.contains(QStringLiteral("secure-boot"))
        && status.firmwareFeatures.contains(QStringLiteral("enrolled-keys"))) {
        throw CalvoraError::configurationInvalid(
            QStringLiteral("Secure Boot is turned off for this virtual machine, but the only UEFI firmware installed "
                           "enforces it. Install a firmware without Secure Boot (package qemu-efi-aarch64), or turn "
                           "Secure Boot on in the VM's settings."));
    }
    const QEMUDependencies dependencies = *status.dependencies;
    // Everything that can refuse the record comes before anything is written.
    QEMUMachineSetup setup = machineSetup(configuration, mode, attachISO, dependencies);

    const QEMUBundleFiles files = QEMUBundleFiles::forConfiguration(configuration);
    fs::create_directories(toPath(configuration.storagePath()));
    fs::create_directories(toPath(files.tpmDirectory));
    FirmwareVariables::prepare(dependencies.uefiVarsTemplate, files.uefiVars);
    // The TPM model this QEMU offers is probed now, so it is normally known by the start.
    QEMUDependencyService::prefetchTPMDevice(dependencies.qemuBinary);

    m_configuration = configuration;
    m_dependencies = dependencies;
    setPreparedRun(std::move(setup), secureBoot, configuration.name,
                   configuration.guestOS == GuestOperatingSystem::windows11ARM64);
}

} // namespace calvora
