#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>

class QAction;
class QPushButton;
class QWidget;

namespace calvora {

class AppState;
class VirtualMachine;
class WindowRouter;

// What a user can ask of one VM. forceStop is the immediate stop; shutDown asks the guest.
enum class VMAction {
    install,
    start,
    shutDown,
    restart,
    forceStop,
    pause,
    resume,
    finishInstall,
    console,
    settings,
    snapshots,
    clone,
    deleteVM
};

// The commands on one VM, one QAction each, shared by every place that offers them: the main window's
// menu (for the selected VM), a library card and a console window each make one VMActions and only
// place its actions (as menu entries or as buttons bound to them). Enabling follows allows(): the run
// state's moves from the one transition table, refused while another operation on the VM is under
// way. Acting runs through the manager; failures go into AppState's errorMessage.
class VMActions : public QObject {
    Q_OBJECT
public:
    // `dialogParent` carries the questions asked first (Force Stop while a guest runs, Clone…, Delete…).
    VMActions(AppState *appState, WindowRouter *router, QWidget *dialogParent, QObject *parent = nullptr);

    // The VM the actions act on (none: every action disabled). Followed until changed again.
    void setVirtualMachine(VirtualMachine *vm);
    VirtualMachine *virtualMachine() const { return m_vm; }

    QAction *action(VMAction action) const { return m_actions.value(action); }
    static QList<VMAction> allActions();

    // Whether `action` applies to `vm` now. `bundleFree`: the VM's files may change (powered off, no
    // guest held, nothing under way), which Clone… and Delete… need.
    static bool allows(VMAction action, const VirtualMachine &vm, bool bundleFree);

    // How a button stands for an action.
    enum Binding {
        plain = 0,
        // Hidden while the action is disabled (Install, Finish Install: offered only when they apply).
        hiddenWhileUnavailable = 1,
        // Takes the action's shortcut (active in the button's window) and says it in its tooltip.
        withShortcut = 2,
    };
    // Makes `button` stand for `action`: its text and enabling follow the action, a click triggers it.
    void bind(QPushButton *button, VMAction action, int binding = plain);

    // Disables every action for good (the application is winding down).
    void disableAll();

Q_SIGNALS:
    // After the actions' enabling was brought up to date.
    void refreshed();

private:
    void refresh();
    void perform(VMAction action);
    void confirmForceStop();

    QPointer<AppState> m_appState;
    QPointer<WindowRouter> m_router;
    QPointer<QWidget> m_dialogParent;
    QPointer<VirtualMachine> m_vm;
    QMap<VMAction, QAction *> m_actions;
    bool m_disabled = false;
};

} // namespace calvora
