#pragma once

#include <QMetaType>

#include "models/VMConfiguration.h"
#include "models/VMInstallationState.h"
#include "models/VMPersistedMetadata.h"
#include "models/UnreadableBundle.h"
#include "base/FileService.h"
#include "base/DescribedError.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <optional>

namespace calvora {

class VMStorageError : public DescribedError {
public:
    enum class Kind {
        directoryCreationFailed,
        vmNotFound,
        invalidBundle,
        encodingFailed,
        decodingFailed,
        trashFailed,
        bundleExists,
        renameFailed,
        renameNotUndone
    };

    static VMStorageError directoryCreationFailed(const QUrl &directory);
    static VMStorageError vmNotFound(const QUuid &id);
    static VMStorageError invalidBundle(const QUrl &bundle);
    static VMStorageError encodingFailed();
    // `reason`: what the decoder found wrong, kept apart from the user-facing text.
    static VMStorageError decodingFailed(QString reason = {});
    static VMStorageError trashFailed(const QString &name, const QUrl &bundle);
    static VMStorageError bundleExists(const QString &name, const QUrl &bundle);
    static VMStorageError renameFailed(const QString &name, const QUrl &bundle);
    // A renamed bundle whose files could not be written (`failure`) and whose folder could not be given
    // its old name back either: it stays at `bundle`, under the new name.
    static VMStorageError renameNotUndone(const QString &name, const QString &failure, const QUrl &bundle);

    Kind kind() const { return m_kind; }
    const QUrl &url() const { return m_url; }
    const QUuid &vmID() const { return m_id; }
    // For decodingFailed: the decoder's own message (for example which key is faulty); may be empty.
    const QString &reason() const { return m_reason; }

private:
    explicit VMStorageError(Kind kind) : m_kind(kind) {}
    Kind m_kind;
    QUrl m_url;
    QUuid m_id;
    QString m_reason;
};

// Reads and writes the two JSON files of each bundle and finds the bundles directly under one root.
// Every operation is synchronous and goes to the file system; file-system errors are passed on.
class VMStorage {
public:
    // Root by default VMConfiguration::defaultStoragePath().
    VMStorage();
    explicit VMStorage(QString rootDirectory, FileService fileService = {});
    explicit VMStorage(const QUrl &rootDirectory, FileService fileService = {});

    const QString &rootDirectory() const { return m_root; }
    QUrl rootDirectoryURL() const;

    // Creates the root with its parents; an existing directory is success.
    void ensureRootDirectory() const;
    // Writes config.json (with modifiedAt = now; the caller's record is unchanged) and metadata.json (the
    // given record, or a fresh one), creating the bundle directory first. A record that would not read
    // back (RecordEncodingError) throws VMStorageError::encodingFailed before either file is written.
    // A metadata.json in place that does not decode is never overwritten: it is first renamed to
    // "metadata.json.damaged" (or "metadata.json.damaged-2", … when that is taken) and logged; when
    // that rename fails, nothing is written and the error is passed on.
    void save(const VMConfiguration &configuration,
              const std::optional<VMPersistedMetadata> &metadata = std::nullopt) const;
    // Rewrites metadata.json only; creates no directory. encodingFailed and a damaged metadata.json as
    // for save().
    void saveMetadata(const VMPersistedMetadata &metadata, const VMConfiguration &configuration) const;
    // Throws VMStorageError::invalidBundle when there is no config.json, decodingFailed when it cannot
    // be decoded; read errors are passed on. The record's storageDirectory is the bundle given here
    // (where the files are), whatever path config.json stores.
    VMConfiguration loadConfiguration(const QUrl &bundle) const;
    VMConfiguration loadConfiguration(const QString &bundlePath) const;
    // A fresh record when metadata.json is missing; read and decoding errors are passed on.
    VMPersistedMetadata loadMetadata(const QUrl &bundle) const;
    VMPersistedMetadata loadMetadata(const QString &bundlePath) const;
    // Every readable bundle ("*.vm" directories directly in the root, hidden entries skipped), sorted by
    // name (localized, case-insensitive, stable), each located where it was found. Unreadable bundles
    // are left out, each with a log line naming its directory and the reason; when `unreadable` is
    // given, they are also put there, in the same order, each with a sentence saying what is wrong.
    QList<VMConfiguration> scanVirtualMachines(QList<UnreadableBundle> *unreadable = nullptr) const;

    // Moves the bundle directory to the desktop's trash, where the user can bring it back from.
    // Returns its path in the trash. Throws VMStorageError::trashFailed (nothing is moved then).
    QString moveBundleToTrash(const VMConfiguration &configuration) const;
    // Renames the bundle directory to the one `newName` gives (VMConfiguration::bundleDirectoryName)
    // in the same parent, in one step that never replaces an entry of that name, and returns the
    // configuration with the new name and storageDirectory; the files are not rewritten. Throws
    // VMStorageError::bundleExists when another entry has that name, renameFailed when the directory
    // cannot be renamed.
    VMConfiguration renameBundle(const VMConfiguration &configuration, const QString &newName) const;
    // renameBundle, then `record` with the renamed configuration (the caller writes the bundle's files
    // there). When `record` throws, the folder gets its old name back and the error is passed on; when
    // that fails too, VMStorageError::renameNotUndone says so and where the folder is.
    VMConfiguration renameBundle(const VMConfiguration &configuration, const QString &newName,
                                 const std::function<void(const VMConfiguration &renamed)> &record) const;

private:
    // Renames a metadata.json of the bundle that does not decode out of the way (see save()).
    void keepDamagedMetadata(const QString &bundlePath) const;

    QString m_root;
    FileService m_files;
};

} // namespace calvora
