#pragma once

#include "qemu/QEMUMachineSetup.h"
#include "qemu/QEMURunDirectory.h"

#include <QString>
#include <QStringList>

namespace calvora {

// The one argument builder of every local QEMU run: a machine description and its run's sockets in,
// qemu-system-aarch64's argument list (without the program) out. Every name and path travels escaped
// (QEMUArguments), so none can add or change options; every boot device carries its bootindex, so the
// firmware tries those before anything else (a network boot comes last, if at all).
class QEMUCommandLine {
public:
    // `tpmDevice` is the TPM device model this QEMU offers ("tpm-crb-device" or "tpm-tis-device"),
    // used when the setup has a TPM.
    static QStringList arguments(const QEMUMachineSetup &setup, const QEMURunPaths &paths,
                                 const QString &tpmDevice = QStringLiteral("tpm-tis-device"));
};

} // namespace calvora
