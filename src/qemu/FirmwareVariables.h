#pragma once

#include <QString>

namespace calvora {

// A machine's own UEFI variables (boot entries and settings): a copy of the firmware's variables
// template that the guest then writes to as its second flash device.
class FirmwareVariables {
public:
    // Copies `source` to `destination` without writing the blocks that are all zero, so they stay
    // holes (a 64 MiB template costs a few KiB), flushed to disk before it is renamed into place: a
    // failed or interrupted copy never leaves a torn file. Throws QEMURunError naming the step.
    static void copySparsely(const QString &source, const QString &destination);
    // Makes the machine's variables from the template when there are none yet; keeps existing ones.
    static void prepare(const QString &templatePath, const QString &destination);
};

} // namespace calvora
