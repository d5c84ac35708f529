/*
 * Offers Clone and Delete for a VM that is known by its id and looked up anew for each use, so the
 * VM object may change while the buttons stay. The library's change signal runs follow(), which
 * moves the connection to the object now found. That object's changes run refresh(), which asks
 * the manager whether the bundle may change.
 */
#include "ui/VMBundleButtons.h"

#include "ui/AppState.h"
#include "models/VirtualMachine.h"
#include "ui/VMBundleActions.h"
#include "virtualization/VMManager.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace calvora {

VMBundleButtons::VMBundleButtons(QUuid vmID, AppState *appState, QWidget *parent)
    : QWidget(parent), m_vmID(vmID), m_appState(appState)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    m_clone = new QPushButton(QStringLiteral("Clone…"), this);
    m_clone->setObjectName(QStringLiteral("cloneButton"));
    m_delete = new QPushButton(QStringLiteral("Delete…"), this);
    m_delete->setObjectName(QStringLiteral("deleteButton"));
    for (QPushButton *button : {m_clone, m_delete}) {
        button->setAutoDefault(false);
        row->addWidget(button);
    }
    connect(m_clone, &QPushButton::clicked, this, [this] { VMBundleActions::clone(window(), m_appState, vm()); });
    connect(m_delete, &QPushButton::clicked, this,
            [this] { VMBundleActions::confirmDelete(window(), m_appState, vm()); });
    if (appState) {
        connect(&appState->vmManager()->library(), &VMLibrary::virtualMachinesChanged, this, &VMBundleButtons::follow);
    }
    // Makes the first connection to the VM and sets the buttons' initial enabling.
    follow();
}

VirtualMachine *VMBundleButtons::vm() const
{
    return m_appState ? m_appState->vmManager()->library().virtualMachine(m_vmID) : nullptr;
}

void VMBundleButtons::follow()
{
    VirtualMachine *current = vm();
    // Connects only when the object differs; otherwise each library change would add another
    // connection and refresh() would run repeatedly.
    if (current != m_observed) {
        if (m_observed) {
            disconnect(m_observed, nullptr, this, nullptr);
        }
        m_observed = current;
        if (current) {
            connect(current, &VirtualMachine::changed, this, &VMBundleButtons::refresh);
        }
    }
    refresh();
}

void VMBundleButtons::refresh()
{
    const bool allowed = m_appState && m_appState->vmManager()->bundleOperations().canChangeBundle(vm());
    m_clone->setEnabled(allowed);
    m_delete->setEnabled(allowed);
}

} // namespace calvora
