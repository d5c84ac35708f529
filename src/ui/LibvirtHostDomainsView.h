#pragma once

#include "virtualization/LibvirtHost.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <memory>

class QGroupBox;
class QPushButton;
class QVBoxLayout;

namespace calvora {

class AppState;
class LibvirtConnectionList;

// Below the library's grid: for each libvirt connection of the settings, a section "On <name>" with
// the host's ARM64 domains that are not in the library yet (name and state) and "Add to Library" for
// each. Hosts are read off the window's thread; a host that cannot be reached shows why, with Try
// Again. The host's domain events keep the sections current. Hidden while there are no connections.
// Hosts are first read once the library has been loaded: opening a connection loads libvirt, which
// would otherwise delay the first window by more than its own drawing.
class LibvirtHostDomainsView : public QWidget {
    Q_OBJECT
public:
    explicit LibvirtHostDomainsView(AppState *appState, QWidget *parent = nullptr);
    ~LibvirtHostDomainsView() override;

    LibvirtConnectionList *connections() const { return m_list; }
    // Whether the view may show at all (the library shows it in its "Virtual Machines" section only).
    void setActive(bool active);
    // Reads every host again.
    void refresh();

    // The section of a host and the Add to Library button of one of its domains (nullptr when not shown).
    QGroupBox *hostSection(const QString &uri) const;
    QPushButton *addButton(const QString &uri, const QUuid &domain) const;
    // True once the host's domains (or its failure) have been read since the last request.
    bool hasRead(const QString &uri) const;
    // True while a read of the host is under way.
    bool isReading(const QString &uri) const;

    // The ends of the background work, on the main thread.
    void hostRead(const QString &uri, std::shared_ptr<LibvirtHost> host, QList<LibvirtHostDomain> domains);
    void hostFailed(const QString &uri, const QString &sentence);
    void addFinished(const QString &uri, const QUuid &domain);

    // "Running", "Paused", "Powered Off", …
    static QString stateText(LibvirtDomainState state);

private:
    struct Host {
        std::shared_ptr<LibvirtHost> connection;
        QList<LibvirtHostDomain> domains;
        QString failure;
        bool reading = false;
        bool read = false;
        bool readAgain = false;
    };

    void connectionsChanged();
    void read(const QString &uri);
    void follow(const QString &uri, const std::shared_ptr<LibvirtHost> &connection);
    void scheduleRebuild();
    void rebuild();
    void updateVisibility();
    void addToLibrary(const QString &uri, const LibvirtDomainSummary &domain);

    QPointer<AppState> m_appState;
    LibvirtConnectionList *m_list;
    QVBoxLayout *m_sections;
    QHash<QString, Host> m_hosts;
    QSet<QString> m_adding; // uri + " " + domain UUID
    bool m_active = true;
    bool m_rebuildPending = false;
    // Until the library has been loaded no host is read (they show as being looked at).
    bool m_waitingForLibrary = false;
};

} // namespace calvora
