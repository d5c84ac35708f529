#pragma once

#include "base/RecordCoding.h"
#include "models/VMConfigurationCodec.h"
#include "models/VMConfigurationDefaults.h"
#include "models/VMConfigurationEnums.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>

namespace calvora {

// A volume in a storage pool of a libvirt host, by the names the host knows it by.
struct LibvirtVolumeName {
    QString pool;
    QString volume;
    bool operator==(const LibvirtVolumeName &) const = default;
};

// The persisted record of one VM (config.json): a plain value, compared field by field. Its enumerations,
// defaults and JSON coding live in the headers included above, so this header is all a caller needs.

struct VMConfiguration {
    QUuid id;
    QString name;
    GuestOperatingSystem guestOS = VMConfigurationDefaults::guestOS;
    VMBackendType backend = VMConfigurationDefaults::backend;
    qint64 cpuCount = VMConfigurationDefaults::cpuCount;
    quint64 memorySizeBytes = VMConfigurationDefaults::memorySizeBytes;
    quint64 diskSizeBytes = VMConfigurationDefaults::diskSizeBytes;
    VMNetworkMode networkMode = VMConfigurationDefaults::networkMode;
    QUrl storageDirectory; // file URL of the bundle directory, ending in "/"
    QString diskFileName = VMConfigurationDefaults::diskFileName();
    QString efiVariableStoreFileName = VMConfigurationDefaults::efiVariableStoreFileName();
    QString machineIdentifierFileName = VMConfigurationDefaults::machineIdentifierFileName();
    std::optional<QString> installationMediaPath;
    std::optional<InstallationMediaType> installationMediaType;
    std::optional<QString> virtioDriversMediaPath;
    // Secure Boot of the UEFI firmware; absent means the back end's usual choice (secureBootEnabled()).
    // Every back end lets the user change it.
    std::optional<bool> secureBoot;
    qint64 displayWidth = VMConfigurationDefaults::displayWidth;
    qint64 displayHeight = VMConfigurationDefaults::displayHeight;
    double displayScaling = VMConfigurationDefaults::displayScaling;
    qint64 vncPort = VMConfigurationDefaults::firstVNCPort;
    // For the libvirt back end: the daemon's connection URI ("qemu:///system",
    // "qemu+ssh://user@host/system") and the domain's UUID there. Absent for the other back ends.
    std::optional<QString> libvirtConnectionURI;
    std::optional<QUuid> libvirtDomainUUID;
    // For the libvirt back end: an installation image that was already on the host when the VM was
    // made, attached in place of an uploaded one (installationMediaPath is then absent). It stays the
    // user's: removing the VM never deletes it.
    std::optional<LibvirtVolumeName> libvirtInstallationVolume;
    QDateTime createdAt;
    QDateTime modifiedAt;
    // Keys of config.json this build does not read, written back unchanged with the record.
    QJsonObject unknownKeys;

    bool operator==(const VMConfiguration &) const = default;

    // Derived locations inside the bundle (file URLs) and their plain absolute paths.
    QUrl diskURL() const { return fileURL(diskFileName); }
    QUrl efiVariableStoreURL() const { return fileURL(efiVariableStoreFileName); }
    QUrl machineIdentifierURL() const { return fileURL(machineIdentifierFileName); }
    QUrl configFileURL() const { return fileURL(QStringLiteral("config.json")); }
    QUrl metadataFileURL() const { return fileURL(QStringLiteral("metadata.json")); }
    QUrl uefiVarsURL() const { return fileURL(QStringLiteral("uefi_vars.fd")); }
    QUrl qmpSocketURL() const { return fileURL(QStringLiteral("qmp.sock")); }
    QUrl serialLogURL() const { return fileURL(QStringLiteral("serial.log")); }

    // The bundle directory as a plain path without a trailing slash.
    QString storagePath() const;
    // storagePath() + "/" + fileName.
    QString pathInBundle(const QString &fileName) const;
    QUrl fileURL(const QString &fileName) const { return QUrl::fromLocalFile(pathInBundle(fileName)); }
    QString diskPath() const { return pathInBundle(diskFileName); }
    QString efiVariableStorePath() const { return pathInBundle(efiVariableStoreFileName); }
    QString machineIdentifierPath() const { return pathInBundle(machineIdentifierFileName); }
    QString configFilePath() const { return pathInBundle(QStringLiteral("config.json")); }
    QString metadataFilePath() const { return pathInBundle(QStringLiteral("metadata.json")); }
    QString uefiVarsPath() const { return pathInBundle(QStringLiteral("uefi_vars.fd")); }
    QString qmpSocketPath() const { return pathInBundle(QStringLiteral("qmp.sock")); }
    QString serialLogPath() const { return pathInBundle(QStringLiteral("serial.log")); }

    // vncPort - 5900, never below 0.
    qint64 vncDisplayNumber() const { return vncPort > 5900 ? vncPort - 5900 : 0; }
    quint64 memorySizeGB() const { return memorySizeBytes / kGiB; }
    quint64 diskSizeGB() const { return diskSizeBytes / kGiB; }
    std::optional<QUrl> installationMediaURL() const;
    std::optional<QUrl> virtioDriversMediaURL() const;
    // Whether the VM boots with Secure Boot enforced: the stored choice, else the back end's default.
    bool secureBootEnabled() const
    {
        return secureBoot.value_or(VMConfigurationDefaults::secureBoot(guestOS, backend));
    }
    // The user may turn Secure Boot on and off: every back end picks its firmware (and that firmware's
    // variables) by it.
    bool hasSecureBootSetting() const { return true; }

    // ---- Static values (VMConfigurationDefaults) ----

    static QUrl defaultStorageRoot() { return VMConfigurationDefaults::storageRoot(); }
    static QString defaultStoragePath() { return VMConfigurationDefaults::storagePath(); }
    static QList<quint64> memoryOptions() { return VMConfigurationDefaults::memoryOptions(); }
    static QList<quint64> diskOptions() { return VMConfigurationDefaults::diskOptions(); }
    static qint64 defaultVNCPort(const QUuid &id) { return VMConfigurationDefaults::vncPort(id); }
    static QString bundleDirectoryName(const QString &name)
    {
        return VMConfigurationDefaults::bundleDirectoryName(name);
    }
    static QUrl bundleDirectoryURL(const QUrl &parentDirectory, const QString &name)
    {
        return VMConfigurationDefaults::bundleDirectoryURL(parentDirectory, name);
    }
    static VMConfiguration defaultConfiguration(const QString &name, GuestOperatingSystem guestOS)
    {
        return VMConfigurationDefaults::configuration(name, guestOS);
    }

    // ---- config.json coding (VMConfigurationCodec) ----

    QJsonObject toJson() const { return VMConfigurationCodec::encode(*this); }
    static VMConfiguration fromJson(const QJsonObject &object) { return VMConfigurationCodec::decode(object); }
};

} // namespace calvora

Q_DECLARE_METATYPE(calvora::VMConfiguration)
