#pragma once

#include "models/VMConfiguration.h"
#include "models/VMStorage.h"
#include "host/HypervisorCapabilities.h"
#include "base/DiagnosticLogger.h"
#include "host/QEMUDependencyService.h"
#include "host/SystemInfoService.h"
#include "virtualization/VMManager.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "TestFiles.h"
#include "TestLog.h"
#include "TestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <memory>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

// Fixtures shared by the VM manager and application state tests.
namespace calvora::test {

// Hypervisor limits used by the tests: 1 … 8 CPUs, 128 MiB … 16 GiB.
inline std::shared_ptr<const hypervisor::HypervisorCapabilities> testHypervisor(bool supported = true)
{
    return std::make_shared<hypervisor::FixedHypervisorCapabilities>(supported, 1, 8, 128ULL << 20, 16 * kGiB);
}

// A QEMU search that finds nothing: no prefixes under an empty root.
inline QEMUDependencyService missingQEMU()
{
    static QTemporaryDir emptyRoot;
    return QEMUDependencyService(QStringList{QStringLiteral("/nowhere")}, emptyRoot.path());
}

// A QEMU installation under `root` built from the host's programs and its UEFI firmware without
// Secure Boot, whose shell lets a test guest power itself off (the Secure Boot build has no shell).
// None when the host lacks any of them.
inline std::optional<QEMUDependencyService> qemuWithPlainFirmware(const QString &root)
{
    const QEMUDependencyService host;
    const std::optional<QString> qemu = host.findQEMUBinary();
    const std::optional<QString> swtpm = host.findSWTPMBinary();
    const std::optional<UEFIFirmware> firmware = host.findUEFIFirmware(UEFIFirmwareFlavor::withoutSecureBoot);
    if (!qemu || !swtpm || !firmware || !QDir().mkpath(root + "/usr/bin") || !QDir().mkpath(root + "/usr/share/qemu")
        || !QFile::link(*qemu, root + "/usr/bin/qemu-system-aarch64") || !QFile::link(*swtpm, root + "/usr/bin/swtpm")
        || !QFile::link(firmware->code, root + "/usr/share/qemu/edk2-aarch64-code.fd")
        || !QFile::link(firmware->varsTemplate, root + "/usr/share/qemu/edk2-aarch64-vars.fd")) {
        return std::nullopt;
    }
    return QEMUDependencyService(QStringList{QStringLiteral("/usr")}, root);
}

// Manager dependencies on a storage root of its own. The QEMU search is the host's unless `qemuFound`
// is false; the hypervisor answers are testHypervisor(hypervisorSupported).
inline VMManager::Dependencies managerDependencies(const QString &root, bool qemuFound = true,
                                                   bool hypervisorSupported = true)
{
    VMManager::Dependencies deps;
    deps.storage = VMStorage(root);
    deps.hypervisorCapabilities = testHypervisor(hypervisorSupported);
    deps.systemInfoService = SystemInfoService(deps.hypervisorCapabilities);
    deps.qemuDependencyService = qemuFound ? QEMUDependencyService() : missingQEMU();
    return deps;
}

// A small VM record whose bundle is root/<name>.vm (2 GiB disk, 2 CPUs, 1 GiB or, for QEMU, 4 GiB).
inline VMConfiguration smallConfiguration(const QString &root, const QString &name, GuestOperatingSystem guest)
{
    VMConfiguration configuration = VMConfiguration::defaultConfiguration(name, guest);
    configuration.storageDirectory = VMConfiguration::bundleDirectoryURL(QUrl::fromLocalFile(root + "/"), name);
    configuration.cpuCount = 2;
    configuration.memorySizeBytes = guest == GuestOperatingSystem::windows11ARM64 ? 4 * kGiB : kGiB;
    configuration.diskSizeBytes = 2 * kGiB;
    return configuration;
}

// Kills (SIGKILL) every process whose command line mentions `marker` (a test's private directory)
// when it goes out of scope, so no emulator outlives a failing test.
class ChildSweeper {
public:
    explicit ChildSweeper(QString marker) : m_marker(std::move(marker)) {}
    ~ChildSweeper()
    {
        for (qint64 pid : processesMatching(m_marker)) {
            ::kill(pid_t(pid), SIGKILL);
        }
    }
    ChildSweeper(const ChildSweeper &) = delete;
    ChildSweeper &operator=(const ChildSweeper &) = delete;

private:
    QString m_marker;
};

// A small tmpfs mounted on `mountPoint` (made when missing) for one test, so a full volume is a real
// one; unmounted (lazily, so an open file does not keep it) when it goes out of scope. Mounting needs
// the right to do so (root here); otherwise isMounted() is false and whyNot() says why.
class ScopedTmpfs {
public:
    ScopedTmpfs(const QString &mountPoint, qint64 sizeBytes) : m_path(mountPoint)
    {
        QDir().mkpath(m_path);
        const QByteArray options = "size=" + QByteArray::number(sizeBytes) + ",mode=0700";
        m_mounted = ::mount("tmpfs", QFile::encodeName(m_path).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                            options.constData())
                    == 0;
        if (!m_mounted) {
            m_whyNot = QStringLiteral("A tmpfs cannot be mounted here (%1); the injected write failure covers this.")
                           .arg(QString::fromLocal8Bit(std::strerror(errno)));
        }
    }
    ~ScopedTmpfs()
    {
        if (m_mounted) {
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
        }
    }
    ScopedTmpfs(const ScopedTmpfs &) = delete;
    ScopedTmpfs &operator=(const ScopedTmpfs &) = delete;

    bool isMounted() const { return m_mounted; }
    const QString &whyNot() const { return m_whyNot; }
    const QString &path() const { return m_path; }

    qint64 freeBytes() const
    {
        struct statvfs info {};
        return ::statvfs(QFile::encodeName(m_path).constData(), &info) == 0 ? qint64(info.f_bavail) * qint64(info.f_frsize)
                                                                           : -1;
    }

    // Writes a filler file until the volume is full, then gives back `leaveBytes` (whole pages), so
    // exactly that much stays free. Answers the bytes free afterwards.
    qint64 fill(qint64 leaveBytes = 0)
    {
        const QByteArray filler = QFile::encodeName(m_path + QStringLiteral("/.filler"));
        const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            return -1;
        }
        const QByteArray block(64 * 1024, 'x');
        while (::write(fd, block.constData(), size_t(block.size())) > 0) {
        }
        const off_t length = ::lseek(fd, 0, SEEK_END);
        if (leaveBytes > 0 && length >= leaveBytes && ::ftruncate(fd, length - leaveBytes) != 0) {
            ::close(fd);
            return -1;
        }
        ::close(fd);
        return freeBytes();
    }
    // Takes the filler away again.
    void drain() { ::unlink(QFile::encodeName(m_path + QStringLiteral("/.filler")).constData()); }

private:
    QString m_path;
    bool m_mounted = false;
    QString m_whyNot;
};

} // namespace calvora::test
