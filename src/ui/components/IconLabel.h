#pragma once

#include "ui/components/Style.h"

#include <QWidget>

class QLabel;

namespace calvora {

// A text with a leading symbol icon, drawn in one font and tone; both follow the palette when it changes.
class IconLabel : public QWidget {
    Q_OBJECT
public:
    IconLabel(const QString &text, const QString &systemImage, const QFont &font, Style::Tone tone,
              QWidget *parent = nullptr);

    void setText(const QString &text);
    void setSystemImage(const QString &name);
    QString text() const;
    QString systemImage() const { return m_systemImage; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void renderIcon();

    QLabel *m_icon;
    QLabel *m_text;
    QString m_systemImage;
    Style::Tone m_tone;
};

} // namespace calvora
