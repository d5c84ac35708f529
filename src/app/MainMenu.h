#pragma once

#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <functional>

class QAction;
class QMainWindow;

namespace calvora {

class AppState;
class VirtualMachine;
class WindowRouter;

// The main window's menu bar ("Calvora", "File", "Virtual Machine") and its commands. The commands of
// the VM menu act on the selected VM and are enabled by what that VM allows now. Quitting is asked
// for with quitRequested(); whoever handles quitting decides.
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
        restart
    };

    MainMenu(AppState *appState, WindowRouter *router, QMainWindow *window, QObject *parent = nullptr);

    QAction *action(Command command) const { return m_actions.value(command); }

    // Runs the operation for the VM selected now, in a task that keeps that VM even if the selection
    // changes meanwhile. A failure goes into AppState's errorMessage. Returns at once; without a
    // selected VM nothing happens.
    using VMOperation = std::function<QCoro::Task<>(VirtualMachine *)>;
    void performOnSelectedVM(VMOperation operation);

    // Disables every command for good (the application is winding down).
    void disableAll();

    // Force Stop of the selected VM: asked first while its guest runs (ForceStopConfirmation).
    void confirmForceStop();

Q_SIGNALS:
    void quitRequested();

private:
    void build();
    void selectedVMChanged();
    void updateCommandStates();

    QPointer<AppState> m_appState;
    QPointer<WindowRouter> m_router;
    QPointer<QMainWindow> m_window;
    QMap<Command, QAction *> m_actions;
    QPointer<VirtualMachine> m_observedVM;
    QMetaObject::Connection m_observedVMConnection;
    bool m_disabled = false;
};

} // namespace calvora
