#include "virtualization/backend/HypervisorController.h"

#include "host/HostPlatform.h"

#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"
#include "virtualization/backend/VMConfigurationBuilder.h"

#include <QMetaObject>

namespace calvora {

using hypervisor::Machine;
using hypervisor::MachineStartOptions;

void HypervisorController::MachineDeleter::operator()(Machine *machine) const
{
    // The machine's destructor ends a run that is still going; it tells no delegate about it.
    machine->setDelegate(nullptr);
    delete machine;
}

HypervisorController::HypervisorController(QObject *parent)
    : HypervisorController(std::make_shared<VMConfigurationBuilder>(), parent)
{
}

HypervisorController::HypervisorController(std::shared_ptr<VMConfigurationBuilder> builder,
                                                             QObject *parent)
    : VMBackendController(parent), m_configurationBuilder(builder ? std::move(builder)
                                                                  : std::make_shared<VMConfigurationBuilder>())
{
}

HypervisorController::~HypervisorController() = default;

void HypervisorController::configure(const VMConfiguration &configuration, VMBuildMode mode,
                                              std::optional<QUrl> attachISO)
{
    // A failing build throws before anything of the controller changes.
    configure(m_configurationBuilder->build(configuration, mode, std::move(attachISO)));
}

void HypervisorController::configure(hypervisor::MachineConfiguration description)
{
    m_virtualMachineConfiguration = description;
    m_virtualMachine.reset(new Machine(std::move(description)));
    m_virtualMachine->setDelegate(this);
}

QCoro::Task<> HypervisorController::start()
{
    return start(MachineStartOptions());
}

QCoro::Task<> HypervisorController::start(MachineStartOptions options)
{
    // The operation is a named value and captures only a plain pointer: this compiler mishandles
    // temporaries with non-trivial members passed into a coroutine call inside co_await. The wrapper
    // runs it before its first suspension, while the machine is known to be alive.
    Machine *machine = m_virtualMachine.get();
    const Operation operation = [machine, options] { return startMachine(machine, options); };
    co_await performLifecycleOperation(VMState::running, operation);
}

QCoro::Task<> HypervisorController::startMachine(Machine *machine, MachineStartOptions options)
{
    Q_UNUSED(options);
    if (!machine) {
        throw CalvoraError::configurationInvalid(QStringLiteral("Virtual machine is not configured."));
    }
    logInfo(QStringLiteral("Starting VM (%1)").arg(HostPlatform::backendName(VMBackendType::hypervisorLayer)));
    co_await machine->start();
    logInfo(QStringLiteral("VM running"));
}

QCoro::Task<> HypervisorController::stop()
{
    Machine *machine = m_virtualMachine.get();
    const Operation operation = [machine] { return stopMachine(machine); };
    co_await performLifecycleOperation(VMState::poweredOff, operation);
}

QCoro::Task<> HypervisorController::stopMachine(Machine *machine)
{
    if (!machine) {
        co_return;
    }
    logInfo(QStringLiteral("Stopping VM (%1)").arg(HostPlatform::backendName(VMBackendType::hypervisorLayer)));
    // A machine that already ended (its report may still be on its way to this controller) is off:
    // there is nothing left to stop.
    if (machine->state() != Machine::State::stopped && machine->state() != Machine::State::error) {
        co_await machine->stop();
    }
    logInfo(QStringLiteral("VM stopped"));
}

QCoro::Task<> HypervisorController::pause()
{
    Machine *machine = m_virtualMachine.get();
    const Operation request = [machine] { return requestMachine(machine, &Machine::pause); };
    co_await performPause(machine != nullptr, request);
    if (machine) {
        logInfo(QStringLiteral("VM paused"));
    }
}

QCoro::Task<> HypervisorController::resume()
{
    Machine *machine = m_virtualMachine.get();
    const Operation request = [machine] { return requestMachine(machine, &Machine::resume); };
    co_await performResume(machine != nullptr, request);
    if (machine) {
        logInfo(QStringLiteral("VM resumed"));
    }
}

QCoro::Task<> HypervisorController::requestMachine(Machine *machine, QCoro::Task<> (Machine::*request)())
{
    // The wrappers only call this with a machine; keep the refusal in case that ever changes.
    if (!machine) {
        throw CalvoraError::configurationInvalid(QStringLiteral("Virtual machine is not configured."));
    }
    co_await (machine->*request)();
}

QCoro::Task<> HypervisorController::requestGuestPowerOff()
{
    Machine *machine = m_virtualMachine.get();
    if (!machine) {
        throw CalvoraError::internalError(QStringLiteral("The virtual machine is not running."));
    }
    co_await machine->requestStop();
}

QCoro::Task<> HypervisorController::requestGuestReset()
{
    Machine *machine = m_virtualMachine.get();
    if (!machine) {
        throw CalvoraError::internalError(QStringLiteral("The virtual machine is not running."));
    }
    co_await machine->reset();
}

QCoro::Task<> HypervisorController::cleanUpAfterFailure()
{
    // Nothing of its own to tidy: the machine ends a failed run itself and stays configured.
    co_return;
}

void HypervisorController::guestDidStop(Machine *machine)
{
    QPointer<HypervisorController> self(this);
    QPointer<Machine> reporter(machine);
    QMetaObject::invokeMethod(
        this,
        [self, reporter] {
            if (!self || !reporter || reporter != self->m_virtualMachine.get()) {
                return;
            }
            self->guestEnded(std::nullopt);
            logInfo(QStringLiteral("Guest stopped"));
        },
        Qt::QueuedConnection);
}

void HypervisorController::machineDidStopWithError(Machine *machine, const hypervisor::HypervisorError &error)
{
    QPointer<HypervisorController> self(this);
    QPointer<Machine> reporter(machine);
    const QString description = error.description();
    QMetaObject::invokeMethod(
        this,
        [self, reporter, description] {
            if (!self || !reporter || reporter != self->m_virtualMachine.get()) {
                return;
            }
            self->guestEnded(description);
            logError(QStringLiteral("VM stopped with error: ") + description);
        },
        Qt::QueuedConnection);
}

} // namespace calvora
