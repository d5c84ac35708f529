#pragma once

#include "base/ChildProcess.h"

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <memory>

namespace calvora {

// A tunnel to a TCP port on the loopback address of a libvirt host reached over ssh
// ("qemu+ssh://user@host:port/system"): the ssh command's -W, whose standard input and output are one
// end of a socket pair; the other end is handed to the caller. ssh runs with the user's agent,
// ~/.ssh and ssh configuration, never asks for a password and never accepts a host key it does not
// know (BatchMode). The URI's "keyfile" and "command" parameters apply as they do for libvirt's own
// ssh transport. The tunnel ends when the caller closes its end, or with close().
class LibvirtSSHTunnel : public QObject {
    Q_OBJECT
public:
    explicit LibvirtSSHTunnel(QObject *parent = nullptr);
    ~LibvirtSSHTunnel() override;

    // The ssh program and its arguments for a tunnel to `remotePort` on the host of `uri`. Throws
    // LibvirtError for a URI that is not an ssh one, or whose user or host could be read as an option.
    struct Command {
        QString program;
        QStringList arguments;
    };
    static Command command(const QString &uri, int remotePort);

    // Starts ssh and returns the local end (a connected stream socket; the caller owns it). Throws
    // LibvirtError when ssh cannot be started.
    QCoro::Task<int> open(QString uri, int remotePort);
    // Waits until the far end has sent its first bytes on the local end `descriptor` (a VNC server
    // speaks first), without taking them. Throws LibvirtError with ssh's own reason when the tunnel
    // closes first (forwarding refused, host unreachable), or when nothing comes within timeoutMs.
    QCoro::Task<> waitForFarEnd(int descriptor, int timeoutMs);
    // Ends ssh (SIGTERM, then SIGKILL).
    QCoro::Task<> close();

    bool isRunning() const { return m_process && m_process->state() != QProcess::NotRunning; }
    // What ssh last wrote to its standard error (why a tunnel failed).
    QString lastErrorLine() const { return m_errors.lastLine(); }

Q_SIGNALS:
    // ssh ended; `reason` is a sentence when it ended with a failure, else empty.
    void ended(QString reason);

private:
    void takeErrors(const QByteArray &bytes);

    std::unique_ptr<QProcess> m_process;
    OutputTail m_errors;
    QString m_uri;
    QString m_endReason; // why the last ssh ended, when it failed
    QString m_forwardFailure; // what the host said when it could not open the forwarded connection
};

} // namespace calvora
