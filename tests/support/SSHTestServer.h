#pragma once

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace calvora::test {

enum class SSHChildKind {
    displayTunnel, // ssh -W to a display's port, zombies included
    connection,    // the others: the ssh sessions of libvirt connections, running ones only
};

// The ssh processes of this kind that this test process runs (its own children).
inline QList<pid_t> sshChildren(SSHChildKind kind)
{
    QList<pid_t> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number) {
            continue;
        }
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray line = stat.readAll();
        // "pid (name) state ppid …": the name may hold spaces, so the fields are read after its ')'.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields.at(1).toInt() != ::getpid()) {
            continue;
        }
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!command.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QList<QByteArray> arguments = command.readAll().split('\0');
        const bool tunnel = arguments.contains("-W");
        // ssh itself, or the test's wrapper script just before it runs ssh.
        const auto isSSH = [&arguments](qsizetype i) {
            return arguments.size() > i && arguments.at(i).split('/').last() == "ssh";
        };
        const bool connection = !tunnel && fields.at(0) != "Z" && (isSSH(0) || isSSH(1));
        if (kind == SSHChildKind::displayTunnel ? tunnel : connection) {
            found << pid;
        }
    }
    return found;
}

// An sshd on 127.0.0.1 for the tests, with its own host key and a client key made here. Clients go
// through a small wrapper around ssh (the URIs' "command" parameter) that uses this server's
// known_hosts file and key only, so neither the user's ~/.ssh nor an ssh agent is read or changed.
class SSHTestServer {
public:
    ~SSHTestServer() { stop(); }

    // Empty on success, else what went wrong.
    QString start()
    {
        if (!m_dir.isValid()) {
            return QStringLiteral("no temporary folder");
        }
        for (const char *key : {"host", "otherhost", "id"}) {
            if (run(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                                   QStringLiteral("-N"), QString(), QStringLiteral("-f"),
                                                   path(QString::fromLatin1(key))})
                != 0) {
                return QStringLiteral("ssh-keygen failed");
            }
        }
        QFile::copy(path(QStringLiteral("id.pub")), path(QStringLiteral("authorized_keys")));
        m_port = freeLoopbackPort(22000, 22999);
        write(QStringLiteral("sshd_config"),
              QStringLiteral("Port %1\nListenAddress 127.0.0.1\nHostKey %2\nAuthorizedKeysFile %3\nPidFile none\n"
                             "UsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                             "PermitRootLogin prohibit-password\nStrictModes no\nLogLevel ERROR\n")
                  .arg(m_port)
                  .arg(path(QStringLiteral("host")), path(QStringLiteral("authorized_keys"))));
        write(QStringLiteral("known_hosts"), knownHostsLine(QStringLiteral("host.pub")));
        write(QStringLiteral("wrong_known_hosts"), knownHostsLine(QStringLiteral("otherhost.pub")));
        writeWrapper(QStringLiteral("ssh"), QStringLiteral("known_hosts"));
        writeWrapper(QStringLiteral("ssh-wrong-key"), QStringLiteral("wrong_known_hosts"));
        writeWrapper(QStringLiteral("ssh-no-key"), QStringLiteral("empty_known_hosts"));

        QDir().mkpath(QStringLiteral("/run/sshd")); // sshd's privilege separation folder
        m_sshd = std::make_unique<QProcess>();
        m_sshd->setProcessChannelMode(QProcess::MergedChannels);
        m_sshd->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_sshd->start(QStringLiteral("/usr/sbin/sshd"),
                      {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"), path(QStringLiteral("sshd_config"))});
        if (!m_sshd->waitForStarted(10000)) {
            return QStringLiteral("sshd did not start: ") + m_sshd->errorString();
        }
        for (int i = 0; i < 100; ++i) {
            if (m_sshd->state() == QProcess::NotRunning) {
                return QStringLiteral("sshd ended: ") + QString::fromUtf8(m_sshd->readAll());
            }
            if (freeLoopbackPort(m_port, m_port) == 0) {
                return {};
            }
            QThread::msleep(100);
        }
        return QStringLiteral("sshd does not listen");
    }

    void stop()
    {
        if (m_sshd) {
            m_sshd->terminate();
            if (!m_sshd->waitForFinished(5000)) {
                m_sshd->kill();
                m_sshd->waitForFinished(5000);
            }
            m_sshd.reset();
        }
    }

    // qemu+ssh://user@127.0.0.1:port/system through the given wrapper ("ssh", "ssh-wrong-key",
    // "ssh-no-key").
    QString uri(const QString &user = QStringLiteral("root"), const QString &wrapper = QStringLiteral("ssh")) const
    {
        return QStringLiteral("qemu+ssh://%1@127.0.0.1:%2/system?command=%3&keyfile=%4")
            .arg(user)
            .arg(m_port)
            .arg(path(wrapper), path(QStringLiteral("id")));
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }
    quint16 port() const { return m_port; }

private:
    static int run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.start(program, arguments);
        process.waitForFinished(30000);
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    void write(const QString &name, const QString &text) const
    {
        QFile file(path(name));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(text.toUtf8());
    }

    QString knownHostsLine(const QString &publicKey) const
    {
        QFile file(path(publicKey));
        file.open(QIODevice::ReadOnly);
        const QList<QByteArray> parts = file.readAll().trimmed().split(' ');
        return QStringLiteral("[127.0.0.1]:%1 %2 %3\n")
            .arg(m_port)
            .arg(QString::fromLatin1(parts.value(0)), QString::fromLatin1(parts.value(1)));
    }

    void writeWrapper(const QString &name, const QString &knownHosts) const
    {
        write(name, QStringLiteral("#!/bin/sh\nexec ssh -F none -o UserKnownHostsFile=%1 -o GlobalKnownHostsFile=/dev/null "
                                   "-o IdentitiesOnly=yes -o IdentityAgent=none \"$@\"\n")
                        .arg(path(knownHosts)));
        QFile::setPermissions(path(name), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QTemporaryDir m_dir{QStringLiteral("/tmp/calvora-ssh-XXXXXX")};
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_sshd;
};

} // namespace calvora::test
