#pragma once

#include "libvirt/LibvirtHostValues.h"

#include "libvirt/LibvirtDomainXML.h"
#include "libvirt/LibvirtHostFacts.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <atomic>
#include <functional>
#include <memory>

namespace calvora {

namespace detail {
struct LibvirtConnectionHandle;
}

// A transfer in progress: how far it is, and a way to stop it. Safe to use from any thread.
class LibvirtTransfer {
public:
    void cancel() { m_cancelled.store(true); }
    bool isCancelled() const { return m_cancelled.load(); }
    qint64 bytesDone() const { return m_done.load(); }
    qint64 bytesTotal() const { return m_total.load(); }

    // Used by the transfer's worker.
    void setTotal(qint64 total) { m_total.store(total); }
    void addDone(qint64 bytes) { m_done.fetch_add(bytes); }

private:
    std::atomic<bool> m_cancelled{false};
    std::atomic<qint64> m_done{0};
    std::atomic<qint64> m_total{0};
};
class LibvirtConnectionEvents;

// A lifecycle event of a domain (virDomainEventType with its detail).
enum class LibvirtLifecycleEvent { defined, undefined, started, suspended, resumed, stopped, shutdown, pmSuspended, crashed, other };

// One open connection to a libvirt daemon (on this computer or on another host). Lives on the main
// thread; every call that talks to the daemon runs on a worker thread and resumes the caller on the
// main thread with its result, so a slow or dead host never freezes the window. Failures throw
// LibvirtError. Domain events arrive as signals on the main thread.
class LibvirtConnection : public QObject {
    Q_OBJECT
public:
    ~LibvirtConnection() override;

    // Opens the connection and subscribes to domain lifecycle events. Credentials are never asked
    // for or stored: a daemon that wants a password turns the connection away (permissionDenied);
    // ssh uses the user's agent and ~/.ssh.
    static QCoro::Task<std::shared_ptr<LibvirtConnection>> open(QString uri);
    // The open connection to `uri` that every user of that host shares (one ssh session and one
    // login per host), opened here when there is none. The last user to let it go closes it.
    // Callers that come while it opens wait for that attempt instead of opening another; a failed
    // attempt is not kept (the next caller tries again), nor is one that was lost since. Main thread only.
    static QCoro::Task<std::shared_ptr<LibvirtConnection>> shared(QString uri);

    // The address libvirt is given for `uri`: over ssh with no_tty=1, so ssh never waits for an
    // answer on a terminal (passwords, unknown host keys) and fails instead. Throws LibvirtError for
    // an address that turns off the host key check (no_verify=1).
    static QString effectiveURI(const QString &uri);

    const QString &uri() const { return m_uri; }
    // True for a connection to this computer's daemon over its Unix socket (graphics descriptors
    // can be handed over only there).
    bool isLocal() const;
    // False once the connection was closed by the daemon, the network or keep-alive.
    bool isOpen() const { return m_open; }

    QCoro::Task<LibvirtHostFacts> hostFacts();
    // True when the host has a virtual network of this name that is active.
    QCoro::Task<bool> hasActiveNetwork(QString name);
    // Every domain the host has defined or runs.
    QCoro::Task<QList<LibvirtDomainSummary>> listDomains();
    // The domains of ARM64 guests only (the ones Calvora can show in its library).
    QCoro::Task<QList<LibvirtDomainSummary>> listARM64Domains();

    // Creates a raw, sparse volume in an active pool; returns its path on the host.
    QCoro::Task<QString> createVolume(QString pool, QString name, quint64 capacityBytes);
    // Deletes the volume; a volume that is already gone is not an error.
    QCoro::Task<> deleteVolume(QString pool, QString name);
    // Deletes the volume a pool of the host holds at `path`; a path no pool holds (a file of its own,
    // or gone already) is left as it is, and answers false.
    QCoro::Task<bool> deleteVolumeAtPath(QString path);
    QCoro::Task<bool> volumeExists(QString pool, QString name);
    // The size the guest sees of a domain's disk: of its volume, or of the volume a pool of the
    // host holds at its path. Throws when no pool of the host knows the disk.
    QCoro::Task<quint64> diskCapacity(LibvirtDomainXML::DiskSource disk);
    // The disk's size and the free space of the pool that holds it, to grow it by.
    QCoro::Task<LibvirtDiskRoom> diskRoom(LibvirtDomainXML::DiskSource disk);
    // Grows the disk's volume to `capacityBytes` (never shrinks it; the new part is not allocated).
    QCoro::Task<> growVolume(LibvirtDomainXML::DiskSource disk, quint64 capacityBytes);
    // The volume's path on the host; throws when the pool is not active or has no such volume.
    QCoro::Task<QString> volumePath(QString pool, QString name);
    // The installation images (isInstallationImage) of every active pool, read fresh from the
    // pools (refreshed first, so files copied there by other means show), by pool and then name.
    QCoro::Task<QList<LibvirtImageVolume>> listImageVolumes();
    // A volume name that is an installation image: ending in .iso or .img (any case), and not one
    // of the images Calvora uploads for a VM ("<domain>-installation.iso", "-drivers.iso"), which are
    // that VM's and go with it.
    static bool isInstallationImage(const QString &volumeName);
    // Uploads a local file (an installation image) into a new raw volume of its size and returns
    // the volume's path on the host. `progress` is called on the main thread about ten times a
    // second with the bytes sent and the total; `transfer` can cancel it. A cancelled or failed
    // upload deletes the volume it began (LibvirtError cancelled or the failure).
    QCoro::Task<QString> uploadVolume(QString pool, QString name, QString localPath,
                                      std::shared_ptr<LibvirtTransfer> transfer,
                                      std::function<void(qint64, qint64)> progress);
    // A new volume with the contents of `source`, made by the host (for clones); returns its path.
    QCoro::Task<QString> cloneVolume(QString pool, QString source, QString name);

    // Defines (or redefines) a persistent domain; returns its UUID.
    QCoro::Task<QUuid> defineDomain(QString xml);
    // Removes the domain's definition with its UEFI variables, TPM state and snapshot metadata; a
    // domain that is already gone is not an error.
    QCoro::Task<> undefineDomain(QUuid uuid);
    QCoro::Task<bool> domainExists(QUuid uuid);
    QCoro::Task<LibvirtDomainState> domainState(QUuid uuid);
    // The domain's document; with `secure` it includes secrets such as the display password.
    QCoro::Task<QString> domainXML(QUuid uuid, bool secure);
    // The definition the domain's next start uses (not that of a run under way), with its secrets.
    QCoro::Task<QString> persistentDefinition(QUuid uuid);

    QCoro::Task<> startDomain(QUuid uuid);
    // Starts the shut-off domain paused with its UEFI variables made afresh for the firmware its
    // definition picks (the guest runs nothing); destroyDomain() ends that run.
    QCoro::Task<> startDomainPausedResettingFirmware(QUuid uuid);
    // The ACPI power button: the guest decides.
    QCoro::Task<> shutdownDomain(QUuid uuid);
    // Immediate power off.
    QCoro::Task<> destroyDomain(QUuid uuid);
    QCoro::Task<> suspendDomain(QUuid uuid);
    QCoro::Task<> resumeDomain(QUuid uuid);
    // An ACPI reboot request: the guest decides.
    QCoro::Task<> rebootDomain(QUuid uuid);
    // A hardware reset: the guest starts again at once, the domain keeps running.
    QCoro::Task<> resetDomain(QUuid uuid);

    // A socket descriptor connected to the domain's display (past its password), for a local
    // connection; the caller owns it.
    QCoro::Task<int> openGraphicsDescriptor(QUuid uuid);
    // The domain's first screen as the emulator sees it now.
    QCoro::Task<QImage> screenshot(QUuid uuid);

    // Maps a lifecycle event number (virDomainEventType) to its case.
    static LibvirtLifecycleEvent lifecycleEvent(int event);
    // True for a stop whose detail says the emulator failed or the guest crashed.
    static bool isFailedStop(LibvirtLifecycleEvent event, int detail);
    // "Lost the connection to <host>: <cause>." for a close reason (virConnectCloseReason).
    static QString closedSentence(const QString &uri, int reason);

Q_SIGNALS:
    void domainLifecycleChanged(QUuid uuid, calvora::LibvirtLifecycleEvent event, int detail);
    // The connection ended under its users (daemon stopped, network lost); closedSentence() says why.
    void closed(QString reason);

private:
    explicit LibvirtConnection(QString uri);

    friend class LibvirtConnectionEvents;
    void deliverLifecycle(QUuid uuid, int event, int detail);
    void deliverClosed(int reason);

    QString m_uri;
    quintptr m_token = 0;
    bool m_open = true;
    std::shared_ptr<detail::LibvirtConnectionHandle> m_handle;
};

} // namespace calvora

Q_DECLARE_METATYPE(calvora::LibvirtLifecycleEvent)
