#pragma once

#include "ui/components/VNCConsoleView.h"

#include <QPointer>
#include <QStackedWidget>
#include <QUuid>

class QScrollArea;

namespace calvora {

class ContentUnavailableView;
class VMBackendController;

// The console's content under its bar: the status panel, or the guest's screen in a scroll area (at
// 1:1 a picture larger than the window scrolls). The screen asks its controller for each socket of
// the guest's display, again after a drop (VNCConsoleView::displaySocketsOf), so it stays while
// the same controller's guest runs. The screen's view mode is remembered per VM.
class ConsoleDisplayArea : public QStackedWidget {
    Q_OBJECT
public:
    ConsoleDisplayArea(QUuid vmID, QWidget *parent = nullptr);
    ~ConsoleDisplayArea() override;

    ContentUnavailableView *statusPanel() const { return m_statusPanel; }
    // The guest's screen while one is shown, and the scroll area around it.
    VNCConsoleView *screen() const { return m_screen; }
    QScrollArea *scrollArea() const { return m_scroll; }
    bool isShowingScreen() const;

    // Shows the screen of `controller`'s guest, in the VM's remembered view mode; the screen already
    // shown for the same controller stays. Returns the screen when it is a new one, else nullptr.
    VNCConsoleView *showScreenOf(VMBackendController *controller);
    // Shows the status panel; a screen shown goes (its connection ends at once). True when one went.
    bool showStatusPanel();

    // Sets the screen's view mode and remembers it for the VM.
    void chooseViewMode(VNCConsoleView::ViewMode mode);
    VNCConsoleView::ViewMode rememberedViewMode() const;

private:
    QString settingsKey() const;

    QUuid m_vmID;
    ContentUnavailableView *m_statusPanel = nullptr;
    QScrollArea *m_scroll = nullptr;
    QPointer<VNCConsoleView> m_screen;
    // Whose screen is shown.
    QPointer<VMBackendController> m_controller;
};

} // namespace calvora
