#pragma once

#include <QKeySequence>
#include <QString>

namespace calvora {

// The keyboard shortcuts of the commands on one VM, the same in the main window's "Virtual Machine"
// menu (for the selected VM) and in a console window (for its VM). Clone and Delete follow a file
// manager's Duplicate and Delete; the power commands take Ctrl+Shift, which no standard key of the
// desktop uses for these letters and which keeps them away from Ctrl+Alt (the desktop's and the
// console's keyboard release).
class VMShortcuts {
public:
    static QKeySequence shutDown() { return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D); }
    static QKeySequence restart() { return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R); }
    static QKeySequence forceStop() { return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Escape); }
    static QKeySequence clone() { return QKeySequence(Qt::CTRL | Qt::Key_D); }
    static QKeySequence deleteVM() { return QKeySequence(QKeySequence::Delete); }

    // A control's tooltip: "Shut Down (Ctrl+Shift+D)" in the desktop's own key names, without the
    // ellipsis of a command that asks more.
    static QString toolTip(const QString &command, const QKeySequence &shortcut);
};

} // namespace calvora
