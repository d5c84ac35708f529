/*
 * Checks the controller's state changes, error texts and clean-up with shell scripts in place of
 * QEMU and swtpm and a scripted server on the control socket. The scripts decide when a program
 * exits, hangs or creates its socket, so each test can hold a start or an end at a chosen point.
 * Most cases configure a controller, start it, cause one event and then look at the state, the
 * log, the processes and the run directory. Some begin a start without waiting for it, to act
 * while it is unfinished. Short time limits set on the run keep the hanging scripts from slowing
 * the tests.
 */
#include "TestFiles.h"
#include "AsyncTest.h"
#include "TestRegistry.h"
#include "TestSupport.h"
#include "FakeQMPServer.h"
#include "QEMUTestSupport.h"

#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"
#include "qemu/QEMUBundleFiles.h"
#include "qemu/UnixSocketPath.h"
#include "virtualization/backend/QEMUBackendController.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace calvora;
using namespace calvora::test;

namespace {


// A stand-in for QEMU that runs until signalled and whose "display" is a listener the test opens.
const QByteArray idleQEMU = fakeQEMUScript("exec sleep 120\n");

// A controller over stand-in programs, configured for a fresh VM. A scripted server answers on the
// run's control socket, and (with `serveDisplay`) something listens on its display socket, as soon as
// the run's QEMU has been launched.
struct StandInMachine {
    // Construction reports no failure and configures nothing; prepare has to succeed before the
    // controller is started.
    StandInMachine(const QString &root, const QByteArray &qemuScript,
                   FakeQMPServer::Behaviour qmpBehaviour = FakeQMPServer::Behaviour::answer)
        : tools(root, qemuScript), controller(tools.service()), server(controller.run(), qmpBehaviour), qmp(server.qmp)
    {
    }

    bool prepare(bool withDisplay)
    {
        server.serveDisplay = withDisplay;
        config = makeQEMUConfiguration(QStringLiteral("Win"), freeLoopbackPort());
        if (!tools.isReady()) {
            return false;
        }
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        return true;
    }
    bool serveTheDisplay() { return server.listenOnDisplay(); }

    // The order of these members matters: the controller is built from the tools, the server from
    // the controller's run, and qmp refers into the server. Destruction goes the other way, so the
    // server is gone before the run it was given.
    FakeQEMUInstallation tools;
    QEMUBackendController controller;
    StandInRunServer server;
    FakeQMPServer &qmp;
    VMConfiguration config;
};

} // namespace

// The controller's own rules, with stand-in programs where a real emulator adds nothing.
class QEMUBackendControllerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QEMUTestSandbox> m_home;

    // Port 0 stands for "pick a free one". Tests that compare records pass fixed ports instead.
    VMConfiguration configuration(qint64 port = 0)
    {
        return makeQEMUConfiguration(QStringLiteral("Win"), port ? port : freeLoopbackPort());
    }

    // Gives an empty string for a success, so comparing with QString() asserts success and prints
    // the actual error when it fails. It is a template because outcomes carry different value
    // types.
    template <typename E>
    static QString failureText(const E &outcome)
    {
        return QString::fromStdString(outcome.errorText());
    }

private Q_SLOTS:
    void init()
    {
        // Clears the process-wide log, so that the log checks of one test do not see messages of
        // the one before.
        DiagnosticLogger::shared().clearForTesting();
        m_home = std::make_unique<QEMUTestSandbox>();
    }
    // Runs after the test function has returned, when its local controllers have already been
    // destroyed.
    void cleanup() { m_home.reset(); }

    void contractAnswersBeforeAndAfterConfigure()
    {
        FakeQEMUInstallation tools(m_home->path() + "/root", idleQEMU);
        QVERIFY(tools.isReady());
        QEMUBackendController controller(tools.service());
        QCOMPARE(controller.state(), VMState::poweredOff);
        QCOMPARE(controller.backendType(), VMBackendType::qemu);
        QVERIFY(!controller.preparedRun());
        // No run, no display.
        QVERIFY(runAsync(controller.openDisplaySocket()).error);

        const VMConfiguration config = configuration(5999);
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        QVERIFY(controller.preparedRun());
        QVERIFY(controller.preparedRun()->tpm);
        QCOMPARE(controller.preparedRun()->firmwareCode, tools.uefiCode());
        QCOMPARE(controller.preparedRun()->name, config.name);
        // A prepared run is not a running one: configuring alone still gives no display.
        QVERIFY(runAsync(controller.openDisplaySocket()).error);
    }

    void startBeforeConfigureFails()
    {
        // No tools are passed in, and none are needed: the missing configuration is reported
        // first.
        QEMUBackendController controller;
        const auto outcome = runAsync(controller.start());
        QCOMPARE(failureText(outcome),
                 QStringLiteral("Virtual machine configuration is invalid. Virtual machine is not configured."));
        // A start that fails moves the state to error, unlike the refused requests of the next
        // test, which leave it alone.
        QCOMPARE(controller.state(), VMState::error);
        // The failure also has to release the operation mark, or later starts would be refused as
        // overlapping.
        QVERIFY(!controller.isOperationInProgress());
    }

    void lifecycleRequestsInTheWrongStateAreRefused()
    {
        QEMUBackendController controller;
        QCOMPARE(failureText(runAsync(controller.stop())), QStringLiteral("Cannot stop while virtual machine is powered off."));
        QCOMPARE(failureText(runAsync(controller.pause())), QStringLiteral("Cannot pause while virtual machine is powered off."));
        QCOMPARE(failureText(runAsync(controller.resume())), QStringLiteral("Cannot resume while virtual machine is powered off."));
        // A refused request is no failure of the machine, so three refusals leave the state as it
        // was.
        QCOMPARE(controller.state(), VMState::poweredOff);
    }

    void configureWithoutToolsNamesWhatIsMissing()
    {
        // The tools are looked for under a directory that this test does not create.
        QEMUBackendController controller(QEMUDependencyService(QStringList{"/usr"}, m_home->path() + "/empty"));
        try {
            controller.configure(configuration(), VMBuildMode::normalBoot, std::nullopt);
            QFAIL("configure succeeded without tools");
        } catch (const CalvoraError &error) {
            // The kind is checked as well as the text, so callers can tell missing tools from
            // other failures without reading the message. Only the start of the text is compared,
            // which leaves the rest of it open.
            QCOMPARE(error.kind(), CalvoraError::Kind::qemuDependenciesMissing);
            QVERIFY(QString::fromUtf8(error.what())
                        .startsWith("QEMU dependencies are missing: qemu-system-aarch64, swtpm, UEFI firmware "
                                    "(edk2-aarch64-code.fd), UEFI variables template (edk2-aarch64-vars.fd)"));
        }
        // A configure that throws must not leave a half-accepted record behind.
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

        // The expected places are worked out from the record alone and then compared with what the
        // controller prepared.
        const QEMUBundleFiles paths = QEMUBundleFiles::forConfiguration(config);
        QCOMPARE(controller.preparedRun()->firmwareVariables, paths.uefiVars);
        QCOMPARE(controller.preparedRun()->tpmStateDirectory, paths.tpmDirectory);
        QVERIFY(QFileInfo(paths.tpmDirectory).isDir());
        // A new bundle starts with a byte-for-byte copy of the template.
        QCOMPARE(readBytes(paths.uefiVars), readBytes(tools.uefiVarsTemplate()));
        QVERIFY(!controller.run().isActive()); // nothing runs before a start

        // The guest has written its variables: a second configure leaves them alone.
        {
            // ReadWrite does not truncate, so the 18 bytes written replace the start of the file
            // and the rest of the template stays. The inner block closes the file, which flushes
            // it before it is read back.
            QFile vars(paths.uefiVars);
            QVERIFY(vars.open(QIODevice::ReadWrite));
            vars.write("guest boot entries");
        }
        const QByteArray written = readBytes(paths.uefiVars);
        // If configure copied the template again, the first bytes would go back to the template's
        // and the comparison below would fail.
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        QCOMPARE(readBytes(paths.uefiVars), written);
    }

    void failedConfigureKeepsTheEarlierRunButLeavesItsFiles()
    {
        FakeQEMUInstallation tools(m_home->path() + "/root", idleQEMU);
        QVERIFY(tools.isReady());
        QEMUBackendController controller(tools.service());
        const VMConfiguration first = configuration(5990);
        controller.configure(first, VMBuildMode::normalBoot, std::nullopt);
        // A copy, not a reference, so the later comparison would notice a change made inside the
        // controller.
        const QEMUMachineSetup firstRun = *controller.preparedRun();

        VMConfiguration second = makeQEMUConfiguration(QStringLiteral("Other"), 5991);
        // The image does not exist, so configure has to refuse the record, and has to do so before
        // it creates anything in the second bundle.
        second.installationMediaPath = m_home->path() + "/missing.iso";
        try {
            controller.configure(second, VMBuildMode::installation, std::nullopt);
            QFAIL("configure succeeded with a missing installation image");
        } catch (const CalvoraError &error) {
            QCOMPARE(error.kind(), CalvoraError::Kind::installationMediaUnavailable);
        }
        // The configuration and the prepared run stay a matching pair: both still belong to the
        // first VM.
        QCOMPARE(*controller.configuration(), first);
        QCOMPARE(*controller.preparedRun(), firstRun);
        // A refused record writes nothing into its bundle.
        QVERIFY(!QFileInfo::exists(second.uefiVarsPath()));
        QVERIFY(!QFileInfo::exists(second.pathInBundle("tpm")));
    }

    void swtpmThatNeverAnswersFailsTheStartAndLeavesNothingRunning()
    {
        // The third argument is swtpm's script. It only sleeps and never creates its socket, so
        // the start runs into its time limit.
        FakeQEMUInstallation tools(m_home->path() + "/root", idleQEMU, "exec sleep 120\n");
        QVERIFY(tools.isReady());
        QEMUBackendController controller(tools.service());
        controller.configure(configuration(), VMBuildMode::normalBoot, std::nullopt);
        QList<VMState> states;
        // Connected after configure, so the list holds only the changes caused by the starts
        // below.
        connect(&controller, &VMBackendController::stateChanged, this, [&](VMState state) { states << state; });

        for (int attempt = 1; attempt <= 2; ++attempt) { // error can start again, and fails the same way
            const auto outcome = runAsync(controller.start(), 30000);
            QCOMPARE(failureText(outcome), QStringLiteral("Timed out waiting for swtpm socket."));
            QCOMPARE(controller.state(), VMState::error);
            QVERIFY(!controller.run().swtpm().holdsProcess());
            QVERIFY(!controller.run().qemu().holdsProcess()); // QEMU was never launched
            QVERIFY(!QFileInfo::exists(controller.run().paths().directory));
            QVERIFY(m_home->nothingLeftRunning());
        }
        // Two attempts with two changes each give four entries. A change signalled twice, or a
        // detour through another state, would show up here.
        QCOMPARE(states, QList<VMState>({VMState::starting, VMState::error, VMState::starting, VMState::error}));
        QVERIFY(logMentions("[ERROR] "));
        QVERIFY(logMentions(" QEMU lifecycle error: Timed out waiting for swtpm socket."));
    }

    void overlappingAndEarlyRequestsAreRefusedWhileStarting()
    {
        StandInMachine machine(m_home->path() + "/root", idleQEMU);
        QVERIFY(machine.prepare(false));
        QEMUBackendController &controller = machine.controller;

        // Filled in when the start completes, so it has to stay alive until then.
        AsyncOutcome<void> first;
        // Unlike runAsync, this returns while the start is still unfinished. The lines below rely
        // on that to send requests into the middle of it.
        auto running = test::detail::capture<void>(controller.start(), &first);
        QVERIFY(spinUntil([&] { return controller.run().qemu().isRunning(); }, 15000)); // now in the display wait
        QCOMPARE(controller.state(), VMState::starting);

        // Start is refused because another operation is under way, while pause is refused for the
        // state. Pause therefore looks at the state first, since the same operation is under way
        // for both.
        const auto second = runAsync(controller.start());
        QCOMPARE(failureText(second), QStringLiteral("Another virtualization operation is already in progress."));
        const auto pause = runAsync(controller.pause());
        QCOMPARE(failureText(pause), QStringLiteral("Cannot pause while virtual machine is starting."));

        // The display comes up: the first start completes normally.
        QVERIFY(machine.serveTheDisplay());
        QVERIFY(spinUntil([&] { return first.finished; }, 15000));
        QCOMPARE(failureText(first), QString());
        QCOMPARE(controller.state(), VMState::running);
        QVERIFY(logMentions(" QEMU running: qemu-system-aarch64 in " + controller.run().paths().directory));

        // The stand-in ignores the answered "quit": SIGTERM follows once QEMU had its time to go.
        controller.run().quitWaitMs = 200;
        // Read while QEMU runs, to check after the stop that this process is really gone.
        const qint64 qemuPid = controller.run().processId();
        QCOMPARE(failureText(runAsync(controller.stop(), 30000)), QString());
        QCOMPARE(controller.state(), VMState::poweredOff);
        QVERIFY(!processAlive(qemuPid));
        QVERIFY(logMentions(" QEMU stopped"));
    }

    void startRightAfterStopIsNotUndoneByTheEarlierExit()
    {
        StandInMachine machine(m_home->path() + "/root", idleQEMU);
        QVERIFY(machine.prepare(true));
        QEMUBackendController &controller = machine.controller;
        QCOMPARE(failureText(runAsync(controller.start(), 30000)), QString());
        controller.run().quitWaitMs = 200;
        QCOMPARE(failureText(runAsync(controller.stop(), 30000)), QString());
        // Started again at once: whatever the stopped QEMU's end still queued runs during or after
        // this start, and changes nothing of it.
        QCOMPARE(failureText(runAsync(controller.start(), 30000)), QString());
        // Checked before and after the queued events are delivered, because a late notice of the
        // first QEMU's exit could arrive on either side.
        QCOMPARE(controller.state(), VMState::running);
        deliverQueuedEvents();
        QCOMPARE(controller.state(), VMState::running);
        // These belong to the second run. Handling the first run's end against the current run
        // would stop this swtpm and remove its socket.
        QVERIFY(controller.run().swtpm().isRunning());
        QVERIFY(QFileInfo::exists(controller.run().paths().tpmSocket));
        QCOMPARE(failureText(runAsync(controller.stop(), 30000)), QString());
    }

    void qemuEndingOnItsOwnPowersOffAndTidiesUp()
    {
        // The second of sleep lets the start reach running first. QEMU then ends with status 0,
        // which counts as a power-off and not as an error.
        StandInMachine machine(m_home->path() + "/root", fakeQEMUScript("sleep 1\nexit 0\n"));
        QVERIFY(machine.prepare(true));
        QEMUBackendController &controller = machine.controller;
        QCOMPARE(failureText(runAsync(controller.start(), 30000)), QString());
        QCOMPARE(controller.state(), VMState::running);
        // Copied now, because the test needs the paths after the run has removed the files.
        const QEMURunPaths paths = controller.run().paths();
        QVERIFY(QFileInfo::exists(paths.tpmSocket));
        QVERIFY(QFileInfo::exists(paths.qmpSocket)); // what QEMU would have left

        // No stop is called: the exit of the process alone has to bring the state to powered off.
        QVERIFY(spinUntil([&] { return controller.state() == VMState::poweredOff; }, 15000));
        QVERIFY(!controller.run().swtpm().isRunning());
        QVERIFY(!QFileInfo::exists(paths.directory)); // the run directory went with the run
        // Only the run's files go. The guest's firmware variables live in the bundle and have to
        // survive for the next start.
        QVERIFY(QFileInfo::exists(machine.config.uefiVarsPath()));
        QVERIFY(logMentions("QEMU ended cleanly"));
        QVERIFY(m_home->nothingLeftRunning());
    }

    void eachRunHasItsOwnPrivateDirectoryAndSession()
    {
        StandInMachine machine(m_home->path() + "/root", idleQEMU);
        QVERIFY(machine.prepare(true));
        QEMUBackendController &controller = machine.controller;
        controller.run().quitWaitMs = 200;
        QStringList directories;
        // The counter is also the expected number of connections: 1 after the first start and 2
        // after the second, so an extra or missing session in either run fails.
        for (int run = 1; run <= 2; ++run) {
            QCOMPARE(failureText(runAsync(controller.start(), 30000)), QString());
            const QEMURunPaths paths = controller.run().paths();
            // Masks out the owner's bits and expects nothing to remain, which means no access for
            // group or others. A directory with mode 0750, for example, would leave the group's
            // read and execute bits. Qt reports the owner under both Owner and User, so both sets
            // are masked.
            QCOMPARE(QFileInfo(paths.directory).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                                  | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                     QFileDevice::Permissions());
            QVERIFY(paths.qmpSocket.startsWith(paths.directory + "/"));
            QVERIFY(paths.displaySocket.startsWith(paths.directory + "/"));
            QVERIFY(paths.tpmSocket.startsWith(paths.directory + "/"));
            // QEMU is told to listen on this socket itself and, with wait=off, to go on without a
            // client being connected.
            QVERIFY(controller.run().arguments().contains("unix:" + paths.qmpSocket + ",server=on,wait=off"));
            QCOMPARE(machine.qmp.connections, run); // one session per run
            // The display is a connection to the run's display socket, needing no password.
            const auto display = runAsync(controller.openDisplaySocket(), 5000);
            QVERIFY2(display.value, display.errorText().c_str());
            // The descriptor belongs to the caller, so the test closes it once it has been
            // checked.
            QVERIFY(display.value->descriptor >= 0);
            QCOMPARE(display.value->password, std::nullopt);
            ::close(display.value->descriptor);
            directories << paths.directory;
            QCOMPARE(failureText(runAsync(controller.stop(), 30000)), QString());
            QVERIFY(!QFileInfo::exists(paths.directory));
        }
        // The first directory no longer exists when the second is made, so this shows that a name
        // is not taken up again by the next run.
        QVERIFY(directories[0] != directories[1]);
    }

    void qemuFailingOnItsOwnIsAnErrorWithItsCause()
    {
        // Writes a message to standard error and exits with status 1; the expected error text
        // below is put together from both.
        StandInMachine machine(m_home->path() + "/root",
                               fakeQEMUScript("sleep 1\necho 'qemu: cannot allocate memory' >&2\nexit 1\n"));
        QVERIFY(machine.prepare(true));
        QEMUBackendController &controller = machine.controller;
        QCOMPARE(failureText(runAsync(controller.start(), 30000)), QString());
        // Waits for the state to leave running, not for error itself, so a wrong final state fails
        // the next comparison at once instead of running out the time.
        QVERIFY(spinUntil([&] { return controller.state() != VMState::running; }, 15000));
        QCOMPARE(controller.state(), VMState::error);
        QCOMPARE(controller.lastError(),
                 std::optional<QString>("QEMU exited with status 1; its last message was: qemu: cannot allocate memory"));
        QVERIFY(logMentions("QEMU VM stopped with error: QEMU exited with status 1; its last message was: "
                            "qemu: cannot allocate memory"));
        // QEMU's failure has to take swtpm and the run directory with it, although nobody asked
        // for a stop.
        QVERIFY(!controller.run().swtpm().isRunning());
        QVERIFY(!QFileInfo::exists(controller.run().paths().directory));
        QVERIFY(!controller.run().isActive());
        QVERIFY(m_home->nothingLeftRunning());
    }

    void guestShutdownReportedOverQMPEndsTheRun()
    {
        // The guest shuts down; this stand-in QEMU then hangs instead of exiting, so the controller
        // ends it and the run is over without any call by the test.
        StandInMachine machine(m_home->path() + "/root", idleQEMU);
        QVERIFY(machine.prepare(true));
        QEMUBackendController &controller = machine.controller;
        // How long QEMU may stay alive after reporting a shutdown. The default would work too but
        // keep the test waiting longer.
        controller.run().shutdownExitLimitMs = 300;
        QCOMPARE(failureText(runAsync(controller.start(), 30000)), QString());
        const qint64 qemuPid = controller.run().processId();
        machine.qmp.sendEvent("SHUTDOWN", {{"guest", true}, {"reason", "guest-shutdown"}});
        // The process had to be ended from outside, yet the result is powered off and not error,
        // because the guest's shutdown was reported first.
        QVERIFY(spinUntil([&] { return controller.state() == VMState::poweredOff; }, 15000));
        QVERIFY(logMentions("QEMU reports a shutdown (guest-shutdown)"));
        QVERIFY(logMentions("Guest shut down"));
        QVERIFY(!processAlive(qemuPid));
        QVERIFY(m_home->nothingLeftRunning());
    }

    void startAwaitsTheTPMProbeInsteadOfConfigureBlockingOnIt()
    {
        // A QEMU whose device list comes only when the test allows it, and then names the CRB device.
        const QString go = m_home->path() + "/probe-may-answer";
        // Files act as signals between script and test: this one says that the probe has begun,
        // and the one above lets it answer.
        const QString asked = m_home->path() + "/probe-asked";
        const QString launchedWith = m_home->path() + "/arguments";
        // Called with "-device help", the script marks the probe as asked, checks every 20 ms for
        // permission, prints one device line and exits. Any other call is the real launch: it
        // writes its arguments one to a line and then sleeps, so the test can read what QEMU was
        // given.
        const QByteArray qemu = "case \"$*\" in *'-device help'*) : > '" + asked.toUtf8() + "'; while [ ! -e '" + go.toUtf8()
                                + "' ]; do sleep 0.02; done; echo 'name \"tpm-crb-device\", bus System'; exit 0;; esac\n"
                                  "printf '%s\\n' \"$@\" > '" + launchedWith.toUtf8() + "'\nexec sleep 120\n";
        StandInMachine machine(m_home->path() + "/root", qemu);
        QVERIFY(machine.prepare(true)); // configure returns although the probe has not answered
        QEMUBackendController &controller = machine.controller;

        AsyncOutcome<void> started;
        auto starting = test::detail::capture<void>(controller.start(), &started);
        QVERIFY(spinUntil([&] { return QFileInfo::exists(asked); }, 10000));
        // Gives a start that did not wait for the probe the chance to go on, so the two checks
        // below would catch it.
        deliverQueuedEvents();
        QVERIFY(!started.finished);
        QVERIFY(!controller.run().qemu().holdsProcess()); // the start waits for the answer, not the thread
        // Creating the file lets the probe answer. The temporary QFile is closed again at the end
        // of the statement.
        QFile(go).open(QIODevice::WriteOnly);
        QVERIFY(spinUntil([&] { return started.finished; }, 30000));
        QCOMPARE(failureText(started), QString());
        // The device in the command line comes from the probe's answer, so the arguments cannot
        // have been settled at configure time.
        QVERIFY(controller.run().arguments().contains("tpm-crb-device,tpmdev=tpm0"));
        // The stand-in writes them as it runs, which may be after the start has finished.
        QVERIFY(spinUntil([&] { return QFileInfo(launchedWith).size() > 0; }, 5000));
        // Checks what the process received, not just what the controller reports. As each argument
        // has its own line, splitting at newlines compares whole arguments.
        QFile commandLine(launchedWith);
        QVERIFY(commandLine.open(QIODevice::ReadOnly));
        QVERIFY(commandLine.readAll().split('\n').contains("tpm-crb-device,tpmdev=tpm0"));
        controller.run().quitWaitMs = 200;
        QCOMPARE(failureText(runAsync(controller.stop(), 30000)), QString());
    }

    void controllerDestroyedDuringStartLaunchesNothingMore()
    {
        // swtpm ignores SIGTERM and makes its socket a little later: the start is still waiting for
        // it when the controller goes. Nothing of the controller may be used after that, so no QEMU
        // is launched, and swtpm still ends.
        const QString launched = m_home->path() + "/qemu-was-launched";
        // QEMU's script leaves a file as proof of its launch. The swtpm script ignores SIGTERM,
        // reports ready, waits 0.4 seconds and then creates the socket path cut from its own
        // arguments: "type=unixio,path=/x/tpm" creates /x/tpm. It then loops for good, so only a
        // signal it cannot ignore ends it.
        FakeQEMUInstallation tools(m_home->path() + "/root", fakeQEMUScript("touch '" + launched.toUtf8() + "'\nexec sleep 120\n"),
                                   "trap '' TERM\n: > '" + QString(m_home->path() + "/swtpm-ready").toUtf8() + "'\nsleep 0.4\n"
                                   "for a in \"$@\"; do case \"$a\" in type=unixio,path=*) : > \"${a#type=unixio,path=}\";; esac; done\n"
                                   "while :; do sleep 0.1; done\n");
        QVERIFY(tools.isReady());
        // Held by pointer so that it can be destroyed in the middle of its own start.
        auto controller = std::make_unique<QEMUBackendController>(tools.service());
        controller->configure(configuration(), VMBuildMode::normalBoot, std::nullopt);
        AsyncOutcome<void> started;
        auto starting = test::detail::capture<void>(controller->start(), &started);
        // The script creates this file after setting its trap, so from here on SIGTERM is certain
        // to be ignored, while the socket is still to come.
        QVERIFY(spinUntil([&] { return QFileInfo::exists(m_home->path() + "/swtpm-ready"); }, 10000));
        // Has to be read before the reset, as the run that knows it goes with the controller.
        const qint64 swtpmPid = controller->run().swtpm().processId();
        controller.reset();
        // swtpm makes its socket and is then ended; a start that went on would have launched QEMU
        // as soon as the socket was there.
        QVERIFY(spinUntil([&] { return !processAlive(swtpmPid); }, 15000));
        // Runs whatever the abandoned start may still have queued before the test checks that QEMU
        // was not launched.
        deliverQueuedEvents();
        QVERIFY(!QFileInfo::exists(launched));
        QVERIFY(m_home->nothingLeftRunning());
    }

    void destroyingTheControllerEndsItsChildren()
    {
        // Kept outside the inner block, because they are compared after the machine in it has been
        // destroyed.
        qint64 qemuPid = 0;
        qint64 swtpmPid = 0;
        QString directory;
        {
            StandInMachine machine(m_home->path() + "/root", idleQEMU);
            QVERIFY(machine.prepare(true));
            QCOMPARE(failureText(runAsync(machine.controller.start(), 30000)), QString());
            qemuPid = machine.controller.run().processId();
            swtpmPid = machine.controller.run().swtpm().processId();
            directory = machine.controller.run().paths().directory;
            // Without this, processes that had already ended for another reason would let the
            // final check pass.
            QVERIFY(processAlive(qemuPid) && processAlive(swtpmPid));
        }
        // The directory has to be gone as soon as the destructor returns, whereas the two
        // processes are given up to 5 seconds to disappear.
        QVERIFY(!QFileInfo::exists(directory));
        QVERIFY(spinUntil([&] { return !processAlive(qemuPid) && !processAlive(swtpmPid); }, 5000));
    }
};

CALVORA_TEST(QEMUBackendControllerTest);
#include "tst_QEMUBackendController.moc"
