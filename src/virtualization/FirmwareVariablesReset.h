#pragma once

#include "models/VMConfiguration.h"

#include <functional>

namespace calvora {

// Gives a VM's firmware fresh variables together with a save of a new firmware setting (Secure Boot
// on or off needs the variables template of the other firmware), so that the guest's boot entries are
// never lost for a setting that was not stored: the variables are set aside before the save, removed
// once it succeeded, and put back when it failed.
class FirmwareVariablesReset {
public:
    // Runs `save` with the variables of `configuration` set aside; a failure of `save` is passed on
    // after the variables are back in place. Throws before saving when they cannot be set aside.
    static void saveResetting(const VMConfiguration &configuration, const std::function<void()> &save);

    // Where the variables wait while the save runs.
    static QString setAsidePath(const VMConfiguration &configuration);
};

} // namespace calvora
