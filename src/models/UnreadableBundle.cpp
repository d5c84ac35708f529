#include "models/UnreadableBundle.h"

#include <QFileInfo>

namespace calvora {

QString UnreadableBundle::folderName() const { return QFileInfo(path).fileName(); }

QUuid UnreadableBundle::id() const
{
    // A name-based (version 5) id under a namespace of Calvora's own: stable across scans, and not a
    // random (version 4) id such as every VM gets.
    static const QUuid space(QStringLiteral("{6b1f5a38-2c9e-4d47-9a0e-3f4c8d2b7e61}"));
    return QUuid::createUuidV5(space, path);
}

} // namespace calvora
