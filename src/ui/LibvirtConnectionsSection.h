#pragma once

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

class QDialog;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace calvora {

class LibvirtConnectionList;

// The Connections section of the application settings: the libvirt hosts Calvora knows, each with a
// Check that opens the connection off the main thread and shows "Connected" or why it failed, Rename…,
// Remove… (asked first), Add… (name and address, checked with a sentence), and "Add This Computer's
// libvirt" when a daemon answers on this computer and is not in the list yet.
class LibvirtConnectionsSection : public QWidget {
    Q_OBJECT
public:
    explicit LibvirtConnectionsSection(QWidget *parent = nullptr);
    ~LibvirtConnectionsSection() override;

    LibvirtConnectionList *connections() const { return m_list; }

    QPushButton *addButton() const { return m_add; }
    // Shown only while a local daemon answers and qemu:///system is not in the list.
    QPushButton *addLocalButton() const { return m_addLocal; }
    // The row widgets of a connection; nullptr when it is not in the list.
    QPushButton *checkButton(const QString &uri) const;
    QPushButton *removeButton(const QString &uri) const;
    QPushButton *renameButton(const QString &uri) const;
    QLabel *statusLabel(const QString &uri) const;
    // True once the look for this computer's daemon has finished (tests wait for it).
    bool localProbeFinished() const { return m_probeFinished; }

    // Opens the connection and shows the outcome in its row; returns at once.
    void check(const QString &uri);
    // Looks (again) whether this computer's daemon answers; returns at once.
    void probeLocalDaemon();
    // Opens the Add… dialog (window-modal).
    QDialog *openAddDialog();

    // The ends of check() and probeLocalDaemon(), on the main thread.
    void checkFinished(const QString &uri, const QString &failure);
    void probeFinished(bool answers);

private:
    void rebuild();
    void setStatus(const QString &uri, const QString &text, bool failed);
    void setLocalDaemonAnswers(bool answers);
    void updateAddLocal();
    void confirmRemove(const QString &uri);
    void askRename(const QString &uri);
    QWidget *rowFor(const QString &uri) const;

    LibvirtConnectionList *m_list;
    QVBoxLayout *m_rows;
    QLabel *m_empty;
    QPushButton *m_add;
    QPushButton *m_addLocal;
    // Last outcome per address (kept while the list is rebuilt); failed ones are shown as warnings.
    struct Status {
        QString text;
        bool failed = false;
        bool checking = false;
    };
    QHash<QString, Status> m_status;
    bool m_localAnswers = false;
    bool m_probing = false;
    bool m_probeFinished = false;
};

} // namespace calvora
