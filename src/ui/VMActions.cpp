/*
 * Keeps one QAction per command for a single VM and turns a trigger into a call on the manager,
 * the router or a dialog. A table of looks creates the actions. A change of the VM or the library
 * leads to refresh(), which recomputes the enabling through allows() and then emits refreshed(),
 * on which bound buttons update themselves. A click on a bound button triggers its QAction, and
 * perform() checks the enabling again before it dispatches.
 */
#include "ui/VMActions.h"

#include "models/VirtualMachine.h"
#include "ui/AppState.h"
#include "ui/CreateVMModel.h"
#include "ui/UITask.h"
#include "ui/VMBundleActions.h"
#include "ui/VMShortcuts.h"
#include "ui/WindowRouter.h"
#include "ui/components/ForceStopConfirmation.h"
#include "virtualization/VMManager.h"

#include <QAction>
#include <QPushButton>

namespace calvora {

namespace {

struct ActionLook {
    VMAction action;
    const char *text;
    QKeySequence shortcut;
};

// Each VMAction needs a row here: the constructor makes actions only from these rows, and bind()
// and perform() use the looked-up QAction without testing it for null. The order of the rows is
// the order allActions() returns.
QList<ActionLook> actionLooks()
{
    return {
        {VMAction::install, "Install", {}},
        {VMAction::start, "Start", {}},
        {VMAction::shutDown, "Shut Down", VMShortcuts::shutDown()},
        {VMAction::restart, "Restart", VMShortcuts::restart()},
        {VMAction::forceStop, "Force Stop", VMShortcuts::forceStop()},
        {VMAction::pause, "Pause", {}},
        {VMAction::resume, "Resume", {}},
        {VMAction::finishInstall, "Finish Install", {}},
        {VMAction::console, "Console", {}},
        {VMAction::settings, "Settings…", {}},
        {VMAction::snapshots, "Snapshots…", {}},
        {VMAction::clone, "Clone…", VMShortcuts::clone()},
        {VMAction::deleteVM, "Delete…", VMShortcuts::deleteVM()},
    };
}

} // namespace

QList<VMAction> VMActions::allActions()
{
    QList<VMAction> all;
    for (const ActionLook &look : actionLooks()) {
        all << look.action;
    }
    return all;
}

VMActions::VMActions(AppState *appState, WindowRouter *router, QWidget *dialogParent, QObject *parent)
    : QObject(parent), m_appState(appState), m_router(router), m_dialogParent(dialogParent)
{
    for (const ActionLook &look : actionLooks()) {
        auto *action = new QAction(QString::fromUtf8(look.text), this);
        action->setShortcut(look.shortcut);
        action->setToolTip(VMShortcuts::toolTip(action->text(), look.shortcut));
        // Stays disabled until setVirtualMachine() supplies a VM and refresh() has asked allows().
        action->setEnabled(false);
        // Copied out of the row, because the lambda is kept long after `look` and the temporary
        // list are gone.
        const VMAction which = look.action;
        connect(action, &QAction::triggered, this, [this, which] { perform(which); });
        m_actions.insert(which, action);
    }
    if (appState) {
        connect(&appState->vmManager()->library(), &VMLibrary::virtualMachinesChanged, this, &VMActions::refresh);
    }
}

void VMActions::setVirtualMachine(VirtualMachine *vm)
{
    // Setting the same VM again only refreshes, since a second connection would run refresh()
    // twice per change. Null after the VM was destroyed also lands here: the QPointer has cleared
    // itself by then, and refresh() disables the actions.
    if (vm == m_vm) {
        refresh();
        return;
    }
    if (m_vm) {
        // Cuts the connections from the old VM to this object, so its later changes no longer
        // reach refresh().
        disconnect(m_vm, nullptr, this, nullptr);
    }
    m_vm = vm;
    if (vm) {
        connect(vm, &VirtualMachine::changed, this, &VMActions::refresh);
    }
    refresh();
}

bool VMActions::allows(VMAction action, const VirtualMachine &vm, bool bundleFree)
{
    switch (action) {
    case VMAction::install:
        return vm.canInstall();
    case VMAction::start:
        // A VM that still needs its system is installed first (Install).
        return vm.canStart() && !vm.needsInstallation();
    case VMAction::shutDown:
        return vm.canShutDown();
    case VMAction::restart:
        return vm.canRestart();
    case VMAction::forceStop:
        return vm.canForceStop();
    case VMAction::pause:
        return vm.canPause();
    case VMAction::resume:
        return vm.canResume();
    case VMAction::finishInstall:
        // Offered only between the two ends of an installation: the VM is powered off, nothing is
        // under way on it, and its installation was begun but not marked completed.
        return !vm.operationInProgress() && vm.state() == VMState::poweredOff
               && vm.installationState() == VMInstallationState::inProgress;
    case VMAction::console:
    case VMAction::settings:
    case VMAction::snapshots:
        // The console, the settings and the snapshots list show any VM; they refuse changes themselves.
        return true;
    // The answer comes from the caller, because the manager decides it and the VM alone cannot.
    case VMAction::clone:
    case VMAction::deleteVM:
        return bundleFree;
    }
    // Reached only for a value outside the enumeration. Without a default label, the compiler can
    // warn when a new VMAction has no case above.
    return false;
}

void VMActions::refresh()
{
    const VirtualMachine *vm = m_vm.data();
    const bool bundleFree = vm && m_appState && m_appState->vmManager()->bundleOperations().canChangeBundle(vm);
    for (auto entry = m_actions.cbegin(); entry != m_actions.cend(); ++entry) {
        // `vm` is tested before it is dereferenced, and m_disabled overrules whatever the VM would
        // allow.
        entry.value()->setEnabled(!m_disabled && vm && allows(entry.key(), *vm, bundleFree));
    }
    // Emitted after the loop, so that bound buttons read the finished enabling and not a
    // half-updated one.
    Q_EMIT refreshed();
}

void VMActions::disableAll()
{
    // Nothing sets this back, so refreshes that the VM or the library cause later keep the actions
    // disabled.
    m_disabled = true;
    refresh();
}

// `binding` is a set of bits: hiddenWhileUnavailable | withShortcut is 1 | 2 = 3 and turns on
// both.
void VMActions::bind(QPushButton *button, VMAction which, int binding)
{
    QAction *action = m_actions.value(which);
    // The text is copied once, so a caller may replace it after binding, as the card does for
    // Settings.
    button->setText(action->text());
    if (binding & withShortcut) {
        button->setShortcut(action->shortcut());
        button->setToolTip(action->toolTip());
    }
    QPointer<QPushButton> guard(button);
    auto follow = [guard, action, binding] {
        if (!guard) {
            return;
        }
        guard->setEnabled(action->isEnabled());
        if (binding & hiddenWhileUnavailable) {
            guard->setVisible(action->isEnabled());
        }
    };
    // The button is the connection's context, so the connection ends with the button as well as
    // with this object.
    connect(this, &VMActions::refreshed, button, follow);
    connect(button, &QPushButton::clicked, action, &QAction::trigger);
    // Applied once right away, because refreshed() comes only with the next change.
    follow();
}

void VMActions::perform(VMAction action)
{
    QPointer<VirtualMachine> vm = m_vm;
    // The enabling read here is what refresh() last decided, so a trigger after disableAll() or
    // after the VM has gone does nothing.
    if (!vm || !m_appState || !m_actions.value(action)->isEnabled()) {
        return;
    }
    VMManager *manager = m_appState->vmManager();
    switch (action) {
    case VMAction::install:
        runReportingErrors(m_appState, CreateVMModel::installThenOpenConsole(manager, vm, m_router));
        return;
    case VMAction::start:
        runReportingErrors(m_appState, manager->lifecycle().start(vm.data(), std::nullopt));
        return;
    case VMAction::shutDown:
        runReportingErrors(m_appState, manager->lifecycle().shutDown(vm.data()));
        return;
    case VMAction::restart:
        runReportingErrors(m_appState, manager->lifecycle().restart(vm.data()));
        return;
    case VMAction::forceStop:
        confirmForceStop();
        return;
    case VMAction::pause:
        runReportingErrors(m_appState, manager->lifecycle().pause(vm.data()));
        return;
    case VMAction::resume:
        runReportingErrors(m_appState, manager->lifecycle().resume(vm.data()));
        return;
    case VMAction::finishInstall:
        // A plain call, not a coroutine like its neighbours: the helper runs the lambda to its end
        // before it returns.
        performReportingErrors(m_appState, [manager, vm] {
            if (vm) {
                manager->lifecycle().completeInstallation(vm.data());
            }
        });
        return;
    case VMAction::console:
        if (m_router) {
            m_router->openConsole(vm->id());
        }
        return;
    case VMAction::settings:
        // Selection and section are set before the window is shown, so it comes up on this VM's
        // settings. They change even when the router is gone.
        m_appState->setSelectedVMID(vm->id());
        m_appState->setSelectedSection(SidebarSection::settings);
        if (m_router) {
            m_router->showMainWindow();
        }
        return;
    case VMAction::snapshots:
        if (m_router) {
            m_router->openSnapshots(vm->id());
        }
        return;
    case VMAction::clone:
        // The question goes over the whole window that holds dialogParent, such as the one around
        // a card, or has no parent once that widget is gone.
        VMBundleActions::clone(m_dialogParent ? m_dialogParent->window() : nullptr, m_appState, vm.data());
        return;
    case VMAction::deleteVM:
        VMBundleActions::confirmDelete(m_dialogParent ? m_dialogParent->window() : nullptr, m_appState, vm.data());
        return;
    }
}

void VMActions::confirmForceStop()
{
    // The lambda captures these copies and not `this`, so the answer does not depend on which VM
    // the actions have moved on to meanwhile.
    QPointer<VirtualMachine> vm = m_vm;
    QPointer<AppState> appState = m_appState;
    // The answer acts on the VM the question was about, and only if it can still be stopped then.
    ForceStopConfirmation::ask(m_dialogParent, vm, [vm, appState] {
        if (vm && appState && vm->canForceStop()) {
            runReportingErrors(appState, appState->vmManager()->lifecycle().forceStop(vm.data()));
        }
    });
}

} // namespace calvora
