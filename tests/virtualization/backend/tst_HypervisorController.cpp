/*
 * Takes HypervisorController through its life, from calls refused on an idle controller to a real
 * QEMU that is started, viewed, paused, resumed, killed and stopped. Guest bundles a temporary
 * HOME, a VM record and a controller: configure prepares the run, start launches it, and the test
 * then compares the controller's state with what QEMU itself answers through run(). The
 * controller's operations are coroutines, which runAsync drives to an outcome within a time limit.
 * Tests that need a state but no emulator use ControllerInState. The log is shared and emptied
 * before each test, because many checks depend on which lines are there and which are not.
 */
#include "TestFiles.h"
#include "host/HostPlatform.h"
#include "AsyncTest.h"
#include "ControllerInState.h"
#include "host/VMConfigurationValidator.h"
#include "HypervisorTestSupport.h"
#include "TestRegistry.h"

#include "display/VNCClient.h"
#include "platform/hypervisor/MachineIdentifier.h"
#include "ui/components/VNCConsoleView.h"
#include "host/CalvoraError.h"
#include "virtualization/backend/VMConfigurationBuilder.h"
#include "virtualization/backend/HypervisorController.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTest>

#include <csignal>
#include <memory>

using namespace calvora;
using namespace calvora::hypervisor;
using namespace calvora::test;

namespace {

// One VM bundle in its own HOME with a controller for it; ends every emulator it started.
struct Guest {
    // Declared first and so destroyed last: the record's files lie below this folder and must
    // outlast the controller that uses them.
    ScopedHome home;
    VMConfiguration record;
    std::unique_ptr<HypervisorController> controller = std::make_unique<HypervisorController>();

    explicit Guest(VMNetworkMode network = VMNetworkMode::nat)
    {
        record = makeRecord(home.storageRoot(), GuestOperatingSystem::linuxARM64);
        record.networkMode = network;
    }
    // The controller goes first, so that it can end its own emulator; whatever still matches
    // afterwards is a leftover. The search is by disk path, which lies in this guest's own HOME,
    // so other emulators on the host are not hit.
    ~Guest()
    {
        controller.reset();
        // Nothing the test started may outlive it.
        for (qint64 pid : processesMatching(record.diskPath())) {
            ::kill(pid_t(pid), SIGKILL);
            qWarning("killed a leftover emulator %lld", pid);
        }
    }

    QEMURun &run() const { return controller->run(); }

    // The guest's screen as the console shows it: a view over a socket the controller opens.
    std::unique_ptr<VNCConsoleView> display() const
    {
        // The socket opener is made from a plain pointer to the controller. Tests declare the view
        // after the Guest, so the view is destroyed first.
        auto view = std::make_unique<VNCConsoleView>(VNCConsoleView::displaySocketsOf(controller.get()));
        view->resize(800, 600);
        view->show();
        view->setFocus();
        return view;
    }

    // Configures anew on each call, so it also serves for a start after an error. A refused
    // configuration throws straight out of here, whereas a failed start is carried in the returned
    // outcome.
    AsyncOutcome<void> configureAndStart()
    {
        controller->configure(record, VMBuildMode::normalBoot, std::nullopt);
        return runAsync(controller->start(), 60000);
    }

    // Asks QEMU, not the controller, so a state that was changed without the emulator following
    // shows up. A failed query gives an empty string, which matches no expected status.
    QString status()
    {
        auto outcome = runAsync(run().execute("query-status"), 10000);
        return outcome.value ? outcome.value->toObject().value("status").toString() : QString();
    }
};

// Takes the expected text from the error class itself, so the tests check which state and
// operation were named. Returning std::string copies the text before the temporary exception is
// gone.
std::string transitionError(VMState from, const char *operation)
{
    return VMStateTransitionError::invalidTransition(from, operation).what();
}

} // namespace

class HypervisorControllerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { DiagnosticLogger::shared().clearForTesting(); }

    void answersTheContractForTheHypervisorLayer()
    {
        HypervisorController controller;
        QCOMPARE(controller.backendType(), VMBackendType::hypervisorLayer);
        QCOMPARE(controller.state(), VMState::poweredOff);
        // No run, no display.
        QCOMPARE(runAsync(controller.openDisplaySocket()).errorText(), std::string("The virtual machine is not running."));
    }

    void startWithoutMachineEndsInError()
    {
        HypervisorController controller;
        const auto outcome = runAsync(controller.start());
        QVERIFY(outcome.finished);
        // The same text is expected twice, in the exception and in the log line.
        const std::string expected =
            CalvoraError::configurationInvalid("Virtual machine is not configured.").what();
        QCOMPARE(outcome.errorText(), expected);
        QCOMPARE(controller.state(), VMState::error);
        QVERIFY(logMentions(QStringLiteral("VM lifecycle error: ") + QString::fromStdString(expected)));
        // The mark for a running operation has to be cleared on failure too, otherwise the next
        // call would be refused as already in progress.
        QVERIFY(!controller.isOperationInProgress());
    }

    void callsTheStateDoesNotAllow_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("operation");
        QTest::newRow("stop while powered off") << int(VMState::poweredOff) << "stop";
        QTest::newRow("pause while powered off") << int(VMState::poweredOff) << "pause";
        QTest::newRow("pause while starting") << int(VMState::starting) << "pause";
        QTest::newRow("pause while paused") << int(VMState::paused) << "pause";
        QTest::newRow("resume while running") << int(VMState::running) << "resume";
        QTest::newRow("start while running") << int(VMState::running) << "start";
    }
    void callsTheStateDoesNotAllow()
    {
        QFETCH(int, state);
        QFETCH(QString, operation);
        // Puts the controller in a state without any emulator, so the refusal can come from the
        // state check alone.
        ControllerInState<HypervisorController> controller;
        controller.putInState(VMState(state));
        // Exactly one of the calls is made. A name other than stop, pause or start falls through
        // to resume, so a misspelt row would test resume.
        QCoro::Task<> task = operation == "stop"    ? controller.stop()
                             : operation == "pause" ? controller.pause()
                             : operation == "start" ? controller.start()
                                                    : controller.resume();
        const auto outcome = runAsync(std::move(task));
        QCOMPARE(outcome.errorText(), transitionError(VMState(state), qPrintable(operation)));
        // A refused call leaves the state as it was; it does not lead to the error state, unlike a
        // start without a configured machine.
        QCOMPARE(controller.state(), VMState(state));
    }

    void pauseAndResumeWithoutMachineChangeNothing()
    {
        ControllerInState<HypervisorController> controller;
        controller.putInState(VMState::running);
        // The state allows pausing but there is no machine behind it: the call ends without an
        // error, and the state stays running because nothing was paused.
        QVERIFY(!runAsync(controller.pause()).error);
        QCOMPARE(controller.state(), VMState::running);
        controller.putInState(VMState::paused);
        QVERIFY(!runAsync(controller.resume()).error);
        QCOMPARE(controller.state(), VMState::paused);
        QVERIFY(!logMentions("VM paused"));
        QVERIFY(!logMentions("VM resumed"));
        // Stop without a machine simply powers off.
        controller.putInState(VMState::running);
        QVERIFY(!runAsync(controller.stop()).error);
        QCOMPARE(controller.state(), VMState::poweredOff);
    }

    void failedConfigureKeepsTheEarlierMachine()
    {
        ScopedHome home;
        const VMConfiguration record = makeRecord(home.storageRoot(), GuestOperatingSystem::linuxARM64);
        HypervisorController controller;
        controller.configure(record, VMBuildMode::normalBoot, std::nullopt);
        // Copies, not references: the comparisons below need the values from before the failed
        // configure.
        const MachineConfiguration description = *controller.machineConfiguration();
        const QEMUMachineSetup run = *controller.preparedRun();
        QCOMPARE(run.name, record.name);
        QCOMPARE(run.serialLog, record.serialLogPath()); // the firmware's words are read for every back end

        VMConfiguration broken = record;
        // An empty name is enough to fail validation. The exception must come before the stored
        // description or prepared run is replaced, or a later start would use a half-changed
        // machine.
        broken.name.clear();
        QVERIFY_THROWS_EXCEPTION(VMConfigurationValidationError,
                                 controller.configure(broken, VMBuildMode::normalBoot, std::nullopt));
        QCOMPARE(*controller.machineConfiguration(), description);
        QCOMPARE(*controller.preparedRun(), run);
        QCOMPARE(controller.state(), VMState::poweredOff);

        // A description built elsewhere replaces the prepared run.
        MachineConfiguration other = description;
        other.cpuCount = 2;
        // This overload takes a finished description without a record or build mode, and the
        // prepared run has to follow it, as the CPU count of 2 shows.
        controller.configure(other);
        QCOMPARE(*controller.machineConfiguration(), other);
        QCOMPARE(controller.preparedRun()->cpuCount, 2);
    }

    void engineRefusingToStartEndsInError()
    {
        Guest guest;
        guest.controller->configure(guest.record, VMBuildMode::normalBoot, std::nullopt);
        // The disk disappears between configuring and starting: QEMU cannot open it and says so.
        QVERIFY(QFile::remove(guest.record.diskPath()));
        const auto outcome = runAsync(guest.controller->start(), 60000);
        QVERIFY(outcome.finished);
        const QString error = QString::fromStdString(outcome.errorText());
        QVERIFY2(error.startsWith("The virtual machine could not be started: QEMU exited with status 1"),
                 qPrintable(error));
        // QEMU's own complaint names the file it could not open, so finding the name here shows
        // that its output reaches the user.
        QVERIFY2(error.contains("disk.img"), qPrintable(error));
        QCOMPARE(guest.controller->state(), VMState::error);
        QVERIFY(logMentions("Starting VM (" + HostPlatform::backendName(VMBackendType::hypervisorLayer) + ")"));
        QVERIFY(logMentions(QStringLiteral("VM lifecycle error: ") + error));
        QVERIFY(!logMentions("VM running"));
        // A failed start has to clean up like a stop does: no run directory and no process stay
        // behind.
        QVERIFY(!QFileInfo::exists(guest.run().paths().directory));
        QVERIFY(processesMatching(guest.record.diskPath()).isEmpty());
    }

    // Start, the display, pause and resume as QEMU sees them, the machine's identity, and stop.
    void runsShowsPausesResumesAndStops()
    {
        Guest guest;
        guest.controller->configure(guest.record, VMBuildMode::normalBoot, std::nullopt);
        AsyncOutcome<void> first;
        // capture leaves the start under way and fills in first when it ends. runAsync would wait
        // for the end here, and the second start would no longer overlap with the first.
        // firstStart keeps the task alive meanwhile.
        auto firstStart = detail::capture<void>(guest.controller->start(), &first);
        // A second start while the first is under way is refused; the first goes on.
        const auto second = runAsync(guest.controller->start());
        QCOMPARE(second.errorText(), std::string(CalvoraError::operationInProgress().what()));
        // Waits for the first start, which must succeed although another call was refused in
        // between.
        QVERIFY(spinUntil([&] { return first.finished; }, 60000));
        QVERIFY2(first.errorText().empty(), first.errorText().c_str());
        QCOMPARE(guest.controller->state(), VMState::running);
        QVERIFY(logMentions("Starting VM (" + HostPlatform::backendName(VMBackendType::hypervisorLayer) + ")"));
        QVERIFY(logMentions("VM running"));

        // Directory and process id are noted while the machine runs, for the checks after stop()
        // that both are gone.
        const QString runDirectory = guest.run().paths().directory;
        const qint64 pid = guest.run().processId();
        QVERIFY(processAlive(pid));

        // The console's view of the machine gets frames.
        auto view = guest.display();
        QVERIFY2(spinUntil([&] { return !view->client()->image().isNull(); }, 90000),
                 qPrintable(view->client()->errorMessage()));

        // The guest sees the stored identifier as its system UUID.
        const auto uuid = runAsync(guest.run().execute("query-uuid"), 10000);
        // Reads the stored file directly and compares it with QEMU's answer, so an identifier that
        // was saved but never passed on would fail here.
        const MachineIdentifier identifier =
            *MachineIdentifier::fromDataRepresentation(readBytes(guest.record.machineIdentifierPath()));
        QCOMPARE(uuid.value->toObject().value("UUID").toString(), identifier.uuid().toString(QUuid::WithoutBraces));

        QCOMPARE(guest.status(), QStringLiteral("running"));
        QVERIFY_OK(runAsync(guest.controller->pause()));
        QCOMPARE(guest.controller->state(), VMState::paused);
        // Both sides are checked after each step: the controller's state above and QEMU's status
        // here.
        QCOMPARE(guest.status(), QStringLiteral("paused"));
        QVERIFY(logMentions("VM paused"));
        QVERIFY_OK(runAsync(guest.controller->resume()));
        QCOMPARE(guest.controller->state(), VMState::running);
        QCOMPARE(guest.status(), QStringLiteral("running"));
        QVERIFY(logMentions("VM resumed"));

        QVERIFY_OK(runAsync(guest.controller->stop(), 20000));
        // The emulator is gone by the time stop() returns, and so are its sockets.
        QCOMPARE(guest.controller->state(), VMState::poweredOff);
        QVERIFY(!processAlive(pid));
        QVERIFY(!QFileInfo::exists(runDirectory));
        const QString log = DiagnosticLogger::shared().formattedLog();
        QVERIFY(log.indexOf("Stopping VM (" + HostPlatform::backendName(VMBackendType::hypervisorLayer) + ")") < log.indexOf("VM stopped"));
        // A stop the controller was asked for must not be logged as a shutdown by the guest, nor
        // as a failure.
        QVERIFY(!log.contains("Guest stopped"));
        QVERIFY(!log.contains("VM stopped with error"));
        // The view's connection ends with the machine.
        QVERIFY(spinUntil([&] { return !view->client()->errorMessage().isEmpty() || view->client()->image().isNull(); }));
    }

    void guestShutdownThroughTheViewPowersOff()
    {
        // Without a network card the firmware does not try network boot and reaches its shell sooner.
        Guest guest(VMNetworkMode::disconnected);
        QVERIFY_OK(guest.configureAndStart());
        const QString runDirectory = guest.run().paths().directory;
        auto display = guest.display();
        VNCConsoleView *view = display.get();
        QVERIFY(spinUntil([&] { return !view->client()->image().isNull(); }, 90000));

        // Typed until the shell has taken it (keys typed before its prompt are lost or run a
        // partial command).
        QVERIFY(spinUntil(
            [&] {
                // Checked before typing, since the guest may have shut down after the previous
                // attempt's wait ran out.
                if (guest.controller->state() != VMState::running) {
                    return true;
                }
                // The UEFI shell's command to shut the machine down.
                QTest::keyClicks(view, "reset -s");
                QTest::keyClick(view, Qt::Key_Return);
                // Gives one attempt 5 seconds to take effect. With the outer limit of 240 seconds
                // that allows about 48 attempts.
                return spinUntil([&] { return guest.controller->state() != VMState::running; }, 5000);
            },
            240000));
        QCOMPARE(guest.controller->state(), VMState::poweredOff);
        // The log tells the endings apart: the guest's own shutdown gives "Guest stopped", without
        // the "Stopping VM" line of a requested stop and without an error.
        QVERIFY(logMentions("Guest stopped"));
        QVERIFY(!logMentions("VM stopped with error"));
        QVERIFY(!logMentions("Stopping VM"));
        QVERIFY(!guest.controller->isOperationInProgress());
        QVERIFY(!QFileInfo::exists(runDirectory));
        // The prepared run stays for the next start.
        QVERIFY(guest.controller->preparedRun());
    }

    void emulatorKilledFromOutsideIsAnError()
    {
        Guest guest;
        QVERIFY_OK(guest.configureAndStart());
        // Noted before the kill, so the cleanup can be checked once the emulator is gone.
        const QString runDirectory = guest.run().paths().directory;
        ::kill(pid_t(guest.run().processId()), SIGKILL);
        // No call is pending here: the controller has to notice the end of the process by itself,
        // and the test keeps the event loop going until it does.
        QVERIFY(spinUntil([&] { return guest.controller->state() == VMState::error; }, 20000));
        QVERIFY(logMentions("VM stopped with error: QEMU was ended by signal 9"));
        QVERIFY(!logMentions("Guest stopped"));
        QVERIFY(!QFileInfo::exists(runDirectory));

        // error allows a new start after configuring again.
        QVERIFY_OK(guest.configureAndStart());
        QCOMPARE(guest.controller->state(), VMState::running);
        QVERIFY_OK(runAsync(guest.controller->stop(), 20000));
    }

    // A frozen emulator answers nothing: each request runs into its time limit, and the state stays
    // what it was (running after a refused pause, paused after a refused resume).
    void refusedPauseAndResumeKeepTheState()
    {
        Guest guest;
        QVERIFY_OK(guest.configureAndStart());
        // SIGSTOP freezes the emulator without ending it, so its connection stays open but gets no
        // replies; killing it would test a lost machine instead.
        const pid_t pid = pid_t(guest.run().processId());
        ::kill(pid, SIGSTOP);
        // The 20 seconds must exceed the controller's own limit for a request, so that the outcome
        // is its "did not answer" error and not the end of the test's wait.
        const auto pause = runAsync(guest.controller->pause(), 20000);
        QVERIFY2(pause.errorText().find("did not answer") != std::string::npos, pause.errorText().c_str());
        QCOMPARE(guest.controller->state(), VMState::running);
        QVERIFY(!guest.controller->isOperationInProgress());
        QVERIFY(!logMentions("VM paused"));
        ::kill(pid, SIGCONT);
        // The same call succeeds once the emulator continues, so a timed-out request leaves the
        // controller usable.
        QVERIFY_OK(runAsync(guest.controller->pause(), 20000));
        QCOMPARE(guest.controller->state(), VMState::paused);
        // The successful pause above has logged "VM paused"; without clearing, the check after the
        // refused resume would find that line.
        DiagnosticLogger::shared().clearForTesting();
        ::kill(pid, SIGSTOP);
        const auto resume = runAsync(guest.controller->resume(), 20000);
        QVERIFY2(resume.errorText().find("did not answer") != std::string::npos, resume.errorText().c_str());
        QCOMPARE(guest.controller->state(), VMState::paused);
        QVERIFY(!logMentions("VM paused"));
        QVERIFY(!logMentions("VM resumed"));
        ::kill(pid, SIGCONT);
        // Stops from the paused state, after the emulator has been let go on so that it can
        // respond.
        QVERIFY_OK(runAsync(guest.controller->stop(), 20000));
        QCOMPARE(guest.controller->state(), VMState::poweredOff);
    }

    void identityAndVariableStoreLastAcrossRuns()
    {
        Guest guest;
        QVERIFY_OK(guest.configureAndStart());
        auto view = guest.display();
        // Let the firmware get as far as drawing, so it has had its chance to write its variables.
        QVERIFY(spinUntil([&] { return !view->client()->image().isNull(); }, 90000));
        QVERIFY_OK(runAsync(guest.controller->stop(), 20000));
        // Read after the stop, when the emulator can no longer write to either file.
        const QByteArray identifier = readBytes(guest.record.machineIdentifierPath());
        const QByteArray store = readBytes(guest.record.efiVariableStorePath());
        QCOMPARE(identifier.size(), 16);
        QVERIFY(!store.isEmpty());

        // Configuring for the second run opens both files as they are.
        guest.controller->configure(guest.record, VMBuildMode::normalBoot, std::nullopt);
        // Compared before the second start, so a difference here would come from configure and not
        // from the guest.
        QCOMPARE(readBytes(guest.record.machineIdentifierPath()), identifier);
        QCOMPARE(readBytes(guest.record.efiVariableStorePath()), store);
        QVERIFY_OK(runAsync(guest.controller->start(), 60000));
        const auto uuid = runAsync(guest.run().execute("query-uuid"), 10000);
        // The second run must report the same UUID as the stored file; an operating system in the
        // guest would otherwise find itself on a different machine.
        QCOMPARE(uuid.value->toObject().value("UUID").toString(),
                 MachineIdentifier::fromDataRepresentation(identifier)->uuid().toString(QUuid::WithoutBraces));
        QVERIFY_OK(runAsync(guest.controller->stop(), 20000));
        QCOMPARE(readBytes(guest.record.machineIdentifierPath()), identifier);
        QCOMPARE(readBytes(guest.record.efiVariableStorePath()), store);
    }
};

CALVORA_TEST(HypervisorControllerTest);
#include "tst_HypervisorController.moc"
