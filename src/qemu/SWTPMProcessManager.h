#pragma once

#include "base/ChildProcess.h"

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <QCoroTask>

namespace calvora {

// Starts and stops one swtpm (TPM 2.0 emulator) for a VM and waits until its control socket exists.
// At most one swtpm runs per manager. A manager that is destroyed hands a running swtpm to
// ChildProcessReaper (SIGTERM, SIGKILL after stopGraceMs) instead of waiting for it.
class SWTPMProcessManager : public QObject {
    Q_OBJECT
public:
    explicit SWTPMProcessManager(QObject *parent = nullptr);
    ~SWTPMProcessManager() override;

    // Stops an earlier swtpm, creates the state directory, removes a stale socket file (one that a
    // live process listens on stays and fails the start with a sentence), launches swtpm
    // and waits (suspended, following the state directory) for its socket. Throws ProcessLaunchError,
    // a filesystem error, CalvoraError::internalError("Timed out waiting for swtpm socket.") (the
    // launched process is still held then), or, at once when swtpm ends without making its socket, an
    // internal error that says how it ended.
    QCoro::Task<> start(QString tpmDirectory, QString socketPath, QString swtpmBinary);
    // SIGTERM and a wait for the exit (SIGKILL if it does not end in time), then forgets the process.
    QCoro::Task<> stop();

    bool isRunning() const;
    bool holdsProcess() const { return !m_process.isNull(); }
    // 0 when no process is held.
    qint64 processId() const;
    // The last line swtpm wrote to its standard error.
    QString lastErrorLine() const { return m_stderr.lastLine(); }

    // How swtpm is launched for a state directory and a control socket.
    struct Launch {
        QStringList arguments;
        QString workingDirectory; // empty: the application's own
    };
    // swtpm splits its option values at commas and has no way to write a literal one, so a path with
    // a comma is handed over relative to the state directory, which becomes swtpm's working directory.
    static Launch launch(const QString &tpmDirectory, const QString &socketPath);
    // The arguments for paths without commas.
    static QStringList arguments(const QString &tpmDirectory, const QString &socketPath);

    int socketWaitTimeoutMs = 5000;
    int stopGraceMs = 5000;

    // How a swtpm ended, in words for a sentence: "exit status 1: <its last line>", "ended by
    // signal 9, Killed".
    static QString describeEnd(int exitCode, QProcess::ExitStatus status, const QString &lastLine);

Q_SIGNALS:
    // The swtpm of a completed start ended without stop() asking it to: it crashed or was killed,
    // or (`cleanExit`, status 0) it was told to end, which QEMU also does on its way out. `how` is
    // describeEnd's text. Emitted once per process; the process is still held.
    void endedUnexpectedly(const QString &how, bool cleanExit);

private:
    QPointer<QProcess> m_process;
    // The process whose end is reported: set once its start has completed, cleared by stop().
    QPointer<QProcess> m_watched;
    OutputTail m_stderr;
};

} // namespace calvora
