#pragma once

#include "virtualization/VMManager.h"

#include <QDialog>
#include <QHash>
#include <QMap>
#include <QList>
#include <QMessageBox>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <memory>

class QAction;
class QMainWindow;

namespace calvora {

class AppState;
class ContentView;
class VirtualMachine;
class WindowRouter;

// The application: one AppState shared by every window, the main window with its menus and error
// alert, the application-settings window, one console window per VM and the create-VM sheet. Quitting
// while VMs run asks first and stops them, so no emulator outlives the application. Main thread only.
class CalvoraApp : public QObject {
    Q_OBJECT
public:
    // The menu commands.
    enum class Command { newVirtualMachine, appSettings, install, start, stop, pause, resume, vmSettings, quit };

    // Takes ownership of the manager; without one the AppState makes a VMManager with all its defaults.
    explicit CalvoraApp(std::unique_ptr<VMManager> vmManager = nullptr, QObject *parent = nullptr);
    ~CalvoraApp() override;

    AppState *appState() const { return m_appState.get(); }
    WindowRouter *router() const { return m_router; }
    QMainWindow *mainWindow() const { return m_mainWindow; }
    ContentView *contentView() const { return m_contentView; }

    // Shows the main window; the first time its content appears the library is loaded.
    void show();

    QAction *action(Command command) const { return m_actions.value(command); }

    // Runs the operation for the VM selected now, in a task that keeps that VM even if the selection
    // changes meanwhile. A failure goes into AppState's errorMessage. Returns at once; without a
    // selected VM nothing happens.
    using VMOperation = std::function<QCoro::Task<>(VirtualMachine *)>;
    void performOnSelectedVM(VMOperation operation);

    // The console window of a VM: opened once per id; asking again brings the open one to the front.
    void openConsole(const QUuid &vmID);
    QWidget *consoleWindow(const QUuid &vmID) const;
    QList<QWidget *> consoleWindows() const;
    // The application-settings window (one; asking again raises it).
    void openAppSettings();
    QWidget *appSettingsWindow() const { return m_appSettingsWindow; }
    // The create-VM sheet while AppState's showingCreateVM is true.
    QDialog *createSheet() const { return m_createSheet; }

    // The alert that shows AppState's errorMessage (nullptr before the first error).
    QMessageBox *errorAlert() const { return m_alert; }

    // Asks to quit: with VMs still running it asks whether to stop them first ("Stop and Quit" or
    // "Cancel"); otherwise, or once they are stopped, it closes every window and emits readyToQuit.
    void requestQuit();
    // Quits without asking, stopping whatever still runs (for a termination signal).
    void stopEverythingAndQuit();
    QMessageBox *quitConfirmation() const { return m_quitConfirmation; }
    bool isQuitting() const { return m_quitting; }
    // VMs that may have child processes: starting, running, paused, stopping, or busy.
    QList<VirtualMachine *> activeVirtualMachines() const;

Q_SIGNALS:
    // Every window is closed and nothing runs any more: the event loop may end.
    void readyToQuit();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildMenus();
    void updateCommandStates();
    void selectedVMChanged();
    void showErrorAlert();
    void createSheetFlagChanged();
    void appSettingsFlagChanged();
    void consoleFlagChanged();
    void beginStoppingAndQuit();
    void finishQuit();
    static QCoro::Task<> stopThenQuit(QPointer<CalvoraApp> app, QList<QPointer<VirtualMachine>> vms);
    static QCoro::Task<> stopBeforeQuit(QPointer<VMManager> manager, QPointer<VirtualMachine> vm);

    std::unique_ptr<AppState> m_appState;
    WindowRouter *m_router;
    QMainWindow *m_mainWindow;
    ContentView *m_contentView;
    QMap<Command, QAction *> m_actions;
    QPointer<VirtualMachine> m_observedVM;
    QMetaObject::Connection m_observedVMConnection;
    QHash<QUuid, QPointer<QWidget>> m_consoleWindows;
    QPointer<QWidget> m_appSettingsWindow;
    QPointer<QDialog> m_createSheet;
    QPointer<QMessageBox> m_alert;
    QPointer<QMessageBox> m_quitConfirmation;
    bool m_bootstrapped = false;
    bool m_quitting = false;
    bool m_quitApproved = false;
    bool m_closingMainWindow = false;
};

} // namespace calvora
