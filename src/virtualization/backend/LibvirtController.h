#pragma once

#include "base/RetrySchedule.h"
#include "host/VMConfigurationValidator.h"
#include "libvirt/LibvirtConnection.h"
#include "libvirt/LibvirtDomainXML.h"
#include "models/VMConfiguration.h"
#include "virtualization/backend/LibvirtDisplayOpener.h"
#include "virtualization/backend/VMBackendController.h"
#include "virtualization/backend/LibvirtProvisioner.h"

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace calvora {

// Runs a VM as a domain of a libvirt daemon, on this computer or on another host. The daemon's
// lifecycle events drive the state, so a domain that stops by itself or is changed by another
// client (virsh, another manager) is shown at once. Every call that talks to the daemon runs off
// the main thread. The display's password is read from the daemon when needed and kept in memory.
//
// A connection that ends under a VM (daemon restarted, network lost) puts the VM in error with a
// sentence ("Lost the connection to <host>: <cause>."), which offers Start only. The controller
// then reaches the host again on its own, after the waits of reconnectSchedule(), or at the next
// user action, whichever comes first; once there it reads the domain's real state and follows its
// events again. Every failure of an operation becomes lastError and is logged.
class LibvirtController : public VMBackendController {
    Q_OBJECT
public:
    // A controller for the daemon at `uri`; it takes its share of the host's connection
    // (LibvirtConnection::shared) on first use.
    explicit LibvirtController(QString uri, QObject *parent = nullptr);
    // A controller on a connection that is already open (shared with others of the same host).
    explicit LibvirtController(std::shared_ptr<LibvirtConnection> connection, QObject *parent = nullptr);
    ~LibvirtController() override;

    VMBackendType backendType() const override { return VMBackendType::libvirt; }
    const QString &uri() const { return m_uri; }
    // The domain this controller drives; none before create() or attach().
    std::optional<QUuid> domainUUID() const { return m_domain; }
    // The last note about this domain from its host: a failure (also in lastError()) or its removal
    // by another program. Empty when there was none.
    const QString &lastErrorText() const { return m_lastErrorText; }

    // Keeps the configuration and installation image for the next create(); libvirt VMs need no
    // files of their own in the bundle. A configuration that names its host and domain
    // (libvirtConnectionURI, libvirtDomainUUID) makes this controller drive that domain there; a
    // new host lets go of its share of the old one's connection. Throws when the configuration has
    // no id, or names no host and the controller has none either.
    void configure(const VMConfiguration &configuration, VMBuildMode mode, std::optional<QUrl> attachISO) override;

    // Drives an existing domain and reads its current state.
    QCoro::Task<> attach(QUuid domain);
    // attach() to the configured domain.
    QCoro::Task<> attachToGuest() override;
    // What this controller makes and changes on its host for its VM (create, clone, remove, settings,
    // disk); it works on this controller's connection and domain.
    LibvirtProvisioner &provisioner() { return *m_provisioner; }
    VMHostProvisioning *hostProvisioning() override { return m_provisioner.get(); }

    QCoro::Task<> start() override;
    // Powers the domain off at once.
    QCoro::Task<> stop() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> resume() override;
    // The contract's shutDown() (ACPI power button); the state follows when the guest has done so.
    // restart() resets the guest (a hardware reset); the domain keeps running.
    QCoro::Task<> shutdown();

    // A socket connected to the display of the running domain, which the caller owns, with the
    // password it asks for (see LibvirtDisplayOpener). A host out of reach or a domain gone is
    // reported as for any other request; a display that is not there only to the caller.
    QCoro::Task<VMDisplaySocket> openDisplaySocket() override;
    // The current run's display as its host reports it (port, password, open tunnels).
    const LibvirtDisplayOpener &display() const { return *m_display; }

    std::shared_ptr<LibvirtConnection> connection() const { return m_connection; }

    // The waits before each attempt to reach the host again after the connection was lost. After
    // reconnectAttemptLimit attempts the controller waits for the next user action.
    static constexpr int reconnectAttemptLimit = 10;
    RetrySchedule *reconnectSchedule() const { return m_reconnectSchedule; }
    // True from the loss of the connection until the domain's state was read again.
    bool isConnectionLost() const { return m_connectionLost; }

Q_SIGNALS:
    // An attempt to open the connection has ended (either way); callers that waited for it go on.
    void connectionAttemptEnded();

protected:
    QCoro::Task<> cleanUpAfterFailure() override;
    QCoro::Task<> requestGuestPowerOff() override;
    QCoro::Task<> requestGuestReset() override;
    QString lifecycleErrorPrefix() const override { return QStringLiteral("libvirt lifecycle error: "); }

private:
    friend class LibvirtProvisioner;

    // The open connection; one that was lost (or never opened) is opened again first, and the
    // domain's state is read again (resync) before it is returned. Concurrent callers share one attempt.
    QCoro::Task<std::shared_ptr<LibvirtConnection>> ensureConnection();
    // Reads the domain's state and display from the host and shows them.
    // With `insideOperation` it is shown also while an operation runs (one reading back what its
    // own failed request left); otherwise a running operation shows its own outcome instead.
    QCoro::Task<> resync(std::shared_ptr<LibvirtConnection> connection, bool insideOperation);
    // Background reconnection after a loss, with growing waits.
    void followReconnectSchedule();
    void scheduleReconnect();
    void armReconnect();
    QCoro::Task<> reconnect(quint64 generation);
    // Runs a request of a user operation; a failure becomes lastError, is logged, and the domain's
    // state is read again, so the VM does not show a state the request did not reach.
    QCoro::Task<> reportingFailure(Operation request);
    // `call` on the domain over the connection (opened again when it was lost).
    QCoro::Task<> requestOnDomain(QCoro::Task<> (LibvirtConnection::*call)(QUuid));
    // A failure that happened before the shared lifecycle wrapper ran (no connection, no domain):
    // lastError and the log; with `asError` the VM shows error.
    void reportFailure(const QString &description, bool asError);
    // The domain was found gone from its host.
    void domainRemoved();
    void watch(const std::shared_ptr<LibvirtConnection> &connection);
    QUuid requireDomain() const;
    QCoro::Task<> runStart(std::shared_ptr<LibvirtConnection> connection, QUuid domain);
    QCoro::Task<> runStop(std::shared_ptr<LibvirtConnection> connection, QUuid domain);
    void onLifecycle(QUuid uuid, LibvirtLifecycleEvent event, int detail);
    void onClosed(QString reason);
    void applyDomainState(LibvirtDomainState state);
    // Forgets the display of the run and ends its ssh tunnels.
    void clearDisplay();

    std::unique_ptr<LibvirtProvisioner> m_provisioner;
    QString m_uri;
    std::shared_ptr<LibvirtConnection> m_connection;
    std::optional<QUuid> m_domain;
    std::optional<VMConfiguration> m_configuration;
    std::optional<QString> m_attachISOPath;
    QString m_lastErrorText;
    QString m_removedText; // why the domain is gone, once another program removed it
    LibvirtDisplayOpener *m_display = nullptr;

    bool m_connectionLost = false;
    bool m_needsResync = false;    // the next connection reads the domain's state first
    QString m_lostSentence;
    std::optional<QString> m_lossError; // the lastError the loss (or a failed attempt to reconnect) set
    bool m_lossDuringOperation = false; // the loss cut an operation short, which failed because of it
    bool m_opening = false;        // a connection attempt is under way
    std::exception_ptr m_openFailure; // how the last attempt failed
    quint64 m_resyncs = 0;         // counts completed resyncs
    quint64 m_reconnectGeneration = 0;
    RetrySchedule *m_reconnectSchedule = nullptr;
    bool m_destroyOnFailure = false; // the current operation started (or is stopping) the domain
};

} // namespace calvora
