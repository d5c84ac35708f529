#pragma once

#include "libvirt/LibvirtHostFacts.h"
#include "libvirt/LibvirtHostValues.h"

#include <QList>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <memory>

namespace calvora {

class LibvirtConnection;

// A domain a host has, with its run state when it was read.
struct LibvirtHostDomain {
    LibvirtDomainSummary summary;
    LibvirtDomainState state = LibvirtDomainState::noState;
    bool operator==(const LibvirtHostDomain &) const = default;
};

// A libvirt host as the views see it, by the address of its connection: what it can give a VM, its
// installation images and its ARM64 domains, and word when its domains change or the connection
// ends. Every call talks to the host off the window's thread and resumes on it; failures throw with
// a sentence for the user.
class LibvirtHost : public QObject {
    Q_OBJECT
public:
    // The host behind the application's shared connection to `uri`, opened now if need be.
    static QCoro::Task<std::shared_ptr<LibvirtHost>> shared(QString uri);
    // Whether a connection of its own to `uri` opens: empty when it did (it is closed again at once),
    // else the sentence saying why not.
    static QCoro::Task<QString> check(QString uri);

    ~LibvirtHost() override;

    bool isOpen() const;
    QCoro::Task<LibvirtHostFacts> facts();
    // The image volumes of its active storage pools.
    QCoro::Task<QList<LibvirtImageVolume>> imageVolumes();
    // Its ARM64 domains with their states; one undefined while they are read is left out.
    QCoro::Task<QList<LibvirtHostDomain>> domains();

Q_SIGNALS:
    // A domain was defined, undefined, started, stopped, …
    void domainsChanged();
    // The connection ended (the host went away); `reason` says so for the user.
    void closed(const QString &reason);

private:
    explicit LibvirtHost(std::shared_ptr<LibvirtConnection> connection);

    std::shared_ptr<LibvirtConnection> m_connection;
};

} // namespace calvora
