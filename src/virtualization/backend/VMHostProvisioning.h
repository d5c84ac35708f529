#pragma once

#include "host/VMConfigurationValidator.h"
#include "libvirt/LibvirtHostFacts.h"
#include "models/VMConfiguration.h"

#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <functional>
#include <memory>

namespace calvora {

class LibvirtTransfer;

// What a back end that keeps its guests on a host of its own (a libvirt daemon) makes and changes
// there for the VM its controller is configured with: the domain, its volumes and its definition.
// A controller offers it through VMBackendController::hostProvisioning(); main thread only.
class VMHostProvisioning {
public:
    virtual ~VMHostProvisioning() = default;

    // Creates the domain for the configured VM: uploads its installation image and drivers image
    // (when it has them) into `pool` as volumes of their own, then a raw, sparse disk volume of the
    // configured size, then the domain definition; returns the domain's UUID. `transfer` can cancel
    // the uploads (LibvirtError cancelled); `progress` gets the bytes sent of all images and their
    // total. A failed or cancelled create deletes every volume it made.
    virtual QCoro::Task<QUuid> create(QString pool, std::shared_ptr<LibvirtTransfer> transfer = {},
                                      std::function<void(qint64, qint64)> progress = {}) = 0;
    // A copy of the (powered-off) domain under the configuration `copy` (its own id and name): the
    // host copies the disk volume (into `pool`, that of the original's disk; empty for that one) and
    // defines a new domain on it. Returns the new domain's UUID.
    virtual QCoro::Task<QUuid> cloneTo(VMConfiguration copy, QString pool) = 0;
    // Stops the domain if it runs, removes its definition and deletes its disk volumes and the
    // images create() uploaded for it.
    virtual QCoro::Task<> remove() = 0;
    // The sizes a VM may have on the host. Throws when the host cannot be reached.
    virtual QCoro::Task<VMHardwareRanges> hostRanges() = 0;
    // Changes the powered-off domain's definition on its host to `configuration`, checked against
    // hostRanges() first. Throws a sentence when the host refuses; the old definition stays then.
    virtual QCoro::Task<> applySettings(VMConfiguration configuration) = 0;
    // The domain's first disk on its host: its size and the free space of the pool that holds it.
    virtual QCoro::Task<LibvirtDiskRoom> diskRoom() = 0;
    // Grows that disk to `capacityBytes` while the domain is shut off. Throws a sentence when the
    // host refuses or cannot be reached.
    virtual QCoro::Task<> growDisk(quint64 capacityBytes) = 0;
};

} // namespace calvora
