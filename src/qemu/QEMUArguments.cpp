#include "qemu/QEMUArguments.h"

#include "host/HostPlatform.h"
#include "host/QEMUDependencyService.h"

#include <QCryptographicHash>

namespace calvora {

namespace {

const QString kFallbackTPMDevice = QStringLiteral("tpm-tis-device");

} // namespace

QEMUHostOptions QEMUHostOptions::forBinary(const QString &qemuBinary)
{
    return {HostPlatform::qemuAccelerator(), HostPlatform::qemuCpuModel(),
            QEMUDependencyService::knownTPMDevice(qemuBinary).value_or(kFallbackTPMDevice)};
}

QCoro::Task<QEMUHostOptions> QEMUHostOptions::probe(QString qemuBinary)
{
    const QString device = co_await QEMUDependencyService::tpmDevice(qemuBinary);
    co_return QEMUHostOptions{HostPlatform::qemuAccelerator(), HostPlatform::qemuCpuModel(), device};
}

QString QEMUArguments::escapeOptionValue(const QString &value)
{
    QString escaped = value;
    escaped.replace(QLatin1Char(','), QStringLiteral(",,"));
    return escaped;
}

QString QEMUArguments::pflashDrive(const QString &path, bool readOnly)
{
    return QStringLiteral("if=pflash,format=raw,file=") + escapeOptionValue(path)
        + (readOnly ? QStringLiteral(",readonly=on") : QString());
}

QString QEMUArguments::rawDrive(const QString &path, const QString &id, Media media)
{
    const QString kind = media == Media::cdrom ? QStringLiteral(",media=cdrom") : QString();
    const QString readOnly = media == Media::readOnlyDisk ? QStringLiteral(",readonly=on") : QString();
    return QStringLiteral("file=") + escapeOptionValue(path) + QStringLiteral(",format=raw") + kind
        + QStringLiteral(",if=none,id=") + id + readOnly;
}

QString QEMUArguments::unixSocket(const QString &path)
{
    return QStringLiteral("unix:") + escapeOptionValue(path);
}

QString QEMUArguments::macAddress(const QUuid &identity, int index)
{
    // A hash rather than the identifier's own bytes, so the version and variant bits of a UUID do
    // not narrow the addresses and each card of one machine gets an unrelated one.
    QByteArray seed = QByteArrayLiteral("calvora-mac:") + identity.toRfc4122();
    seed.append(QByteArray::number(index));
    QByteArray bytes = QCryptographicHash::hash(seed, QCryptographicHash::Sha256).left(6);
    // Bit 1 of the first octet: locally administered; bit 0 clear: unicast.
    bytes[0] = char((quint8(bytes[0]) & 0xfc) | 0x02);
    return QString::fromLatin1(bytes.toHex(':'));
}

} // namespace calvora
