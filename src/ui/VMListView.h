#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace calvora {

class AdaptiveGridLayout;
class AppState;
class ContentUnavailableView;
class VMCardView;
class VirtualMachine;
class WindowRouter;

// The library grid of the "Virtual Machines" and "Running" sections: one card per VM in an adaptive
// grid, or the empty-state view when the list is empty. Its header carries the section title and the
// "New Virtual Machine" button.
class VMListView : public QWidget {
    Q_OBJECT
public:
    VMListView(AppState *appState, WindowRouter *router, QWidget *parent = nullptr);

    // Shows these VMs in this order; cards of VMs that stay in the list are kept.
    void setVirtualMachines(const QList<VirtualMachine *> &virtualMachines);
    QList<VirtualMachine *> virtualMachines() const;

    QList<VMCardView *> cards() const { return m_cards; }
    QString title() const;
    bool isShowingEmptyState() const;
    ContentUnavailableView *emptyState() const { return m_empty; }
    QPushButton *newVirtualMachineButton() const { return m_newButton; }
    AdaptiveGridLayout *gridLayout() const { return m_grid; }

private:
    void updateTitle();

    QPointer<AppState> m_appState;
    QPointer<WindowRouter> m_router;
    QLabel *m_title;
    QPushButton *m_newButton;
    QStackedWidget *m_stack;
    ContentUnavailableView *m_empty;
    QScrollArea *m_scroll;
    QWidget *m_gridHost;
    AdaptiveGridLayout *m_grid;
    QList<VMCardView *> m_cards;
};

} // namespace calvora
