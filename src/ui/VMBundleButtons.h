#pragma once

#include <QPointer>
#include <QUuid>
#include <QWidget>

class QPushButton;

namespace calvora {

class AppState;
class VirtualMachine;

// "Clone…" and "Delete…" for one VM, given by id: enabled while the manager allows changing that
// VM's bundle (powered off, nothing under way), following its changes and the library's.
class VMBundleButtons : public QWidget {
    Q_OBJECT
public:
    VMBundleButtons(QUuid vmID, AppState *appState, QWidget *parent = nullptr);

    QPushButton *cloneButton() const { return m_clone; }
    QPushButton *deleteButton() const { return m_delete; }

private:
    void follow();
    void refresh();
    VirtualMachine *vm() const;

    QUuid m_vmID;
    QPointer<AppState> m_appState;
    QPointer<VirtualMachine> m_observed;
    QPushButton *m_clone;
    QPushButton *m_delete;
};

} // namespace calvora
