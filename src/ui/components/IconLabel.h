#pragma once

#include <QWidget>

class QLabel;

namespace calvora {

// A text with a leading symbol icon, drawn in one font and colour.
class IconLabel : public QWidget {
    Q_OBJECT
public:
    IconLabel(const QString &text, const QString &systemImage, const QFont &font, const QColor &color,
              QWidget *parent = nullptr);

    void setText(const QString &text);
    void setSystemImage(const QString &name);
    QString text() const;
    QString systemImage() const { return m_systemImage; }

private:
    QLabel *m_icon;
    QLabel *m_text;
    QString m_systemImage;
    QColor m_color;
};

} // namespace calvora
