#pragma once

#include "models/VMConfiguration.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <memory>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace calvora::test {

// The system libvirt daemon (qemu:///system) for the tests. When none answers, starts virtlogd and
// libvirtd itself (as root, with the machine's qemu.conf that scripts/install-deps prepared) and stops
// them again in stop(). Makes sure an active storage pool "default" exists. Runs of the libvirt tests
// on one machine take turns through a lock file, so one run never stops the daemon under another.
class LibvirtTestDaemon {
public:
    static QString uri() { return QStringLiteral("qemu:///system"); }
    static QString pool() { return QStringLiteral("default"); }
    // Names of the domains the tests define start with this, so leftovers can be found.
    static QString domainPrefix() { return QStringLiteral("calvora-test-"); }

    ~LibvirtTestDaemon() { stop(); }

    // Empty on success, else what went wrong.
    QString start()
    {
        m_lockFd = ::open("/tmp/calvora-libvirt-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (m_lockFd < 0 || ::flock(m_lockFd, LOCK_EX) != 0) {
            return QStringLiteral("cannot take the libvirt test lock");
        }
        if (!answers()) {
            m_logDir = std::make_unique<QTemporaryDir>();
            m_virtlogd = launch(QStringLiteral("virtlogd"), QStringLiteral("virtlogd.log"));
            const QString problem = startLibvirtd();
            if (!problem.isEmpty()) {
                return problem;
            }
        }
        removeLeftovers();
        if (virsh({QStringLiteral("pool-info"), pool()}).contains(QStringLiteral("running"))) {
            removeLeftoverVolumes();
            return {};
        }
        QDir().mkpath(QStringLiteral("/var/lib/libvirt/images"));
        int code = 0;
        const QString out = virsh({QStringLiteral("pool-create-as"), pool(), QStringLiteral("dir"),
                                   QStringLiteral("--target"), QStringLiteral("/var/lib/libvirt/images")},
                                  &code);
        if (code != 0) {
            return QStringLiteral("cannot create the storage pool: ") + out;
        }
        m_createdPool = true;
        removeLeftoverVolumes();
        return {};
    }

    void stop()
    {
        if (m_lockFd < 0) {
            return;
        }
        removeLeftovers();
        removeLeftoverVolumes();
        if (m_createdPool && !m_libvirtd) {
            virsh({QStringLiteral("pool-destroy"), pool()});
        }
        m_createdPool = false;
        for (std::unique_ptr<QProcess> *process : {&m_libvirtd, &m_virtlogd}) {
            if (*process) {
                (*process)->terminate();
                if (!(*process)->waitForFinished(15000)) {
                    (*process)->kill();
                    (*process)->waitForFinished(5000);
                }
                process->reset();
            }
        }
        ::close(m_lockFd);
        m_lockFd = -1;
    }

    // start() for a test class that opens windows over the daemon: the settings file follows the
    // test's HOME, and a broken pipe only fails its write. The test runner treats SIGPIPE as a crash of
    // each class it starts, and connections of earlier classes may still write to a daemon that has gone.
    QString startForWindows()
    {
        struct sigaction quiet {};
        quiet.sa_handler = [](int) {};
        sigemptyset(&quiet.sa_mask);
        ::sigaction(SIGPIPE, &quiet, nullptr);
        qunsetenv("XDG_CONFIG_HOME");
        return start();
    }

    bool startedDaemon() const { return m_libvirtd != nullptr; }

    // Ends the libvirtd this fixture started (its domains keep running, as with a daemon restart);
    // false when the fixture did not start it.
    bool stopLibvirtd()
    {
        if (!m_libvirtd) {
            return false;
        }
        m_libvirtd->terminate();
        if (!m_libvirtd->waitForFinished(15000)) {
            m_libvirtd->kill();
            m_libvirtd->waitForFinished(5000);
        }
        return true;
    }

    // Starts libvirtd (again) and waits until it answers; empty on success.
    QString startLibvirtd()
    {
        if (!m_logDir) {
            return QStringLiteral("this fixture did not start the daemon");
        }
        m_libvirtd = launch(QStringLiteral("libvirtd"), QStringLiteral("libvirtd.log"));
        for (int i = 0; i < 150; ++i) {
            QThread::msleep(200);
            if (m_libvirtd->state() == QProcess::NotRunning) {
                break;
            }
            if (answers()) {
                return {};
            }
        }
        QFile log(m_logDir->filePath(QStringLiteral("libvirtd.log")));
        log.open(QIODevice::ReadOnly);
        return QStringLiteral("libvirtd did not come up: ") + QString::fromUtf8(log.readAll().right(2000));
    }

    // Runs virsh against the daemon; returns standard output and error together.
    static QString virsh(const QStringList &arguments, int *exitCode = nullptr)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("virsh"), QStringList{QStringLiteral("-c"), uri()} + arguments);
        process.waitForFinished(60000);
        if (exitCode) {
            *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        }
        return QString::fromUtf8(process.readAll()).trimmed();
    }

    // Destroys and removes every domain a test left, with its storage.
    static void removeLeftovers()
    {
        const QStringList names = virsh({QStringLiteral("list"), QStringLiteral("--all"), QStringLiteral("--name")})
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &line : names) {
            const QString name = line.trimmed();
            if (!name.startsWith(domainPrefix())) {
                continue;
            }
            virsh({QStringLiteral("destroy"), name});
            virsh({QStringLiteral("undefine"), name, QStringLiteral("--nvram"), QStringLiteral("--tpm"),
                   QStringLiteral("--remove-all-storage")});
        }
    }

    // Volumes of the tests' names that no domain holds any more (a run that died between making a
    // volume and defining its domain), so that every test starts from a pool without them.
    static void removeLeftoverVolumes()
    {
        const QStringList lines = virsh({QStringLiteral("vol-list"), QStringLiteral("--pool"), pool()})
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &line : lines) {
            const QString name = line.trimmed().section(QLatin1Char(' '), 0, 0);
            if (name.startsWith(domainPrefix())) {
                virsh({QStringLiteral("vol-delete"), QStringLiteral("--pool"), pool(), name});
            }
        }
    }

private:
    static bool answers()
    {
        int code = 0;
        // (virsh version fails on hosts without an emulator for their own architecture.)
        virsh({QStringLiteral("list"), QStringLiteral("--name")}, &code);
        return code == 0;
    }

    std::unique_ptr<QProcess> launch(const QString &program, const QString &logName)
    {
        auto process = std::make_unique<QProcess>();
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(m_logDir->filePath(logName), QIODevice::Append);
        // The daemon ends with the test run even when the run dies.
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process->start(program, {});
        process->waitForStarted(10000);
        return process;
    }

    int m_lockFd = -1;
    std::unique_ptr<QTemporaryDir> m_logDir;
    std::unique_ptr<QProcess> m_virtlogd;
    std::unique_ptr<QProcess> m_libvirtd;
    bool m_createdPool = false;
};

// An image volume the user put in the test pool (as with `virsh vol-upload`), deleted again with
// the fixture whatever the test did.
class LibvirtTestImage {
public:
    explicit LibvirtTestImage(const QString &what)
        : m_name(LibvirtTestDaemon::domainPrefix() + what + QLatin1Char('-')
                 + QUuid::createUuid().toString(QUuid::Id128).left(6) + QStringLiteral(".iso"))
    {
        LibvirtTestDaemon::virsh({QStringLiteral("vol-create-as"), LibvirtTestDaemon::pool(), m_name,
                                  QStringLiteral("1M"), QStringLiteral("--format"), QStringLiteral("raw")},
                                 &m_created);
        m_path = LibvirtTestDaemon::virsh({QStringLiteral("vol-path"), m_name, QStringLiteral("--pool"),
                                           LibvirtTestDaemon::pool()});
    }
    ~LibvirtTestImage()
    {
        LibvirtTestDaemon::virsh({QStringLiteral("vol-delete"), m_name, QStringLiteral("--pool"), LibvirtTestDaemon::pool()});
    }
    bool created() const { return m_created == 0; }
    const QString &name() const { return m_name; }
    const QString &path() const { return m_path; }

private:
    QString m_name;
    QString m_path;
    int m_created = -1;
};

// A VM as the wizard makes one for the test daemon: small, no network, its bundle under `storageRoot`,
// named after `what` with the prefix of the tests' domains.
inline VMConfiguration smallHostVM(const QString &storageRoot, const QString &what)
{
    const QString name = LibvirtTestDaemon::domainPrefix() + what + QLatin1Char('-')
        + QUuid::createUuid().toString(QUuid::Id128).left(6);
    VMConfiguration configuration = VMConfiguration::defaultConfiguration(name, GuestOperatingSystem::linuxARM64);
    configuration.storageDirectory =
        VMConfiguration::bundleDirectoryURL(QUrl::fromLocalFile(storageRoot + QLatin1Char('/')), name);
    configuration.cpuCount = 1;
    configuration.memorySizeBytes = 512ull << 20;
    configuration.diskSizeBytes = kGiB;
    configuration.networkMode = VMNetworkMode::disconnected;
    configuration.backend = VMBackendType::libvirt;
    configuration.libvirtConnectionURI = LibvirtTestDaemon::uri();
    return configuration;
}

} // namespace calvora::test
