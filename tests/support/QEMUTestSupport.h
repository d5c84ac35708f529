#pragma once

#include "AsyncTest.h"
#include "TestLog.h"
#include "TestSupport.h"

#include "models/VMConfiguration.h"
#include "base/DiagnosticLogger.h"
#include "host/QEMUDependencyService.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/types.h>

namespace calvora::test {

// Kills (SIGKILL) every process whose command line mentions `marker` (a test's private directory)
// and every pid it was given, when it goes out of scope, so no child outlives a failing test.
class ChildReaper {
public:
    explicit ChildReaper(QString marker) : m_marker(std::move(marker)) {}
    ~ChildReaper() { reap(); }
    ChildReaper(const ChildReaper &) = delete;
    ChildReaper &operator=(const ChildReaper &) = delete;

    void watch(qint64 pid)
    {
        if (pid > 0) {
            m_pids.append(pid);
        }
    }

    void reap()
    {
        QList<qint64> pids = m_pids;
        if (!m_marker.isEmpty()) {
            pids += processesMatching(m_marker);
        }
        for (qint64 pid : pids) {
            if (processAlive(pid)) {
                ::kill(pid_t(pid), SIGKILL);
            }
        }
        m_pids.clear();
    }

private:
    QString m_marker;
    QList<qint64> m_pids;
};

// A temporary HOME for one test together with a reaper for everything started below it: QEMU's
// and swtpm's command lines name the bundle, so whatever survives a failing test is killed.
class QEMUTestSandbox {
public:
    QString path() const { return m_home.path(); }
    // Nothing started below this HOME runs any more (waits a little for exits under way).
    bool nothingLeftRunning() const
    {
        return spinUntil([&] { return processesMatching(m_home.path()).isEmpty(); }, 5000);
    }

private:
    ScopedHome m_home;
    ChildReaper m_reaper{m_home.path()};
};

inline bool isSocket(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// A Unix stream socket bound to `path` (any path the address holds), or -1.
inline int bindUnixSocket(const QString &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    if (size_t(bytes.size()) >= sizeof(address.sun_path)) {
        return -1;
    }
    std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket file that nobody listens on, as a crashed QEMU leaves it.
inline bool makeStaleSocket(const QString &path)
{
    const int fd = bindUnixSocket(path);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// A Windows-guest record for QEMU whose bundle lives under the current $HOME, with an empty sparse
// disk image, one CPU and little memory so it boots quickly under software emulation.
inline VMConfiguration makeQEMUConfiguration(const QString &name, qint64 vncPort)
{
    VMConfiguration configuration = VMConfiguration::defaultConfiguration(name, GuestOperatingSystem::windows11ARM64);
    configuration.backend = VMBackendType::qemu;
    configuration.cpuCount = 1;
    configuration.memorySizeBytes = quint64(512) << 20;
    configuration.diskSizeBytes = quint64(64) << 20;
    configuration.vncPort = vncPort;
    QDir().mkpath(configuration.storagePath());
    QFile disk(configuration.diskPath());
    if (disk.open(QIODevice::WriteOnly)) {
        disk.resize(qint64(configuration.diskSizeBytes));
    }
    return configuration;
}

// Writes an executable shell script.
inline bool writeScript(const QString &path, const QByteArray &body)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.write("#!/bin/sh\n" + body);
    file.close();
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A stand-in QEMU script: answers the device list query like QEMU, otherwise runs `body`.
inline QByteArray fakeQEMUScript(const QByteArray &body)
{
    return "case \"$*\" in *'-device help'*) echo 'name \"tpm-tis-device\", bus System'; exit 0;; esac\n" + body;
}

// A private installation prefix <root>/usr with the four files the QEMU back end looks for. Each
// program is either a link to the host's real one or a script; the firmware files are copies of the
// host's, so a test may delete or replace them.
class FakeQEMUInstallation {
public:
    // `qemuScript` / `swtpmScript`: script bodies, or empty for the host's real program.
    FakeQEMUInstallation(const QString &root, const QByteArray &qemuScript = {}, const QByteArray &swtpmScript = {})
        : m_root(root)
    {
        const QEMUDependencyStatus host = QEMUDependencyService().status();
        m_ready = host.isReady() && QDir().mkpath(root + "/usr/bin") && QDir().mkpath(root + "/usr/share/qemu")
                  && install(qemuScript, host.dependencies->qemuBinary, qemuBinary())
                  && install(swtpmScript, host.dependencies->swtpmBinary, swtpmBinary())
                  && QFile::copy(host.dependencies->uefiCode, uefiCode())
                  && QFile::copy(host.dependencies->uefiVarsTemplate, uefiVarsTemplate());
    }

    bool isReady() const { return m_ready; }
    QEMUDependencyService service() const { return QEMUDependencyService(QStringList{"/usr"}, m_root); }
    QString qemuBinary() const { return m_root + "/usr/bin/qemu-system-aarch64"; }
    QString swtpmBinary() const { return m_root + "/usr/bin/swtpm"; }
    QString uefiCode() const { return m_root + "/usr/share/qemu/edk2-aarch64-code.fd"; }
    QString uefiVarsTemplate() const { return m_root + "/usr/share/qemu/edk2-aarch64-vars.fd"; }

private:
    static bool install(const QByteArray &script, const QString &real, const QString &path)
    {
        return script.isEmpty() ? QFile::link(real, path) : writeScript(path, script);
    }

    QString m_root;
    bool m_ready = false;
};

} // namespace calvora::test
