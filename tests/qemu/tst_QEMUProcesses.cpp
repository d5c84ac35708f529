/*
 * Checks how QEMU and swtpm child processes are started, watched, stopped and handed over, using
 * the real swtpm or small shell scripts that play a misbehaving program. A typical test starts an
 * SWTPMProcessManager or QEMUProcessRunner through runAsync, then compares the error text, the
 * held state, the pid and the diagnostic log with what is expected. Ends of processes are reported
 * through the event loop, so the tests turn it with spinUntil or deliverQueuedEvents before they
 * judge a report or its absence. The tests share one temporary directory and one process-wide log,
 * and stay apart by using different script names and subdirectories.
 */
#include "AsyncTest.h"
#include "TestRegistry.h"
#include "TestSupport.h"
#include "QEMUTestSupport.h"

#include "base/DiagnosticLogger.h"
#include "host/QEMUDependencyService.h"
#include "host/CalvoraError.h"
#include "base/ChildProcess.h"
#include "base/ChildProcessReaper.h"
#include "qemu/QEMUProcessRunner.h"
#include "qemu/SWTPMProcessManager.h"
#include "qemu/UnixSocketPath.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace calvora;
using namespace calvora::test;

namespace {

// Reads the arguments a process really got from /proc, so the tests see what was executed and not
// what was requested. Gives an empty list when the entry cannot be opened, for example because the
// process is gone.
QStringList commandLine(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QByteArray bytes = file.readAll();
    // The kernel ends each argument with a NUL, the last one too. Without the chop, "a\0b\0" would
    // split into "a", "b" and an empty third entry; with it the result is just "a" and "b".
    bytes.chop(1);
    QStringList parts;
    for (const QByteArray &part : bytes.split('\0')) {
        parts << QString::fromLocal8Bit(part);
    }
    return parts;
}


} // namespace

// The temporary directory lies directly under /tmp to keep socket paths short: a Unix socket
// address on Linux has room for only 108 bytes. The directory lives as long as the test object, so
// files of one test are still there in the next, and new tests need names of their own.
class QEMUProcessesTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir{QStringLiteral("/tmp/qemuproc-XXXXXX")};
    // Set once by initTestCase. Also serves as the expected first entry of the command line in the
    // tests that run the real swtpm.
    QString m_swtpm;

    // Writes a shell script below m_dir and returns its path, or an empty string when it could not
    // be written. A second call with the same name targets the same path, which is why the
    // data-driven tests add their row's key to the name.
    QString script(const QString &name, const QByteArray &body)
    {
        const QString path = m_dir.filePath(name);
        if (!writeScript(path, body)) {
            return QString();
        }
        return path;
    }

private Q_SLOTS:
    // A failure here makes Qt Test skip the test functions, so none of them runs with an empty
    // m_swtpm. The check must also come before the dereference of status.dependencies, since
    // QVERIFY2 returns from the function when it fails.
    void initTestCase()
    {
        const QEMUDependencyStatus status = QEMUDependencyService().status();
        QVERIFY2(status.isReady(), qPrintable(status.missingComponents.join(", ")));
        m_swtpm = status.dependencies->swtpmBinary;
    }
    // Runs before each test function and each data row, so a log check can only match lines
    // written since the current row began.
    void init() { DiagnosticLogger::shared().clearForTesting(); }
    // Runs while m_dir still exists; the directory is removed only when the test object is
    // destroyed.
    void cleanupTestCase() { ChildReaper(m_dir.path()).reap(); }

    void swtpmRunsWithItsSixArgumentsAndReplacesAStaleSocket()
    {
        ChildReaper reaper(m_dir.path());
        const QString tpm = m_dir.filePath(QStringLiteral("bundle/tpm"));
        const QString socket = tpm + QStringLiteral("/swtpm.sock");
        QVERIFY(QDir().mkpath(tpm));
        { // a stale regular file from a crashed run: had it stayed, the wait would have seen it at once
            QFile stale(socket);
            QVERIFY(stale.open(QIODevice::WriteOnly));
        }
        SWTPMProcessManager manager;
        const auto outcome = runAsync(manager.start(tpm, socket, m_swtpm), 15000);
        // Registered before the first check: a failing QCOMPARE or QVERIFY returns from the
        // function at once, and the pid would then be unknown to the reaper.
        reaper.watch(manager.processId());
        // Comparing the text with an empty string, instead of testing for an error, puts the
        // actual message into the test output on failure.
        QCOMPARE(QString::fromStdString(outcome.errorText()), QString());
        QVERIFY(manager.isRunning());
        QVERIFY(isSocket(socket));
        // Seven entries are expected: the program's own path as the first, then the six arguments.
        // The order counts too.
        QCOMPARE(commandLine(manager.processId()),
                 QStringList({m_swtpm, "socket", "--tpm2", "--tpmstate", "dir=" + tpm, "--ctrl",
                              "type=unixio,path=" + socket}));
        QVERIFY(logMentions(QStringLiteral("[INFO] ")));
        QVERIFY(logMentions(QStringLiteral(" swtpm started for tpm")));

        // Taken before the stop, because the manager no longer holds a process afterwards and the
        // pid is still needed to prove that it ended.
        const qint64 pid = manager.processId();
        QVERIFY(runAsync(manager.stop(), 15000).finished);
        QVERIFY(!manager.holdsProcess());
        QVERIFY(!processAlive(pid));
    }

    // swtpm separates the parts of an option value with commas, so a path such as "Work,
    // Test.vm/tpm" cannot be passed as it is. The manager is expected to use relative names
    // instead, which work only if swtpm runs inside the state directory.
    void swtpmRunsInAStateDirectoryWhosePathHasAComma()
    {
        ChildReaper reaper(m_dir.path());
        const QString tpm = m_dir.filePath(QStringLiteral("Work, Test.vm/tpm"));
        const QString socket = tpm + QStringLiteral("/swtpm.sock");
        SWTPMProcessManager manager;
        QCOMPARE(QString::fromStdString(runAsync(manager.start(tpm, socket, m_swtpm), 15000).errorText()), QString());
        // Checks the absolute path although swtpm gets only "swtpm.sock": this shows that the
        // working directory was the state directory and not that of the test.
        QVERIFY(isSocket(socket));
        QCOMPARE(commandLine(manager.processId()),
                 QStringList({m_swtpm, "socket", "--tpm2", "--tpmstate", "dir=.", "--ctrl", "type=unixio,path=swtpm.sock"}));
        runAsync(manager.stop(), 15000);
    }

    void swtpmStartCreatesTheStateDirectory()
    {
        ChildReaper reaper(m_dir.path());
        // None of the three levels exists yet, so the start has to create the parents as well as
        // the last directory.
        const QString tpm = m_dir.filePath(QStringLiteral("fresh/deeper/tpm"));
        SWTPMProcessManager manager;
        QCOMPARE(QString::fromStdString(runAsync(manager.start(tpm, tpm + "/swtpm.sock", m_swtpm), 15000).errorText()), QString());
        QVERIFY(QFileInfo(tpm).isDir());
        runAsync(manager.stop(), 15000);
    }

    void swtpmWithoutSocketTimesOutAndStaysHeld()
    {
        ChildReaper reaper(m_dir.path());
        // With exec the shell becomes sleep, so the pid the manager holds is the sleeping process
        // itself and a SIGTERM ends it directly, leaving no orphaned child.
        const QString fake = script(QStringLiteral("mute-swtpm"), "exec sleep 60\n");
        const QString tpm = m_dir.filePath(QStringLiteral("mute/tpm"));
        SWTPMProcessManager manager;
        QElapsedTimer timer;
        timer.start();
        int ticks = 0; // the wait suspends: a main-thread timer keeps firing meanwhile
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(50);
        const auto outcome = runAsync(manager.start(tpm, tpm + "/swtpm.sock", fake), 15000);
        // A wait of about 5 s gives a 50 ms timer room for about 100 turns. Asking for 20 leaves a
        // wide margin for a busy machine, yet is far more than a blocked thread could reach.
        QVERIFY2(ticks >= 20, qPrintable(QString::number(ticks))); // a blocked thread: at most one
        reaper.watch(manager.processId());
        QCOMPARE(QString::fromStdString(outcome.errorText()), QStringLiteral("Timed out waiting for swtpm socket."));
        // Shows that the error came from waiting out the socket's time limit and not from an early
        // failure. The limit given to runAsync must stay above this wait, or the test would give
        // up first.
        QVERIFY(timer.elapsed() >= 4900);
        // A timed-out start does not end the process by itself: it stays held and running until
        // the caller stops it, as happens below.
        QVERIFY(manager.holdsProcess());
        QVERIFY(manager.isRunning());
        const qint64 pid = manager.processId();
        runAsync(manager.stop(), 15000);
        QVERIFY(!processAlive(pid));
    }

    // A swtpm that ends on its own once its machine runs is reported once, with how it ended; one
    // that stop() ends is not.
    void swtpmThatEndsOnItsOwnIsReported_data()
    {
        // "end" chooses how swtpm is brought down, "reported" is the exact text the signal must
        // carry, and an empty text means no signal at all. In that last case "clean" is never
        // compared.
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("reported");
        QTest::addColumn<bool>("clean");
        QTest::newRow("killed") << "kill" << "ended by signal 9, Killed" << false;
        QTest::newRow("told to end") << "term" << "exit status 0" << true;
        QTest::newRow("exits with a message") << "exit" << "exit status 3: swtpm: the TPM state cannot be written"
                                              << false;
        QTest::newRow("stopped") << "stop" << "" << false;
    }
    void swtpmThatEndsOnItsOwnIsReported()
    {
        QFETCH(QString, end);
        QFETCH(QString, reported);
        QFETCH(bool, clean);
        ChildReaper reaper(m_dir.path());
        const QString tpm = m_dir.filePath(QStringLiteral("ends-%1/tpm").arg(end));
        // Lies beside the state directory, not in it. Its parent comes into being when start()
        // creates the tpm directory, so the file can be written only after the start.
        const QString trigger = m_dir.filePath(QStringLiteral("ends-%1/fail-now").arg(end));
        // The real swtpm makes the socket; the script around it then fails as told.
        const QString failing = script(QStringLiteral("failing-swtpm-") + end,
                                       "'" + m_swtpm.toLocal8Bit() + "' \"$@\" & pid=$!\n"
                                       "while [ ! -e '" + trigger.toLocal8Bit() + "' ]; do sleep 0.05; done\n"
                                       "kill -9 $pid\necho 'swtpm: the TPM state cannot be written' >&2\nexit 3\n");
        SWTPMProcessManager manager;
        QStringList reports;
        QList<bool> cleanExits;
        connect(&manager, &SWTPMProcessManager::endedUnexpectedly, this, [&](const QString &how, bool cleanExit) {
            reports << how;
            cleanExits << cleanExit;
        });
        // Only the "exit" row needs the wrapper. The other rows run swtpm directly, so that a
        // signal sent to the manager's pid reaches swtpm itself and not a shell.
        const QString program = end == "exit" ? failing : m_swtpm;
        QCOMPARE(QString::fromStdString(runAsync(manager.start(tpm, tpm + "/swtpm.sock", program), 15000).errorText()),
                 QString());
        reaper.watch(manager.processId());
        if (end == "kill" || end == "term") {
            // SIGKILL cannot be caught, so the end is reported as signal 9 and not clean. SIGTERM
            // lets swtpm shut down by itself and exit with status 0, which counts as a clean exit
            // although nobody called stop().
            QVERIFY(::kill(pid_t(manager.processId()), end == "kill" ? SIGKILL : SIGTERM) == 0);
        } else if (end == "exit") {
            QVERIFY(writeScript(trigger, ""));
        } else {
            QVERIFY(runAsync(manager.stop(), 15000).finished);
        }
        if (reported.isEmpty()) {
            // The stop has seen swtpm's end; what that end queued has run.
            deliverQueuedEvents();
            QCOMPARE(reports, QStringList());
            return;
        }
        // The signal is delivered from the event loop, so the loop has to turn until the report is
        // there.
        QVERIFY(spinUntil([&] { return !reports.isEmpty(); }, 5000));
        QCOMPARE(reports, QStringList{reported});
        QCOMPARE(cleanExits, QList<bool>{clean});
        // Whether the end is a lost TPM is for the run to judge (swtpm also ends with its QEMU): the
        // manager itself logs nothing of it.
        QVERIFY(!logMentions("swtpm ended"));
        // An end that was not asked for leaves the manager holding a process that no longer runs;
        // only the stop below lets go of it. Code that wants to know whether swtpm is alive must
        // therefore ask isRunning().
        QVERIFY(manager.holdsProcess());
        QVERIFY(!manager.isRunning());
        // Stopping what has ended reports nothing more.
        QVERIFY(runAsync(manager.stop(), 15000).finished);
        QVERIFY(!manager.holdsProcess());
        QCOMPARE(reports.size(), 1);
    }

    // A socket is judged by connecting to it: only one nobody listens on (or a plain file) is
    // removed; a listener, also a busy one, stays.
    void socketPathsAreJudgedByConnecting_data()
    {
        // "removed" says whether removeIfStale must delete the entry. The occupant travels as an
        // int, which QFETCH and QCOMPARE can handle without the enum being registered as a
        // metatype.
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("occupant");
        QTest::addColumn<bool>("removed");
        using O = UnixSocketPath::Occupant;
        QTest::newRow("nothing") << "nothing" << int(O::nothing) << false;
        QTest::newRow("socket of a dead process") << "stale" << int(O::staleSocket) << true;
        QTest::newRow("regular file") << "file" << int(O::otherEntry) << true;
        QTest::newRow("live listener") << "listener" << int(O::listener) << false;
        QTest::newRow("listener whose queue is full") << "busy listener" << int(O::listener) << false;
    }
    void socketPathsAreJudgedByConnecting()
    {
        QFETCH(QString, entry);
        QFETCH(int, occupant);
        QFETCH(bool, removed);
        // A fresh directory for each row, so an entry left by one row cannot decide the result of
        // the next.
        QTemporaryDir dir;
        const QString path = dir.filePath("s.sock");
        int listener = -1;
        QList<int> waiting;
        if (entry == "stale") {
            QVERIFY(makeStaleSocket(path));
        } else if (entry == "file") {
            QVERIFY(writeScript(path, ""));
        } else if (entry != "nothing") {
            listener = bindUnixSocket(path);
            QVERIFY(listener >= 0);
            // A backlog of 0 keeps the queue as short as possible, so the few connections of the
            // "busy listener" row are enough to fill it.
            QVERIFY(::listen(listener, 0) == 0);
            // Nobody accepts: connections queue up until the queue is full.
            for (int i = 0; entry == "busy listener" && i < 8; ++i) {
                // Non-blocking, because a blocking connect to a full queue would wait for an
                // accept that never comes and hang the test.
                const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof(address.sun_path) - 1);
                const int result = ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof(address));
                // Kept before the result is looked at, so the client whose connect failed is
                // closed at the end as well.
                waiting << client;
                if (result != 0) {
                    // A full queue on a Unix socket gives a non-blocking connect EAGAIN on Linux.
                    // Any other error would mean that the row has not built the situation it is
                    // meant to test.
                    QCOMPARE(errno, EAGAIN);
                    break;
                }
            }
        }
        struct stat before {};
        // lstat looks at the entry itself and does not need it to be a socket. In the "nothing"
        // row it fails, so existed is false and the later comparison expects no entry either.
        const bool existed = ::lstat(QFile::encodeName(path).constData(), &before) == 0;
        QCOMPARE(int(UnixSocketPath::check(path).occupant), occupant);
        // removeIfStale reports what it found, not what is left: for a stale socket it still
        // answers staleSocket although the path is gone afterwards. That it agrees with the check
        // before it also shows that checking alone changes nothing.
        QCOMPARE(int(UnixSocketPath::removeIfStale(path).occupant), occupant);
        struct stat after {};
        const bool exists = ::lstat(QFile::encodeName(path).constData(), &after) == 0;
        // For the regular file, existed is true and removed is true, so the path must be gone. For
        // a listener, removed is false and the entry must remain.
        QCOMPARE(exists, existed && !removed);
        if (exists) {
            // The same inode number rules out that the entry was deleted and created anew under
            // the same name.
            QCOMPARE(after.st_ino, before.st_ino);
        }
        if (listener >= 0) {
            // The listener must have outlived the probes above. Closing it leaves its entry in the
            // file system with nobody listening, so the same path then has to be judged as stale.
            QCOMPARE(int(UnixSocketPath::check(path).occupant), int(UnixSocketPath::Occupant::listener));
            ::close(listener);
            QCOMPARE(int(UnixSocketPath::check(path).occupant), int(UnixSocketPath::Occupant::staleSocket));
        }
        for (int fd : waiting) {
            ::close(fd);
        }
    }

    // swtpm would take over a socket that still serves another machine: the start is refused.
    void swtpmLeavesALiveSocketAlone()
    {
        ChildReaper reaper(m_dir.path());
        const QString tpm = m_dir.filePath(QStringLiteral("live/tpm"));
        const QString socket = tpm + QStringLiteral("/swtpm.sock");
        QVERIFY(QDir().mkpath(tpm));
        // The test process itself plays the other machine's swtpm, so the socket is certain to
        // stay live during the whole start.
        const int listener = bindUnixSocket(socket);
        QVERIFY(listener >= 0 && ::listen(listener, 4) == 0);
        SWTPMProcessManager manager;
        const auto outcome = runAsync(manager.start(tpm, socket, m_swtpm), 15000);
        QCOMPARE(QString::fromStdString(outcome.errorText()),
                 QString("Another process is listening on this virtual machine's TPM socket “%1”; is the virtual "
                         "machine running in another Calvora or program? Nothing was started and the socket was "
                         "left alone.")
                     .arg(socket));
        // The refusal comes without a held process, unlike the socket timeout, so the caller has
        // nothing to stop.
        QVERIFY(!manager.holdsProcess());
        // Connecting again proves more than the file's presence: the entry still leads to the
        // listener and was not replaced.
        QCOMPARE(int(UnixSocketPath::check(socket).occupant), int(UnixSocketPath::Occupant::listener));
        ::close(listener);
    }

    void startingAgainStopsTheEarlierSwtpm()
    {
        ChildReaper reaper(m_dir.path());
        const QString tpm = m_dir.filePath(QStringLiteral("twice/tpm"));
        SWTPMProcessManager manager;
        QCOMPARE(QString::fromStdString(runAsync(manager.start(tpm, tpm + "/swtpm.sock", m_swtpm), 15000).errorText()), QString());
        const qint64 first = manager.processId();
        // Uses the same socket path on purpose. A start on a live socket is refused, so this one
        // can succeed only if the manager ends its own earlier swtpm before it judges the path.
        QCOMPARE(QString::fromStdString(runAsync(manager.start(tpm, tpm + "/swtpm.sock", m_swtpm), 15000).errorText()), QString());
        QVERIFY(!processAlive(first));
        QVERIFY(manager.isRunning());
        runAsync(manager.stop(), 15000);
    }

    void launchFailuresArePassedOnAndHoldNothing()
    {
        const QString missing = m_dir.filePath(QStringLiteral("no-such-program"));
        SWTPMProcessManager swtpm;
        const auto tpmOutcome = runAsync(swtpm.start(m_dir.filePath("lf/tpm"), m_dir.filePath("lf/tpm/s.sock"), missing));
        QVERIFY(tpmOutcome.error);
        // The message names only the file, not its full path. What follows the colon is the reason
        // for the failure, so just the beginning is compared.
        QVERIFY2(QString::fromStdString(tpmOutcome.errorText()).startsWith("Could not start no-such-program: "),
                 tpmOutcome.errorText().c_str());
        QVERIFY(!swtpm.holdsProcess());

        QEMUProcessRunner qemu;
        bool handlerCalled = false;
        qemu.onTermination([&](const QEMUExit &) { handlerCalled = true; });
        const auto qemuOutcome = runAsync(qemu.start(missing, {}, m_dir.path()));
        QVERIFY(qemuOutcome.error);
        QVERIFY(!qemu.holdsProcess());
        // A handler call could still be queued at this point; without this step, the check below
        // would pass before a wrong call had its chance to arrive.
        deliverQueuedEvents();
        QVERIFY(!handlerCalled);
    }

    // A run keeps the termination handler that was set when it started. Replacing the handler
    // during a run affects the next run only, and the two lists show which handler was called for
    // which run.
    void terminationHandlerSeesTheExitStatusOfItsRun()
    {
        const QString exits = script(QStringLiteral("exit-7"), "exit 7\n");
        QEMUProcessRunner runner;
        QList<int> first;
        QList<int> second;
        runner.onTermination([&](const QEMUExit &exit) { first << exit.exitCode; });
        QCOMPARE(QString::fromStdString(runAsync(runner.start(exits, {}, m_dir.path())).errorText()), QString());
        runner.onTermination([&](const QEMUExit &exit) { second << exit.exitCode; }); // set after start: not for this run
        QVERIFY(spinUntil([&] { return !first.isEmpty(); }));
        QCOMPARE(first, QList<int>{7});
        QVERIFY(second.isEmpty());
        QVERIFY(runner.holdsProcess()); // an ended process stays held until the next stop or start

        // forceStop of an ended process only forgets it; the handler is not called again.
        QVERIFY(runAsync(runner.forceStop()).finished);
        QVERIFY(!runner.holdsProcess());
        QCOMPARE(first.size(), 1);

        // The next run uses the handler set in between.
        QCOMPARE(QString::fromStdString(runAsync(runner.start(exits, {}, m_dir.path())).errorText()), QString());
        QVERIFY(spinUntil([&] { return !second.isEmpty(); }));
        QCOMPARE(second, QList<int>{7});
        QCOMPARE(first.size(), 1);
    }

    void stopWithoutProcessDoesNothing()
    {
        QEMUProcessRunner runner;
        // With nothing held, both kinds of stop must complete within one second and not sit out a
        // grace time.
        QVERIFY(runAsync(runner.stop(), 1000).finished);
        QVERIFY(runAsync(runner.forceStop(), 1000).finished);
        SWTPMProcessManager swtpm;
        QVERIFY(runAsync(swtpm.stop(), 1000).finished);
    }

    void stopTerminatesAndFallsBackToKill()
    {
        ChildReaper reaper(m_dir.path());
        // A child that ignores SIGTERM: stop sends SIGTERM, waits the grace time, then kills it. The
        // termination handler also fires for an end caused by stop.
        const QString stubborn = script(QStringLiteral("stubborn"), "trap '' TERM\nwhile :; do sleep 0.1; done\n");
        QEMUProcessRunner runner;
        // Set before the stop, to keep the wait for a child that ignores SIGTERM down to half a
        // second.
        runner.stopGraceMs = 500;
        int ended = 0;
        runner.onTermination([&](const QEMUExit &) { ++ended; });
        QCOMPARE(QString::fromStdString(runAsync(runner.start(stubborn, {}, m_dir.path())).errorText()), QString());
        const qint64 pid = runner.processId();
        reaper.watch(pid);
        QVERIFY(runAsync(runner.stop(), 10000).finished);
        QVERIFY(!runner.holdsProcess());
        QVERIFY(!processAlive(pid));
        // The handler may be called only after stop() has completed, so the test waits for it. The
        // count of exactly one also catches a second call that came before the check.
        QVERIFY(spinUntil([&] { return ended == 1; }, 2000));
    }

    void talkativeChildNeverBlocksAndRunsInItsWorkingDirectory()
    {
        ChildReaper reaper(m_dir.path());
        const QString work = m_dir.filePath(QStringLiteral("work"));
        QVERIFY(QDir().mkpath(work));
        // 4 MiB on each stream is far more than a pipe holds: without draining, the child would block
        // before writing its marker file.
        const QString talker = script(QStringLiteral("talker"),
                                      "yes chatter | head -c 4194304\n"
                                      "yes chatter | head -c 4194304 >&2\n"
                                      "echo 'last words' >&2\n"
                                      "pwd > done.partial && mv done.partial done\n"
                                      "exec sleep 60\n");
        QEMUProcessRunner runner;
        QCOMPARE(QString::fromStdString(runAsync(runner.start(talker, {"--x"}, work)).errorText()), QString());
        reaper.watch(runner.processId());
        QVERIFY(logMentions(QStringLiteral(" QEMU started: talker")));
        QVERIFY(spinUntil([&] { return QFileInfo::exists(work + "/done"); }, 20000));
        QFile done(work + "/done");
        QVERIFY(done.open(QIODevice::ReadOnly));
        // pwd may print a path with symbolic links resolved, hence the comparison with the
        // canonical path; trimmed() drops the newline that pwd adds.
        QCOMPARE(QString::fromLocal8Bit(done.readAll()).trimmed(), QFileInfo(work).canonicalFilePath());
        // Waits separately, because the marker file and the stderr pipe are independent: the file
        // can be visible before the last line has been read. The line must also win over the 4 MiB
        // of chatter before it.
        QVERIFY(spinUntil([&] { return runner.lastErrorLine() == QStringLiteral("last words"); }, 5000));
        QVERIFY(runAsync(runner.forceStop(), 10000).finished);
        QVERIFY(!runner.holdsProcess());
    }

    void exitReportNamesTheCauseAndTheLastLine()
    {
        const QString fails = script(QStringLiteral("fails"), "echo 'qemu: could not open disk.img' >&2\nexit 1\n");
        QEMUProcessRunner runner;
        QList<QEMUExit> exits;
        runner.onTermination([&](const QEMUExit &exit) { exits << exit; });
        QCOMPARE(QString::fromStdString(runAsync(runner.start(fails, {}, m_dir.path())).errorText()), QString());
        QVERIFY(spinUntil([&] { return !exits.isEmpty(); }));
        QVERIFY(!exits.first().isClean());
        QCOMPARE(exits.first().cause(), QStringLiteral("QEMU exited with status 1; its last message was: qemu: could not open disk.img"));
        QCOMPARE(runner.lastExit()->exitCode, 1);

        ChildReaper reaper(m_dir.path());
        const QString sleeper = script(QStringLiteral("sleeper"), "exec sleep 60\n");
        // Starts the same runner again although it still holds the ended first process. The
        // handler stays in place, so the second end is appended to the same list.
        QCOMPARE(QString::fromStdString(runAsync(runner.start(sleeper, {}, m_dir.path())).errorText()), QString());
        reaper.watch(runner.processId());
        ::kill(pid_t(runner.processId()), SIGKILL);
        QVERIFY(spinUntil([&] { return exits.size() == 2; }));
        // The runner's first run did write an error line, so this text also proves that the last
        // message is forgotten when a new run starts.
        QCOMPARE(exits.last().cause(), QStringLiteral("QEMU was ended by signal 9 (Killed); it wrote no error message."));
    }

    void qemuThatEndsBeforeItsSessionOpensFailsTheOpenWithItsCause()
    {
        // The socket never appears: the open ends as soon as QEMU has ended, not after its wait.
        const QString fails = script(QStringLiteral("bad-option"), "sleep 0.3\necho 'qemu: invalid option' >&2\nexit 1\n");
        QEMUProcessRunner runner;
        QCOMPARE(QString::fromStdString(runAsync(runner.start(fails, {}, m_dir.path())).errorText()), QString());
        QElapsedTimer timer;
        timer.start();
        // The open may wait 15 s, but the script ends after about 0.3 s. The 10 s bound below
        // therefore tells an open that noticed the end from one that used up its time.
        const auto opened = runAsync(runner.openQMP(m_dir.filePath(QStringLiteral("none.sock")), 15000), 20000);
        QCOMPARE(QString::fromStdString(opened.errorText()),
                 QStringLiteral("QEMU exited with status 1; its last message was: qemu: invalid option"));
        QVERIFY2(timer.elapsed() < 10000, "waited for the socket of a QEMU that had ended");
        QVERIFY(!runner.qmp() || !runner.qmp()->isOpen());
    }

    void swtpmThatEndsWithoutItsSocketFailsAtOnceWithItsReason()
    {
        const QString fails = script(QStringLiteral("dying-swtpm"), "echo 'swtpm: no TPM state' >&2\nexit 3\n");
        const QString tpm = m_dir.filePath(QStringLiteral("dying/tpm"));
        SWTPMProcessManager manager;
        QElapsedTimer timer;
        timer.start();
        const auto outcome = runAsync(manager.start(tpm, tpm + "/swtpm.sock", fails), 15000);
        QCOMPARE(QString::fromStdString(outcome.errorText()),
                 QStringLiteral("swtpm ended before it opened its socket: swtpm exited with status 3; its last message was: "
                                "swtpm: no TPM state"));
        // Stays below the roughly 5 s that the manager waits for a socket that never appears, so
        // passing means that the process's end cut the wait short.
        QVERIFY2(timer.elapsed() < 4000, "waited out the socket time limit for a swtpm that had ended");
        QVERIFY(logMentions(QStringLiteral("swtpm exited with status 3: swtpm: no TPM state")));
    }

    // An owner that goes away while its child runs does not wait for it: the child is handed over
    // and still ends (SIGTERM, then SIGKILL for one that ignores it), reaped from the event loop.
    void destroyedOwnersHandTheirChildrenOverWithoutWaiting_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::newRow("QEMU runner") << "qemu";
        QTest::newRow("swtpm manager") << "swtpm";
    }
    void destroyedOwnersHandTheirChildrenOverWithoutWaiting()
    {
        QFETCH(QString, owner);
        ChildReaper reaper(m_dir.path());
        // Ignores SIGTERM; for swtpm it also puts a file where the manager waits for its socket.
        const QString ready = m_dir.filePath(QStringLiteral("stubborn-ready-") + owner);
        // The ready file is written after the trap, so its presence means that SIGTERM is already
        // ignored. The loop strips "type=unixio,path=" from the matching argument and creates a
        // plain file there, which is enough to let the manager's start succeed; the QEMU row
        // passes no arguments, so it does nothing.
        const QString stubborn = script(QStringLiteral("stubborn-") + owner,
                                        "trap '' TERM\n: > '" + ready.toUtf8() + "'\n"
                                        "for a in \"$@\"; do case \"$a\" in type=unixio,path=*) "
                                        ": > \"${a#type=unixio,path=}\";; esac; done\n"
                                        "while :; do sleep 0.1; done\n");
        qint64 pid = 0;
        QElapsedTimer destroying;
        {
            auto runner = std::make_unique<QEMUProcessRunner>();
            auto swtpm = std::make_unique<SWTPMProcessManager>();
            // The limit is shared by both owners and must stay above the 250 ms allowed for the
            // destruction below, or a destructor that sits out the grace time could pass
            // unnoticed.
            runner->stopGraceMs = 300;
            swtpm->stopGraceMs = 300;
            if (owner == "qemu") {
                QCOMPARE(QString::fromStdString(runAsync(runner->start(stubborn, {}, m_dir.path())).errorText()), QString());
                pid = runner->processId();
            } else {
                const QString tpm = m_dir.filePath(QStringLiteral("handed/tpm"));
                QCOMPARE(QString::fromStdString(runAsync(swtpm->start(tpm, tpm + "/swtpm.sock", stubborn), 15000).errorText()),
                         QString());
                pid = swtpm->processId();
            }
            reaper.watch(pid);
            // Without this wait the owner could be destroyed before the trap is set; SIGTERM would
            // then end the child at once and the later check that it is still alive would fail.
            QVERIFY(spinUntil([&] { return QFileInfo::exists(ready); }));
            QVERIFY(processAlive(pid));
            destroying.start();
            runner.reset();
            swtpm.reset();
        }
        // The old destructors waited up to 3 s (2 s for swtpm) and then killed; now they return at once.
        QVERIFY2(destroying.elapsed() < 250, qPrintable(QString::number(destroying.elapsed())));
        // Alive right after its owner is gone: the child was neither killed nor waited for in the
        // destructor. The next line turns the event loop, which is what brings SIGKILL and the
        // reaping.
        QVERIFY(processAlive(pid));
        QVERIFY(spinUntil([&] { return !processAlive(pid); }, 10000));
    }

    void stopAllEndsEveryChildWhileTheEventLoopTurns()
    {
        ChildReaper reaper(m_dir.path());
        const QString polite = script(QStringLiteral("polite"), "exec sleep 60\n");
        const QString ready = m_dir.filePath(QStringLiteral("stubborn-all-ready"));
        const QString stubborn = script(QStringLiteral("stubborn-all"),
                                        "trap '' TERM\n: > '" + ready.toUtf8() + "'\nwhile :; do sleep 0.1; done\n");
        QEMUProcessRunner first;
        QEMUProcessRunner second;
        QCOMPARE(QString::fromStdString(runAsync(first.start(polite, {}, m_dir.path())).errorText()), QString());
        QCOMPARE(QString::fromStdString(runAsync(second.start(stubborn, {}, m_dir.path())).errorText()), QString());
        const qint64 politePid = first.processId();
        const qint64 stubbornPid = second.processId();
        reaper.watch(politePid);
        reaper.watch(stubbornPid);
        QVERIFY(spinUntil([&] { return QFileInfo::exists(ready); })); // it ignores SIGTERM from now on
        // The shared reaper counts children for the whole test process, so others may add to these
        // two. After stopAll() the count must be exactly zero.
        QVERIFY(ChildProcessReaper::shared().runningCount() >= 2);

        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(20);
        // The polite child ends on SIGTERM, the stubborn one makes stopAll() use its full 500 ms.
        // That is time for about 25 turns of the 20 ms timer, of which 10 are asked for below.
        QVERIFY(runAsync(ChildProcessReaper::shared().stopAll(500), 15000).finished);
        QVERIFY(!processAlive(politePid));
        QVERIFY(!processAlive(stubbornPid));
        QCOMPARE(ChildProcessReaper::shared().runningCount(), 0);
        QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks))); // a blocked thread: at most one
        // Neither runner was stopped through its own method, yet both must have noticed that their
        // child ended.
        QVERIFY(!first.isRunning() && !second.isRunning());
    }
};

// The .moc include that follows is needed because the Q_OBJECT class is defined in a .cpp: the
// generated code has to be compiled where the class definition is visible.
CALVORA_TEST(QEMUProcessesTest);
#include "tst_QEMUProcesses.moc"
