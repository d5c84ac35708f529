#include "virtualization/backend/LibvirtDisplayOpener.h"

#include "libvirt/LibvirtDomainXML.h"
#include "libvirt/LibvirtError.h"

#include <QPointer>

#include <algorithm>
#include <exception>
#include <unistd.h>

namespace calvora {

namespace {

LibvirtError noDisplay()
{
    return LibvirtError::operationFailed(QStringLiteral("The virtual machine shows no display; is it running?"));
}

LibvirtError closed()
{
    return LibvirtError::operationFailed(QStringLiteral("The virtual machine was closed."));
}

} // namespace

LibvirtDisplayOpener::LibvirtDisplayOpener(QObject *parent) : QObject(parent) {}

LibvirtDisplayOpener::~LibvirtDisplayOpener() = default;

int LibvirtDisplayOpener::openTunnelCount() const
{
    return int(std::count_if(m_tunnels.begin(), m_tunnels.end(),
                             [](const std::unique_ptr<LibvirtSSHTunnel> &tunnel) { return tunnel->isRunning(); }));
}

void LibvirtDisplayOpener::takeFrom(const QString &secureDomainXML)
{
    m_port = LibvirtDomainXML::vncPort(secureDomainXML);
    m_password = LibvirtDomainXML::vncPassword(secureDomainXML);
}

QCoro::Task<> LibvirtDisplayOpener::read(std::shared_ptr<LibvirtConnection> connection, QUuid domain)
{
    QPointer<LibvirtDisplayOpener> self(this);
    const QString xml = co_await connection->domainXML(domain, true);
    if (self) {
        takeFrom(xml);
    }
}

void LibvirtDisplayOpener::clear()
{
    m_port.reset();
    m_password.reset();
    m_tunnels.clear();
}

QCoro::Task<VMDisplaySocket> LibvirtDisplayOpener::open(std::shared_ptr<LibvirtConnection> connection, QString uri,
                                                        QUuid domain)
{
    if (connection->isLocal()) {
        co_return VMDisplaySocket{co_await connection->openGraphicsDescriptor(domain), std::nullopt};
    }
    QPointer<LibvirtDisplayOpener> self(this);
    if (!m_port) {
        co_await read(connection, domain);
    }
    if (!self) {
        throw closed();
    }
    if (!m_port) {
        throw noDisplay();
    }
    // Tunnels whose ssh has ended are let go first.
    std::erase_if(m_tunnels, [](const std::unique_ptr<LibvirtSSHTunnel> &tunnel) { return !tunnel->isRunning(); });
    auto tunnel = std::make_unique<LibvirtSSHTunnel>();
    QPointer<LibvirtSSHTunnel> opened(tunnel.get());
    m_tunnels.push_back(std::move(tunnel));
    const int descriptor = co_await opened->open(uri, *m_port);
    // Handed over once the display has answered through it, so a tunnel that cannot reach it
    // fails here with ssh's reason rather than later as a closed display connection. The run may
    // end meanwhile (the tunnels go with it), or the opener with its controller.
    std::exception_ptr failure;
    try {
        if (opened) {
            co_await opened->waitForFarEnd(descriptor, 30000);
        }
        if (!self) {
            throw closed();
        }
        if (!opened) {
            throw noDisplay();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        ::close(descriptor);
        std::rethrow_exception(failure);
    }
    co_return VMDisplaySocket{descriptor, m_password};
}

} // namespace calvora
