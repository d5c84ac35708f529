#pragma once

#include "models/VirtualMachine.h"

#include <QHash>
#include <QString>
#include <QUuid>

#include <memory>

class QLockFile;

namespace calvora {

// The lock files this process holds inside VM bundles: one per VM whose guest runs here or whose
// files an operation changes, so a second Calvora neither starts it nor changes its files meanwhile.
class VMBundleLocks {
public:
    VMBundleLocks();
    ~VMBundleLocks();
    VMBundleLocks(const VMBundleLocks &) = delete;
    VMBundleLocks &operator=(const VMBundleLocks &) = delete;

    // The name of the lock file inside a bundle.
    static QString fileName();

    // Takes the VM's bundle lock (kept while held already); throws "“X” is running in another
    // Calvora." when another process holds it. A lock whose process is gone is taken over.
    void lock(const VirtualMachine *vm);
    bool isHeld(const QUuid &id) const { return m_locks.contains(id); }
    // Gives the lock back: the file is removed.
    void release(const QUuid &id);

private:
    QHash<QUuid, std::shared_ptr<QLockFile>> m_locks;
};

} // namespace calvora
