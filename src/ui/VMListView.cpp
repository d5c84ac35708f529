#include "ui/VMListView.h"

#include "ui/WindowRouter.h"

#include "app/AppState.h"
#include "ui/Style.h"
#include "ui/SystemImage.h"
#include "ui/components/AdaptiveGridLayout.h"
#include "ui/components/ContentUnavailableView.h"
#include "ui/components/VMCardView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace calvora {

VMListView::VMListView(AppState *appState, WindowRouter *router, QWidget *parent)
    : QWidget(parent), m_appState(appState), m_router(router)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Title and toolbar.
    auto *header = new QHBoxLayout;
    header->setContentsMargins(24, 14, 24, 6);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("navigationTitle"));
    QFont titleFont = Style::titleFont(2);
    titleFont.setWeight(QFont::Bold);
    m_title->setFont(titleFont);
    header->addWidget(m_title);
    header->addStretch(1);
    m_newButton = new QPushButton(SystemImage::icon(QStringLiteral("plus")), QStringLiteral("New Virtual Machine"), this);
    m_newButton->setObjectName(QStringLiteral("toolbarNewVirtualMachine"));
    m_newButton->setAutoDefault(false);
    header->addWidget(m_newButton);
    column->addLayout(header);

    m_stack = new QStackedWidget(this);

    // Empty library.
    auto *emptyScroll = new QScrollArea(m_stack);
    emptyScroll->setWidgetResizable(true);
    emptyScroll->setFrameShape(QFrame::NoFrame);
    m_empty = new ContentUnavailableView(QStringLiteral("No Virtual Machines"),
                                         QStringLiteral("desktopcomputer.trianglebadge.exclamationmark"),
                                         QStringLiteral("Create a virtual machine to run Windows 11 ARM64 or other ARM64 operating systems."));
    m_empty->setMinimumHeight(420);
    QPushButton *emptyNew = m_empty->addAction(QStringLiteral("New Virtual Machine"), true);
    emptyScroll->setWidget(m_empty);
    m_stack->addWidget(emptyScroll);

    // The grid.
    m_scroll = new QScrollArea(m_stack);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_gridHost = new QWidget;
    auto *gridColumn = new QVBoxLayout(m_gridHost);
    gridColumn->setContentsMargins(0, 0, 0, 0);
    auto *gridBox = new QWidget(m_gridHost);
    m_grid = new AdaptiveGridLayout(gridBox, 320, 420, 16, 16);
    m_grid->setContentsMargins(24, 24, 24, 24);
    gridColumn->addWidget(gridBox);
    gridColumn->addStretch(1);
    m_scroll->setWidget(m_gridHost);
    m_stack->addWidget(m_scroll);
    column->addWidget(m_stack, 1);

    auto openSheet = [this] {
        if (m_appState) {
            m_appState->setShowingCreateVM(true);
        }
    };
    connect(m_newButton, &QPushButton::clicked, this, openSheet);
    connect(emptyNew, &QPushButton::clicked, this, openSheet);
    if (appState) {
        connect(appState, &AppState::selectedSectionChanged, this, &VMListView::updateTitle);
    }
    updateTitle();
    setVirtualMachines({});
}

void VMListView::updateTitle()
{
    if (m_appState) {
        m_title->setText(calvora::title(m_appState->selectedSection()));
    }
}

QString VMListView::title() const { return m_title->text(); }

bool VMListView::isShowingEmptyState() const { return m_stack->currentIndex() == 0; }

QList<VirtualMachine *> VMListView::virtualMachines() const
{
    QList<VirtualMachine *> list;
    for (VMCardView *card : m_cards) {
        list << card->vm();
    }
    return list;
}

void VMListView::setVirtualMachines(const QList<VirtualMachine *> &virtualMachines)
{
    if (virtualMachines == this->virtualMachines() && !m_cards.isEmpty()) {
        return;
    }
    QList<VMCardView *> kept;
    QList<VMCardView *> old = m_cards;
    for (VirtualMachine *vm : virtualMachines) {
        VMCardView *card = nullptr;
        for (VMCardView *candidate : old) {
            if (candidate->vm() == vm) {
                card = candidate;
                old.removeOne(candidate);
                break;
            }
        }
        if (!card) {
            card = new VMCardView(vm, m_appState, m_router);
        }
        kept << card;
    }
    for (VMCardView *gone : old) {
        m_grid->removeWidget(gone);
        gone->hide();
        gone->deleteLater();
    }
    // Re-add in list order.
    for (VMCardView *card : kept) {
        m_grid->removeWidget(card);
    }
    for (VMCardView *card : kept) {
        m_grid->addWidget(card);
        card->show();
    }
    m_cards = kept;
    m_stack->setCurrentIndex(m_cards.isEmpty() ? 0 : 1);
    m_grid->invalidate();
}

} // namespace calvora
