#include "app/MainMenu.h"

#include "ui/AppState.h"
#include "app/WindowManager.h"
#include "models/VirtualMachine.h"
#include "ui/UITask.h"
#include "ui/VMBundleActions.h"
#include "ui/VMShortcuts.h"
#include "ui/components/ForceStopConfirmation.h"
#include "ui/WindowRouter.h"
#include "virtualization/VMManager.h"

#include <QAction>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

namespace calvora {

MainMenu::MainMenu(AppState *appState, WindowRouter *router, QMainWindow *window, QObject *parent)
    : QObject(parent), m_appState(appState), m_router(router), m_window(window)
{
    build();
    connect(appState, &AppState::selectedVMChanged, this, &MainMenu::selectedVMChanged);
    connect(&appState->vmManager()->library(), &VMLibrary::virtualMachinesChanged, this, &MainMenu::updateCommandStates);
    selectedVMChanged();
}

void MainMenu::build()
{
    QMenuBar *bar = m_window->menuBar();
    auto add = [this](QMenu *menu, Command command, const QString &text, const QKeySequence &shortcut,
                      auto handler) {
        QAction *action = menu->addAction(text);
        action->setShortcut(shortcut);
        connect(action, &QAction::triggered, this, handler);
        m_actions.insert(command, action);
        return action;
    };

    QMenu *application = bar->addMenu(QStringLiteral("Calvora"));
    add(application, Command::appSettings, QStringLiteral("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] {
        if (m_router) {
            m_router->openAppSettings();
        }
    });
    application->addSeparator();
    QAction *quit = add(application, Command::quit, QStringLiteral("Quit Calvora"), QKeySequence::Quit,
                        [this] { Q_EMIT quitRequested(); });
    quit->setMenuRole(QAction::QuitRole);

    QMenu *file = bar->addMenu(QStringLiteral("File"));
    add(file, Command::newVirtualMachine, QStringLiteral("New Virtual Machine…"), QKeySequence::New,
        [this] { m_appState->setShowingCreateVM(true); });

    QMenu *machine = bar->addMenu(QStringLiteral("Virtual Machine"));
    VMManager *manager = m_appState->vmManager();
    add(machine, Command::install, QStringLiteral("Install"), QKeySequence(), [this, manager] {
        performOnSelectedVM([manager](VirtualMachine *vm) { return manager->lifecycle().beginInstallation(vm, std::nullopt); });
    });
    add(machine, Command::start, QStringLiteral("Start"), QKeySequence(), [this, manager] {
        performOnSelectedVM([manager](VirtualMachine *vm) { return manager->lifecycle().start(vm, std::nullopt); });
    });
    add(machine, Command::shutDown, QStringLiteral("Shut Down"), VMShortcuts::shutDown(), [this, manager] {
        performOnSelectedVM([manager](VirtualMachine *vm) { return manager->lifecycle().shutDown(vm); });
    });
    add(machine, Command::restart, QStringLiteral("Restart"), VMShortcuts::restart(), [this, manager] {
        performOnSelectedVM([manager](VirtualMachine *vm) { return manager->lifecycle().restart(vm); });
    });
    add(machine, Command::stop, QStringLiteral("Force Stop"), VMShortcuts::forceStop(), [this] { confirmForceStop(); });
    add(machine, Command::pause, QStringLiteral("Pause"), QKeySequence(), [this, manager] {
        performOnSelectedVM([manager](VirtualMachine *vm) { return manager->lifecycle().pause(vm); });
    });
    add(machine, Command::resume, QStringLiteral("Resume"), QKeySequence(), [this, manager] {
        performOnSelectedVM([manager](VirtualMachine *vm) { return manager->lifecycle().resume(vm); });
    });
    machine->addSeparator();
    // Duplicate (Ctrl+D) and Delete as in a file manager; both act on the selected VM.
    add(machine, Command::cloneVM, QStringLiteral("Clone…"), VMShortcuts::clone(), [this] {
        VMBundleActions::clone(m_window, m_appState, m_appState->selectedVM());
    });
    add(machine, Command::deleteVM, QStringLiteral("Delete…"), VMShortcuts::deleteVM(), [this] {
        VMBundleActions::confirmDelete(m_window, m_appState, m_appState->selectedVM());
    });
    machine->addSeparator();
    add(machine, Command::vmSettings, QStringLiteral("Settings…"), QKeySequence(), [this] {
        if (VirtualMachine *vm = m_appState->selectedVM()) {
            m_appState->setSelectedVMID(vm->id());
            m_appState->setSelectedSection(SidebarSection::settings);
            if (m_window) {
                WindowManager::bringToFront(m_window);
            }
        }
    });
    add(machine, Command::snapshots, QStringLiteral("Snapshots…"), QKeySequence(), [this] {
        if (VirtualMachine *vm = m_appState->selectedVM(); vm && m_router) {
            m_router->openSnapshots(vm->id());
        }
    });
}

void MainMenu::selectedVMChanged()
{
    VirtualMachine *vm = m_appState->selectedVM();
    if (vm != m_observedVM) {
        QObject::disconnect(m_observedVMConnection);
        m_observedVM = vm;
        if (vm) {
            m_observedVMConnection = connect(vm, &VirtualMachine::changed, this, &MainMenu::updateCommandStates);
        }
    }
    updateCommandStates();
}

void MainMenu::updateCommandStates()
{
    if (m_disabled || !m_window) {
        return;
    }
    const VirtualMachine *vm = m_appState->selectedVM();
    m_actions[Command::install]->setEnabled(vm && vm->canInstall());
    m_actions[Command::start]->setEnabled(vm && vm->canStart());
    m_actions[Command::shutDown]->setEnabled(vm && vm->canShutDown());
    m_actions[Command::restart]->setEnabled(vm && vm->canRestart());
    m_actions[Command::stop]->setEnabled(vm && vm->canForceStop());
    m_actions[Command::pause]->setEnabled(vm && vm->canPause());
    m_actions[Command::resume]->setEnabled(vm && vm->canResume());
    m_actions[Command::vmSettings]->setEnabled(vm != nullptr);
    const bool bundleFree = m_appState->vmManager()->bundleOperations().canChangeBundle(vm);
    m_actions[Command::cloneVM]->setEnabled(bundleFree);
    m_actions[Command::deleteVM]->setEnabled(bundleFree);
    // The window lists the snapshots at any time; it takes and restores only while the VM is off.
    m_actions[Command::snapshots]->setEnabled(vm != nullptr);
}

void MainMenu::disableAll()
{
    m_disabled = true;
    for (QAction *action : std::as_const(m_actions)) {
        action->setEnabled(false);
    }
}

void MainMenu::confirmForceStop()
{
    QPointer<VirtualMachine> vm = m_appState->selectedVM();
    if (!vm) {
        return;
    }
    QPointer<AppState> appState = m_appState;
    // The same question as the card's and the console's while a guest runs; the answer acts on the VM
    // that was selected when the command was chosen, and only if it can still be stopped then.
    ForceStopConfirmation::ask(m_window, vm, [vm, appState] {
        if (vm && appState && vm->canForceStop()) {
            runReportingErrors(appState, appState->vmManager()->lifecycle().forceStop(vm.data()));
        }
    });
}

void MainMenu::performOnSelectedVM(VMOperation operation)
{
    VirtualMachine *vm = m_appState->selectedVM();
    if (!vm || !operation) {
        return;
    }
    runReportingErrors(m_appState, operation(vm));
}

} // namespace calvora
