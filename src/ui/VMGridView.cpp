/*
 * Lays out one card per model row in a centred grid and keeps widgets for little more than the
 * lines in view. relayout turns the viewport's width into columns, a card height and a scroll
 * range, then placeCards binds and positions the cards; a resize or a change of rows runs both, a
 * scroll only placeCards. Apart from the measuring prototype, a card is either in m_shown under
 * its row or waiting in m_spare. Keys do not change the current row themselves: they emit
 * rowRequested, and the row changes once setCurrentRow is called.
 */
#include "ui/VMGridView.h"

#include "models/VirtualMachine.h"
#include "ui/VMListModel.h"
#include "ui/VMCardView.h"

#include <QKeyEvent>
#include <QScrollBar>

#include <algorithm>

namespace calvora {

VMGridView::VMGridView(VMListModel *model, CardFactory makeCard, QWidget *parent)
    : QAbstractScrollArea(parent), m_model(model), m_makeCard(std::move(makeCard))
{
    setObjectName(QStringLiteral("vmGrid"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setBackgroundRole(QPalette::Window);
    setAccessibleName(QStringLiteral("Virtual Machines"));

    // The release has to come before the layout: placeCards leaves a card already filed under a
    // row bound as it is, so relayout alone would keep the old VM there.
    const auto structureChanged = [this] {
        // Rows moved: every card shown may now belong to another VM.
        releaseAllCards();
        relayout();
    };
    connect(model, &QAbstractItemModel::modelReset, this, structureChanged);
    connect(model, &QAbstractItemModel::rowsInserted, this, structureChanged);
    connect(model, &QAbstractItemModel::rowsRemoved, this, structureChanged);
    relayout();
}

VMListModel *VMGridView::model() const { return m_model; }

// One spacing is added to the width because n columns have only n - 1 gaps: 992 px gives 1008 /
// 336 = 3 columns, 991 px only 2. The result is at least 1, which the divisions by m_columns rely
// on.
int VMGridView::columnCount(int contentWidth)
{
    return std::max(1, (contentWidth + kSpacing) / (kMinimumColumnWidth + kSpacing));
}

// Shares out what the gaps leave: 1000 px holds 3 columns of (1000 - 32) / 3 = 322 px. At 991 px
// the 2 columns would be 487 px and are cut to 420. Below 320 px the single column stays 320 and
// is wider than the content.
int VMGridView::columnWidth(int contentWidth)
{
    const int columns = columnCount(contentWidth);
    const int fitted = (contentWidth - (columns - 1) * kSpacing) / columns;
    return std::clamp(fitted, kMinimumColumnWidth, kMaximumColumnWidth);
}

QSize VMGridView::sizeHint() const
{
    return QSize(2 * kMaximumColumnWidth + kSpacing + 2 * kMargin, 600);
}

QList<VMCardView *> VMGridView::cards() const
{
    // A QHash has no order of its own, so the rows are sorted to give the model's order.
    QList<int> rows = m_shown.keys();
    std::sort(rows.begin(), rows.end());
    QList<VMCardView *> list;
    for (int row : rows) {
        list << m_shown.value(row);
    }
    return list;
}

VMCardView *VMGridView::card(int row) const { return m_shown.value(row); }

// Computed from the layout fields and the scroll value alone, so it also works for rows that have
// no card. The top is negative for a card scrolled past the upper edge.
QRect VMGridView::cardRect(int row) const
{
    const int line = row / m_columns;
    const int column = row % m_columns;
    return QRect(m_left + column * (m_columnWidth + kSpacing),
                 kMargin + line * (m_cardHeight + kSpacing) - verticalScrollBar()->value(), m_columnWidth,
                 m_cardHeight);
}

int VMGridView::measureCardHeight(int width)
{
    // Built once and kept, as a child of the grid rather than of the viewport where the visible
    // cards live.
    if (!m_prototype) {
        m_prototype = m_makeCard(nullptr);
        m_prototype->setParent(this);
        m_prototype->hide();
        m_prototype->showEverythingForMeasurement();
    }
    return m_prototype->heightForWidth(width);
}

void VMGridView::relayout()
{
    const int contentWidth = viewport()->width() - 2 * kMargin;
    m_columns = columnCount(contentWidth);
    m_columnWidth = columnWidth(contentWidth);
    const int gridWidth = m_columns * m_columnWidth + (m_columns - 1) * kSpacing;
    // Centres what the width limit leaves over: with 991 px of content, two 420 px columns take
    // 856, so the grid starts at 24 + 135 / 2 = 91. A grid wider than the content starts at the
    // margin.
    m_left = kMargin + std::max(0, (contentWidth - gridWidth) / 2);
    const int count = m_model ? m_model->rowCount() : 0;
    // Measured only once there is a card to show: an empty grid builds no card at all.
    if (count > 0 && m_columnWidth != m_measuredWidth) {
        m_cardHeight = measureCardHeight(m_columnWidth);
        m_measuredWidth = m_columnWidth;
    }
    const int lines = (count + m_columns - 1) / m_columns;
    // Seven cards in 3 columns make 3 lines; at 200 px each that is 48 + 600 + 32 = 680 px.
    const int contentHeight = lines == 0 ? 0 : 2 * kMargin + lines * m_cardHeight + (lines - 1) * kSpacing;
    QScrollBar *bar = verticalScrollBar();
    // A smaller range can pull the scroll value back, which runs placeCards through
    // scrollContentsBy, so the columns and the card height must be set by now.
    bar->setRange(0, std::max(0, contentHeight - viewport()->height()));
    bar->setPageStep(viewport()->height());
    bar->setSingleStep(std::max(20, (m_cardHeight + kSpacing) / 4));
    placeCards();
}

VMCardView *VMGridView::takeSpareCard()
{
    if (!m_spare.isEmpty()) {
        return m_spare.takeLast();
    }
    VMCardView *card = m_makeCard(viewport());
    // Cards are placed in viewport coordinates, so the viewport must be the parent whatever the
    // factory did with its argument.
    card->setParent(viewport());
    return card;
}

void VMGridView::releaseAllCards()
{
    for (VMCardView *card : std::as_const(m_shown)) {
        card->hide();
        card->setVirtualMachine(nullptr);
        m_spare << card;
    }
    m_shown.clear();
}

// Matches the cards to the rows in view. With no rows, last is -1, so every shown card is retired
// and none is made.
void VMGridView::placeCards()
{
    const int count = m_model ? m_model->rowCount() : 0;
    const int stride = m_cardHeight + kSpacing;
    // Measured from the top of the first line, hence the margin taken off. With lines of 216 px, a
    // scroll value of 500 and a 600 px viewport, top is 476 and the lines are 2 to 4; in 3 columns
    // that is rows 6 to 14, or fewer if the model ends sooner.
    const int top = verticalScrollBar()->value() - kMargin;
    const int firstLine = std::max(0, top / stride);
    const int lastLine = std::max(0, (top + viewport()->height()) / stride);
    const int first = firstLine * m_columns;
    const int last = std::min(count - 1, (lastLine + 1) * m_columns - 1);

    // Cards that left the screen become spares first, so they can take the rows that came on.
    for (auto it = m_shown.begin(); it != m_shown.end();) {
        if (it.key() < first || it.key() > last) {
            it.value()->hide();
            m_spare << it.value();
            it = m_shown.erase(it);
        } else {
            ++it;
        }
    }
    for (int row = first; row <= last; ++row) {
        // A row that stayed in view keeps its card and binding and is only moved below.
        VMCardView *card = m_shown.value(row);
        if (!card) {
            card = takeSpareCard();
            if (const UnreadableBundle *bundle = m_model->unreadableBundle(row)) {
                card->setUnreadableBundle(*bundle);
            } else {
                card->setVirtualMachine(m_model->virtualMachine(row));
            }
            m_shown.insert(row, card);
        }
        card->setGeometry(cardRect(row));
        card->show();
    }
    // Spares let go of their VMs, so a hidden card never follows one.
    for (VMCardView *spare : std::as_const(m_spare)) {
        spare->setVirtualMachine(nullptr);
    }
    // Keep a screenful of spares at most.
    while (m_spare.size() > std::max<qsizetype>(m_columns * 2, m_shown.size())) {
        // With 3 columns and 4 cards shown, up to 6 spares stay; with 9 shown, up to 9.
        delete m_spare.takeLast();
    }
}

void VMGridView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

// The distances are not needed, since cardRect reads the scroll bar's new value.
void VMGridView::scrollContentsBy(int, int)
{
    placeCards();
}

bool VMGridView::viewportEvent(QEvent *event)
{
    // The cards take the clicks; a click between them gives the grid the keyboard.
    if (event->type() == QEvent::MouseButtonPress) {
        setFocus(Qt::MouseFocusReason);
    }
    return QAbstractScrollArea::viewportEvent(event);
}

// Only stores the row: it neither scrolls nor emits, so answering rowRequested with it cannot
// loop.
void VMGridView::setCurrentRow(int row)
{
    m_currentRow = row;
}

void VMGridView::scrollToRow(int row)
{
    if (row < 0 || !m_model || row >= m_model->rowCount()) {
        return;
    }
    const QRect rect = cardRect(row);
    QScrollBar *bar = verticalScrollBar();
    // Leaves one spacing above the card: a top of -44 at value 500 scrolls to 440, which puts the
    // top at 16. A card already wholly in view causes no scrolling.
    if (rect.top() < 0) {
        bar->setValue(bar->value() + rect.top() - kSpacing);
    } else if (rect.bottom() > viewport()->height()) {
        bar->setValue(bar->value() + rect.bottom() - viewport()->height() + kSpacing);
    }
}

void VMGridView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    // Tabbing in with no current row asks for the first one; a click between cards does not, as
    // viewportEvent passes the mouse reason.
    if (m_currentRow < 0 && m_model && m_model->rowCount() > 0 && event->reason() != Qt::MouseFocusReason) {
        Q_EMIT rowRequested(0);
    }
}

void VMGridView::keyPressEvent(QKeyEvent *event)
{
    const int count = m_model ? m_model->rowCount() : 0;
    if (count == 0) {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    // The stored row may be -1 or past the end after removals, so it is clamped before any
    // arithmetic.
    const int current = std::clamp(m_currentRow, 0, count - 1);
    const int linesPerPage = std::max(1, viewport()->height() / (m_cardHeight + kSpacing));
    int wanted = -1;
    switch (event->key()) {
    case Qt::Key_Left:
        wanted = m_currentRow < 0 ? 0 : current - 1;
        break;
    case Qt::Key_Right:
        wanted = m_currentRow < 0 ? 0 : current + 1;
        break;
    case Qt::Key_Up:
        wanted = m_currentRow < 0 ? 0 : current - m_columns;
        break;
    case Qt::Key_Down:
        wanted = m_currentRow < 0 ? 0 : current + m_columns;
        break;
    case Qt::Key_PageUp:
        // Stops on the first line in the same column: from row 5 in 3 columns, a page of 2 lines
        // gives -1, so row 2 is taken.
        wanted = std::max(current % m_columns, current - linesPerPage * m_columns);
        break;
    case Qt::Key_PageDown:
        wanted = current + linesPerPage * m_columns;
        if (wanted >= count) {
            wanted = count - 1;
        }
        break;
    case Qt::Key_Home:
        wanted = 0;
        break;
    case Qt::Key_End:
        wanted = count - 1;
        break;
    default:
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    // Accepted before the range check, so an arrow at the edge does nothing instead of passing to
    // the parent. With 7 rows in 3 columns, Down from row 5 wants 8 and stays put.
    event->accept();
    if (wanted < 0 || wanted >= count) {
        return;
    }
    scrollToRow(wanted);
    Q_EMIT rowRequested(wanted);
}

} // namespace calvora
