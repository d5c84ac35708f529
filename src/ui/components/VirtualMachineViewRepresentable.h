#pragma once

#include <QPointer>
#include <QWidget>

namespace calvora {

namespace hypervisor {
class Machine;
class MachineView;
} // namespace hypervisor

// Puts a hypervisor-layer machine's own view into the console: a machine view filling the space it is
// given, showing `virtualMachine` (the object a controller returns from vzMachine()).
class VirtualMachineViewRepresentable : public QWidget {
    Q_OBJECT
public:
    explicit VirtualMachineViewRepresentable(QObject *virtualMachine, QWidget *parent = nullptr);
    ~VirtualMachineViewRepresentable() override;

    // Shows another machine (nullptr or an object that is no machine shows nothing).
    void setVirtualMachine(QObject *virtualMachine);
    QObject *virtualMachine() const { return m_virtualMachine; }

    hypervisor::MachineView *machineView() const { return m_view; }

private:
    QPointer<QObject> m_virtualMachine;
    hypervisor::MachineView *m_view;
};

} // namespace calvora
