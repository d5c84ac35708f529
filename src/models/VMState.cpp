#include "models/VMState.h"

namespace calvora {

QString rawValue(VMState state)
{
    switch (state) {
    case VMState::poweredOff:
        return QStringLiteral("poweredOff");
    case VMState::starting:
        return QStringLiteral("starting");
    case VMState::running:
        return QStringLiteral("running");
    case VMState::paused:
        return QStringLiteral("paused");
    case VMState::stopping:
        return QStringLiteral("stopping");
    case VMState::suspended:
        return QStringLiteral("suspended");
    case VMState::error:
        return QStringLiteral("error");
    }
    return {};
}

template <>
QList<VMState> allCases<VMState>()
{
    return {VMState::poweredOff, VMState::starting, VMState::running, VMState::paused,
            VMState::stopping,   VMState::suspended, VMState::error};
}

template <>
std::optional<VMState> fromRawValue<VMState>(const QString &text)
{
    for (VMState state : allCases<VMState>()) {
        if (rawValue(state) == text) {
            return state;
        }
    }
    return std::nullopt;
}

QString displayName(VMState state)
{
    switch (state) {
    case VMState::poweredOff:
        return QStringLiteral("Powered Off");
    case VMState::starting:
        return QStringLiteral("Starting");
    case VMState::running:
        return QStringLiteral("Running");
    case VMState::paused:
        return QStringLiteral("Paused");
    case VMState::stopping:
        return QStringLiteral("Stopping");
    case VMState::suspended:
        return QStringLiteral("Suspended");
    case VMState::error:
        return QStringLiteral("Error");
    }
    return {};
}

bool canStart(VMState state)
{
    return state == VMState::poweredOff || state == VMState::paused || state == VMState::suspended
        || state == VMState::error;
}

bool canStop(VMState state)
{
    return state == VMState::starting || state == VMState::running || state == VMState::paused;
}

bool canPause(VMState state) { return state == VMState::running; }

bool canResume(VMState state) { return state == VMState::paused; }

bool transitionAllowed(VMState from, VMState to)
{
    switch (from) {
    case VMState::poweredOff:
        return to == VMState::starting;
    case VMState::starting:
        return to == VMState::running || to == VMState::error;
    case VMState::running:
        return to == VMState::paused || to == VMState::stopping || to == VMState::suspended || to == VMState::error;
    case VMState::paused:
        return to == VMState::running || to == VMState::stopping;
    case VMState::stopping:
        return to == VMState::poweredOff || to == VMState::error;
    case VMState::suspended:
    case VMState::error:
        return to == VMState::starting;
    }
    return false;
}

VMStateTransitionError::VMStateTransitionError(Kind kind, VMState from, QString operation)
    : m_kind(kind), m_from(from), m_operation(std::move(operation))
{
    if (kind == Kind::operationInProgress) {
        setDescription(QStringLiteral("Another virtualization operation is already in progress."));
    } else {
        setDescription(QStringLiteral("Cannot ") + m_operation + QStringLiteral(" while virtual machine is ")
                       + displayName(from).toLower() + QLatin1Char('.'));
    }
}

VMStateTransitionError VMStateTransitionError::invalidTransition(VMState from, const QString &operation)
{
    return VMStateTransitionError(Kind::invalidTransition, from, operation);
}

VMStateTransitionError VMStateTransitionError::operationInProgress()
{
    return VMStateTransitionError(Kind::operationInProgress, VMState::poweredOff, QString());
}

QString VMStateMachine::operationText(VMState target)
{
    switch (target) {
    case VMState::poweredOff:
        return QStringLiteral("power off");
    case VMState::starting:
        return QStringLiteral("start");
    case VMState::running:
        return QStringLiteral("run");
    case VMState::paused:
        return QStringLiteral("pause");
    case VMState::stopping:
        return QStringLiteral("stop");
    case VMState::suspended:
        return QStringLiteral("suspend");
    case VMState::error:
        return QStringLiteral("fail");
    }
    return {};
}

void VMStateMachine::transition(VMState target)
{
    if (transitionAllowed(state, target)) {
        state = target;
        return;
    }
    if (target == state) {
        return;
    }
    throw VMStateTransitionError::invalidTransition(state, operationText(target));
}

} // namespace calvora
