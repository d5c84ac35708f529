#pragma once

#include <QString>
#include <QUuid>

namespace calvora {

// A domain's run state as libvirt reports it (virDomainState).
enum class LibvirtDomainState { noState, running, blocked, paused, shutdown, shutoff, crashed, pmSuspended };

// A domain a connection lists.
struct LibvirtDomainSummary {
    QUuid uuid;
    QString name;
    QString title;
    QString architecture; // "aarch64", "x86_64", …
    bool operator==(const LibvirtDomainSummary &) const = default;
};

// An image volume in an active storage pool of a host: one that can be attached as a VM's CD.
struct LibvirtImageVolume {
    QString pool;
    QString name;
    QString path; // on the host
    quint64 capacityBytes = 0;
    bool operator==(const LibvirtImageVolume &) const = default;
};

} // namespace calvora
