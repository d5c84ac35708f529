#pragma once

#include "models/VMConfiguration.h"

#include <QString>

namespace calvora {

// The files a QEMU-run VM keeps in its bundle across runs (absolute paths). Its sockets are not
// among them: each run keeps those in its own private run directory (QEMURunDirectory).
struct QEMUBundleFiles {
    QString tpmDirectory; // "tpm": swtpm's state
    QString uefiVars;     // "uefi_vars.fd": the VM's own UEFI variables
    QString serialLog;    // "serial.log": the guest's serial console

    static QEMUBundleFiles forConfiguration(const VMConfiguration &configuration);

    bool operator==(const QEMUBundleFiles &) const = default;
};

} // namespace calvora
