/*
 * Tests a QEMU controller through configure, start, stop and its failure paths, with shell scripts
 * in place of QEMU and swtpm and a scripted QMP server on the control socket. Runs that have to
 * reach the running state use a machine bundle that configures the controller first, then opens
 * the control socket, and if asked also a TCP listener that passes for the VM's display. The
 * controller's asynchronous calls are either awaited to their outcome or captured, so that the
 * test can act while a start is still pending. A private sandbox is made before and dropped after
 * each test function, and the log is cleared with it, so state on disk and log lines belong to one
 * test.
 */
#include "AsyncTest.h"
#include "TestRegistry.h"
#include "TestSupport.h"
#include "qemu/FakeQMPServer.h"
#include "qemu/QEMUTestSupport.h"

#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"
#include "qemu/UnixSocketPath.h"
#include "virtualization/backend/QEMUBackendController.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QTcpServer>
#include <QJsonDocument>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace calvora;
using namespace calvora::test;

namespace {

// A file that cannot be opened reads as empty, the same result as for a file with no content.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}


// A stand-in for QEMU that runs until signalled and whose "display" is a listener the test opens.
const QByteArray idleQEMU = fakeQEMUScript("exec sleep 120\n");

// A controller over stand-in programs, configured for a fresh VM; the test may serve its display.
// A scripted server answers on QEMU's control socket.
struct StandInMachine {
    // The tools come first because the controller is built from the service they hand out, and
    // members are initialised in the order of their declaration.
    StandInMachine(const QString &root, const QByteArray &qemuScript,
                   FakeQMPServer::Behaviour qmpBehaviour = FakeQMPServer::Behaviour::answer)
        : tools(root, qemuScript), controller(tools.service()), qmp(qmpBehaviour)
    {
        // The stand-in's control socket goes with it, as QEMU's does: the file stays, nobody listens.
        QObject::connect(&controller.qemu(), &QEMUProcessRunner::exited, &qmp, [this] {
            // The paths exist only after a successful configure, so the optional is tested before
            // it is dereferenced.
            if (controller.runtimePaths()) {
                qmp.endLikeQEMU(controller.runtimePaths()->qmpSocket);
            }
        });
    }

    // Configures the controller; with `serveDisplay` something listens on the VM's display port.
    bool prepare(bool serveDisplay)
    {
        // The port is picked here and stays closed until something listens on it, so a test can
        // hold the start in its wait for the display.
        config = makeQEMUConfiguration(QStringLiteral("Win"), freeLoopbackPort());
        if (!tools.isReady()) {
            return false;
        }
        // Configure has to run before the server listens: the socket path is read from the runtime
        // paths it sets, and it refuses a QMP socket that somebody already listens on.
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        return serveQMP() && (!serveDisplay || serveTheDisplay());
    }
    // Needs the port that prepare() stored in the configuration, so it can be called on its own
    // only after prepare().
    bool serveTheDisplay() { return display.listen(QHostAddress::LocalHost, quint16(config.vncPort)); }
    // (Again) after a stop has removed the socket file.
    bool serveQMP() { return qmp.listen(controller.runtimePaths()->qmpSocket); }

    // The arguments of every set_password command the control socket received.
    QList<QJsonObject> passwordCommands() const
    {
        // The server's buffer grows over all connections and is not cleared between runs, so after
        // two runs the list holds the commands of both, oldest first.
        QList<QJsonObject> found;
        for (const QByteArray &line : qmp.received.split('\n')) {
            // The text ends in a newline, so the split yields an empty last piece; it parses to an
            // empty object, matches no command and is skipped.
            const QJsonObject message = QJsonDocument::fromJson(line).object();
            if (message.value("execute").toString() == "set_password") {
                found.append(message.value("arguments").toObject());
            }
        }
        return found;
    }

    // The order of these members matters in both directions. Destruction runs backwards, so the
    // QMP server goes before the controller, and with it the exit connection that has the server
    // as its context; an exit reported while the controller is torn down then no longer reaches a
    // destroyed server.
    FakeQEMUInstallation tools;
    QEMUBackendController controller;
    FakeQMPServer qmp;
    VMConfiguration config;
    QTcpServer display;
};

// The range leaves out the space (0x20) and DEL (0x7f). An empty text passes, so a caller has to
// check the length as well.
bool isPrintableAscii(const QString &text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x21 && c.unicode() <= 0x7e; });
}

} // namespace

// The controller's own rules, with stand-in programs where a real emulator adds nothing.
class QEMUBackendControllerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QEMUTestSandbox> m_home;

    // Port 0 stands for "pick a free one". Each call also creates the bundle directory and a
    // sparse 64 MiB disk image in it, so the sandbox must already exist.
    VMConfiguration configuration(qint64 port = 0)
    {
        return makeQEMUConfiguration(QStringLiteral("Win"), port ? port : freeLoopbackPort());
    }

    // A successful outcome has an empty text. Comparing with QString() therefore checks for
    // success and, when it fails, prints the reason the operation gave.
    template <typename E>
    static QString failureText(const E &outcome)
    {
        return QString::fromStdString(outcome.errorText());
    }

private Q_SLOTS:
    // Qt Test calls this before each test function, and again for each row of a data-driven one,
    // so rows share neither log lines nor files.
    void init()
    {
        DiagnosticLogger::shared().clearForTesting();
        m_home = std::make_unique<QEMUTestSandbox>();
    }
    // Runs after the test function has returned, also when a check in it failed, so the test's
    // local controllers are gone before the sandbox is.
    void cleanup() { m_home.reset(); }

    void contractAnswersBeforeAndAfterConfigure()
    {
        FakeQEMUInstallation tools(m_home->path() + "/root", idleQEMU);
        QVERIFY(tools.isReady());
        QEMUBackendController controller(tools.service());
        QCOMPARE(controller.state(), VMState::poweredOff);
        QCOMPARE(controller.backendType(), VMBackendType::qemu);
        QCOMPARE(controller.displayKind(), VMDisplayKind::vnc);
        QVERIFY(controller.vzMachine() == nullptr);
        QCOMPARE(controller.vncHost(), std::optional<QString>(QStringLiteral("127.0.0.1")));
        QVERIFY(!controller.vncPort());
        QVERIFY(!controller.vncPassword());

        // Port 5999 can be a fixed number because this test never starts the VM and nothing binds
        // the port.
        controller.configure(configuration(5999), VMBuildMode::normalBoot, std::nullopt);
        QCOMPARE(controller.vncPort(), std::optional<qint64>(5999));
        QVERIFY(!controller.vncPassword()); // only a run has one
        // Pins the length of the complete command line, so an argument added or dropped by
        // accident shows up here. A change made on purpose has to update this number, and its twin
        // in the TPM probe test.
        QCOMPARE(controller.pendingArguments().size(), 46);
    }

    void portProbeAnswersOnlyForAListeningPort()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, freeLoopbackPort()));
        const qint64 open = listener.serverPort();
        QCOMPARE(runAsync(QEMUBackendController::isPortOpen(open)).value, std::optional<bool>(true));
        // The same port is asked again with its listener gone, so the two answers differ only in
        // whether somebody listens.
        listener.close();
        QCOMPARE(runAsync(QEMUBackendController::isPortOpen(open)).value, std::optional<bool>(false));
        // These values lie outside the valid ports. Cut down to 16 bits, -5 would become 65531 and
        // 65536 would become 0, so the range has to be checked before any narrowing.
        for (qint64 outside : {qint64(0), qint64(-5), qint64(65536)}) {
            QCOMPARE(runAsync(QEMUBackendController::isPortOpen(outside)).value, std::optional<bool>(false));
        }
    }

    void startBeforeConfigureFailsAndStaysPoweredOff()
    {
        QEMUBackendController controller;
        const auto outcome = runAsync(controller.start());
        // The missing configuration is noticed before the state changes, which is why the
        // controller remains powered off here, whereas a start that fails later ends in the error
        // state.
        QCOMPARE(failureText(outcome),
                 QStringLiteral("Virtual machine configuration is invalid. QEMU backend is not configured."));
        QCOMPARE(controller.state(), VMState::poweredOff);
    }

    void lifecycleRequestsInTheWrongStateAreRefused()
    {
        // This controller was never configured, yet the refusals speak of the state: for these
        // three requests the state check comes first.
        QEMUBackendController controller;
        QCOMPARE(failureText(runAsync(controller.stop())), QStringLiteral("Cannot stop while virtual machine is powered off."));
        QCOMPARE(failureText(runAsync(controller.pause())), QStringLiteral("Cannot pause while virtual machine is powered off."));
        QCOMPARE(failureText(runAsync(controller.resume())), QStringLiteral("Cannot resume while virtual machine is powered off."));
        QCOMPARE(controller.state(), VMState::poweredOff);
    }

    void configureWithoutToolsNamesWhatIsMissing()
    {
        QEMUBackendController controller(QEMUDependencyService(QStringList{"/usr"}, m_home->path() + "/empty"));
        try {
            // QFAIL returns from the test function, so a configure that does not throw fails the
            // test right there instead of running on to the checks below.
            controller.configure(configuration(), VMBuildMode::normalBoot, std::nullopt);
            QFAIL("configure succeeded without tools");
        } catch (const CalvoraError &error) {
            QCOMPARE(error.kind(), CalvoraError::Kind::qemuDependenciesMissing);
            // Only the beginning is compared: it must list the four missing parts in this order,
            // while the rest of the message is free to change.
            QVERIFY(QString::fromUtf8(error.what())
                        .startsWith("QEMU dependencies are missing: qemu-system-aarch64, swtpm, UEFI firmware "
                                    "(edk2-aarch64-code.fd), UEFI variables template (edk2-aarch64-vars.fd)"));
        }
        // A first configure that fails leaves the controller unconfigured, not half configured.
        QVERIFY(!controller.configuration());
    }

    void configurePreparesTheBundleAndKeepsTheGuestsVariables()
    {
        FakeQEMUInstallation tools(m_home->path() + "/root", idleQEMU);
        QVERIFY(tools.isReady());
        QEMUBackendController controller(tools.service());
        VMConfiguration config = configuration();
        QVERIFY(QDir(config.storagePath()).removeRecursively()); // configure makes the bundle directory too
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);

        const QEMURuntimePaths paths = *controller.runtimePaths();
        QCOMPARE(paths, QEMURuntimePaths::forConfiguration(config));
        QVERIFY(QFileInfo(paths.tpmDirectory).isDir());
        // On the first configure the variables file is a byte for byte copy of the template.
        QCOMPARE(readFile(paths.uefiVars), readFile(tools.uefiVarsTemplate()));
        QVERIFY(!controller.qmpClient()); // a session exists only during a run

        // The guest has written its variables: a second configure leaves them alone.
        {
            // ReadWrite opens without truncating, so the 18 bytes written replace the start of the
            // file and anything behind them stays. The enclosing block closes the file, which
            // flushes the text before it is read back.
            QFile vars(paths.uefiVars);
            QVERIFY(vars.open(QIODevice::ReadWrite));
            vars.write("guest boot entries");
        }
        const QByteArray written = readFile(paths.uefiVars);
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        QCOMPARE(readFile(paths.uefiVars), written);
    }

    void failedConfigureKeepsTheEarlierRunButLeavesItsFiles()
    {
        FakeQEMUInstallation tools(m_home->path() + "/root", idleQEMU);
        QVERIFY(tools.isReady());
        QEMUBackendController controller(tools.service());
        const VMConfiguration first = configuration(5990);
        controller.configure(first, VMBuildMode::normalBoot, std::nullopt);
        // Kept as the reference: after the failed call the pending command line must still be this
        // one, not a mixture of both configurations.
        const QStringList firstArguments = controller.pendingArguments();

        // Another name gives this VM its own bundle, so the files found at the end can only come
        // from the failed call.
        VMConfiguration second = makeQEMUConfiguration(QStringLiteral("Other"), 5991);
        second.installationMediaPath = m_home->path() + "/missing.iso";
        try {
            controller.configure(second, VMBuildMode::installation, std::nullopt);
            QFAIL("configure succeeded with a missing installation image");
        } catch (const CalvoraError &error) {
            QCOMPARE(error.kind(), CalvoraError::Kind::installationMediaUnavailable);
        }
        // Configuration, arguments and port are all still those of the first call, so configure
        // replaces them only once everything has succeeded.
        QCOMPARE(*controller.configuration(), first);
        QCOMPARE(controller.pendingArguments(), firstArguments);
        QCOMPARE(controller.vncPort(), std::optional<qint64>(5990));
        // The file effects of the failed call remain.
        QVERIFY(QFileInfo::exists(second.uefiVarsPath()));
        // The variables file and the TPM directory are made before the installation image is
        // checked, and a failure does not take them back.
        QVERIFY(QFileInfo(second.pathInBundle("tpm")).isDir());
    }

    void configureRemovesAStaleQMPSocket()
    {
        FakeQEMUInstallation tools(m_home->path() + "/root", idleQEMU);
        QVERIFY(tools.isReady());
        const VMConfiguration config = configuration();
        // A socket file with no listener behind it, the opposite of the live sockets in the next
        // test: this one may be deleted.
        QVERIFY(makeStaleSocket(config.qmpSocketPath()));
        QEMUBackendController controller(tools.service());
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        QVERIFY(!QFileInfo::exists(config.qmpSocketPath()));
    }

    // A socket that another live process listens on (the VM run by another program) is neither
    // removed nor taken over: the start is refused with a sentence, nothing runs, and the listener
    // keeps its socket, also through the clean-up of the refused start.
    void liveSocketsAreLeftAloneAndRefuseTheStart_data()
    {
        // The text in this column picks the path to occupy and is also the word expected in the
        // refusal, so it must match the controller's wording exactly.
        QTest::addColumn<QString>("socket");
        QTest::addColumn<bool>("beforeConfigure");
        QTest::newRow("QMP socket, refused by configure") << "QMP" << true;
        QTest::newRow("TPM socket, refused by configure") << "TPM" << true;
        QTest::newRow("TPM socket taken after configure, refused by the start") << "TPM" << false;
    }
    void liveSocketsAreLeftAloneAndRefuseTheStart()
    {
        QFETCH(QString, socket);
        QFETCH(bool, beforeConfigure);
        FakeQEMUInstallation tools(m_home->path() + "/root", idleQEMU);
        QVERIFY(tools.isReady());
        const VMConfiguration config = configuration();
        const QEMURuntimePaths paths = QEMURuntimePaths::forConfiguration(config);
        const QString path = socket == "QMP" ? paths.qmpSocket : paths.tpmSocket;
        // Binding a Unix socket creates the file but not its directory, and in the first two rows
        // configure has not run yet to make one.
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        // Both values go into one arg() call, which fills them in a single pass; with chained
        // calls a "%1" inside the path would be taken for a placeholder.
        const QString expected = QString("Another process is listening on this virtual machine's %1 socket “%2”; is "
                                         "the virtual machine running in another Calvora or program? Nothing was "
                                         "started and the socket was left alone.")
                                     .arg(socket, path);
        int listener = -1;
        // Nobody ever accepts on this socket. That is enough, because a connect to a listening
        // Unix socket succeeds while the backlog of 4 has room, so a probe sees a live listener.
        const auto listen = [&] {
            listener = bindUnixSocket(path);
            return listener >= 0 && ::listen(listener, 4) == 0;
        };
        QEMUBackendController controller(tools.service());
        if (beforeConfigure) {
            QVERIFY(listen());
            try {
                controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
                QFAIL("configure took a socket another process listens on");
            } catch (const CalvoraError &error) {
                QCOMPARE(QString(error.what()), expected);
            }
            // A refusal by configure stores nothing, so there is no VM that could be started
            // afterwards.
            QVERIFY(!controller.configuration());
        } else {
            controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
            // The socket is taken in the gap between configure and start, so the start has to look
            // again and cannot rely on what configure found.
            QVERIFY(listen());
            QCOMPARE(failureText(runAsync(controller.start(), 30000)), expected);
            // Unlike a refusal by configure, a refused start is recorded: the state is error and
            // the sentence is kept as the last error.
            QCOMPARE(controller.state(), VMState::error);
            QCOMPARE(controller.lastError(), std::optional<QString>(expected));
            QVERIFY(!controller.qemu().holdsProcess());
            QVERIFY(!controller.swtpm().holdsProcess());
        }
        QVERIFY(isSocket(path));
        // The file alone would not prove much, since a stale socket is a file too; the check also
        // asks whether the listener can still be reached through it.
        QCOMPARE(int(UnixSocketPath::check(path).occupant), int(UnixSocketPath::Occupant::listener));
        QVERIFY(m_home->nothingLeftRunning());
        ::close(listener);
    }

    void bundlePathTooLongForASocketIsRefusedAtConfigure()
    {
        FakeQEMUInstallation tools(m_home->path() + "/root", idleQEMU);
        QVERIFY(tools.isReady());
        VMConfiguration config = configuration();
        // 120 characters fit in one directory name, whose usual limit is 255 bytes, but not in a
        // Unix socket address, which holds about 108 bytes on Linux and 104 on macOS. So the
        // bundle path itself is valid and only the sockets in it are impossible.
        const QString deep = m_home->path() + "/" + QString(120, QLatin1Char('d'));
        config.storageDirectory = VMConfiguration::bundleDirectoryURL(QUrl::fromLocalFile(deep + "/"), config.name);
        QEMUBackendController controller(tools.service());
        try {
            controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
            QFAIL("configure accepted a socket path the system cannot hold");
        } catch (const CalvoraError &error) {
            QCOMPARE(error.kind(), CalvoraError::Kind::configurationInvalid);
        }
        QVERIFY(!controller.configuration());
    }

    void swtpmThatNeverAnswersFailsTheStartAndLeavesNothingRunning()
    {
        FakeQEMUInstallation tools(m_home->path() + "/root", idleQEMU, "exec sleep 120\n");
        QVERIFY(tools.isReady());
        QEMUBackendController controller(tools.service());
        controller.configure(configuration(), VMBuildMode::normalBoot, std::nullopt);
        QList<VMState> states;
        connect(&controller, &VMBackendController::stateChanged, this, [&](VMState state) { states << state; });

        for (int attempt = 1; attempt <= 2; ++attempt) { // error can start again, and fails the same way
            // The 30 seconds are the test's patience and must stay longer than the controller's
            // own wait for the socket, or the outcome would not carry the controller's message.
            const auto outcome = runAsync(controller.start(), 30000);
            QCOMPARE(failureText(outcome), QStringLiteral("Timed out waiting for swtpm socket."));
            QCOMPARE(controller.state(), VMState::error);
            QVERIFY(!controller.swtpm().holdsProcess());
            QVERIFY(!controller.qemu().holdsProcess()); // QEMU was never launched
            QVERIFY(m_home->nothingLeftRunning());
        }
        // The exact list also rules out extra changes, such as a detour through powered off while
        // the failed start cleans up.
        QCOMPARE(states, QList<VMState>({VMState::starting, VMState::error, VMState::starting, VMState::error}));
        QVERIFY(logContains("[ERROR] "));
        QVERIFY(logContains(" QEMU lifecycle error: Timed out waiting for swtpm socket."));
    }

    void overlappingAndEarlyRequestsAreRefusedWhileStarting()
    {
        StandInMachine machine(m_home->path() + "/root", idleQEMU);
        // With no listener on the display port the start cannot finish, which keeps the controller
        // in the starting state for as long as the checks below need.
        QVERIFY(machine.prepare(false));
        QEMUBackendController &controller = machine.controller;

        AsyncOutcome<void> first;
        // The start is captured instead of awaited, so control returns here while it is pending;
        // its result later appears in the outcome passed in.
        auto running = test::detail::capture<void>(controller.start(), &first);
        QVERIFY(spinUntil([&] { return controller.qemu().isRunning(); }, 15000)); // now in the VNC wait
        QCOMPARE(controller.state(), VMState::starting);

        // A second start is turned down because an operation is in progress, while pause is turned
        // down for the state it finds; the two guards give different messages.
        const auto second = runAsync(controller.start());
        QCOMPARE(failureText(second), QStringLiteral("Another virtualization operation is already in progress."));
        const auto pause = runAsync(controller.pause());
        QCOMPARE(failureText(pause), QStringLiteral("Cannot pause while virtual machine is starting."));

        // The display comes up: the first start completes normally.
        QVERIFY(machine.serveTheDisplay());
        QVERIFY(spinUntil([&] { return first.finished; }, 15000));
        QCOMPARE(failureText(first), QString());
        QCOMPARE(controller.state(), VMState::running);
        QVERIFY(logContains(QStringLiteral(" QEMU VM running on VNC port %1").arg(machine.config.vncPort)));

        // The stand-in ignores the answered "quit": SIGTERM follows.
        const qint64 qemuPid = controller.qemu().processId();
        QCOMPARE(failureText(runAsync(controller.stop(), 30000)), QString());
        QCOMPARE(controller.state(), VMState::poweredOff);
        QVERIFY(!processAlive(qemuPid));
        QVERIFY(logContains(" QEMU VM stopped"));
    }

    void startRightAfterStopIsNotUndoneByTheEarlierExit()
    {
        StandInMachine machine(m_home->path() + "/root", idleQEMU);
        QVERIFY(machine.prepare(true));
        QEMUBackendController &controller = machine.controller;
        QCOMPARE(failureText(runAsync(controller.start(), 30000)), QString());
        QCOMPARE(failureText(runAsync(controller.stop(), 30000)), QString());
        QVERIFY(machine.serveQMP());
        // Started again at once: the exit report of the stopped QEMU arrives during this start.
        QCOMPARE(failureText(runAsync(controller.start(), 30000)), QString());
        QCOMPARE(controller.state(), VMState::running);
        // Gives a late exit report time to be delivered. Checked only once, right after the start,
        // the state could look correct before the report arrives.
        QTest::qWait(200);
        QCOMPARE(controller.state(), VMState::running);
        // The end of a run stops swtpm and removes its socket, so an old exit taken for the new
        // QEMU's would show here even if the state survived.
        QVERIFY(controller.swtpm().isRunning());
        QVERIFY(QFileInfo::exists(controller.runtimePaths()->tpmSocket));
        QCOMPARE(failureText(runAsync(controller.stop(), 30000)), QString());
    }

    void qemuEndingOnItsOwnPowersOffAndTidiesUp()
    {
        // The one second of sleep lets the start complete before the script exits, so the exit is
        // that of a running VM and not a failed start.
        StandInMachine machine(m_home->path() + "/root", fakeQEMUScript("sleep 1\nexit 0\n"));
        QVERIFY(machine.prepare(true));
        QEMUBackendController &controller = machine.controller;
        QCOMPARE(failureText(runAsync(controller.start(), 30000)), QString());
        QCOMPARE(controller.state(), VMState::running);
        // A copy, so the checks after the run do not depend on what the controller still holds by
        // then.
        const QEMURuntimePaths paths = *controller.runtimePaths();
        QVERIFY(QFileInfo::exists(paths.tpmSocket));
        QVERIFY(QFileInfo::exists(paths.qmpSocket)); // what QEMU would have left
        QVERIFY(controller.vncPassword());

        QVERIFY(spinUntil([&] { return controller.state() == VMState::poweredOff; }, 15000));
        QVERIFY(!controller.swtpm().isRunning());
        QVERIFY(!QFileInfo::exists(paths.tpmSocket));
        QVERIFY(!QFileInfo::exists(paths.qmpSocket));
        // The sockets belong to a run and go with it; the variables belong to the guest and must
        // survive for its next boot.
        QVERIFY(QFileInfo::exists(paths.uefiVars));
        QVERIFY(!controller.vncPassword()); // the run is over
        QVERIFY(m_home->nothingLeftRunning());
    }

    void eachRunSetsAFreshDisplayPasswordOverQMP()
    {
        StandInMachine machine(m_home->path() + "/root", idleQEMU);
        QVERIFY(machine.prepare(true));
        QEMUBackendController &controller = machine.controller;
        QStringList passwords;
        for (int run = 1; run <= 2; ++run) {
            QVERIFY(!controller.vncPassword());
            QCOMPARE(failureText(runAsync(controller.start(), 30000)), QString());
            QCOMPARE(controller.qmpClient()->socketPath(), controller.runtimePaths()->qmpSocket);
            const std::optional<QString> password = controller.vncPassword();
            QVERIFY(password);
            // Standard VNC authentication uses at most the first 8 characters of a password, so a
            // longer one would add nothing.
            QCOMPARE(password->size(), 8);
            QVERIFY2(isPrintableAscii(*password), qPrintable(*password));
            const QList<QJsonObject> sent = machine.passwordCommands();
            // The commands of earlier runs are still in the list, so its size equals the run
            // number when each start sends exactly one, and the last entry is this run's.
            QCOMPARE(sent.size(), run);
            QCOMPARE(sent.last(), QJsonObject({{"protocol", "vnc"}, {"password", *password}}));
            // The password must not reach the diagnostic log, not even as part of a logged
            // command.
            QVERIFY(!logContains(*password));
            QCOMPARE(machine.qmp.connections, run); // one session per run
            passwords << *password;
            QCOMPARE(failureText(runAsync(controller.stop(), 30000)), QString());
            QVERIFY(!controller.vncPassword());
            // The server has to listen again before the next pass starts the VM, since the stop
            // took the socket file away.
            QVERIFY(machine.serveQMP());
        }
        QVERIFY(passwords[0] != passwords[1]);
    }

    void refusedDisplayPasswordFailsTheStartAndLeavesNothingRunning()
    {
        // This behaviour still accepts the negotiation and answers only the commands after it with
        // an error, so the session opens and it is the password that is turned down. The "refused"
        // in the expected text is the description from that error reply.
        StandInMachine machine(m_home->path() + "/root", idleQEMU, FakeQMPServer::Behaviour::errorReplies);
        QVERIFY(machine.prepare(true));
        QEMUBackendController &controller = machine.controller;
        const auto outcome = runAsync(controller.start(), 30000);
        QCOMPARE(failureText(outcome), QStringLiteral("QEMU did not accept the VM display's password: refused"));
        // The clean-up ends QEMU, which ends the run; the refusal stays the last error.
        QVERIFY(spinUntil([&] { return controller.state() == VMState::poweredOff; }, 10000));
        // Reaching powered off does not clear the cause, so the user can still be told why the VM
        // did not come up.
        QCOMPARE(controller.lastError(), std::optional<QString>("QEMU did not accept the VM display's password: refused"));
        QVERIFY(!controller.vncPassword());
        QVERIFY(!controller.qemu().holdsProcess());
        QVERIFY(!controller.swtpm().holdsProcess());
        QVERIFY(m_home->nothingLeftRunning());
        QVERIFY(logContains(" QEMU lifecycle error: QEMU did not accept the VM display's password: refused"));
    }

    void qemuFailingOnItsOwnIsAnErrorWithItsCause()
    {
        // The message goes to stderr just before the exit with status 1; both have to turn up in
        // the reported error.
        StandInMachine machine(m_home->path() + "/root",
                               fakeQEMUScript("sleep 1\necho 'qemu: cannot allocate memory' >&2\nexit 1\n"));
        QVERIFY(machine.prepare(true));
        QEMUBackendController &controller = machine.controller;
        QCOMPARE(failureText(runAsync(controller.start(), 30000)), QString());
        // Waits for any state other than running, so a wrong one is reported at once by the
        // comparison below instead of as a timeout.
        QVERIFY(spinUntil([&] { return controller.state() != VMState::running; }, 15000));
        QCOMPARE(controller.state(), VMState::error);
        QCOMPARE(controller.lastError(),
                 std::optional<QString>("QEMU exited with status 1; its last message was: qemu: cannot allocate memory"));
        QVERIFY(logContains("QEMU VM stopped with error: QEMU exited with status 1; its last message was: "
                            "qemu: cannot allocate memory"));
        QVERIFY(!controller.swtpm().isRunning());
        QVERIFY(!QFileInfo::exists(controller.runtimePaths()->tpmSocket));
        QVERIFY(!controller.qmpClient());
        QVERIFY(m_home->nothingLeftRunning());
    }

    void guestShutdownReportedOverQMPEndsTheRun()
    {
        // The guest shuts down; this stand-in QEMU then hangs instead of exiting, so the controller
        // ends it and the run is over without any call by the test.
        StandInMachine machine(m_home->path() + "/root", idleQEMU);
        QVERIFY(machine.prepare(true));
        QEMUBackendController &controller = machine.controller;
        controller.shutdownExitLimitMs = 300;
        QCOMPARE(failureText(runAsync(controller.start(), 30000)), QString());
        const qint64 qemuPid = controller.qemu().processId();
        // The reason given here is the word the log line below must repeat in brackets.
        machine.qmp.sendEvent("SHUTDOWN", {{"guest", true}, {"reason", "guest-shutdown"}});
        QVERIFY(spinUntil([&] { return controller.state() == VMState::poweredOff; }, 15000));
        QVERIFY(logContains("QEMU reports a shutdown (guest-shutdown)"));
        QVERIFY(logContains("Guest shut down"));
        QVERIFY(!processAlive(qemuPid));
        QVERIFY(m_home->nothingLeftRunning());
    }

    void startAwaitsTheTPMProbeInsteadOfConfigureBlockingOnIt()
    {
        // A QEMU whose device list comes only when the test allows it, and then names the CRB device.
        const QString go = m_home->path() + "/probe-may-answer";
        const QString launchedWith = m_home->path() + "/arguments";
        // The script serves two kinds of call. Asked for the device list, it polls every 0.02
        // seconds until the go file exists, then prints the CRB device and exits. Any other call
        // is the real launch: it writes its arguments one per line, so that the test can split
        // them at newlines, and then stays alive.
        const QByteArray qemu = "case \"$*\" in *'-device help'*) while [ ! -e '" + go.toUtf8()
                                + "' ]; do sleep 0.02; done; echo 'name \"tpm-crb-device\", bus System'; exit 0;; esac\n"
                                  "printf '%s\\n' \"$@\" > '" + launchedWith.toUtf8() + "'\nexec sleep 120\n";
        StandInMachine machine(m_home->path() + "/root", qemu);
        QVERIFY(machine.prepare(true)); // configure returns although the probe has not answered
        QEMUBackendController &controller = machine.controller;
        // Until the probe has answered, the arguments name the TIS device as the provisional
        // choice.
        QVERIFY(controller.pendingArguments().contains("tpm-tis-device,tpmdev=tpm0"));

        AsyncOutcome<void> started;
        auto starting = test::detail::capture<void>(controller.start(), &started);
        // Runs the event loop for a while with the probe still held back; a start that did not
        // wait for the answer would have launched QEMU by then.
        QTest::qWait(300);
        QVERIFY(!started.finished);
        QVERIFY(!controller.qemu().holdsProcess()); // the start waits for the answer, not the thread
        // The script tests only whether the file exists, so creating it empty is enough; the
        // temporary object closes it at the end of the statement.
        QFile(go).open(QIODevice::WriteOnly);
        QVERIFY(spinUntil([&] { return started.finished; }, 30000));
        QCOMPARE(failureText(started), QString());
        QVERIFY(controller.pendingArguments().contains("tpm-crb-device,tpmdev=tpm0"));
        // Still 46 arguments: the CRB device has replaced the TIS device and was not added beside
        // it.
        QCOMPARE(controller.pendingArguments().size(), 46);
        // The stand-in writes them as it runs, which may be after the start has finished.
        QVERIFY(spinUntil([&] { return QFileInfo(launchedWith).size() > 0; }, 5000));
        QFile commandLine(launchedWith);
        QVERIFY(commandLine.open(QIODevice::ReadOnly));
        // Checks what the process was really given, since the pending arguments could be updated
        // without reaching the launch.
        QVERIFY(commandLine.readAll().split('\n').contains("tpm-crb-device,tpmdev=tpm0"));
        QCOMPARE(failureText(runAsync(controller.stop(), 30000)), QString());
    }

    void controllerDestroyedDuringStartLaunchesNothingMore()
    {
        // swtpm ignores SIGTERM and makes its socket a little later: the start is still waiting for
        // it when the controller goes. Nothing of the controller may be used after that, so no QEMU
        // is launched, and swtpm still ends.
        const QString launched = m_home->path() + "/qemu-was-launched";
        FakeQEMUInstallation tools(m_home->path() + "/root", fakeQEMUScript("touch '" + launched.toUtf8() + "'\nexec sleep 120\n"),
                                   "trap '' TERM\n: > '" + QString(m_home->path() + "/swtpm-ready").toUtf8() + "'\nsleep 0.4\n"
                                   "for a in \"$@\"; do case \"$a\" in type=unixio,path=*) : > \"${a#type=unixio,path=}\";; esac; done\n"
                                   "while :; do sleep 0.1; done\n");
        QVERIFY(tools.isReady());
        auto controller = std::make_unique<QEMUBackendController>(tools.service());
        controller->configure(configuration(), VMBuildMode::normalBoot, std::nullopt);
        AsyncOutcome<void> started;
        auto starting = test::detail::capture<void>(controller->start(), &started);
        // The ready file is written after the trap is set, so from here on SIGTERM is certain to
        // be ignored.
        QVERIFY(spinUntil([&] { return QFileInfo::exists(m_home->path() + "/swtpm-ready"); }, 10000));
        // Read now, because the controller that knows the process is destroyed on the next line.
        const qint64 swtpmPid = controller->swtpm().processId();
        controller.reset();
        // Well beyond the 0.4 seconds after which the socket file appears, so a start that carried
        // on would have found it and launched QEMU by now.
        QTest::qWait(1500);
        QVERIFY(!QFileInfo::exists(launched));
        // The process ignores SIGTERM, so its end shows that a signal it cannot ignore followed;
        // the generous limit leaves room for that escalation.
        QVERIFY(spinUntil([&] { return !processAlive(swtpmPid); }, 15000));
        QVERIFY(m_home->nothingLeftRunning());
    }

    void destroyingTheControllerEndsItsChildren()
    {
        FakeQEMUInstallation tools(m_home->path() + "/root", idleQEMU);
        QVERIFY(tools.isReady());
        const VMConfiguration config = configuration();
        QTcpServer display;
        QVERIFY(display.listen(QHostAddress::LocalHost, quint16(config.vncPort)));
        // Declared outside the block so that the process numbers outlive the controller whose
        // children they identify.
        qint64 qemuPid = 0;
        qint64 swtpmPid = 0;
        {
            // The controller leaves this block while its VM is running and without a stop, so its
            // destructor alone has to end both children.
            QEMUBackendController controller(tools.service());
            controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
            FakeQMPServer qmp(FakeQMPServer::Behaviour::answer);
            QVERIFY(qmp.listen(controller.runtimePaths()->qmpSocket));
            QCOMPARE(failureText(runAsync(controller.start(), 30000)), QString());
            qemuPid = controller.qemu().processId();
            swtpmPid = controller.swtpm().processId();
            QVERIFY(processAlive(qemuPid) && processAlive(swtpmPid));
        }
        // Polls instead of checking once, because a signalled process may take a moment to
        // disappear.
        QVERIFY(spinUntil([&] { return !processAlive(qemuPid) && !processAlive(swtpmPid); }, 5000));
    }
};

// The include after this line brings in the generated meta-object code, which a Q_OBJECT class
// defined in a source file needs to link and to have its test slots found by name.
CALVORA_TEST(QEMUBackendControllerTest);
#include "tst_QEMUBackendController.moc"
