#pragma once

#include "models/UnreadableBundle.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QUuid>

#include <optional>

namespace calvora {

class VirtualMachine;

// The VMs of the library grid, one row each, in the order given, then the bundles that cannot be
// opened, one row each. A change of a VM's fields is a dataChanged of its row (followed through
// VirtualMachineChanges, so a listed VM carries no connection of the model); a new list is applied
// as removals and insertions where only that happened (a VM created or deleted), otherwise as a reset.
class VMListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { VirtualMachineRole = Qt::UserRole + 1 };

    explicit VMListModel(QObject *parent = nullptr);

    void setVirtualMachines(const QList<VirtualMachine *> &virtualMachines);
    QList<VirtualMachine *> virtualMachines() const;
    // The rows after the VMs' rows.
    void setUnreadableBundles(const QList<UnreadableBundle> &bundles);
    const QList<UnreadableBundle> &unreadableBundles() const { return m_unreadable; }
    // The VM of a row, or nullptr (also for an unreadable bundle's row).
    VirtualMachine *virtualMachine(int row) const;
    // The unreadable bundle of a row, or nullptr.
    const UnreadableBundle *unreadableBundle(int row) const;
    // What a row stands for in the selection: the VM's id or the unreadable bundle's.
    std::optional<QUuid> id(int row) const;
    int row(const VirtualMachine *vm) const;
    // The row of a VM or of an unreadable bundle with this id; -1 when there is none.
    int row(const QUuid &id) const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    // Display and accessible text: the VM's name; the description says guest and state. An unreadable
    // bundle: its folder's name, described as "Cannot be opened" with the reason.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    void vmChanged(VirtualMachine *vm);

    QList<QPointer<VirtualMachine>> m_virtualMachines;
    QList<UnreadableBundle> m_unreadable;
};

} // namespace calvora
