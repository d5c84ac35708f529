#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// Small helpers shared by the test areas.
namespace calvora::test {

// A temporary HOME for one test: sets $HOME for the process while it lives and restores it after.
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    ScopedHome(const ScopedHome &) = delete;
    ScopedHome &operator=(const ScopedHome &) = delete;

    QString path() const { return m_dir.path(); }
    // $HOME/Virtual Machines, created on demand.
    QString storageRoot() const;

private:
    QTemporaryDir m_dir;
    QByteArray m_previousHome;
};

// A TCP port on 127.0.0.1 that nothing listens on right now, in [from, to].
quint16 freeLoopbackPort(quint16 from = 5901, quint16 to = 6000);

// True when a process with this pid still exists (and is not a zombie).
bool processAlive(qint64 pid);

// Pids of running processes whose command line contains the given text.
QList<qint64> processesMatching(const QString &commandLineFragment);

} // namespace calvora::test
