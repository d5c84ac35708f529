#pragma once

#include <QBoxLayout>
#include <QFrame>
#include <QUrl>
#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace calvora {

class CreateVMModel;
class ElidedLabel;

// One page of the create-VM sheet: shows the answers of the shared model and edits them. The sheet
// refreshes the step on screen after every change of the model and when a step comes on screen.
class CreateVMStep : public QWidget {
    Q_OBJECT
public:
    // Brings the widgets in line with the model.
    virtual void refresh() = 0;
    // May the user leave this step forward.
    virtual bool canContinue() const { return true; }
    // The step has just come on screen (after its refresh).
    virtual void entered() {}

    // A push button named after its text that never takes the Return key from the navigation button.
    static QPushButton *plainButton(const QString &text, QWidget *parent);
    static QFrame *divider(QWidget *parent, QFrame::Shape shape = QFrame::HLine);
    // Text in the secondary style, wrapped; in the caption font when asked.
    static QLabel *secondaryText(const QString &text, QWidget *parent, bool caption = false);
    // The last path component of a file URL.
    static QString fileName(const QUrl &url);
    // The plain path of a directory URL, without a trailing slash.
    static QString directoryPath(const QUrl &url);

protected:
    // A top-aligned column with the content padding and the given spacing between items.
    CreateVMStep(CreateVMModel *model, const QString &objectName, int spacing, QWidget *parent);

    CreateVMModel *model() const { return m_model; }
    QVBoxLayout *column() const { return m_column; }

    // The step's heading: second-level title, semibold.
    QLabel *addHeading(const QString &text);
    // Appends a picker's box of choices, named (and labelled for accessibility) after the picker, and
    // returns its layout: rows top to bottom or segments left to right, without margins.
    QBoxLayout *addPickerBox(const QString &label, QBoxLayout::Direction direction);
    // A file-name row: the name (middle-truncated), a flexible space and the chooser button.
    static QWidget *fileRow(QWidget *parent, ElidedLabel **nameLabel, QPushButton **button,
                            const QString &buttonText);

private:
    CreateVMModel *m_model;
    QVBoxLayout *m_column;
};

} // namespace calvora
