#pragma once

#include "base/DescribedError.h"

#include <QString>

namespace calvora {

// A failure reported by libvirt, as one sentence for the user. The connection failures that have a
// cause a user can act on get their own kind and sentence; every other failure keeps libvirt's text.
class LibvirtError : public DescribedError {
public:
    enum class Kind {
        daemonNotRunning,  // nothing answers on the daemon's socket
        connectionRefused, // the host (or its ssh server) refused the connection
        hostKeyUnknown,    // ssh could not verify the host's key
        permissionDenied,  // the host or the daemon turned the user away
        unsupportedURI,    // no libvirt driver takes this address
        connectionLost,    // an open connection ended
        noSuchDomain,      // the domain is not (or no longer) defined on the host
        noStoragePool,     // the host has no usable storage pool of that name
        cancelled,         // the user cancelled a transfer
        libraryMissing,    // the libvirt client library could not be loaded on this computer
        operationFailed,   // anything else
    };

    // Builds the error from libvirt's last error of the calling thread (libvirt keeps errors per
    // thread, so call this on the thread whose call failed). `action` starts the sentence of an
    // operation failure ("Could not start the virtual machine"); `uri` names the host.
    static LibvirtError fromLastError(const QString &uri, const QString &action);
    // The same classification for a given libvirt error code and message (tests use it directly).
    static LibvirtError classify(const QString &uri, const QString &action, int code, int systemErrno,
                                 const QString &message);
    static LibvirtError noStoragePool(const QString &uri, const QString &pool);
    static LibvirtError operationFailed(const QString &text);
    // "The upload was cancelled."
    static LibvirtError cancelled();
    // libvirt itself cannot be used here; `cause` (the loader's words) goes to libvirtMessage().
    static LibvirtError libraryMissing(const QString &sentence, const QString &cause);

    Kind kind() const { return m_kind; }
    // libvirt's own message, for the log; empty when the error did not come from libvirt.
    const QString &libvirtMessage() const { return m_libvirtMessage; }

    // "this computer" for a local URI, else the host part of the URI.
    static QString hostName(const QString &uri);

private:
    LibvirtError(Kind kind, const QString &description, QString libvirtMessage);
    Kind m_kind;
    QString m_libvirtMessage;
};

} // namespace calvora
