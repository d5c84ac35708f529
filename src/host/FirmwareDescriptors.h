#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace calvora {

// What Calvora uses of a QEMU firmware descriptor (share/qemu/firmware/*.json) for aarch64 UEFI in
// split flash files: the code image and variables template it names, and its feature list.
struct FirmwareDescriptor {
    QString path;         // the descriptor file
    QString code;         // absolute paths as the descriptor names them
    QString varsTemplate;
    QStringList features;

    bool operator==(const FirmwareDescriptor &) const = default;
};

// The usable descriptors of one firmware directory, in file-name order. A directory is read again only
// when one of its descriptors was added, removed or changed (modification time, size) since it was
// last read, so a caller that asks often (a status line) reads no file while nothing changed; the
// check costs one listing and one stat per descriptor. Any thread.
class FirmwareDescriptors {
public:
    static QList<FirmwareDescriptor> in(const QString &directory);
};

} // namespace calvora
