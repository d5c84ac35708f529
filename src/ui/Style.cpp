#include "ui/Style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

namespace calvora::Style {

namespace {
QColor textColor()
{
    return QApplication::palette().color(QPalette::WindowText);
}
QColor withAlpha(QColor color, int alpha)
{
    color.setAlpha(alpha);
    return color;
}
} // namespace

QColor secondary() { return withAlpha(textColor(), 150); }
QColor tertiary() { return withAlpha(textColor(), 105); }
QColor quaternary() { return withAlpha(textColor(), 50); }

QFont titleFont(int level)
{
    QFont font = QApplication::font();
    const double base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    const double factor = level <= 1 ? 1.9 : (level == 2 ? 1.55 : 1.3);
    font.setPointSizeF(base * factor);
    return font;
}

QFont headlineFont()
{
    QFont font = QApplication::font();
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont subheadlineFont()
{
    QFont font = QApplication::font();
    const double base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    font.setPointSizeF(base * 0.95);
    return font;
}

QFont captionFont()
{
    QFont font = QApplication::font();
    const double base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    font.setPointSizeF(base * 0.85);
    return font;
}

QFont monospacedCaptionFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(captionFont().pointSizeF());
    return font;
}

void setTextColor(QLabel *label, const QColor &color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
}

void setSecondary(QLabel *label) { setTextColor(label, secondary()); }
void setTertiary(QLabel *label) { setTextColor(label, tertiary()); }

void makeProminent(QPushButton *button)
{
    button->setDefault(false);
    button->setAutoDefault(false);
    button->setProperty("prominent", true);
    const QColor accent = QApplication::palette().color(QPalette::Highlight);
    const QColor text = QApplication::palette().color(QPalette::HighlightedText);
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3;"
                                         " border-radius: 5px; padding: 4px 12px; }"
                                         "QPushButton:pressed { background-color: %3; }"
                                         "QPushButton:disabled { background-color: %4; color: %5; }")
                              .arg(accent.name(), text.name(), accent.darker(130).name(),
                                   QApplication::palette().color(QPalette::Button).name(),
                                   QApplication::palette().color(QPalette::Disabled, QPalette::ButtonText).name()));
}

} // namespace calvora::Style
