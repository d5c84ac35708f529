#pragma once

#include <QList>
#include <QWidget>

class QLabel;
class QHBoxLayout;
class QPushButton;

namespace calvora {

// The standard empty-state view: a large icon, a title, a description and optional action buttons,
// centred in the space it is given.
class ContentUnavailableView : public QWidget {
    Q_OBJECT
public:
    explicit ContentUnavailableView(QWidget *parent = nullptr);
    ContentUnavailableView(const QString &title, const QString &systemImage, const QString &description,
                           QWidget *parent = nullptr);

    void setTitle(const QString &title);
    void setSystemImage(const QString &name);
    void setDescription(const QString &description);

    QString title() const;
    QString systemImage() const { return m_systemImage; }
    QString description() const;

    // Appends an action button; `prominent` draws it as the primary action.
    QPushButton *addAction(const QString &text, bool prominent = false);
    void clearActions();
    QList<QPushButton *> actions() const { return m_actions; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void build();
    void renderIcon();

    QLabel *m_icon = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_description = nullptr;
    QHBoxLayout *m_actionRow = nullptr;
    QList<QPushButton *> m_actions;
    QString m_systemImage;
};

} // namespace calvora
