#include "ui/VMShortcuts.h"

namespace calvora {

QString VMShortcuts::toolTip(const QString &command, const QKeySequence &shortcut)
{
    if (shortcut.isEmpty()) {
        return command;
    }
    return QStringLiteral("%1 (%2)").arg(command, shortcut.toString(QKeySequence::NativeText));
}

} // namespace calvora
