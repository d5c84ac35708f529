#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// Reading and writing small files in a test, without the product's file service.
namespace calvora::test {

// The whole content of a file; empty when it cannot be read.
inline QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes the bytes, replacing what the file held (or after it, with QIODevice::Append); true when
// every byte was written.
inline bool writeBytes(const QString &path, const QByteArray &bytes,
                       QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Truncate)
{
    QFile file(path);
    return file.open(mode) && file.write(bytes) == bytes.size();
}

// The JSON object a file holds; empty when it cannot be read or holds none.
inline QJsonObject readJsonFile(const QString &path) { return QJsonDocument::fromJson(readBytes(path)).object(); }

// Every entry under a directory with its kind, size, bytes and modification time, sorted: equal
// snapshots show that nothing was written, added, removed or touched in between.
inline QStringList directorySnapshot(const QString &directory)
{
    QStringList lines;
    QDirIterator it(directory, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QByteArray bytes = info.isFile() ? readBytes(info.filePath()) : QByteArray();
        lines << QStringLiteral("%1 %2 %3 %4 %5")
                     .arg(info.filePath(), info.isDir() ? QStringLiteral("dir") : QStringLiteral("file"))
                     .arg(info.size())
                     .arg(info.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch())
                     .arg(QString::fromLatin1(bytes.toBase64()));
    }
    lines.sort();
    return lines;
}

} // namespace calvora::test
