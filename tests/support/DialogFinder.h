#pragma once

#include "AsyncTest.h"

#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QWidget>

// Finding the dialogs a window opens (they open without blocking) and their buttons.
namespace calvora::test {

// The dialog of that object name once it shows as a child of `window`; null when none shows in time.
template <typename Dialog>
Dialog *visibleDialog(QWidget *window, const QString &name, int timeoutMs = 5000)
{
    Dialog *found = nullptr;
    spinUntil([&] {
        found = window->findChild<Dialog *>(name);
        return found && found->isVisible();
    }, timeoutMs);
    return found && found->isVisible() ? found : nullptr;
}

// True once no dialog of that object name shows over `window` (within the time limit).
inline bool dialogGone(QWidget *window, const QString &name, int timeoutMs = 5000)
{
    return spinUntil([&] {
        const auto *dialog = window->findChild<QDialog *>(name);
        return !dialog || !dialog->isVisible();
    }, timeoutMs);
}

// The button of the message box with that text; null without one.
inline QPushButton *buttonWithText(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *button : box->buttons()) {
        if (button->text() == text) {
            return qobject_cast<QPushButton *>(button);
        }
    }
    return nullptr;
}

} // namespace calvora::test
