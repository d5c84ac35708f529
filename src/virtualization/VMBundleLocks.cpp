#include "virtualization/VMBundleLocks.h"

#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"

#include <QLockFile>

namespace calvora {

VMBundleLocks::VMBundleLocks() = default;

VMBundleLocks::~VMBundleLocks() = default;

QString VMBundleLocks::fileName() { return QStringLiteral(".calvora.lock"); }

void VMBundleLocks::lock(const VirtualMachine *vm)
{
    if (m_locks.contains(vm->id())) {
        return;
    }
    const VMConfiguration &configuration = vm->configuration();
    auto lock = std::make_shared<QLockFile>(configuration.storagePath() + QLatin1Char('/') + fileName());
    // Held for as long as the guest runs, so never stale by age; a lock whose process is gone (a
    // killed Calvora) is taken over.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        if (lock->error() == QLockFile::LockFailedError) {
            qint64 pid = 0;
            QString host, application;
            lock->getLockInfo(&pid, &host, &application);
            logWarning(QStringLiteral("The bundle of %1 is locked by process %2 on %3.")
                           .arg(configuration.name).arg(pid).arg(host));
            throw CalvoraError::internalError(
                QStringLiteral("“%1” is running in another Calvora.").arg(configuration.name));
        }
        throw CalvoraError::internalError(QStringLiteral("The files of “%1” cannot be locked in %2.")
                                              .arg(configuration.name, configuration.storagePath()));
    }
    m_locks.insert(vm->id(), std::move(lock));
}

void VMBundleLocks::release(const QUuid &id)
{
    m_locks.remove(id); // the last reference unlocks and removes the file
}

} // namespace calvora
