#pragma once

#include <QDialog>
#include <QHash>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <QWidget>

class QMainWindow;

namespace calvora {

class AppState;
class WindowRouter;

// The windows around the main one: one console window and one snapshots window per VM, the
// application-settings window, the create-VM sheet and the main window's error alert. Consoles and
// snapshots windows open when the router asks (the one way to ask); the settings window and the sheet
// also follow AppState's flags, which it keeps in line when they close. Deletes the windows it opened
// when it goes.
class WindowManager : public QObject {
    Q_OBJECT
public:
    WindowManager(AppState *appState, WindowRouter *router, QMainWindow *mainWindow, QObject *parent = nullptr);
    ~WindowManager() override;

    // Shows a window, restored from minimised, raised and active.
    static void bringToFront(QWidget *window);

    // The console window of a VM: opened once per id; asking again brings the open one to the front.
    void openConsole(const QUuid &vmID);
    QWidget *consoleWindow(const QUuid &vmID) const { return m_consoleWindows.value(vmID).data(); }
    QList<QWidget *> consoleWindows() const;
    // The snapshots window of a VM of the library: opened once per id; asking again raises it.
    void openSnapshots(const QUuid &vmID);
    QWidget *snapshotsWindow(const QUuid &vmID) const { return m_snapshotWindows.value(vmID).data(); }
    // The application-settings window (one; asking again raises it).
    void openAppSettings();
    QWidget *appSettingsWindow() const { return m_appSettingsWindow; }
    // The create-VM sheet while AppState's showingCreateVM is true.
    QDialog *createSheet() const { return m_createSheet; }
    // The alert that shows AppState's errorMessage (nullptr before the first error).
    QMessageBox *errorAlert() const { return m_alert; }

    // From now on no console or settings window opens (the application is winding down).
    void refuseNewWindows() { m_refusingNewWindows = true; }
    // Closes every window it manages.
    void closeAll();

private:
    void showErrorAlert();
    void createSheetFlagChanged();
    void appSettingsFlagChanged();

    QPointer<AppState> m_appState;
    QPointer<WindowRouter> m_router;
    QPointer<QMainWindow> m_mainWindow;
    QHash<QUuid, QPointer<QWidget>> m_consoleWindows;
    QHash<QUuid, QPointer<QWidget>> m_snapshotWindows;
    QPointer<QWidget> m_appSettingsWindow;
    QPointer<QDialog> m_createSheet;
    QPointer<QMessageBox> m_alert;
    bool m_refusingNewWindows = false;
};

} // namespace calvora
