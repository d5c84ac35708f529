#pragma once

#include <QLayout>
#include <QList>

namespace calvora {

// A grid whose columns adapt to the width: as many columns of minimumColumnWidth … maximumColumnWidth
// as fit, the whole grid centred. Rows are as tall as their tallest item.
class AdaptiveGridLayout : public QLayout {
    Q_OBJECT
public:
    explicit AdaptiveGridLayout(QWidget *parent = nullptr, int minimumColumnWidth = 320, int maximumColumnWidth = 420,
                                int columnSpacing = 16, int rowSpacing = 16);
    ~AdaptiveGridLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem *itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem *takeAt(int index) override;

    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

    // Number of columns and the width of each for a given content width (margins excluded).
    int columnCount(int contentWidth) const;
    int columnWidth(int contentWidth) const;

private:
    int arrange(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> m_items;
    int m_minimumColumnWidth;
    int m_maximumColumnWidth;
    int m_columnSpacing;
    int m_rowSpacing;
};

} // namespace calvora
