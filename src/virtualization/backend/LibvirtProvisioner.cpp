/*
 * Makes, changes, copies and deletes a controller's domain and its volumes on the libvirt host.
 * The operations get their connection from the controller's ensureConnection(), then run a chain
 * of awaited requests on it. State lives in the controller: create() records the new domain there,
 * applySettings() the new configuration, and remove() clears the domain and display. The
 * controller owns this object and may be destroyed during an await, so code that touches it
 * afterwards checks a QPointer first. Work that fails halfway is undone where possible, and the
 * first error is the one passed on.
 */
#include "virtualization/backend/LibvirtProvisioner.h"

#include "base/AsyncWait.h"
#include "base/ByteAmount.h"
#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"
#include "libvirt/LibvirtError.h"
#include "models/VMState.h"
#include "virtualization/backend/LibvirtController.h"

#include <QFileInfo>
#include <QPair>
#include <QPointer>

namespace calvora {

namespace {

// The two kinds of image create() uploads. remove() goes through both to find them again, so a new
// kind has to be added to its loop as well as to imageVolumeName().
enum class ImageRole { installation, drivers };

// The volume of an image uploaded for a domain, named after its disk volume ("<domain>.img" gives
// "<domain>-installation.iso"), so removing the domain finds it again.
QString imageVolumeName(const QString &diskVolume, ImageRole role)
{
    // Only a trailing ".img" is cut: "web-1a2b3c4d.img" gives "web-1a2b3c4d-drivers.iso", while a
    // name without that ending is kept whole and gets the suffix appended. create() and remove()
    // both depend on this mapping, so changing it leaves images uploaded earlier unfound.
    QString base = diskVolume;
    if (base.endsWith(QLatin1String(".img"))) {
        base.chop(4);
    }
    return base + (role == ImageRole::installation ? QStringLiteral("-installation.iso") : QStringLiteral("-drivers.iso"));
}

} // namespace

// Keeps a reference, not a share: the controller holds this object in a unique_ptr, so the
// reference is valid exactly as long as this object is.
LibvirtProvisioner::LibvirtProvisioner(LibvirtController &controller) : m_controller(controller) {}

// Needs no domain, so the limits can be asked for before create(). Nothing of the controller is
// touched after the first await, hence no check that it still exists.
QCoro::Task<VMHardwareRanges> LibvirtProvisioner::hostRanges()
{
    const std::shared_ptr<LibvirtConnection> connection = co_await m_controller.ensureConnection();
    const LibvirtHostFacts facts = co_await connection->hostFacts();
    co_return VMConfigurationValidator::libvirtHostRanges(facts.hostCPUCount, facts.hostMemoryBytes);
}

QCoro::Task<LibvirtDiskRoom> LibvirtProvisioner::diskRoom()
{
    // Checked before connecting, so a controller without a domain does not open a connection for
    // nothing. The value is read again further down, because reaching the host can resync the
    // controller and change what it knows of the domain.
    m_controller.requireDomain();
    // Becomes null when the controller is destroyed. Since this object goes with it, neither
    // m_controller nor a member may be used after an await until this has been tested.
    QPointer<LibvirtController> self(&m_controller);
    const std::shared_ptr<LibvirtConnection> connection = co_await m_controller.ensureConnection();
    if (!self) {
        throw LibvirtError::operationFailed(QStringLiteral("The virtual machine was closed."));
    }
    const QUuid domain = m_controller.requireDomain();
    const LibvirtDomainXML::DiskSource disk = co_await bootDisk(connection, domain);
    co_return co_await connection->diskRoom(disk);
}

// Grows the boot disk to capacityBytes, which is the new total size and not the amount to add. The
// checks run in order of state, size and free room, and the volume is touched only after they have
// passed.
QCoro::Task<> LibvirtProvisioner::growDisk(quint64 capacityBytes)
{
    m_controller.requireDomain();
    // Two separate conditions: the first covers operations of the controller, the second a
    // redefine() started by applySettings(), whose firmware run briefly starts the domain.
    if (m_controller.isOperationInProgress() || m_redefining) {
        throw CalvoraError::operationInProgress();
    }
    QPointer<LibvirtController> self(&m_controller);
    const std::shared_ptr<LibvirtConnection> connection = co_await m_controller.ensureConnection();
    // Removed from the library meanwhile: its disk is no longer this controller's to grow.
    if (!self) {
        throw LibvirtError::operationFailed(QStringLiteral("The virtual machine was closed."));
    }
    const QUuid domain = m_controller.requireDomain();
    const QString host = LibvirtError::hostName(connection->uri());
    // Asked of the host rather than taken from the controller's state, since another client may
    // have started the domain. Anything but shutoff is refused, a paused domain included.
    if (co_await connection->domainState(domain) != LibvirtDomainState::shutoff) {
        throw LibvirtError::operationFailed(
            QStringLiteral("The virtual machine is running on %1: shut it down before growing its disk.").arg(host));
    }
    const LibvirtDomainXML::DiskSource disk = co_await bootDisk(connection, domain);
    const LibvirtDiskRoom room = co_await connection->diskRoom(disk);
    // Must come before the subtraction below: the sizes are unsigned, so a smaller request would
    // wrap round to a huge number instead of going negative.
    if (capacityBytes < room.capacityBytes) {
        throw LibvirtError::operationFailed(
            QStringLiteral("The disk is %1 on %2 already; it can grow, never shrink.").arg(binaryByteAmount(room.capacityBytes), host));
    }
    // Only the growth has to fit, not the whole disk. From 40 GiB to 60 GiB the pool needs 20 GiB
    // free; with 15 GiB free the request is refused. A request for the present size needs 0 and
    // passes even on a full pool.
    if (capacityBytes - room.capacityBytes > room.availableBytes) {
        throw LibvirtError::operationFailed(QStringLiteral("The storage pool of the disk on %1 has %2 free, not the %3 "
                                                           "the disk would grow by.")
                                                .arg(host, binaryByteAmount(room.availableBytes),
                                                     binaryByteAmount(capacityBytes - room.capacityBytes)));
    }
    // Tested again because several requests were awaited since the last check. No await lies
    // between this test and the call that grows the volume.
    if (!self) {
        throw LibvirtError::operationFailed(QStringLiteral("The virtual machine was closed."));
    }
    // Equal sizes are accepted as a request already met, and the host is not asked to change
    // anything.
    if (capacityBytes > room.capacityBytes) {
        co_await connection->growVolume(disk, capacityBytes);
    }
    logInfo(QStringLiteral("libvirt: a disk was grown to %1 on %2").arg(binaryByteAmount(capacityBytes), host));
}

// Rewrites the persistent definition of a domain that is shut off. Everything that can refuse the
// change comes first; then redefine() makes it, and the previous definition is put back if that
// fails. The controller's recorded configuration changes only on success.
QCoro::Task<> LibvirtProvisioner::applySettings(VMConfiguration configuration)
{
    m_controller.requireDomain();
    if (m_controller.isOperationInProgress() || m_redefining) {
        throw CalvoraError::operationInProgress();
    }
    // Copied before the first await: this is the configuration the new one is compared with, to
    // tell which choices the user changed. It may be empty, in which case the network is written
    // anew and the firmware is judged by the definition alone.
    const std::optional<VMConfiguration> recorded = m_controller.m_configuration;
    QPointer<LibvirtController> self(&m_controller);
    const std::shared_ptr<LibvirtConnection> connection = co_await m_controller.ensureConnection();
    // Removed from the library meanwhile: its domain is no longer this controller's to change.
    if (!self) {
        throw LibvirtError::operationFailed(QStringLiteral("The virtual machine was closed."));
    }
    const QUuid domain = m_controller.requireDomain();
    const QString host = LibvirtError::hostName(connection->uri());
    if (co_await connection->domainState(domain) != LibvirtDomainState::shutoff) {
        throw LibvirtError::operationFailed(
            QStringLiteral("“%1” is running on %2: shut it down before changing its settings.").arg(configuration.name, host));
    }
    const LibvirtHostFacts facts = co_await connection->hostFacts();
    // Checked against the limits of this host, before the definition is read or changed.
    VMConfigurationValidator::libvirtHostRanges(facts.hostCPUCount, facts.hostMemoryBytes).check(configuration);
    // Kept as the host states it, both as the base of the new document and as the text to restore
    // after a failure. Editing it, instead of writing a new document, lets the domain keep its own
    // definition as the starting point.
    const QString before = co_await connection->persistentDefinition(domain);

    // The firmware follows a changed choice, or one the definition states otherwise; a definition
    // that states none keeps the firmware the host picks for it (and the guest its boot entries)
    // until the choice is changed.
    const bool secureBoot = configuration.secureBootEnabled();
    const bool choiceChanged = recorded && recorded->secureBootEnabled() != secureBoot;
    const std::optional<bool> stated = LibvirtDomainXML::secureBootFeature(before);
    // Example: the definition states Secure Boot off and the configuration wants it on, so the
    // firmware is reset even if the recorded choice was on already. If the definition states
    // nothing and the recorded choice equals the new one, this stays false.
    const bool resetFirmware = choiceChanged || (stated && *stated != secureBoot);
    if (resetFirmware && !LibvirtDomainXML::choosesFirmwareByFeatures(before)) {
        throw LibvirtError::operationFailed(
            QStringLiteral("The definition of “%1” on %2 names its firmware files itself, so Secure Boot cannot be "
                           "changed here.")
                .arg(configuration.name, host));
    }
    // Stays empty when the network mode is the recorded one, so the settings carry no new network
    // choice. For a changed mode other than NAT it holds a default NetworkChoice; for NAT the host
    // is asked which attachment it can offer.
    std::optional<LibvirtDomainXML::NetworkChoice> network;
    if (!recorded || recorded->networkMode != configuration.networkMode) {
        network.emplace();
        if (configuration.networkMode == VMNetworkMode::nat) {
            network = co_await natAttachment(connection);
        }
    }
    // The last argument tests whether `stated` holds a value, not what the value is. A definition
    // that states Secure Boot off, with a configuration that agrees, gives resetFirmware false but
    // still passes true here. Only a definition that states nothing, with an unchanged choice,
    // passes false.
    const QString after = LibvirtDomainXML::withSettings(before, configuration, network, resetFirmware || stated);
    if (!self) {
        throw LibvirtError::operationFailed(QStringLiteral("The virtual machine was closed."));
    }
    // The exception is carried out of the handler because C++ allows no co_await inside a catch
    // block, and restoring the definition needs one. The same pattern is used wherever a failure
    // here is followed by clean-up on the host.
    std::exception_ptr failure;
    try {
        co_await redefine(connection, domain, after, resetFirmware);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // What the host had stays its definition.
        try {
            co_await connection->defineDomain(before);
        } catch (...) {
            logError(QStringLiteral("libvirt: the definition of %1 could not be put back: %2")
                         .arg(configuration.name, currentExceptionDescription()));
        }
        // The caller gets the reason the change failed, even when putting the old definition back
        // failed too; that second error is only logged.
        std::rethrow_exception(failure);
    }
    logInfo(QStringLiteral("libvirt: the settings of %1 were applied on %2").arg(configuration.name, host));
    if (self) {
        // The next applySettings() compares with this value, so it must not be set before the host
        // has accepted the definition.
        m_controller.m_configuration = configuration;
    }
}

// Order matters: a trial document, the uploads, the final document, the disk volume, then the
// domain. The domain comes last because it refers to the others, and a failure from the uploads on
// removes the volumes made so far.
QCoro::Task<QUuid> LibvirtProvisioner::create(QString pool, std::shared_ptr<LibvirtTransfer> transfer,
                                             std::function<void(qint64, qint64)> progress)
{
    if (!m_controller.m_configuration) {
        throw CalvoraError::configurationInvalid(QStringLiteral("The virtual machine is not configured."));
    }
    // A copy, since the controller can be reconfigured or destroyed during the uploads. It is also
    // changed below, where the drivers' local path is replaced by the one on the host; the
    // controller's configuration keeps the local path.
    VMConfiguration configuration = *m_controller.m_configuration;
    const std::optional<QString> media = m_controller.m_attachISOPath;
    // A caller that does not want to cancel may pass null; the code below then still has a
    // transfer to upload with and to ask.
    if (!transfer) {
        transfer = std::make_shared<LibvirtTransfer>();
    }
    QPointer<LibvirtController> self(&m_controller);
    const std::shared_ptr<LibvirtConnection> connection = co_await m_controller.ensureConnection();
    const QString volume = LibvirtDomainXML::domainName(configuration.name, configuration.id) + QStringLiteral(".img");
    // An image that is already on the host is attached where it is: nothing to upload, and it is
    // never one of the volumes a failure takes back.
    std::optional<QString> mediaOnHost;
    // An image on this computer takes precedence: the volume named in the configuration is looked
    // up only when there is none to upload.
    if (!media && configuration.libvirtInstallationVolume) {
        mediaOnHost = co_await connection->volumePath(configuration.libvirtInstallationVolume->pool,
                                                      configuration.libvirtInstallationVolume->volume);
    }
    // Written once before anything is made on the host, so a host that cannot run the guest leaves
    // nothing behind (and no image is uploaded for nothing).
    co_await domainDocument(connection, configuration, pool, volume, media ? media : mediaOnHost);

    // The images go to the host: a file on this computer is not one the host's emulator can open.
    QList<QPair<QString, QString>> uploads; // local file, volume
    if (media) {
        uploads.append({*media, imageVolumeName(volume, ImageRole::installation)});
    }
    if (configuration.virtioDriversMediaPath) {
        uploads.append({*configuration.virtioDriversMediaPath, imageVolumeName(volume, ImageRole::drivers)});
    }
    // With images of 700 MB and 500 MB the total is 1200 MB; halfway through the second one the
    // caller is told 950 of 1200, so progress does not start over with each file.
    qint64 total = 0;
    for (const auto &upload : std::as_const(uploads)) {
        total += QFileInfo(upload.first).size();
    }
    // Names enter this list only after the host has made the volume. A name whose creation failed,
    // perhaps because such a volume existed already, is therefore not deleted in the clean-up.
    QStringList made;
    QStringList hostPaths;
    QUuid domain;
    std::exception_ptr failure;
    try {
        for (const auto &upload : std::as_const(uploads)) {
            // The transfer adds up the bytes of every upload; the total is that of all images.
            std::function<void(qint64, qint64)> report;
            if (progress) {
                report = [progress, total](qint64 done, qint64) { progress(done, total); };
            }
            hostPaths.append(co_await connection->uploadVolume(pool, upload.second, upload.first, transfer, report));
            made.append(upload.second);
        }
        // Catches a cancellation that arrives once the last upload is through, before the disk is
        // made. Thrown inside the try block, it takes the same clean-up path as a failure.
        if (transfer->isCancelled()) {
            throw LibvirtError::cancelled();
        }
        if (media) {
            mediaOnHost = hostPaths.first();
        }
        // hostPaths follows the order of uploads: installation first, drivers last. With the
        // drivers image alone, the last entry is also the first, so last() is right in both cases.
        if (configuration.virtioDriversMediaPath) {
            configuration.virtioDriversMediaPath = hostPaths.last();
        }
        const QString xml = co_await domainDocument(connection, configuration, pool, volume, mediaOnHost);
        co_await connection->createVolume(pool, volume, configuration.diskSizeBytes);
        made.append(volume);
        domain = co_await connection->defineDomain(xml);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await discardVolumes(connection, pool, made);
        std::rethrow_exception(failure);
    }
    logInfo(QStringLiteral("libvirt domain defined on ") + connection->uri());
    // The domain exists on the host whether or not the controller does, so its id is returned
    // either way; only the bookkeeping is skipped.
    if (self) {
        m_controller.m_domain = domain;
        m_controller.m_removedText.clear();
    }
    co_return domain;
}

// Makes a second domain from the disk of this one. The controller goes on driving the original;
// the caller gets the id of the copy, which is the id of the configuration passed in.
QCoro::Task<QUuid> LibvirtProvisioner::cloneTo(VMConfiguration copy, QString pool)
{
    const QUuid source = m_controller.requireDomain();
    if (m_controller.state() != VMState::poweredOff) {
        throw VMStateTransitionError::invalidTransition(m_controller.state(), QStringLiteral("clone"));
    }
    const std::shared_ptr<LibvirtConnection> connection = co_await m_controller.ensureConnection();
    const QList<LibvirtDomainXML::VolumeRef> volumes =
        LibvirtDomainXML::diskVolumes(co_await connection->domainXML(source, false));
    if (volumes.isEmpty()) {
        throw LibvirtError::operationFailed(QStringLiteral("The virtual machine has no disk in a storage pool to copy."));
    }
    // An empty pool means that of the original, so the comparison below can fail only when the
    // caller named a different one.
    if (pool.isEmpty()) {
        pool = volumes.first().pool;
    }
    if (volumes.first().pool != pool) {
        throw LibvirtError::operationFailed(QStringLiteral("The copy must be in the storage pool of the original disk."));
    }
    const QString volume = LibvirtDomainXML::domainName(copy.name, copy.id) + QStringLiteral(".img");
    // The copy boots from its disk: the images uploaded for the original stay the original's.
    copy.virtioDriversMediaPath.reset();
    // Written before the disk is copied: a host that cannot run the copy is found out before a
    // possibly long copy, and leaves no volume behind.
    const QString xml = co_await domainDocument(connection, copy, pool, volume, std::nullopt);
    co_await connection->cloneVolume(pool, volumes.first().volume, volume);
    const QUuid domain = co_await defineOnVolume(connection, xml, pool, volume);
    logInfo(QStringLiteral("libvirt domain cloned on ") + connection->uri());
    co_return domain;
}

QCoro::Task<> LibvirtProvisioner::remove()
{
    const QUuid domain = m_controller.requireDomain();
    if (m_controller.isOperationInProgress()) {
        throw CalvoraError::operationInProgress();
    }
    QPointer<LibvirtController> self(&m_controller);
    const std::shared_ptr<LibvirtConnection> connection = co_await m_controller.ensureConnection();
    // A domain already gone counts as removed. Only the controller's view is brought in line, and
    // no volumes are deleted, as there is no document left to tell which they were.
    if (!co_await connection->domainExists(domain)) {
        if (self) {
            m_controller.m_domain.reset();
            m_controller.clearDisplay();
            m_controller.forceState(VMState::poweredOff);
        }
        co_return;
    }
    const LibvirtDomainState state = co_await connection->domainState(domain);
    if (state != LibvirtDomainState::shutoff) {
        co_await connection->destroyDomain(domain);
    }
    // Has to be read before the domain is undefined: afterwards the host no longer has the
    // document that names the disks.
    const QString xml = co_await connection->domainXML(domain, false);
    co_await connection->undefineDomain(domain);
    for (const LibvirtDomainXML::DiskSource &disk : LibvirtDomainXML::disks(xml)) {
        if (disk.isBlockDevice) {
            continue; // a device of the host, not a disk image
        }
        if (!disk.isVolume()) {
            // A disk named by its file (as other programs define them) is a volume too when a pool
            // of the host holds it; a file of no pool is not Calvora's to delete.
            if (!co_await connection->deleteVolumeAtPath(disk.path)) {
                logWarning(QStringLiteral("libvirt: the disk %1 is in no storage pool of %2 and stays")
                               .arg(disk.path, LibvirtError::hostName(connection->uri())));
            }
            continue;
        }
        const LibvirtDomainXML::VolumeRef volume{disk.pool, disk.volume};
        co_await connection->deleteVolume(volume.pool, volume.volume);
        // The images create() uploaded beside a disk it named (ending in the domain's id) go with it.
        if (volume.volume.endsWith(QLatin1Char('-') + domain.toString(QUuid::WithoutBraces).left(8)
                                   + QStringLiteral(".img"))) {
            // For a disk "web-1a2b3c4d.img" of a domain whose id starts with 1a2b3c4d, these are
            // "web-1a2b3c4d-installation.iso" and "web-1a2b3c4d-drivers.iso". A disk with another
            // name is deleted without looking for images beside it.
            for (ImageRole role : {ImageRole::installation, ImageRole::drivers}) {
                const QString image = imageVolumeName(volume.volume, role);
                co_await connection->deleteVolume(volume.pool, image);
            }
        }
    }
    logInfo(QStringLiteral("libvirt domain removed from ") + connection->uri());
    if (self) {
        m_controller.m_domain.reset();
        m_controller.clearDisplay();
        m_controller.forceState(VMState::poweredOff);
    }
}

// Builds the document for a new domain; create() and cloneTo() share it. It makes nothing on the
// host, which is why create() can call it as a trial. The arguments are taken by value so that
// they live in the coroutine across its awaits.
QCoro::Task<QString> LibvirtProvisioner::domainDocument(std::shared_ptr<LibvirtConnection> connection,
                                                     VMConfiguration configuration, QString pool, QString volume,
                                                     std::optional<QString> media)
{
    const LibvirtHostFacts facts = co_await connection->hostFacts();
    LibvirtDomainPlan plan;
    plan.uuid = configuration.id;
    plan.name = LibvirtDomainXML::domainName(configuration.name, configuration.id);
    plan.diskPool = pool;
    plan.diskVolume = volume;
    plan.installationMediaPath = media;
    plan.driversMediaPath = configuration.virtioDriversMediaPath;
    // Drawn anew on each call, so a copy does not share the password of its original.
    plan.vncPassword = LibvirtDomainXML::makeVNCPassword();
    if (configuration.networkMode == VMNetworkMode::nat) {
        const LibvirtDomainXML::NetworkChoice nat = co_await natAttachment(connection);
        plan.network = nat.attachment;
        plan.networkName = nat.networkName;
    }
    co_return LibvirtDomainXML::domain(configuration, facts, plan);
}

// Chooses how NAT is done: through libvirt's "default" network when that is active on the host,
// otherwise in user mode. The network name is filled in for both, so the attachment decides, not
// the name.
QCoro::Task<LibvirtDomainXML::NetworkChoice> LibvirtProvisioner::natAttachment(std::shared_ptr<LibvirtConnection> connection)
{
    const bool hasDefault = co_await connection->hasActiveNetwork(QStringLiteral("default"));
    LibvirtDomainXML::NetworkChoice choice;
    choice.attachment = hasDefault ? LibvirtNetworkAttachment::libvirtNetwork : LibvirtNetworkAttachment::userMode;
    choice.networkName = QStringLiteral("default");
    co_return choice;
}

// Takes the first disk of the persistent definition as the boot disk; the definition is the one
// that holds when the domain is shut off. An empty list is an error, so callers can use the result
// without a check.
QCoro::Task<LibvirtDomainXML::DiskSource> LibvirtProvisioner::bootDisk(std::shared_ptr<LibvirtConnection> connection,
                                                                     QUuid domain)
{
    const QList<LibvirtDomainXML::DiskSource> disks =
        LibvirtDomainXML::disks(co_await connection->persistentDefinition(domain));
    if (disks.isEmpty()) {
        throw LibvirtError::operationFailed(
            QStringLiteral("The virtual machine has no disk on %1.").arg(LibvirtError::hostName(connection->uri())));
    }
    co_return disks.first();
}

// Stores the new definition and, with resetFirmware, starts the domain paused once so that its
// firmware state is made anew, then ends it. m_redefining stays set until the end of that run was
// reported or the wait gave up, which keeps growDisk() and applySettings() out meanwhile.
QCoro::Task<> LibvirtProvisioner::redefine(std::shared_ptr<LibvirtConnection> connection, QUuid domain, QString after,
                                          bool resetFirmware)
{
    QPointer<LibvirtController> self(&m_controller);
    m_redefining = true;
    std::exception_ptr failure;
    bool started = false;
    bool stopped = false;
    // The firmware run's own end is the last of its events: once seen, none of them is on its way.
    QObject listener;
    // Connected before the first request, so a stop reported while the requests are still being
    // awaited is not missed. `listener` is declared after `stopped` and so destroyed before it,
    // which ends the connection while the captured reference is still valid.
    QObject::connect(connection.get(), &LibvirtConnection::domainLifecycleChanged, &listener,
                     [domain, &stopped](QUuid uuid, LibvirtLifecycleEvent event, int) {
                         if (uuid == domain && event == LibvirtLifecycleEvent::stopped) {
                             stopped = true;
                         }
                     });
    try {
        co_await connection->defineDomain(after);
        if (resetFirmware) {
            co_await connection->startDomainPausedResettingFirmware(domain);
            // True only between a successful start and a successful destroy. If destroying fails
            // it stays true, and the block below tries once more, so that the domain is not left
            // paused.
            started = true;
            co_await connection->destroyDomain(domain);
            started = false;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (started) {
        try {
            co_await connection->destroyDomain(domain);
        } catch (...) {
            logError(QStringLiteral("libvirt: the firmware run could not be ended: ") + currentExceptionDescription());
        }
    }
    if (resetFirmware) {
        CallbackAwaiter::Setup untilStopped = [connection, domain](QObject *context, CallbackAwaiter::Finish finish) {
            QObject::connect(connection.get(), &LibvirtConnection::domainLifecycleChanged, context,
                             [domain, finish](QUuid uuid, LibvirtLifecycleEvent event, int) {
                                 if (uuid == domain && event == LibvirtLifecycleEvent::stopped) {
                                     finish(true);
                                 }
                             });
        };
        // `stopped` tells the awaiter whether the end was seen already during the requests above.
        // A report that never comes is logged and does not fail the change.
        if (!co_await CallbackAwaiter(stopped, 15000, std::move(untilStopped))) {
            logWarning(QStringLiteral("libvirt: the end of the firmware run was not reported"));
        }
    }
    // The flag is a member of this object, which is gone if the controller is; the connection and
    // the local variables are still valid.
    if (self) {
        m_redefining = false;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Expects the volume to exist already and takes charge of it: if the domain cannot be defined, the
// volume is deleted, since no domain would refer to it.
QCoro::Task<QUuid> LibvirtProvisioner::defineOnVolume(std::shared_ptr<LibvirtConnection> connection, QString xml,
                                                     QString pool, QString volume)
{
    QUuid domain;
    std::exception_ptr failure;
    try {
        domain = co_await connection->defineDomain(xml);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            co_await connection->deleteVolume(pool, volume);
        } catch (...) {
            logError(QStringLiteral("libvirt: the disk volume of a domain that could not be defined stays: ")
                     + currentExceptionDescription());
        }
        std::rethrow_exception(failure);
    }
    co_return domain;
}

// Each volume has its own try block, so one that cannot be deleted does not keep the rest.
// Deletion errors end in the log, which lets create() go on to rethrow the failure that led here.
// An empty list does nothing.
QCoro::Task<> LibvirtProvisioner::discardVolumes(std::shared_ptr<LibvirtConnection> connection, QString pool,
                                                QStringList volumes)
{
    for (const QString &volume : std::as_const(volumes)) {
        try {
            co_await connection->deleteVolume(pool, volume);
        } catch (...) {
            logError(QStringLiteral("libvirt: a volume of a domain that could not be created stays: ") + volume
                     + QStringLiteral(": ") + currentExceptionDescription());
        }
    }
}

} // namespace calvora
