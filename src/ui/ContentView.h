#pragma once

#include <QPointer>
#include <QWidget>

class QListWidget;
class QSplitter;
class QVBoxLayout;

namespace calvora {

class AppState;
class VirtualMachine;
class WindowRouter;

// The main window's content: a sidebar of the four sections and the detail view of the selected one
// (library grid, downloads note, a VM's settings or the application settings).
class ContentView : public QWidget {
    Q_OBJECT
public:
    ContentView(AppState *appState, WindowRouter *router, QWidget *parent = nullptr);

    QListWidget *sidebar() const { return m_sidebar; }
    QSplitter *splitter() const { return m_splitter; }
    // The view currently in the detail column.
    QWidget *detailView() const { return m_detail; }
    QWidget *detailContainer() const { return m_detailContainer; }

private:
    void syncSidebar();
    void sidebarSelectionChanged();
    void updateDetail();
    void updateFilteredList();

    QPointer<AppState> m_appState;
    QPointer<WindowRouter> m_router;
    QSplitter *m_splitter;
    QListWidget *m_sidebar;
    QWidget *m_detailContainer;
    QVBoxLayout *m_detailLayout;
    QWidget *m_detail = nullptr;
    // What the detail column was built for, so it is replaced only when that changes.
    int m_detailSection = -1;
    QPointer<VirtualMachine> m_detailVM;
    bool m_syncing = false;
};

} // namespace calvora
