#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace calvora {

// The file-system questions the rest of Calvora asks, on plain absolute paths (file URLs are accepted
// too). Failures throw std::filesystem::filesystem_error carrying the system's own error code and the
// path, so the text shown is the platform's description.
class FileService {
public:
    // Creates the directory and every missing parent; an existing directory is success.
    void ensureDirectory(const QString &path) const;
    void ensureDirectory(const QUrl &url) const { ensureDirectory(url.toLocalFile()); }

    // Free bytes on the volume that holds `path`, counted for an unprivileged user.
    quint64 availableDiskSpace(const QString &path) const;
    quint64 availableDiskSpace(const QUrl &url) const { return availableDiskSpace(url.toLocalFile()); }

    // Bytes the file occupies on disk: its allocated size (a fresh sparse image reports a few kB),
    // else its logical size.
    quint64 fileSize(const QString &path) const;
    quint64 fileSize(const QUrl &url) const { return fileSize(url.toLocalFile()); }

    // Small helpers used by the bundle storage.
    bool exists(const QString &path) const;
    bool isDirectory(const QString &path) const;
    // Whole content of a regular file.
    QByteArray readFile(const QString &path) const;
    // Replaces the file in one step: the content goes to a temporary file in the same directory, is
    // flushed to disk and renamed over `path`. A crash leaves the old file or the new one.
    void writeFileAtomically(const QString &path, const QByteArray &data) const;
    // Renames `from` to `to` in one step unless `to` exists (also as a dangling link or an empty
    // directory, which rename(2) would replace). False with errno set otherwise (EEXIST when taken).
    bool renameWithoutReplacing(const QString &from, const QString &to) const;
    // Names of the entries directly inside `path` (no "." or ".."), in listing order.
    QStringList listDirectory(const QString &path) const;
};

} // namespace calvora
