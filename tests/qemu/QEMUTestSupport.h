#pragma once

#include "TestSupport.h"

#include "models/VMConfiguration.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <csignal>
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

// A Windows-guest record for QEMU whose bundle lives under the current $HOME, with an empty sparse
// disk image, one CPU and little memory so it boots quickly under software emulation.
inline VMConfiguration makeQEMUConfiguration(const QString &name, qint64 vncPort)
{
    VMConfiguration configuration = VMConfiguration::defaultConfiguration(name, GuestOperatingSystem::windows11ARM64);
    configuration.backend = VMBackendType::qemuHVF;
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

} // namespace calvora::test
