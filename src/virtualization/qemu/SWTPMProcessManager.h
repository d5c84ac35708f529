#pragma once

#include "virtualization/qemu/ChildProcess.h"

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <QCoroTask>

namespace calvora {

// Starts and stops one swtpm (TPM 2.0 emulator) for a VM and waits until its control socket exists.
// At most one swtpm runs per manager. A manager that is destroyed ends its swtpm.
class SWTPMProcessManager : public QObject {
    Q_OBJECT
public:
    explicit SWTPMProcessManager(QObject *parent = nullptr);
    ~SWTPMProcessManager() override;

    // Stops an earlier swtpm, creates the state directory, removes a stale socket file, launches swtpm
    // and waits (suspended, polling every 50 ms) for its socket. Throws ProcessLaunchError, a
    // filesystem error, or CalvoraError::internalError("Timed out waiting for swtpm socket."); after a
    // timeout the launched process is still held.
    QCoro::Task<> start(QString tpmDirectory, QString socketPath, QString swtpmBinary);
    // SIGTERM and a wait for the exit (SIGKILL if it does not end in time), then forgets the process.
    QCoro::Task<> stop();

    bool isRunning() const;
    bool holdsProcess() const { return !m_process.isNull(); }
    // 0 when no process is held.
    qint64 processId() const;
    // The last line swtpm wrote to its standard error.
    QString lastErrorLine() const { return m_stderr.lastLine(); }

    // swtpm's arguments for a state directory and a control socket.
    static QStringList arguments(const QString &tpmDirectory, const QString &socketPath);

    int socketWaitTimeoutMs = 5000;
    int stopGraceMs = 5000;

private:
    QPointer<QProcess> m_process;
    OutputTail m_stderr;
};

} // namespace calvora
