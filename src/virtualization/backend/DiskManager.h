#pragma once

#include "platform/hypervisor/EFIVariableStore.h"
#include "platform/hypervisor/MachineConfiguration.h"
#include "platform/hypervisor/MachineIdentifier.h"
#include "base/FileService.h"
#include "host/CalvoraError.h"
#include "host/QEMUDependencyService.h"

#include <QString>
#include <QUrl>

namespace calvora {

// What a disk image occupies: the size the configuration asks for and the bytes allocated on disk.
struct DiskInfo {
    QUrl url;
    quint64 maximumSizeBytes = 0;
    quint64 actualUsageBytes = 0;
    bool operator==(const DiskInfo &) const = default;
};

class DiskManagerError : public DescribedError {
public:
    enum class Kind { creationFailed, attachmentFailed, diskNotFound, expansionFailed, shrinkRefused };
    explicit DiskManagerError(Kind kind);
    static DiskManagerError creationFailed() { return DiskManagerError(Kind::creationFailed); }
    static DiskManagerError attachmentFailed() { return DiskManagerError(Kind::attachmentFailed); }
    // "Virtual disk could not be attached. <reason>"
    static DiskManagerError attachmentFailed(const QString &reason);
    static DiskManagerError diskNotFound() { return DiskManagerError(Kind::diskNotFound); }
    static DiskManagerError expansionFailed() { return DiskManagerError(Kind::expansionFailed); }
    // "Virtual disk could not be expanded: <reason>"
    static DiskManagerError expansionFailed(const QString &reason);
    // A smaller size than the image has: the guest's data at the end would be cut off.
    static DiskManagerError shrinkRefused(quint64 currentBytes, quint64 requestedBytes);
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// Owns the files of a bundle that hold the machine itself: the raw disk image, the UEFI variable store
// and the machine identifier. Creates them when missing, opens them when present; never deletes them.
class DiskManager {
public:
    // `varsTemplatePath` empty: a new variable store copies the template of the firmware build its
    // Secure Boot setting boots, as the host has it installed; else every new store copies that file.
    explicit DiskManager(FileService fileService = {}, QString varsTemplatePath = QString());
    // New variable stores copy the templates of the firmware builds `firmwareHost` finds.
    DiskManager(FileService fileService, QEMUDependencyService firmwareHost);

    // Creates a sparse raw image of `sizeBytes` (length set, nothing written), creating the parent
    // directory first. An existing file is left exactly as it is. File-system errors are passed on;
    // a failure leaves neither an image nor the folders this call made.
    void createDisk(const QUrl &url, quint64 sizeBytes) const;
    // Throws DiskManagerError::diskNotFound when there is no file at `url`.
    DiskInfo diskInfo(const QUrl &url, quint64 maximumSizeBytes) const;
    // Opens the existing store, or creates one from the variables template of the firmware build the
    // Secure Boot setting boots (HypervisorEngine::locate); a failed creation throws
    // CalvoraError::internalError with a sentence that names the store and the system's reason.
    hypervisor::EFIVariableStore loadOrCreateEFIVariableStore(const QUrl &url, bool secureBoot) const;
    // Reads the identifier stored at `url`; a missing or damaged file is replaced by a new identifier.
    hypervisor::MachineIdentifier loadOrCreateMachineIdentifier(const QUrl &url) const;
    // Makes the raw image at `url` `newSizeBytes` long by setting its length, so the new part is a hole
    // (nothing is written; the allocated size stays as it was). The same length is success without a
    // change. Throws DiskManagerError: diskNotFound, shrinkRefused for a smaller size (the image is
    // left as it is), expansionFailed with the system's reason. Only for an image no guest uses.
    void expandDisk(const QUrl &url, quint64 newSizeBytes) const;
    // Takes back an expansion whose record could not be saved: sets the image's length back to
    // `previousSizeBytes`, but only while it still has `expandedSizeBytes`. Never throws.
    void revertExpansion(const QUrl &url, quint64 previousSizeBytes, quint64 expandedSizeBytes) const;
    // Throws DiskManagerError::attachmentFailed with the reason (missing, no permission, locked by
    // another process, not a file) when the image cannot be opened as asked.
    hypervisor::DiskImageStorageDeviceAttachment makeAttachment(const QUrl &url, bool readOnly) const;

    const FileService &fileService() const { return m_files; }

private:
    FileService m_files;
    QString m_varsTemplatePath;
    QEMUDependencyService m_firmwareHost;
};

} // namespace calvora
