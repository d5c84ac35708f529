#pragma once

#include "libvirt/LibvirtConnection.h"
#include "libvirt/LibvirtDomainXML.h"
#include "virtualization/backend/VMHostProvisioning.h"

#include <QCoroTask>

#include <memory>
#include <optional>

namespace calvora {

class LibvirtController;

// Makes and changes the domain of a LibvirtController's VM on its host: uploads the images, makes,
// copies, grows and deletes volumes, defines, redefines and removes the domain. Works on the
// controller's connection and domain, and lives as long as the controller that owns it.
class LibvirtProvisioner : public VMHostProvisioning {
public:
    explicit LibvirtProvisioner(LibvirtController &controller);

    // Creates the domain for the configured VM: uploads its installation image and drivers image
    // (when it has them) into `pool` as volumes of their own (an installation image that is a
    // volume on the host already, libvirtInstallationVolume, is attached where it is and never
    // deleted), then a raw, sparse disk volume of the configured size in `pool`, then the domain
    // definition. `transfer` can cancel the uploads (a cancel throws LibvirtError cancelled);
    // `progress` is called on the main thread with the bytes sent of all images and their total.
    // A failed or cancelled create deletes every volume it made. The controller drives the new domain.
    QCoro::Task<QUuid> create(QString pool, std::shared_ptr<LibvirtTransfer> transfer = {},
                              std::function<void(qint64, qint64)> progress = {}) override;
    // A copy of the (powered-off) VM's domain under the configuration `copy` (its own id and
    // name): the host copies the disk volume (into `pool`, which must be that of the original's
    // disk; empty for that one), and a new domain is defined on it. Returns the new domain's UUID;
    // the controller keeps driving the original.
    QCoro::Task<QUuid> cloneTo(VMConfiguration copy, QString pool) override;
    // Stops the domain if it runs, removes its definition and deletes its disk volumes (also a disk
    // named by the file of a pool's volume; not a block device or a file of no pool) and the images
    // create() uploaded for it.
    QCoro::Task<> remove() override;
    // The sizes a VM may have on the host: at most its logical CPUs and memory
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

    // True while applySettings() changes the definition: the domain's events are its own then.
    bool isRedefining() const { return m_redefining; }

private:
    // The domain document for `configuration` on `volume` in `pool`, with the host's facts.
    static QCoro::Task<QString> domainDocument(std::shared_ptr<LibvirtConnection> connection,
                                               VMConfiguration configuration, QString pool, QString volume,
                                               std::optional<QString> media);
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
    static QCoro::Task<QUuid> defineOnVolume(std::shared_ptr<LibvirtConnection> connection, QString xml, QString pool,
                                             QString volume);
    // Deletes volumes of `pool` (best effort: a failure is logged), after a create that did not finish.
    static QCoro::Task<> discardVolumes(std::shared_ptr<LibvirtConnection> connection, QString pool,
                                        QStringList volumes);

    LibvirtController &m_controller;
    bool m_redefining = false;
};

} // namespace calvora
