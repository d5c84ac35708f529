#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QPalette;
class QPushButton;
class QWidget;

namespace calvora::Style {

// Text colours of the interface's hierarchy: primary text, then secondary, tertiary, quaternary,
// from the application's palette as it is now.
QColor secondary();
QColor tertiary();
QColor quaternary();

// The tones a text can have, each derived from a palette: the hierarchy's lower levels and the
// colour of a failure sentence (red, lighter on a dark window).
enum class Tone { secondary, tertiary, failure };
QColor toneColor(Tone tone, const QPalette &palette);

// Fonts relative to the application font.
QFont titleFont(int level); // 1 = large title … 3 = third-level title
QFont headlineFont();
QFont subheadlineFont();
QFont captionFont();
QFont monospacedCaptionFont();

// Colours a label's text in a fixed colour.
void setTextColor(QLabel *label, const QColor &color);
// Colours a label's text in `tone`, now and again whenever the application's palette changes (a
// light or dark desktop).
void setTone(QLabel *label, Tone tone);
void setSecondary(QLabel *label);
void setTertiary(QLabel *label);

// A button drawn as the primary, accent-filled action ("prominent bordered").
void makeProminent(QPushButton *button);

} // namespace calvora::Style
