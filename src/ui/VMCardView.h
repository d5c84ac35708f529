#pragma once

#include "models/UnreadableBundle.h"

#include <QPalette>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace calvora {

class AppState;
class IconLabel;
class VMActions;
class VMStateBadge;
class VirtualMachine;
class WindowRouter;

// One VM of the library grid: name, guest, sizes, disk usage, installation progress and back end,
// with the buttons of its VMActions. Follows every change of the VM; a click selects the VM. The grid hands a
// card to another VM as it scrolls (setVirtualMachine); a card without a VM shows nothing of one.
//
// A bundle that cannot be opened gets a disabled card instead (setUnreadableBundle): the folder's
// name, "Cannot be opened", the reason and the path, and only "Show in File Manager". It is selected
// like a VM's card (by the bundle's id), and no VM command applies to it.
class VMCardView : public QWidget {
    Q_OBJECT
public:
    // Opens a folder in the desktop's file manager; false when that failed.
    using FolderOpener = std::function<bool(const QUrl &folder)>;

    VMCardView(VirtualMachine *vm, AppState *appState, WindowRouter *router, QWidget *parent = nullptr);

    VirtualMachine *vm() const { return m_vm; }
    void setVirtualMachine(VirtualMachine *vm);
    const std::optional<UnreadableBundle> &unreadableBundle() const { return m_unreadable; }
    // Shows the bundle instead of a VM (until the next setVirtualMachine).
    void setUnreadableBundle(const UnreadableBundle &bundle);
    // Every card's "Show in File Manager" goes through this; an empty function restores the desktop's
    // own (QDesktopServices).
    static void setFolderOpener(FolderOpener opener);
    // Shows every line and button with sample texts, so heightForWidth() gives the tallest card.
    void showEverythingForMeasurement();
    bool isSelected() const { return m_selected; }

    QPushButton *button(const QString &text) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void refresh();
    void updateSelection();
    void showInFileManager();
    // The id the selection uses for what the card shows, if anything.
    std::optional<QUuid> shownID() const;

    QPointer<VirtualMachine> m_vm;
    std::optional<UnreadableBundle> m_unreadable;
    QPointer<AppState> m_appState;
    QPointer<WindowRouter> m_router;
    VMActions *m_actions;
    bool m_selected = false;

    QLabel *m_name;
    QLabel *m_guest;
    VMStateBadge *m_badge;
    IconLabel *m_architecture;
    IconLabel *m_cores;
    IconLabel *m_memory;
    IconLabel *m_disk;
    QLabel *m_hostUsage;
    IconLabel *m_installation;
    IconLabel *m_backend;
    // The VM's last failure (a start refused because its files are gone, say), on one line.
    QLabel *m_problem;
    QPushButton *m_install;
    QPushButton *m_start;
    QPushButton *m_shutDown;
    QPushButton *m_restart;
    QPushButton *m_stop; // Force Stop
    QPushButton *m_pause;
    QPushButton *m_resume;
    QPushButton *m_console;
    QPushButton *m_settings;
    QPushButton *m_finishInstall;
    QPushButton *m_clone;
    QPushButton *m_delete;
    QWidget *m_buttonsHost;
    QPalette m_namePalette;
    // The unreadable bundle's lines and its one action.
    QLabel *m_reason;
    QLabel *m_path;
    QWidget *m_unreadableActions;
    QPushButton *m_showInFileManager;
};

} // namespace calvora
