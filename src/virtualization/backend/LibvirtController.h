#pragma once

#include "host/VMConfigurationValidator.h"
#include "libvirt/LibvirtConnection.h"
#include "libvirt/LibvirtDomainXML.h"
#include "libvirt/LibvirtSSHTunnel.h"
#include "models/VMConfiguration.h"
#include "virtualization/backend/VMBackendController.h"
#include "virtualization/backend/VMHostProvisioning.h"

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
// then reaches the host again on its own, after the waits of reconnectDelaysMs, or at the next
// user action, whichever comes first; once there it reads the domain's real state and follows its
// events again. Every failure of an operation becomes lastError and is logged.
class LibvirtController : public VMBackendController, public VMHostProvisioning {
    Q_OBJECT
public:
    // A controller for the daemon at `uri`; it takes its share of the host's connection
    // (LibvirtConnection::shared) on first use.
    explicit LibvirtController(QString uri, QObject *parent = nullptr);
    // A controller on a connection that is already open (shared with others of the same host).
    explicit LibvirtController(std::shared_ptr<LibvirtConnection> connection, QObject *parent = nullptr);
    ~LibvirtController() override;

    VMBackendType backendType() const override { return VMBackendType::libvirt; }
    // The display is reached through openDisplaySocket(), on this computer and over ssh alike.
    VMDisplayKind displayKind() const override { return VMDisplayKind::vncSocket; }
    QObject *vzMachine() const override { return nullptr; }
    // The display of a running domain on this computer's daemon, on the loopback address (a direct
    // connection for tools and comparisons; the console uses openDisplaySocket()); none
    // for another host (its display is reached through ssh) or while the domain is not running.
    std::optional<QString> vncHost() const override;
    std::optional<qint64> vncPort() const override;
    std::optional<QString> vncPassword() const override { return m_vncPassword; }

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

    // Creates the domain for the configured VM: uploads its installation image and drivers image
    // (when it has them) into `pool` as volumes of their own (an installation image that is a
    // volume on the host already, libvirtInstallationVolume, is attached where it is and never
    // deleted), then a raw, sparse disk volume of the
    // configured size in `pool`, then the domain definition. `transfer` can cancel the uploads (a
    // cancel throws LibvirtError cancelled); `progress` is called on the main thread with the bytes
    // sent of all images and their total. A failed or cancelled create deletes every volume it made.
    QCoro::Task<QUuid> create(QString pool, std::shared_ptr<LibvirtTransfer> transfer = {},
                              std::function<void(qint64, qint64)> progress = {}) override;
    // A copy of this (powered-off) VM's domain under the configuration `copy` (its own id and
    // name): the host copies the disk volume (into `pool`, which must be that of the original's
    // disk; empty for that one), and a new domain is defined on it. Returns the new domain's UUID;
    // this controller keeps driving the original.
    QCoro::Task<QUuid> cloneTo(VMConfiguration copy, QString pool) override;
    // Drives an existing domain and reads its current state.
    QCoro::Task<> attach(QUuid domain);
    // attach() to the configured domain.
    QCoro::Task<> attachToGuest() override;
    VMHostProvisioning *hostProvisioning() override { return this; }
    // Stops the domain if it runs, removes its definition and deletes its disk volumes (also a disk
    // named by the file of a pool's volume; not a block device or a file of no pool) and the images
    // create() uploaded for it.
    QCoro::Task<> remove() override;

    // The sizes a VM may have on this controller's host: at most its logical CPUs and memory
    // (VMConfigurationValidator::libvirtHostRanges). Throws when the host cannot be reached.
    QCoro::Task<VMHardwareRanges> hostRanges() override;
    // Changes the definition of the powered-off domain on its host to `configuration`: its title,
    // processors, memory, display size and Secure Boot, and its network card when the mode differs
    // from the configured one. The sizes are checked against hostRanges() first. A changed Secure
    // Boot choice makes the firmware's variables afresh on the host (a paused start that runs
    // nothing, ended at once), so the next start boots the firmware of that choice with its own
    // keys. Throws a sentence when the host refuses; the definition it had is put back then.
    QCoro::Task<> applySettings(VMConfiguration configuration) override;

    // The domain's first disk on its host: its size and the free space of the pool that holds it.
    QCoro::Task<LibvirtDiskRoom> diskRoom() override;
    // Grows that disk to `capacityBytes` while the domain is shut off, by at most its pool's free
    // space. Throws a sentence when the host refuses or cannot be reached.
    QCoro::Task<> growDisk(quint64 capacityBytes) override;

    QCoro::Task<> start() override;
    // Powers the domain off at once.
    QCoro::Task<> stop() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> resume() override;
    // The contract's shutDown() (ACPI power button); the state follows when the guest has done so.
    // restart() resets the guest (a hardware reset); the domain keeps running.
    QCoro::Task<> shutdown();

    // A socket connected to the display of the running domain; the caller owns it. On this
    // computer the daemon hands it over past the password; on a host reached over ssh it is the
    // local end of an ssh tunnel to the display's port on the host's loopback, and the display asks
    // for vncPassword(). The tunnel ends when the caller closes the socket.
    QCoro::Task<int> openDisplayDescriptor();
    // openDisplayDescriptor() with the password the socket asks for: none for the daemon's own
    // descriptor, vncPassword() for an ssh tunnel.
    QCoro::Task<VMDisplaySocket> openDisplaySocket() override;
    // The ssh tunnels of the current run's display that are still open.
    int openTunnelCount() const;
    // The port of the running domain's display on its host (also for a host reached over ssh).
    std::optional<qint64> hostDisplayPort() const { return m_vncPort; }

    std::shared_ptr<LibvirtConnection> connection() const { return m_connection; }

    // The waits before each attempt to reach the host again after the connection was lost. After
    // the last one the controller waits for the next user action.
    QList<int> reconnectDelaysMs{1000, 2000, 4000, 8000, 15000, 30000, 30000, 30000, 30000, 30000};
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
    // The open connection; one that was lost (or never opened) is opened again first, and the
    // domain's state is read again (resync) before it is returned. Concurrent callers share one attempt.
    QCoro::Task<std::shared_ptr<LibvirtConnection>> ensureConnection();
    // Reads the domain's state and display from the host and shows them.
    // With `insideOperation` it is shown also while an operation runs (one reading back what its
    // own failed request left); otherwise a running operation shows its own outcome instead.
    QCoro::Task<> resync(std::shared_ptr<LibvirtConnection> connection, bool insideOperation);
    // Background reconnection after a loss, with growing waits.
    void scheduleReconnect();
    void armReconnect(quint64 generation);
    QCoro::Task<> reconnect(quint64 generation);
    // Runs a request of a user operation; a failure becomes lastError, is logged, and the domain's
    // state is read again, so the VM does not show a state the request did not reach.
    QCoro::Task<> reportingFailure(Operation request);
    // `call` on the domain over the connection (opened again when it was lost).
    QCoro::Task<> requestOnDomain(QCoro::Task<> (LibvirtConnection::*call)(QUuid));
    QCoro::Task<int> openDisplayDescriptorNow();
    // A failure that happened before the shared lifecycle wrapper ran (no connection, no domain):
    // lastError and the log; with `asError` the VM shows error.
    void reportFailure(const QString &description, bool asError);
    // The domain was found gone from its host.
    void domainRemoved();
    // The domain document for `configuration` on `volume` in `pool`, with the host's facts.
    QCoro::Task<QString> domainDocument(std::shared_ptr<LibvirtConnection> connection, VMConfiguration configuration,
                                        QString pool, QString volume, std::optional<QString> media);
    // The domain's first disk, from its persistent definition.
    static QCoro::Task<LibvirtDomainXML::DiskSource> bootDisk(std::shared_ptr<LibvirtConnection> connection, QUuid domain);
    // How a NAT card reaches the host's network: its "default" network when that runs, else QEMU's
    // user-mode NAT.
    static QCoro::Task<LibvirtDomainXML::NetworkChoice> natAttachment(std::shared_ptr<LibvirtConnection> connection);
    // The definition `after` replaces the domain's one; with `resetFirmware` its firmware variables
    // are made afresh. The domain's own events are not shown meanwhile.
    QCoro::Task<> redefine(std::shared_ptr<LibvirtConnection> connection, QUuid domain, QString after,
                           bool resetFirmware);
    // Defines the domain; a refusal deletes the volume made for it.
    QCoro::Task<QUuid> defineOnVolume(std::shared_ptr<LibvirtConnection> connection, QString xml, QString pool,
                                      QString volume);
    // Deletes volumes of `pool` (best effort: a failure is logged), after a create that did not finish.
    static QCoro::Task<> discardVolumes(std::shared_ptr<LibvirtConnection> connection, QString pool,
                                        QStringList volumes);
    void watch(const std::shared_ptr<LibvirtConnection> &connection);
    QUuid requireDomain() const;
    QCoro::Task<> runStart(std::shared_ptr<LibvirtConnection> connection, QUuid domain);
    QCoro::Task<> runStop(std::shared_ptr<LibvirtConnection> connection, QUuid domain);
    QCoro::Task<> readDisplay(std::shared_ptr<LibvirtConnection> connection, QUuid domain);
    void onLifecycle(QUuid uuid, LibvirtLifecycleEvent event, int detail);
    void onClosed(QString reason);
    void applyDomainState(LibvirtDomainState state);
    // Forgets the display of the run and ends its ssh tunnels.
    void clearDisplay();

    QString m_uri;
    std::shared_ptr<LibvirtConnection> m_connection;
    std::optional<QUuid> m_domain;
    std::optional<VMConfiguration> m_configuration;
    std::optional<QString> m_attachISOPath;
    std::optional<qint64> m_vncPort;
    std::optional<QString> m_vncPassword;
    QString m_lastErrorText;
    QString m_removedText; // why the domain is gone, once another program removed it
    std::vector<std::unique_ptr<LibvirtSSHTunnel>> m_tunnels;

    bool m_connectionLost = false;
    bool m_needsResync = false;    // the next connection reads the domain's state first
    QString m_lostSentence;
    std::optional<QString> m_lossError; // the lastError the loss (or a failed attempt to reconnect) set
    bool m_lossDuringOperation = false; // the loss cut an operation short, which failed because of it
    bool m_opening = false;        // a connection attempt is under way
    std::exception_ptr m_openFailure; // how the last attempt failed
    quint64 m_resyncs = 0;         // counts completed resyncs
    quint64 m_reconnectGeneration = 0;
    int m_reconnectAttempt = 0;
    bool m_destroyOnFailure = false; // the current operation started (or is stopping) the domain
    bool m_redefining = false;       // applySettings() changes the definition; its events are its own
};

} // namespace calvora
