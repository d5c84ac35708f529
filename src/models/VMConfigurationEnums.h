#pragma once

#include "base/RawValue.h"

#include <QList>
#include <QString>

#include <optional>

namespace calvora {

// The enumerations of a VM's record. Their raw values are stored in config.json and shown to the user;
// they never change.

enum class GuestOperatingSystem { windows11ARM64, linuxARM64, otherARM64 };
// libvirt: the VM is a domain of a libvirt daemon (on this computer or another host); chosen by the
// host it runs on, not in the back-end picker.
enum class VMBackendType { hypervisorLayer, qemu, libvirt };
enum class VMNetworkMode { nat, disconnected };
enum class InstallationMediaType { iso, existingDisk, installationImage };

QString rawValue(GuestOperatingSystem value);
QString rawValue(VMBackendType value);
QString rawValue(VMNetworkMode value);
QString rawValue(InstallationMediaType value);

// The display name is the raw value. A back end has none here: it is named by the host
// (HostPlatform::backendName), never by its stored raw value.
inline QString displayName(GuestOperatingSystem value) { return rawValue(value); }
inline QString displayName(VMNetworkMode value) { return rawValue(value); }

// "ARM64" for every guest.
QString architecture(GuestOperatingSystem value);

// qemu for Windows 11, hypervisorLayer for the other guests.
VMBackendType recommendedBackend(GuestOperatingSystem guest);

template <>
std::optional<GuestOperatingSystem> fromRawValue<GuestOperatingSystem>(const QString &text);
template <>
std::optional<VMBackendType> fromRawValue<VMBackendType>(const QString &text);
template <>
std::optional<VMNetworkMode> fromRawValue<VMNetworkMode>(const QString &text);
template <>
std::optional<InstallationMediaType> fromRawValue<InstallationMediaType>(const QString &text);

// Every case in picker (declaration) order. The back ends listed are the ones of this computer;
// fromRawValue<VMBackendType> also knows libvirt.
template <>
QList<GuestOperatingSystem> allCases<GuestOperatingSystem>();
template <>
QList<VMBackendType> allCases<VMBackendType>();
template <>
QList<VMNetworkMode> allCases<VMNetworkMode>();
template <>
QList<InstallationMediaType> allCases<InstallationMediaType>();

} // namespace calvora
