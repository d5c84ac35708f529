/*
 * Builds the machine description in one pass: the record is validated, the identifier and variable
 * store are loaded or created, devices are appended, and the finished description is checked
 * against the same capabilities. Disk files are reached through the shared DiskManager and its
 * file service. The builder's own members are not changed by a build, so one builder can serve
 * several records.
 */
#include "virtualization/backend/VMConfigurationBuilder.h"
#include "host/VMConfigurationValidator.h"

#include "host/HypervisorCapabilities.h"
#include "platform/hypervisor/HypervisorError.h"
#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"
#include "virtualization/backend/DiskManager.h"

namespace calvora {

using namespace hypervisor;

VMConfigurationBuilder::VMConfigurationBuilder() : VMConfigurationBuilder(nullptr) {}

// Null arguments are replaced here, so build() can dereference both pointers without checking
// them.
VMConfigurationBuilder::VMConfigurationBuilder(std::shared_ptr<DiskManager> diskManager, NetworkManager networkManager,
                                               std::shared_ptr<const HypervisorCapabilities> capabilities)
    : m_diskManager(diskManager ? std::move(diskManager) : std::make_shared<DiskManager>()),
      m_networkManager(networkManager),
      m_capabilities(capabilities ? std::move(capabilities) : HypervisorCapabilities::host())
{
}

VMConfigurationBuilder::~VMConfigurationBuilder() = default;

MachineConfiguration VMConfigurationBuilder::build(const VMConfiguration &configuration, VMBuildMode mode,
                                                   std::optional<QUrl> attachISO) const
{
    // Runs before anything touches the disk, so a refused record leaves no identifier or variable
    // store files behind.
    VMConfigurationValidator(m_capabilities).validate(configuration);

    MachineConfiguration description;
    description.name = configuration.name;
    description.cpuCount = configuration.cpuCount;
    description.memorySize = configuration.memorySizeBytes;
    description.platform = GenericPlatformConfiguration{
        m_diskManager->loadOrCreateMachineIdentifier(configuration.machineIdentifierURL())};
    // One value goes to both the variable store and the boot loader, so the two cannot disagree
    // about Secure Boot.
    const bool secureBoot = configuration.secureBootEnabled();
    description.bootLoader = EFIBootLoader{
        m_diskManager->loadOrCreateEFIVariableStore(configuration.efiVariableStoreURL(), secureBoot), secureBoot};

    // An attached image wins in either mode. Without one, the record's own media is used only for
    // installation, so a normal boot gets no image.
    std::optional<QUrl> installationImage = attachISO;
    if (!installationImage && mode == VMBuildMode::installation) {
        installationImage = configuration.installationMediaURL();
    }

    const FileService &files = m_diskManager->fileService();
    // A missing disk file is no error here: the disk is left out, and the machine can still start
    // from an image.
    if (files.exists(configuration.diskPath())) {
        DiskImageStorageDeviceAttachment disk = m_diskManager->makeAttachment(configuration.diskURL(), false);
        description.storageDevices.append(configuration.guestOS == GuestOperatingSystem::linuxARM64
                                              ? StorageDeviceConfiguration::virtioBlock(std::move(disk))
                                              : StorageDeviceConfiguration::nvmeController(std::move(disk)));
    }
    if (installationImage) {
        const QString imagePath = installationImage->toLocalFile();
        // toLocalFile() gives an empty string for a URL that is not a local file, so such an image
        // is refused the same way as a missing one.
        if (imagePath.isEmpty() || !files.exists(imagePath)) {
            throw CalvoraError::installationMediaUnavailable();
        }
        description.storageDevices.append(
            StorageDeviceConfiguration::virtioBlock(m_diskManager->makeAttachment(*installationImage, true)));
    }
    // Reached with an empty list when, for example, a normal boot has no disk file and no attached
    // image.
    if (description.storageDevices.isEmpty()) {
        throw CalvoraError::configurationInvalid(QStringLiteral("At least one storage device is required."));
    }

    if (configuration.networkMode == VMNetworkMode::nat) {
        description.networkDevices.append(m_networkManager.makeNetworkDevice(VMNetworkMode::nat));
    }
    description.graphicsDevices.append(
        GraphicsDeviceConfiguration{{GraphicsScanoutConfiguration{configuration.displayWidth, configuration.displayHeight}}});
    description.pointingDevices.append(PointingDeviceConfiguration{});
    description.keyboards.append(KeyboardConfiguration{});
    // The firmware's messages land in the bundle's serial log, where its boot problems are read.
    description.serialLog = configuration.serialLogPath();

    // Only a HypervisorError is turned into the application's own error type, keeping its
    // description; other exceptions pass through unchanged.
    try {
        description.validate(*m_capabilities);
    } catch (const HypervisorError &error) {
        throw CalvoraError::configurationInvalid(error.description());
    }

    logInfo(QStringLiteral("VM configuration validated for ") + configuration.name + QStringLiteral(" (")
            + (mode == VMBuildMode::installation ? QStringLiteral("installation") : QStringLiteral("normalBoot"))
            + QStringLiteral(")"));
    return description;
}

} // namespace calvora
