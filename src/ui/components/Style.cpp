#include "ui/components/Style.h"

#include <QApplication>
#include <QEvent>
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

QColor secondary() { return toneColor(Tone::secondary, QApplication::palette()); }
QColor tertiary() { return toneColor(Tone::tertiary, QApplication::palette()); }
QColor quaternary() { return withAlpha(textColor(), 50); }

QColor toneColor(Tone tone, const QPalette &palette)
{
    const QColor text = palette.color(QPalette::WindowText);
    switch (tone) {
    case Tone::secondary:
        return withAlpha(text, 150);
    case Tone::tertiary:
        return withAlpha(text, 105);
    case Tone::failure:
        break;
    }
    const bool darkPalette = palette.color(QPalette::Window).lightness() < 128;
    return QColor::fromHsl(3, 200, darkPalette ? 160 : 80);
}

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

namespace {
constexpr const char *kToneProperty = "calvoraTone";

void applyTextColor(QLabel *label, const QColor &color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
}
} // namespace

void setTextColor(QLabel *label, const QColor &color)
{
    // A fixed colour ends the label's tone.
    label->setProperty(kToneProperty, QVariant());
    applyTextColor(label, color);
}

namespace {

// Colours toned labels again after the application's palette changed: their own palette holds the
// old colour explicitly, which the change leaves as it is, while it re-resolves every other role.
class ToneKeeper : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::PaletteChange) {
            auto *label = qobject_cast<QLabel *>(watched);
            const QVariant tone = watched->property(kToneProperty);
            if (label && tone.isValid()) {
                const QColor wanted = toneColor(Tone(tone.toInt()), QApplication::palette());
                // Colouring sends a palette change of its own, which finds the colour in place.
                if (label->palette().color(QPalette::WindowText) != wanted) {
                    applyTextColor(label, wanted);
                }
            }
        }
        return false;
    }
};

} // namespace

void setTone(QLabel *label, Tone tone)
{
    static ToneKeeper *keeper = new ToneKeeper(qApp);
    label->installEventFilter(keeper); // installed once however often it is called
    label->setProperty(kToneProperty, int(tone));
    applyTextColor(label, toneColor(tone, QApplication::palette()));
}

void setSecondary(QLabel *label) { setTone(label, Tone::secondary); }
void setTertiary(QLabel *label) { setTone(label, Tone::tertiary); }

namespace {

// Palette roles, not colours, so the button is drawn from the palette in force.
const QString &prominentStyleSheet()
{
    static const QString sheet = QStringLiteral(
        "QPushButton { background-color: palette(highlight); color: palette(highlighted-text);"
        " border: 1px solid palette(highlight); border-radius: 5px; padding: 4px 12px; }"
        "QPushButton:pressed { background-color: palette(dark); }"
        "QPushButton:disabled { background-color: palette(button); color: palette(mid); }");
    return sheet;
}

// A style sheet takes the palette's colours when it is applied; after the application's palette
// changed (a light or dark desktop), prominent buttons apply theirs again.
class ProminentRepolisher : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::ApplicationPaletteChange) {
            if (auto *button = qobject_cast<QPushButton *>(watched)) {
                button->setStyleSheet(QString());
                button->setStyleSheet(prominentStyleSheet());
            }
        }
        return false;
    }
};

} // namespace

void makeProminent(QPushButton *button)
{
    button->setDefault(false);
    button->setAutoDefault(false);
    button->setProperty("prominent", true);
    button->setStyleSheet(prominentStyleSheet());
    static ProminentRepolisher *repolisher = new ProminentRepolisher(qApp);
    button->installEventFilter(repolisher);
}

} // namespace calvora::Style
