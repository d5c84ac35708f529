#pragma once

#include <QString>

namespace calvora {

// Where one local QEMU run keeps its sockets: a private directory (mode 0700, so only this user can
// reach the control, display and TPM sockets) made for that run under a short base, so the socket
// paths always fit a Unix socket address however deep the VM's bundle is.
struct QEMURunPaths {
    QString directory;
    QString qmpSocket;     // QEMU's control session
    QString displaySocket; // QEMU's VNC server
    QString tpmSocket;     // swtpm's data socket, for a machine with a TPM

    bool isEmpty() const { return directory.isEmpty(); }
    bool operator==(const QEMURunPaths &) const = default;
};

class QEMURunDirectory {
public:
    // $XDG_RUNTIME_DIR when it is a usable absolute directory, else the temporary directory.
    static QString base();
    // Makes a new private run directory under `base` (or base()); falls back to /tmp when the socket
    // paths inside would not fit a Unix socket address there. Throws QEMURunError.
    static QEMURunPaths create(const QString &base = QString());
    // Removes a run directory made by create() and everything in it; nothing for empty paths.
    static void remove(const QEMURunPaths &paths);
};

} // namespace calvora
