#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace calvora::Style {

// Text colours of the interface's hierarchy: primary text, then secondary, tertiary, quaternary.
QColor secondary();
QColor tertiary();
QColor quaternary();

// Fonts relative to the application font.
QFont titleFont(int level); // 1 = large title … 3 = third-level title
QFont headlineFont();
QFont subheadlineFont();
QFont captionFont();
QFont monospacedCaptionFont();

// Colours a label's text.
void setTextColor(QLabel *label, const QColor &color);
void setSecondary(QLabel *label);
void setTertiary(QLabel *label);

// A button drawn as the primary, accent-filled action ("prominent bordered").
void makeProminent(QPushButton *button);

} // namespace calvora::Style
