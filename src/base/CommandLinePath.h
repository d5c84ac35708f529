#pragma once

#include <QString>
#include <QStringList>

namespace calvora {

// Whether one of a child's command-line arguments names `directory` or a path inside it: as the
// whole argument, or as an option's value ("file=…", "dir=…", "unix:…"), also inside comma-separated
// option lists where ",," stands for a comma of the value. Paths match by whole components only:
// "/a/VM.vm" is not named by "/a/VM.vm copy.vm/disk.img".
bool argumentsNamePathIn(const QStringList &arguments, const QString &directory);

} // namespace calvora
