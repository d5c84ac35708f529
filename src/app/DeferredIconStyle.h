#pragma once

#include <QProxyStyle>

namespace calvora {

// The application's style: the platform's own, except that the standard icons a window asks for
// while it is built but shows only in rare cases (the menu bar's overflow arrow) are loaded when
// first drawn. Loading them at once made Qt open every image-format plug-in before the first paint.
class DeferredIconStyle : public QProxyStyle {
    Q_OBJECT
public:
    // Over the style named `baseStyle` (a QStyleFactory key); without one, the desktop's default.
    explicit DeferredIconStyle(const QString &baseStyle = QString());

    QIcon standardIcon(StandardPixmap standardIcon, const QStyleOption *option = nullptr,
                       const QWidget *widget = nullptr) const override;
};

} // namespace calvora
