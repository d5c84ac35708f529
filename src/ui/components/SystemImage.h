#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>

namespace calvora {

// Maps the symbol names used throughout the interface ("desktopcomputer", "play.circle", …) to
// icons. Every glyph is drawn in code, so it scales cleanly and follows the palette's text colour
// unless a colour is given. A pixmap of a glyph is rendered once per name, colour, size and mode and
// then comes from the pixmap cache. Unknown names fall back to a neutral Qt standard icon.
class SystemImage {
public:
    static QIcon icon(const QString &name, const QColor &color = QColor());
    // True when the name has a glyph of its own (not the fallback).
    static bool isKnown(const QString &name);
    static QStringList knownNames();
    // How many glyph pixmaps were rendered (not taken from the cache) since the start.
    static quint64 renderCount();
};

} // namespace calvora
