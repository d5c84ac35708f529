#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <functional>

class QMainWindow;

namespace calvora {

class AppState;
class MainMenu;
class VMManager;
class VirtualMachine;
class WindowManager;

// Quitting: with VMs still running it asks first ("Stop and Quit" or "Cancel"), then stops them while
// the window stays open and responsive, so no emulator outlives the application. Closing the main
// window is a request to quit. Main thread only.
class QuitCoordinator : public QObject {
    Q_OBJECT
public:
    QuitCoordinator(AppState *appState, QMainWindow *mainWindow, MainMenu *menu, WindowManager *windows,
                    QObject *parent = nullptr);

    // Asks to quit: with VMs still running it asks whether to stop them first; otherwise, or once
    // they are stopped, it closes every window and emits readyToQuit.
    void requestQuit();
    // Quits without asking, stopping whatever still runs (for a termination signal).
    void stopEverythingAndQuit();
    QMessageBox *quitConfirmation() const { return m_quitConfirmation; }
    bool isQuitting() const { return m_quitting; }
    // VMs that may have child processes: starting, running, paused, stopping, busy, or with a live
    // child (emulator, TPM) that names its bundle, whatever state it shows. Quitting also asks while
    // any child launched by Calvora still runs. A VM on a libvirt host counts only while busy: its
    // guest runs in the host's daemon and keeps running after Calvora quits.
    QList<VirtualMachine *> activeVirtualMachines() const;

    // The last step of quitting, after every VM was stopped: ends whatever child process is still left
    // (one whose VM failed to stop, say), without blocking the window. None unless set.
    using ChildStop = std::function<QCoro::Task<>()>;
    void setChildStop(ChildStop stop) { m_childStop = std::move(stop); }

    // How long quitting waits for a VM's running operation (typically a start) before stopping it.
    static constexpr int busyWaitLimitMs = 120000;

Q_SIGNALS:
    // Every window is closed and nothing runs any more: the event loop may end.
    void readyToQuit();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void askBeforeStopping(const QList<VirtualMachine *> &active);
    void beginStoppingAndQuit();
    void finishQuit();
    static QCoro::Task<> stopThenQuit(QPointer<QuitCoordinator> self, QList<QPointer<VirtualMachine>> vms);
    static QCoro::Task<> stopBeforeQuit(QPointer<VMManager> manager, QPointer<VirtualMachine> vm);

    QPointer<AppState> m_appState;
    QPointer<QMainWindow> m_mainWindow;
    QPointer<MainMenu> m_menu;
    QPointer<WindowManager> m_windows;
    QPointer<QMessageBox> m_quitConfirmation;
    ChildStop m_childStop;
    bool m_quitting = false;
    bool m_quitApproved = false;
    bool m_closingMainWindow = false;
};

} // namespace calvora
