#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QWidget>

class QToolButton;

class QLabel;
class QPushButton;
class QStackedWidget;

namespace calvora {

class AppState;
class ContentUnavailableView;
class VMBackendController;
class VMStateBadge;
class VirtualMachine;

// The content of a VM's console window: a control bar (Install, Start, Pause, Resume, Stop, the back
// end's name and the state badge) over the guest's display while the VM runs or is paused, and
// otherwise a status panel that says why no display is shown and offers the next action. For an id
// that is not in the library it shows "Virtual machine not found." instead.
//
// The window title (windowTitle()) follows the VM's name; the window that holds this view can
// mirror it through windowTitleChanged.
class VMConsoleView : public QWidget {
    Q_OBJECT
public:
    VMConsoleView(QUuid vmID, AppState *appState, QWidget *parent = nullptr);
    ~VMConsoleView() override;

    QUuid vmID() const { return m_vmID; }
    // The library entry shown, or nullptr when the id is unknown.
    VirtualMachine *virtualMachine() const { return m_vm; }

    // The panel's texts for the VM's current state (see the status panel).
    QString statusTitle() const;
    QString statusMessage() const;

    // ---- Widgets (for tests and screenshots) ----
    QWidget *controlBar() const { return m_controlBar; }
    QPushButton *installButton() const { return m_install; }
    QPushButton *startButton() const { return m_start; }
    QPushButton *pauseButton() const { return m_pause; }
    QPushButton *resumeButton() const { return m_resume; }
    QPushButton *stopButton() const { return m_stop; }
    QLabel *backendLabel() const { return m_backendLabel; }
    VMStateBadge *stateBadge() const { return m_badge; }
    ContentUnavailableView *statusPanel() const { return m_statusPanel; }
    // True while the guest's display (not the status panel) is shown.
    bool isShowingDisplay() const;
    // The display widget while one is shown: a VNCConsoleView or a VirtualMachineViewRepresentable.
    QWidget *displayView() const { return m_display; }
    // The "Virtual machine not found." text, shown for an unknown id.
    QLabel *notFoundLabel() const { return m_notFound; }

Q_SIGNALS:
    // After the content changed between the status panel and the display.
    void contentChanged();

private:
    void resolveVirtualMachine();
    void attach(VirtualMachine *vm);
    void refresh();
    void refreshControlBar();
    void refreshStatusPanel();
    void refreshContent();
    void rebuildPanelActions();
    void showDisplay(QWidget *display);
    void removeDisplay();
    VMBackendController *controller() const;

    void install();
    void start();
    void pause();
    void resume();
    void stop();
    void finishInstall();

    QUuid m_vmID;
    QPointer<AppState> m_appState;
    QPointer<VirtualMachine> m_vm;
    QPointer<VMBackendController> m_observedController;

    QStackedWidget *m_pages = nullptr; // the console, or the not-found view
    QWidget *m_consolePage = nullptr;
    QLabel *m_notFound = nullptr;

    QWidget *m_controlBar = nullptr;
    QPushButton *m_install = nullptr;
    QPushButton *m_start = nullptr;
    QPushButton *m_pause = nullptr;
    QPushButton *m_resume = nullptr;
    QPushButton *m_stop = nullptr;
    QLabel *m_backendLabel = nullptr;
    VMStateBadge *m_badge = nullptr;
    QToolButton *m_ctrlAltDel = nullptr;

    QStackedWidget *m_content = nullptr; // status panel, or the display
    ContentUnavailableView *m_statusPanel = nullptr;
    QPointer<QWidget> m_display;
    // What the display shows, so an unchanged endpoint keeps its widget (and its connection).
    QString m_displayKey;
    // The panel's current action titles, so an unchanged set keeps its buttons.
    QStringList m_panelActions;
};

} // namespace calvora
