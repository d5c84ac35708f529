#pragma once

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QPointer>

#include <functional>

namespace calvora {

class VMCardView;
class VMListModel;
class VirtualMachine;

// The scrolling grid of VM cards over a VMListModel (a bundle that cannot be opened gets a card too): as many columns of 320 … 420 px as the width
// allows, the grid centred, all rows as tall as the tallest card can be. Card widgets are made only for
// the rows on screen and are handed to other VMs as the view scrolls, so its cost follows what is shown,
// not the size of the library.
//
// The arrow keys, Home, End, Page Up and Page Down move the current card; the view reports the move
// (rowRequested) and whoever owns the selection sets it back with setCurrentRow.
class VMGridView : public QAbstractScrollArea {
    Q_OBJECT
public:
    using CardFactory = std::function<VMCardView *(QWidget *parent)>;

    static constexpr int kMinimumColumnWidth = 320;
    static constexpr int kMaximumColumnWidth = 420;
    static constexpr int kSpacing = 16;
    static constexpr int kMargin = 24;

    VMGridView(VMListModel *model, CardFactory makeCard, QWidget *parent = nullptr);

    VMListModel *model() const;

    // Columns and their width for a content width (margins excluded).
    static int columnCount(int contentWidth);
    static int columnWidth(int contentWidth);

    // The cards on screen, in the model's order; the card of a row, or nullptr when it is off screen.
    QList<VMCardView *> cards() const;
    VMCardView *card(int row) const;
    // Where a row's card is, in viewport coordinates.
    QRect cardRect(int row) const;
    int cardHeight() const { return m_cardHeight; }
    int columns() const { return m_columns; }

    int currentRow() const { return m_currentRow; }
    void setCurrentRow(int row);
    void scrollToRow(int row);

    QSize sizeHint() const override;

Q_SIGNALS:
    // A key asked for this row to become the current one.
    void rowRequested(int row);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    void relayout();
    void placeCards();
    void releaseAllCards();
    VMCardView *takeSpareCard();
    int measureCardHeight(int width);

    QPointer<VMListModel> m_model;
    CardFactory m_makeCard;
    QHash<int, VMCardView *> m_shown; // row → card on screen
    QList<VMCardView *> m_spare;      // made earlier, off screen, ready for another VM
    VMCardView *m_prototype = nullptr; // measures the card height; never shown
    int m_columns = 1;
    int m_columnWidth = kMinimumColumnWidth;
    int m_left = kMargin;
    int m_cardHeight = 0;
    int m_measuredWidth = -1;
    int m_currentRow = -1;
};

} // namespace calvora
