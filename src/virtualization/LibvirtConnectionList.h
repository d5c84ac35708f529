#pragma once

#include "base/DescribedError.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace calvora {

// One libvirt host the user added: the name shown in Calvora and the daemon's address.
struct LibvirtConnectionEntry {
    QString name;
    QString uri;
    bool operator==(const LibvirtConnectionEntry &) const = default;
};

// A connection entry that was refused (bad address, a password in it, a duplicate, …); what() is the
// sentence for the user.
class LibvirtConnectionListError : public DescribedError {
public:
    explicit LibvirtConnectionListError(const QString &description) { setDescription(description); }
};

// The libvirt connections of the application settings, kept in the settings file. Every list on the
// same file follows the changes of the others, so the settings, the library and the wizard see one
// list. Passwords are never stored: an address with one is refused.
class LibvirtConnectionList : public QObject {
    Q_OBJECT
public:
    // The list in the application's settings file (read where HOME is now).
    explicit LibvirtConnectionList(QObject *parent = nullptr);
    // The list in a given settings file.
    explicit LibvirtConnectionList(QString settingsPath, QObject *parent = nullptr);
    ~LibvirtConnectionList() override;

    // The application's settings file: "settings.ini" in the user's configuration folder of Calvora.
    static QString defaultSettingsPath();
    // "qemu:///system", this computer's system daemon.
    static QString localSystemURI();

    const QString &settingsPath() const { return m_path; }
    const QList<LibvirtConnectionEntry> &connections() const { return m_entries; }
    std::optional<LibvirtConnectionEntry> find(const QString &uri) const;

    // Adds a connection at the end. An empty name becomes the host's name ("This Computer" for a
    // local daemon). Throws LibvirtConnectionListError for a bad address, a name or address that
    // is already in the list, or a failed write.
    void add(QString name, QString uri);
    // Removes the connection with this address; an address that is not in the list is not an error.
    void remove(const QString &uri);
    // Gives a connection another name; the same checks as add().
    void rename(const QString &uri, QString name);
    // Reads the file again (entries that no longer pass the address check are left out).
    void reload();

    // Empty when `uri` is an address Calvora connects to, else the sentence saying what is wrong.
    // Accepted: qemu[+unix|+ssh|+libssh|+libssh2|+tls]://[user@][host[:port]]/system or /session.
    // Refused: a password, a turned-off host check (no_verify, known_hosts_verify=ignore), the
    // unencrypted tcp transport and the ext transport's outside command.
    static QString addressProblem(const QString &uri);
    // The name a connection gets when none is given: "This Computer", or the host's name.
    static QString suggestedName(const QString &uri);

Q_SIGNALS:
    void connectionsChanged();

private:
    void write();
    // Writes the changed list and tells its users; puts `previous` back when the write fails.
    void commit(const QList<LibvirtConnectionEntry> &previous);
    void checkName(const QString &name, const QString &exceptURI) const;
    void notifyOthers();

    QString m_path;
    QList<LibvirtConnectionEntry> m_entries;
};

} // namespace calvora
