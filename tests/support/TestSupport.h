#pragma once

#include <QByteArray>
#include <QtGlobal>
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

// The desktop's data directory (and so its trash) inside the test's HOME for as long as it lives.
class ScopedDataHome {
public:
    explicit ScopedDataHome(const QString &path) : m_previous(qgetenv("XDG_DATA_HOME")), m_had(qEnvironmentVariableIsSet("XDG_DATA_HOME"))
    {
        qputenv("XDG_DATA_HOME", path.toLocal8Bit());
    }
    ~ScopedDataHome()
    {
        if (m_had) {
            qputenv("XDG_DATA_HOME", m_previous);
        } else {
            qunsetenv("XDG_DATA_HOME");
        }
    }

private:
    QByteArray m_previous;
    bool m_had;
};

// A TCP port on 127.0.0.1 that nothing listens on right now, in [from, to].
quint16 freeLoopbackPort(quint16 from = 5901, quint16 to = 6000);

// True when a process with this pid still exists (and is not a zombie).
bool processAlive(qint64 pid);

// Pids of running processes whose command line contains the given text.
QList<qint64> processesMatching(const QString &commandLineFragment);

// For a test that needs a process of its own (nothing loaded or set by the tests before it):
// true inside the process runAlone() starts.
bool isRunningAlone();
// Runs one test function alone in a new process of this test executable and waits for it; its output
// when it did not pass, else an empty array.
QByteArray runAlone(const char *testClass, const char *testFunction);

} // namespace calvora::test
