#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace calvora {

class AppState;
class ContentUnavailableView;
class LibvirtHostDomainsView;
class VMCardView;
class VMGridView;
class VMListModel;
class VirtualMachine;
class WindowRouter;

// The library grid of the "Virtual Machines" and "Running" sections: the VMs' cards (and, in the
// library, a disabled card per bundle that cannot be opened) in a grid that makes widgets only for
// the cards on screen, the empty-state view when the list is empty, or a
// progress note until the library has been read. Its header carries the section title and the
// "New Virtual Machine" button.
class VMListView : public QWidget {
    Q_OBJECT
public:
    VMListView(AppState *appState, WindowRouter *router, QWidget *parent = nullptr);

    // Shows these VMs in this order; cards of VMs that stay in the list are kept.
    void setVirtualMachines(const QList<VirtualMachine *> &virtualMachines);
    QList<VirtualMachine *> virtualMachines() const;

    // The cards on screen, in list order (the grid makes none for VMs scrolled out of sight).
    QList<VMCardView *> cards() const;
    QString title() const;
    bool isShowingEmptyState() const;
    // True until the library has been read.
    bool isShowingLoading() const;
    // The empty-state view (made on first use).
    ContentUnavailableView *emptyState();
    QPushButton *newVirtualMachineButton() const { return m_newButton; }
    VMGridView *gridView() const { return m_grid; }
    VMListModel *model() const { return m_model; }
    // The libvirt hosts' domains that can be added, below the grid (Virtual Machines section only).
    LibvirtHostDomainsView *hostDomainsView() const { return m_hostDomains; }

private:
    void openCreateSheet();
    void updateTitle();
    void updatePage();
    void updateUnreadableBundles();
    void selectRow(int row);
    void selectionChanged();
    QWidget *loadingPage();

    QPointer<AppState> m_appState;
    QPointer<WindowRouter> m_router;
    QLabel *m_title;
    QPushButton *m_newButton;
    QStackedWidget *m_stack;
    ContentUnavailableView *m_empty = nullptr;
    QWidget *m_emptyPage = nullptr;
    QWidget *m_loading = nullptr;
    VMListModel *m_model;
    VMGridView *m_grid;
    LibvirtHostDomainsView *m_hostDomains;
};

} // namespace calvora
