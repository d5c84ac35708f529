#include "ui/components/VMStateBadge.h"

#include "ui/Style.h"

#include <QPainter>
#include <QPainterPath>

namespace calvora {

VMStateBadge::VMStateBadge(VMState state, QWidget *parent) : QWidget(parent), m_state(state)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text());
}

void VMStateBadge::setState(VMState state)
{
    if (state == m_state) {
        return;
    }
    m_state = state;
    setAccessibleName(text());
    updateGeometry();
    update();
}

QString VMStateBadge::text() const { return displayName(m_state); }

QColor VMStateBadge::backgroundColor(VMState state)
{
    switch (state) {
    case VMState::starting:
    case VMState::stopping:
        return QColor(0xC9, 0x9A, 0x00); // yellow, dark enough to read on a light background
    case VMState::running:
        return QColor(0x28, 0xA7, 0x45);
    case VMState::paused:
        return QColor(0xF0, 0x8C, 0x00);
    case VMState::error:
        return QColor(0xE0, 0x33, 0x2B);
    case VMState::poweredOff:
    case VMState::suspended:
        break;
    }
    return Style::secondary();
}

QFont VMStateBadge::badgeFont() const
{
    QFont font = Style::captionFont();
    font.setWeight(QFont::DemiBold);
    return font;
}

QSize VMStateBadge::sizeHint() const
{
    const QFontMetrics metrics(badgeFont());
    return QSize(metrics.horizontalAdvance(text()) + 16, metrics.height() + 8);
}

void VMStateBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = color();
    QColor fill = colour;
    fill.setAlphaF(0.15 * colour.alphaF());
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setPen(colour);
    painter.setFont(badgeFont());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

} // namespace calvora
