#pragma once

#include <QString>
#include <QUuid>

namespace calvora {

// A bundle directory of the library that cannot be opened as a virtual machine: where it is and why.
// The library lists it so that it does not vanish; nothing in it is read again, written or locked
// until the next scan.
struct UnreadableBundle {
    // The bundle directory, without a trailing slash.
    QString path;
    // One sentence saying what is wrong, such as "config.json is not valid JSON (… at offset 12)."
    QString reason;

    // The directory's own name, for example "Windows.vm".
    QString folderName() const;
    // An id of its own, the same for the same path in every scan, and never the id of a VM; the
    // library's selection uses it.
    QUuid id() const;

    friend bool operator==(const UnreadableBundle &, const UnreadableBundle &) = default;
};

} // namespace calvora
