#pragma once

#include "models/VMConfiguration.h"

#include <functional>

namespace calvora {

// Gives a VM's firmware fresh variables together with a save of a new firmware setting (Secure Boot
// on or off needs the variables template of the other firmware), so that the guest's boot entries are
// never lost for a setting that was not stored: the variables are set aside before the save, removed
// once it succeeded, and put back when it failed. The next start makes them afresh from the template
// of the firmware the new setting boots.
class FirmwareVariablesReset {
public:
    // Runs `save` with the variables of `configuration` set aside; a failure of `save` is passed on
    // after the variables are back in place. Throws before saving when they cannot be set aside.
    static void saveResetting(const VMConfiguration &configuration, const std::function<void()> &save);

    // The file that holds the VM's firmware variables on its back end: the hypervisor layer's
    // variable store, or the QEMU back end's variables.
    static QString variablesPath(const VMConfiguration &configuration);
    // Where the variables wait while the save runs.
    static QString setAsidePath(const VMConfiguration &configuration);
};

} // namespace calvora
