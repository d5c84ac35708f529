#pragma once

#include <QMap>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <functional>

class QAction;
class QMainWindow;

namespace calvora {

class AppState;
class VMActions;
class VirtualMachine;
class WindowRouter;

// The main window's menu bar ("Calvora", "File", "Virtual Machine") and its commands. The VM menu
// places the actions of a VMActions that follows the selected VM, so its entries are enabled exactly
// like the card's and the console's buttons. Quitting is asked for with quitRequested(); whoever
// handles quitting decides.
class MainMenu : public QObject {
    Q_OBJECT
public:
    // stop is Force Stop (the immediate stop).
    enum class Command {
        newVirtualMachine,
        appSettings,
        install,
        start,
        stop,
        pause,
        resume,
        vmSettings,
        snapshots,
        quit,
        cloneVM,
        deleteVM,
        shutDown,
        restart,
        console
    };

    MainMenu(AppState *appState, WindowRouter *router, QMainWindow *window, QObject *parent = nullptr);

    QAction *action(Command command) const { return m_actions.value(command); }
    // The actions of the VM menu, acting on the selected VM.
    VMActions *vmActions() const { return m_vmActions; }

    // Runs the operation for the VM selected now, in a task that keeps that VM even if the selection
    // changes meanwhile. A failure goes into AppState's errorMessage. Returns at once; without a
    // selected VM nothing happens.
    using VMOperation = std::function<QCoro::Task<>(VirtualMachine *)>;
    void performOnSelectedVM(VMOperation operation);

    // Disables every command for good (the application is winding down).
    void disableAll();

Q_SIGNALS:
    void quitRequested();

private:
    void build();
    void selectedVMChanged();

    QPointer<AppState> m_appState;
    QPointer<WindowRouter> m_router;
    QPointer<QMainWindow> m_window;
    QMap<Command, QAction *> m_actions;
    VMActions *m_vmActions = nullptr;
};

} // namespace calvora
