#pragma once

#include "host/VMConfigurationValidator.h"
#include "virtualization/LibvirtHost.h"
#include "models/VMConfiguration.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <optional>

class QTimer;

namespace calvora {

class AppState;
class LibvirtConnectionList;
class VMCreationProgress;
class VMManager;
class VirtualMachine;
class WindowRouter;

// The answers of the create-VM sheet, from the values a new sheet starts with to the configuration
// they make, and the creation itself. Every setter that changes a value emits changed(). Also the
// one place where an installation is begun and its console opened, for the sheet and the library card.
class CreateVMModel : public QObject {
    Q_OBJECT
public:
    explicit CreateVMModel(AppState *appState, QObject *parent = nullptr);

    AppState *appState() const;
    // The CPU counts and memory sizes a VM of the chosen guest may have here: its back end's ranges,
    // the validator's (1 core and 512 MiB only without an application state). On a libvirt host, up
    // to the host's own cores and memory once they are read from it; until then, or when they cannot
    // be read, what the validator lets a libvirt VM have.
    VMHardwareRanges hardwareRanges() const;
    // The CPU counts of hardwareRanges(), never empty (the stepper needs a value).
    CPUCountRange cpuCountRange() const;
    // The largest new disk offered, in whole GiB: the free space of the volume the bundle goes to
    // (the nearest existing folder of the storage location), at least 1 GiB. On a libvirt host the
    // disk is a volume of its storage pool: libvirtMaximumDiskBytes.
    quint64 maximumDiskBytes() const;
    // The largest disk offered for a VM on a libvirt host (sparse, so it takes room only as written).
    static constexpr quint64 libvirtMaximumDiskBytes = 4096 * kGiB;

    // Where the VM runs: none for this computer, else the address of a connection of the
    // application's libvirt connection list. A connection removed from the list meanwhile brings the
    // choice back to this computer.
    const std::optional<QString> &libvirtConnectionURI() const { return m_libvirtConnectionURI; }
    void setLibvirtConnectionURI(const std::optional<QString> &uri);
    bool runsOnLibvirtHost() const { return m_libvirtConnectionURI.has_value(); }
    // The libvirt connections the VM may run on (the application's list, followed as it changes).
    LibvirtConnectionList *libvirtConnections() const { return m_connections; }
    // The name of the host the VM runs on: "This computer", or the connection's name.
    QString hostName() const;
    // What is known of the chosen libvirt host's size, read when it is chosen (its connection opened
    // off the window's thread): still being read, known, or not to be had.
    enum class HostSize { reading, known, unknown };
    HostSize hostSize() const;
    // A sentence on the chosen libvirt host's size for the hardware step; empty on this computer.
    QString hostSizeNote() const;

    // The installation images already in the active storage pools of the chosen libvirt host, listed
    // when it is chosen (off the window's thread): still being listed, listed, or not to be had
    // (hostImagesProblem() says why). Empty on this computer.
    enum class HostImages { reading, listed, unavailable };
    HostImages hostImagesState() const;
    const QList<LibvirtImageVolume> &hostImages() const { return m_hostImages; }
    const QString &hostImagesProblem() const { return m_hostImagesProblem; }
    // Lists the chosen host's images again (after one was copied there meanwhile).
    void refreshHostImages();
    // The installation image chosen among hostImages(): used where it is, not uploaded, and never
    // deleted by Calvora. Choosing one clears the local ISO and the other way round; another host
    // clears it (see droppedHostImageNote()).
    const std::optional<LibvirtImageVolume> &hostImage() const { return m_hostImage; }
    void setHostImage(const LibvirtImageVolume &image);
    // Why the media step needs an answer again: the image chosen there was on the host chosen before.
    const QString &droppedHostImageNote() const { return m_droppedHostImageNote; }

    GuestOperatingSystem guestOS() const { return m_guestOS; }
    // Another guest also replaces the name with that guest's default name.
    void setGuestOS(GuestOperatingSystem guestOS);
    InstallationMediaType mediaType() const { return m_mediaType; }
    void setMediaType(InstallationMediaType type);
    const std::optional<QUrl> &isoURL() const { return m_isoURL; }
    void setISOURL(const QUrl &url);
    const std::optional<QUrl> &virtioDriversURL() const { return m_virtioDriversURL; }
    void setVirtioDriversURL(const QUrl &url);
    qint64 cpuCount() const { return m_cpuCount; }
    void setCPUCount(qint64 count);
    quint64 memoryBytes() const { return m_memoryBytes; }
    void setMemoryBytes(quint64 bytes);
    quint64 diskBytes() const { return m_diskBytes; }
    void setDiskBytes(quint64 bytes);
    VMNetworkMode networkMode() const { return m_networkMode; }
    void setNetworkMode(VMNetworkMode mode);
    const QString &vmName() const { return m_vmName; }
    void setVMName(const QString &name);
    const QUrl &storageLocation() const { return m_storageLocation; }
    void setStorageLocation(const QUrl &location);
    bool startInstallationAfterCreate() const { return m_startInstallationAfterCreate; }
    void setStartInstallationAfterCreate(bool start);

    // The name a new VM of this guest starts with.
    static QString defaultName(GuestOperatingSystem guest);
    // The media step is answered: a media type other than "ISO file", or an ISO chosen.
    bool hasInstallationMedia() const;
    // The name is more than white space.
    bool hasName() const;
    // Why the name cannot be used, or none: it is blank, too long for the bundle's folder, or a VM of
    // that name already has its bundle in the storage location (where creating it would fail).
    std::optional<QString> nameProblem() const;
    // A warning when the new disk may grow larger than the free space where its bundle goes (the
    // image is sparse, so creating it still works); none otherwise or when that cannot be told.
    std::optional<QString> diskSpaceWarning() const;
    // Creating will also begin the installation: asked for, and an image chosen.
    bool startsInstallation() const;
    // The configuration a creation hands to the manager now.
    VMConfiguration configuration() const;

    // Creates the VM from the answers and selects it; throws when it could not be created. When the
    // answers ask for it, then begins its installation and opens its console. A failure of that second
    // part is returned, not thrown: the VM exists by then and creating it again would fail.
    // `progress`, when given, follows the upload of the images to a libvirt host and can cancel it.
    static QCoro::Task<std::optional<QString>> create(QPointer<CreateVMModel> model, QPointer<WindowRouter> router,
                                                      QPointer<VMCreationProgress> progress = {});

    // Begins the installation of the VM with the image its configuration names and, once it has
    // started, asks the router once for the VM's console. Throws what the manager throws; then no
    // console is asked for.
    static QCoro::Task<> installThenOpenConsole(QPointer<VMManager> manager, QPointer<VirtualMachine> vm,
                                                QPointer<WindowRouter> router);

Q_SIGNALS:
    void changed();

private:
    template <typename T>
    void assign(T &field, const T &value);
    // Opens the connection to `uri`, reads the host's cores and memory and, when `uri` is still the
    // chosen host, takes them as its limits.
    // Then lists its installation images (unless `imagesOnly`, which reads only those).
    static QCoro::Task<> readHost(QPointer<CreateVMModel> model, QString uri, bool imagesOnly);
    // Brings the CPU count, memory and disk size inside what hardwareRanges() and maximumDiskBytes()
    // allow now; true when one of them changed.
    bool clampSizes();

    QPointer<AppState> m_appState;
    LibvirtConnectionList *m_connections = nullptr;
    std::optional<QString> m_libvirtConnectionURI;
    // The chosen host's logical CPUs and memory once read (0: not known), or why they are not.
    qint64 m_hostCPUs = 0;
    quint64 m_hostMemoryBytes = 0;
    QString m_hostSizeProblem;
    bool m_readingHostSize = false;
    bool m_readingHostImages = false;
    quint64 m_hostImagesGeneration = 0; // a later listing makes the answer of an earlier one stale
    QList<LibvirtImageVolume> m_hostImages;
    QString m_hostImagesProblem;
    std::optional<LibvirtImageVolume> m_hostImage;
    QString m_droppedHostImageNote;
    GuestOperatingSystem m_guestOS = GuestOperatingSystem::windows11ARM64;
    InstallationMediaType m_mediaType = InstallationMediaType::iso;
    std::optional<QUrl> m_isoURL;
    std::optional<QUrl> m_virtioDriversURL;
    qint64 m_cpuCount = VMConfigurationDefaults::cpuCount;
    quint64 m_memoryBytes = VMConfigurationDefaults::memorySizeBytes;
    quint64 m_diskBytes = VMConfigurationDefaults::diskSizeBytes;
    VMNetworkMode m_networkMode = VMConfigurationDefaults::networkMode;
    QString m_vmName;
    QUrl m_storageLocation;
    bool m_startInstallationAfterCreate = true;
};

} // namespace calvora
