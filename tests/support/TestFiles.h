#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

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

} // namespace calvora::test
