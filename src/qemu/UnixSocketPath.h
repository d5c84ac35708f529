#pragma once

#include "base/AsyncWait.h"

#include <QString>

#include <QCoroTask>

namespace calvora {

// The file-system side of the Unix sockets QEMU and swtpm listen on: the address limit, whether
// something is at a path and whether a live process listens there, and a wait for a socket file to
// appear. QEMU and swtpm replace whatever is at their socket paths, also a socket another process
// still listens on, so a start checks first.
class UnixSocketPath {
public:
    // The longest path a Unix socket address holds, in bytes, without its terminating zero
    // (sizeof(sockaddr_un::sun_path) - 1).
    static int maximumLength();
    // The path's bytes fit a socket address.
    static bool fits(const QString &path);

    // Something (a socket, a file, even a dangling link) exists at the path; links are not followed.
    static bool entryExists(const QString &path);
    // Removes the entry at the path, if any; a failure is ignored.
    static void removeEntry(const QString &path);

    // What is at a path where a socket will be made, found by connecting to it.
    enum class Occupant {
        nothing,     // no entry
        staleSocket, // a socket file nobody listens on any more (its owner died)
        otherEntry,  // a file, folder or link that is not a socket
        listener,    // a live process accepts connections on it
        unknown,     // it could not be checked (the error says why)
    };
    struct Check {
        Occupant occupant = Occupant::nothing;
        int error = 0; // errno for unknown
        // Something a live process may rely on is there: it must stay.
        bool mustStay() const { return occupant == Occupant::listener || occupant == Occupant::unknown; }
    };
    // Connects to the path without waiting: accepted (or a full queue of waiting connections) is a
    // listener, refused is a stale socket. The connection is closed again at once.
    static Check check(const QString &path);
    // Removes the entry at the path unless mustStay(); answers the check.
    static Check removeIfStale(const QString &path);
    // The sentence for a start refused because the socket at `path` must stay: `socketName` says
    // which socket it is ("QMP socket", "TPM socket").
    static QString inUseText(const QString &path, const Check &check, const QString &socketName);

    // Suspends until something exists at `path` (true), the time limit passes, or `alsoEndWhen`
    // finishes the wait (false unless the entry exists by then). The wait follows the changes of
    // the parent directory, so it costs nothing while nothing happens there. `alsoEndWhen` connects
    // other reasons to stop waiting, like CallbackAwaiter's setup (e.g. the process that should
    // make the socket has ended).
    static QCoro::Task<bool> waitForEntry(QString path, int timeoutMs, CallbackAwaiter::Setup alsoEndWhen = {});
};

} // namespace calvora
