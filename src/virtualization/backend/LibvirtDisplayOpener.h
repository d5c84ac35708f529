#pragma once

#include "libvirt/LibvirtConnection.h"
#include "libvirt/LibvirtSSHTunnel.h"
#include "virtualization/backend/VMBackendController.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <vector>

namespace calvora {

// The display of a libvirt domain's current run: its port and password as the host reports them
// (the password stays in this object's memory only), and sockets to it. On this computer the daemon
// hands a connected descriptor over past the password; on a host reached over ssh each socket is the
// local end of an ssh tunnel to the display's port on the host's loopback, which asks for the
// password and ends when the socket is closed.
class LibvirtDisplayOpener : public QObject {
    Q_OBJECT
public:
    explicit LibvirtDisplayOpener(QObject *parent = nullptr);
    ~LibvirtDisplayOpener() override;

    // The display's port on its host and its password, once read; none before and after a run.
    std::optional<int> port() const { return m_port; }
    std::optional<QString> password() const { return m_password; }
    // The ssh tunnels of the current run's display that are still open.
    int openTunnelCount() const;

    // Takes the port and password from the domain's secure document (none there: no display).
    void takeFrom(const QString &secureDomainXML);
    // Reads them from the host.
    QCoro::Task<> read(std::shared_ptr<LibvirtConnection> connection, QUuid domain);
    // Forgets them and ends the tunnels: the display they lead to is gone (or no longer known).
    void clear();

    // A socket to the running domain's display on the host of `uri`, over `connection`, with the
    // password it asks for. Throws LibvirtError with a sentence when there is none.
    QCoro::Task<VMDisplaySocket> open(std::shared_ptr<LibvirtConnection> connection, QString uri, QUuid domain);

private:
    std::optional<int> m_port;
    std::optional<QString> m_password;
    std::vector<std::unique_ptr<LibvirtSSHTunnel>> m_tunnels;
};

} // namespace calvora
