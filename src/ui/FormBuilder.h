#pragma once

#include <QString>

class QFormLayout;
class QGroupBox;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace calvora {

// Builds the grouped forms of the settings screens and the wizard: one box per section, two-column
// rows inside. A section box is named after its title and each value label after its row label, so
// a row can be found as section → row.
class FormBuilder {
public:
    // Sections are appended to `column`.
    explicit FormBuilder(QVBoxLayout *column) : m_column(column) {}

    QFormLayout *addSection(const QString &title);
    QGroupBox *lastSection() const { return m_lastSection; }
    // A labelled, selectable value; long texts wrap.
    static QLabel *addValueRow(QFormLayout *form, const QString &label, const QString &value);
    static void addRow(QFormLayout *form, const QString &label, QWidget *field);

private:
    QVBoxLayout *m_column;
    QGroupBox *m_lastSection = nullptr;
};

// Gives `page` the navigation title at the top and a scrollable column below it; returns that column,
// to which the sections are added.
QVBoxLayout *setUpFormPage(QWidget *page, const QString &title);

} // namespace calvora
