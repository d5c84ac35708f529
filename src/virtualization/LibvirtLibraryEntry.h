#pragma once

#include "libvirt/LibvirtConnection.h"
#include "libvirt/LibvirtDomainHardware.h"
#include "models/VMConfiguration.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>

namespace calvora {

class VirtualMachine;

// A library entry for a domain that a libvirt host already has: which domains are in the library,
// and the configuration of a new entry.
class LibvirtLibraryEntry {
public:
    // True when a VM of `library` drives the domain `domain` of the host at `uri`.
    static bool isInLibrary(const QList<VirtualMachine *> &library, const QString &uri, const QUuid &domain);
    // The domains of `domains` that no VM of `library` drives, in their order.
    static QList<LibvirtDomainSummary> notInLibrary(const QList<VirtualMachine *> &library, const QString &uri,
                                                    const QList<LibvirtDomainSummary> &domains);
    // The name a library entry gets: the domain's title, else its name.
    static QString displayName(const LibvirtDomainSummary &domain);

    // The configuration of the entry named `name` in `storageRoot`: the libvirt back end, the host's
    // address and the domain's UUID, and the hardware the domain's document gives (the defaults for
    // what it does not say).
    static VMConfiguration configuration(const QString &uri, const LibvirtDomainSummary &domain,
                                         const LibvirtDomainHardware &hardware, const QString &name,
                                         const QUrl &storageRoot);
};

} // namespace calvora
