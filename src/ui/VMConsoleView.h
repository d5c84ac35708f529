#pragma once

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QWidget>

#include <functional>

class QAction;
class QActionGroup;
class QScrollArea;
class QToolButton;

class QLabel;
class QPushButton;
class QStackedWidget;

namespace calvora {

class AppState;
class ConsoleDisplayArea;
class ContentUnavailableView;
class VMBackendController;
class VMActions;
class VMStateBadge;
class VNCConsoleView;
class VirtualMachine;

// The content of a VM's console window: a control bar (the buttons of its VMActions: Install, Start,
// Pause, Resume, Shut Down, Restart, Force Stop, Clone…, Delete…; the back end's name and the state
// badge) over the guest's display while the VM runs or is paused, and otherwise a status panel that says why no display is shown and offers the next action. For an id
// that is not in the library it shows "Virtual machine not found." instead.
//
// While a display is shown the bar also offers a View menu (Fit, 1:1, Resize Guest to Window, Save
// Screenshot…, Copy Screenshot; the view mode is remembered per VM) and Full Screen (F11; in full
// screen the bar is hidden, Escape stays the guest's, and a small bar at the top edge leaves it).
//
// The window title (windowTitle()) follows the VM's name, and says how to release the keyboard while
// the display holds it; the window that holds this view can mirror it through windowTitleChanged. As
// its own window, the console takes the guest's size once the first picture arrives, or the largest
// size that fits the screen's available geometry, and stays wholly on screen.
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
    // Force Stop (the immediate stop; confirmed while a guest runs).
    QPushButton *stopButton() const { return m_stop; }
    // Clone… and Delete… of the VM.
    QPushButton *cloneButton() const { return m_clone; }
    QPushButton *deleteButton() const { return m_delete; }
    // The commands on the VM that the bar's and the status panel's buttons stand for.
    VMActions *actions() const { return m_actions; }
    QPushButton *shutDownButton() const { return m_shutDown; }
    QPushButton *restartButton() const { return m_restart; }
    // Shown while a guest asked to shut down has not gone within the time limit.
    QLabel *shutdownOverdueNote() const { return m_overdueNote; }
    QLabel *backendLabel() const { return m_backendLabel; }
    // Under the control bar: what the firmware said when it could not start a system (QEMU back end),
    // or else the VM's error while the guest's screen is shown; hidden when there is neither.
    QLabel *noticeLabel() const { return m_notice; }
    VMStateBadge *stateBadge() const { return m_badge; }
    ContentUnavailableView *statusPanel() const { return m_statusPanel; }
    // True while the guest's display (not the status panel) is shown.
    bool isShowingDisplay() const;
    // The display widget while one is shown: the guest's screen (screenView()).
    QWidget *displayView() const;
    // The "Virtual machine not found." text, shown for an unknown id.
    QLabel *notFoundLabel() const { return m_notFound; }
    // The guest's screen while one is shown.
    VNCConsoleView *screenView() const;
    // The scroll area around the display (1:1 scrolls in it).
    QScrollArea *displayScrollArea() const;

    // ---- View menu and full screen ----
    QToolButton *viewButton() const { return m_viewButton; }
    QAction *fitAction() const { return m_fitAction; }
    QAction *oneToOneAction() const { return m_oneToOneAction; }
    QAction *resizeGuestAction() const { return m_resizeGuestAction; }
    QAction *saveScreenshotAction() const { return m_saveScreenshot; }
    QAction *copyScreenshotAction() const { return m_copyScreenshot; }
    QAction *fullScreenAction() const { return m_fullScreen; }
    // The bar that appears at the top edge in full screen, with its way out.
    QWidget *fullScreenBar() const { return m_fullScreenBar; }
    bool isFullScreenMode() const { return m_inFullScreen; }
    void setFullScreenMode(bool on);

    // Where Save Screenshot… writes: asked of the user (a save panel) unless a test sets its own.
    // An empty answer cancels.
    using SavePathChooser = std::function<QString(QWidget *parent, const QString &suggestedPath)>;
    void setSavePathChooser(SavePathChooser chooser) { m_savePathChooser = std::move(chooser); }

    // The geometry of a window that wants `content` (its client area) on a screen with `available`
    // geometry and a window frame of `frame`: the size bounded so the frame fits too, placed at
    // `preferred` if it is wholly on the screen there, else moved (or centred) onto it.
    static QRect placeWindow(QSize content, const QRect &available, const QMargins &frame, const QRect &preferred = QRect());
    // Where this console opens as a window: the guest's size once known (else a common one),
    // bounded to the screen it will be on, centred there.
    QRect openingGeometry() const;
    // Moves and shrinks the window as needed so that all of it, frame included, is on its screen.
    void keepWindowOnScreen();

Q_SIGNALS:
    // After the content changed between the status panel and the display.
    void contentChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refreshTitle();
    void refreshViewActions();
    void screenPictureChanged();
    void placeOnScreen(QSize content);
    void chooseViewMode(int mode);
    void saveScreenshot();
    void copyScreenshot();
    QImage screenshot() const;
    void resolveVirtualMachine();
    void attach(VirtualMachine *vm);
    void refresh();
    void refreshControlBar();
    void refreshNotice();
    void refreshStatusPanel();
    void refreshContent();
    void rebuildPanelActions();
    void screenShown(VNCConsoleView *screen);
    void removeDisplay();
    VMBackendController *controller() const;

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
    QPushButton *m_shutDown = nullptr;
    QPushButton *m_restart = nullptr;
    QLabel *m_overdueNote = nullptr;
    QLabel *m_backendLabel = nullptr;
    QLabel *m_notice = nullptr;
    VMStateBadge *m_badge = nullptr;
    QToolButton *m_ctrlAltDel = nullptr;
    QToolButton *m_viewButton = nullptr;
    QToolButton *m_fullScreenButton = nullptr;
    QActionGroup *m_viewModes = nullptr;
    QAction *m_fitAction = nullptr;
    QAction *m_oneToOneAction = nullptr;
    QAction *m_resizeGuestAction = nullptr;
    QAction *m_saveScreenshot = nullptr;
    QAction *m_copyScreenshot = nullptr;
    QAction *m_fullScreen = nullptr;
    QWidget *m_divider = nullptr;
    QWidget *m_fullScreenBar = nullptr;
    bool m_inFullScreen = false;
    bool m_wasMaximized = false;
    // The window takes the guest's size once, at its first picture.
    bool m_sizedToGuest = false;
    QSize m_shownPictureSize;
    SavePathChooser m_savePathChooser;
    VMActions *m_actions = nullptr;
    QPushButton *m_clone = nullptr;
    QPushButton *m_delete = nullptr;

    ConsoleDisplayArea *m_content = nullptr; // status panel, or the guest's screen
    ContentUnavailableView *m_statusPanel = nullptr;
    // The panel's current action titles, so an unchanged set keeps its buttons.
    QStringList m_panelActions;
};

} // namespace calvora
