#pragma once

#include "models/VMState.h"

namespace calvora::test {

// A controller put straight into a state, as a later run knows it from the record, for checks of
// what each state allows.
template <typename Controller>
class ControllerInState : public Controller {
public:
    using Controller::Controller;
    void putInState(VMState state) { this->resetStateMachine(state); }
};

} // namespace calvora::test
