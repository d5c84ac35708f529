#pragma once

#include "models/VirtualMachine.h"

#include <QPointer>

namespace calvora {

// Marks a VM busy for as long as an operation is in its scope and clears the flag whichever way the
// operation leaves (a VM deleted meanwhile is left alone).
class VMBusyScope {
public:
    explicit VMBusyScope(VirtualMachine *vm) : m_vm(vm) { m_vm->setOperationInProgress(true); }
    ~VMBusyScope()
    {
        if (m_vm) {
            m_vm->setOperationInProgress(false);
        }
    }
    VMBusyScope(const VMBusyScope &) = delete;
    VMBusyScope &operator=(const VMBusyScope &) = delete;

private:
    QPointer<VirtualMachine> m_vm;
};

} // namespace calvora
