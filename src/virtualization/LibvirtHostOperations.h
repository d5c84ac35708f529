#pragma once

#include "host/VMConfigurationValidator.h"
#include "libvirt/LibvirtHostFacts.h"
#include "models/VMConfiguration.h"
#include "models/VirtualMachine.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

namespace calvora {

struct LibvirtDomainSummary;
class VMBundleOperations;
class VMLibrary;
class VMLifecycle;

// What the library does with the hosts of libvirt VMs beyond running them: adds a domain a host
// already has, saves settings and grows disks there, and reads what the host allows. Main thread only.
class LibvirtHostOperations : public QObject {
    Q_OBJECT
public:
    LibvirtHostOperations(VMLibrary &library, VMLifecycle &lifecycle, VMBundleOperations &bundleOperations,
                          QObject *parent = nullptr);
    ~LibvirtHostOperations() override;

    // The host a VM's configuration names, as the user reads it ("build.example", "this computer").
    static QString hostName(const VMConfiguration &configuration);

    // Adds a domain that the libvirt host at `uri` already has: a bundle (config.json and
    // metadata.json, no disk) with the libvirt back end, the host's address and the domain's UUID,
    // named after the domain's title or name (made unique in the library), the hardware its document
    // gives, the size its host reports of its first disk, and the defaults for the rest; installed.
    // Refuses a domain already in the library and one that is not an ARM64 guest; throws the host's
    // failure; nothing is left on disk then. The new VM follows its domain from then on (a running
    // one shows running).
    QCoro::Task<VirtualMachine *> addLibvirtDomain(QString uri, LibvirtDomainSummary domain);
    // Saves `changed` (the VM's configuration with other settings) for a VM on a libvirt host: its
    // domain's definition there first (checked against the host's own limits), then the bundle. Only
    // while the VM may change its bundle (canChangeBundle); busy meanwhile. When the host refuses,
    // the bundle and the VM keep their configuration and the host's sentence is thrown; a bundle that
    // cannot be written puts the host's definition back.
    QCoro::Task<> saveSettingsOnHost(VirtualMachine *vm, VMConfiguration changed);
    // The sizes the VM may have on its libvirt host. Throws when the host cannot be reached.
    QCoro::Task<VMHardwareRanges> hostRanges(VirtualMachine *vm);
    // The size of the VM's disk on its libvirt host and the free space of the pool holding it.
    // Throws when the host cannot be reached.
    QCoro::Task<LibvirtDiskRoom> diskRoom(VirtualMachine *vm);
    // Grows the disk of a VM on a libvirt host to `capacityBytes` there, then records the new size.
    // Only while the VM may change its bundle; busy meanwhile. Throws the host's sentence, and the
    // record keeps its size, when the host refuses.
    QCoro::Task<> growDiskOnHost(VirtualMachine *vm, quint64 capacityBytes);

private:
    VMLibrary &m_library;
    VMLifecycle &m_lifecycle;
    VMBundleOperations &m_bundleOperations;
};

} // namespace calvora
