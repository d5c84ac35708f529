/*
 * Exercises the life of a virtual machine through a VMManager: start, pause, resume, stop,
 * installation, reload of the library, and the lock that keeps two managers off one bundle. Most
 * tests build a Fixture, whose manager works on real files in a temporary directory but gets
 * ScriptedController back ends from its factory, so no guest runs. A test sets error texts or
 * delays on a controller, sends a request through the lifecycle, and waits for it with errorOf,
 * where an empty text means success. It then compares the VM, the controller, the library and the
 * files on disk, because a request has to leave all of them in agreement.
 */
#include "AsyncTest.h"
#include "TestRegistry.h"
#include "VMManagerTestSupport.h"

#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"
#include "virtualization/VMManager.h"
#include "virtualization/backend/VMBackendController.h"

#include <QCoroTimer>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QSysInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <optional>

using namespace calvora;
using namespace calvora::test;

namespace {

// A back end without a guest: each step takes a short while and fails when told to.
class ScriptedController : public VMBackendController {
    Q_OBJECT
public:
    explicit ScriptedController(VMBackendType backend) : m_backend(backend) {}

    VMBackendType backendType() const override { return m_backend; }
    QCoro::Task<VMDisplaySocket> openDisplaySocket() override
    {
        throw CalvoraError::internalError(QStringLiteral("This back end shows no display."));
        // Unreachable, but a co_ keyword in the body is what makes this function a coroutine.
        // Without it the exception would leave the call itself instead of reaching the caller
        // through the awaited task.
        co_return {};
    }

    // Throws before it records anything, so configured lists only the accepted calls. Tests use
    // its size to tell whether a request got as far as the back end: a start refused while paused
    // leaves it at 1, a second successful start makes it 2.
    void configure(const VMConfiguration &configuration, VMBuildMode mode, std::optional<QUrl> attachISO) override
    {
        if (!configureError.isEmpty()) {
            throw CalvoraError::internalError(configureError);
        }
        configured.append({configuration, mode, attachISO});
    }
    // Not a coroutine itself: it hands the base class the state to reach and the work to do, and
    // returns the base class's task. State changes, failure handling and logging therefore run
    // through the real base code, and only the work is scripted. The lambda holds this, so the
    // controller must outlive the operation.
    QCoro::Task<> start() override
    {
        return performLifecycleOperation(VMState::running, [this] { return step(startError); });
    }
    QCoro::Task<> stop() override
    {
        return performLifecycleOperation(VMState::poweredOff, [this] { return step(stopError); });
    }
    QCoro::Task<> pause() override { return performPause(true, [this] { return step(pauseError); }); }
    QCoro::Task<> resume() override { return performResume(true, [this] { return step(resumeError); }); }

    // The guest shuts itself down (no failure) or its emulator fails.
    void endByItself(std::optional<QString> failure = std::nullopt) { guestEnded(std::move(failure)); }

    // One accepted configure() call with the arguments it was given, so a test can check the build
    // mode and the attached image as well as the number of calls.
    struct Configure {
        VMConfiguration configuration;
        VMBuildMode mode;
        std::optional<QUrl> attachISO;
    };
    QList<Configure> configured;
    // An empty text lets the step succeed; anything else is thrown as the step's error. A text
    // stays in force until it is cleared, so a test that wants the next attempt to succeed must
    // clear it first.
    QString configureError, startError, stopError, pauseError, resumeError;
    // Length of each step in milliseconds. Tests raise it (300 for a start, 200 for a stop) to
    // keep an operation suspended long enough to act in the middle of it.
    int stepMs = 30;

protected:
    // There is no process or socket behind this back end, so a failed operation leaves nothing to
    // release.
    QCoro::Task<> cleanUpAfterFailure() override { co_return; }
    // The base class puts this in front of the failure text when it logs. A startError of "boom"
    // is thus expected in the log as "VM lifecycle error: boom", while the caller still receives
    // plain "boom".
    QString lifecycleErrorPrefix() const override { return QStringLiteral("VM lifecycle error: "); }

private:
    // Sleeps before it looks at the error, so success and failure both arrive after a real
    // suspension, as they would from a slow back end. The text is taken by value because the
    // coroutine outlives the call, and its copy must not change if the test edits the member
    // meanwhile.
    QCoro::Task<> step(QString error)
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(stepMs));
        if (!error.isEmpty()) {
            throw CalvoraError::internalError(error);
        }
    }

    VMBackendType m_backend;
};

// The order of the members matters: they are destroyed in reverse, so the manager goes first,
// while the list of controllers and the temporary directory it works on still exist.
struct Fixture {
    QTemporaryDir dir;
    // Entries are added and never removed, so the size counts the controllers ever made, even
    // after some are deleted. A deleted controller shows up as a null QPointer instead of a
    // dangling pointer.
    QList<QPointer<ScriptedController>> made;
    std::unique_ptr<VMManager> manager;

    Fixture() { manager = makeManager(); }

    QString root() const { return dir.filePath("Virtual Machines"); }

    // The two flags describe the pretended host: whether QEMU is found and whether the hypervisor
    // is supported. Every manager made here shares the same root directory and the same list of
    // controllers, so a second one can play another process working on the same bundles.
    std::unique_ptr<VMManager> makeManager(bool qemuFound = true, bool hypervisorSupported = true)
    {
        VMManager::Dependencies deps = managerDependencies(root(), qemuFound, hypervisorSupported);
        // Called when a VM first needs a controller, not when the VM is created. That is why an
        // empty list of made controllers proves that a request was refused before it reached a
        // back end. The lambda holds this fixture, so the fixture must outlive the manager.
        deps.controllerFactory = [this](VMBackendType backend) {
            auto *controller = new ScriptedController(backend);
            made.append(controller);
            return controller;
        };
        return std::make_unique<VMManager>(std::move(deps));
    }

    // Runs the creation to its end and returns nullptr if it gave no machine. Without an image the
    // VM has no installation medium, and its installation state is notStarted; with one it is
    // ready. The medium is recorded as an ISO whatever the file name ends in.
    VirtualMachine *create(const QString &name, GuestOperatingSystem guest = GuestOperatingSystem::linuxARM64,
                           std::optional<QString> image = std::nullopt)
    {
        VMConfiguration configuration = smallConfiguration(root(), name, guest);
        if (image) {
            configuration.installationMediaPath = *image;
            configuration.installationMediaType = InstallationMediaType::iso;
        }
        auto outcome = runAsync(manager->bundleOperations().createVirtualMachine(configuration));
        return outcome.value.value_or(nullptr);
    }

    // Makes the controller if the VM has none yet, which adds to the list of made controllers.
    // Tests that expect that list to be empty must not call this first. The cast holds because
    // this fixture's factory makes nothing but ScriptedController objects.
    ScriptedController *controllerOf(VirtualMachine *vm)
    {
        return static_cast<ScriptedController *>(manager->lifecycle().ensureController(vm));
    }

    QString image(const QString &name)
    {
        const QString path = dir.filePath(name);
        writeBytes(path, "installation image");
        return path;
    }
};

// Waits for the task and turns its outcome into one comparable text: empty for success, the
// error's text for a failure. A task that never ends gets a text of its own, so a hang cannot pass
// for success.
QString errorOf(QCoro::Task<> task)
{
    auto outcome = runAsync(std::move(task));
    if (!outcome.finished) {
        return QStringLiteral("<did not finish>");
    }
    return QString::fromStdString(outcome.errorText());
}

// Some error line of the diagnostic log ends with the text.
bool errorLogged(const QString &text)
{
    const QStringList lines = DiagnosticLogger::shared().entries();
    // The line is matched at both ends only, so whatever the logger writes between the level and
    // the message does not matter. The message itself must be complete up to the end of the line.
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QString &line) { return line.startsWith("[ERROR]") && line.endsWith(text); });
}

} // namespace

// Qt Test runs each private slot as a test, with init() before it. A slot that has a twin ending
// in _data runs once for each row of that twin, and QFETCH reads the row's values.
class VMManagerLifecycleTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The logger is shared by the whole process, so entries of an earlier test or row would
    // otherwise be counted or found by tests that search the log.
    void init() { DiagnosticLogger::shared().clearForTesting(); }

    void lifecycleFollowsTheController()
    {
        Fixture f;
        VirtualMachine *vm = f.create("Guest");
        QVERIFY(vm);
        // Placed before the start, so the spy sees the whole cycle. Two changes are expected at
        // the end: to the VM's id on start and to none on stop. Pause and resume must add nothing.
        QSignalSpy idChanged(&f.manager.get()->lifecycle(), &VMLifecycle::activeVMIDChanged);
        QSignalSpy busyChanged(vm, &VirtualMachine::operationInProgressChanged);
        // A leftover error is planted so that the check after the start shows it being cleared,
        // not merely absent.
        vm->setLastError(QString("old failure"));

        QCOMPARE(errorOf(f.manager->lifecycle().start(vm)), QString());
        ScriptedController *controller = f.controllerOf(vm);
        QCOMPARE(f.made.size(), 1);
        QCOMPARE(controller->configured.size(), 1);
        QCOMPARE(controller->configured.constFirst().mode, VMBuildMode::normalBoot);
        QVERIFY(!controller->configured.constFirst().attachISO);
        QCOMPARE(vm->state(), VMState::running);
        QCOMPARE(vm->lastError(), std::nullopt);
        QCOMPARE(f.manager->lifecycle().activeController(), controller);
        QCOMPARE(f.manager->lifecycle().activeVMID(), std::optional<QUuid>(vm->id()));
        // One signal when the operation begins and one when it ends, so an observer sees exactly
        // one busy period for the start.
        QCOMPARE(busyChanged.size(), 2);
        QVERIFY(!vm->operationInProgress());
        const QString bootedAt = readJsonFile(vm->configuration().metadataFilePath()).value("lastBootedAt").toString();
        QVERIFY(decodeRecordDate(bootedAt).has_value());
        // The value in memory is compared with the one decoded from the file. Memory may therefore
        // not hold a finer time than the file keeps, or the two would differ.
        QCOMPARE(f.manager->library().metadata(vm->id())->lastBootedAt, decodeRecordDate(bootedAt));

        QCOMPARE(errorOf(f.manager->lifecycle().pause(vm)), QString());
        QCOMPARE(vm->state(), VMState::paused);
        QCOMPARE(errorOf(f.manager->lifecycle().resume(vm)), QString());
        QCOMPARE(vm->state(), VMState::running);
        QCOMPARE(errorOf(f.manager->lifecycle().stop(vm)), QString());
        QCOMPARE(vm->state(), VMState::poweredOff);
        QCOMPARE(f.manager->lifecycle().activeController(), nullptr);
        QCOMPARE(f.manager->lifecycle().activeVMID(), std::nullopt);
        QCOMPARE(idChanged.size(), 2);
        QVERIFY(!vm->operationInProgress());
        // Start, pause, resume and stop all went through the one controller; none of them replaced
        // it.
        QCOMPARE(f.made.size(), 1);
    }

    // The VM shows its controller's state, read through. The lifecycle's own state stands in only
    // where the controller has not acted (a step before it failed), and no other write changes what
    // a VM shows while its controller runs it.
    void theVMReadsItsStateThroughFromItsController()
    {
        Fixture f;
        VirtualMachine *vm = f.create("Guest");
        ScriptedController *controller = f.controllerOf(vm);
        QCOMPARE(f.manager->lifecycle().controller(vm), controller);

        // configure() runs before the controller's start, so this failure leaves the controller
        // powered off and untouched. The VM must still show an error, which is the case the
        // lifecycle's own state exists for.
        controller->configureError = "The record asks for 100 processors.";
        QCOMPARE(errorOf(f.manager->lifecycle().start(vm)), QString("The record asks for 100 processors."));
        QCOMPARE(controller->state(), VMState::poweredOff);
        QCOMPARE(vm->state(), VMState::error);
        QCOMPARE(vm->lifecycleState(), std::optional<VMState>(VMState::error));

        controller->configureError.clear();
        QList<VMState> shown;
        // Connected after the failed attempt, so the list holds only what the second start shows.
        // The expected sequence is starting, then running: dropping the lifecycle's own error
        // state must not let powered off flash up in between.
        connect(vm, &VirtualMachine::stateChanged, vm, [&shown, vm] { shown.append(vm->state()); });
        QCOMPARE(errorOf(f.manager->lifecycle().start(vm)), QString());
        QCOMPARE(shown, (QList<VMState>{VMState::starting, VMState::running}));
        QCOMPARE(vm->lifecycleState(), std::nullopt);

        // A direct write while the controller runs the guest must not show: the VM stays running
        // and offers no start. Only the controller's own move, made by endByItself() below, brings
        // it to powered off.
        vm->setState(VMState::poweredOff);
        QCOMPARE(vm->state(), VMState::running);
        QVERIFY(!vm->canStart());
        controller->endByItself();
        QCOMPARE(vm->state(), VMState::poweredOff);
        QCOMPARE(shown.constLast(), VMState::poweredOff);
    }

    void secondRequestWhileOneRunsIsRefused()
    {
        Fixture f;
        VirtualMachine *vm = f.create("Guest");
        // Keeps the start suspended for 300 ms while the five refused requests below run. They
        // fail without waiting for a step, so they fit into that time.
        f.controllerOf(vm)->stepMs = 300;
        AsyncOutcome<void> first;
        // The task begins to run at once and goes on to its first suspension, so the VM is already
        // busy when this line returns. The outcome lands in first, and the task object is held for
        // as long as the operation runs.
        auto running = detail::capture<void>(f.manager->lifecycle().start(vm), &first);
        QVERIFY(vm->operationInProgress());
        // These three share one signature, which the loop's list needs to deduce its type. start
        // and beginInstallation also take an optional image, so they are tried separately. In the
        // call below & binds tighter than ->*, so the member is called through the address of the
        // lifecycle.
        for (auto request : {&VMLifecycle::stop, &VMLifecycle::pause, &VMLifecycle::resume}) {
            QCOMPARE(errorOf((&f.manager->lifecycle()->*request)(vm)),
                     QString("Another virtualization operation is already in progress."));
        }
        QCOMPARE(errorOf(f.manager->lifecycle().start(vm)), QString("Another virtualization operation is already in progress."));
        QCOMPARE(errorOf(f.manager->lifecycle().beginInstallation(vm)),
                 QString("Another virtualization operation is already in progress."));
        // The refused requests must not end the busy period that belongs to the first start, nor
        // change the state it is showing.
        QVERIFY(vm->operationInProgress());
        QCOMPARE(vm->state(), VMState::starting);
        QVERIFY(spinUntil([&] { return first.finished; }));
        QCOMPARE(first.errorText(), std::string());
        QCOMPARE(vm->state(), VMState::running);
        QVERIFY(!vm->operationInProgress());
    }

    void startWithAnImageBeforeInstallationChangesNothing()
    {
        Fixture f;
        VirtualMachine *vm = f.create("Guest");
        QCOMPARE(errorOf(f.manager->lifecycle().start(vm, QUrl::fromLocalFile(f.image("x.iso")))),
                 QString("Virtual machine configuration is invalid. Use Install to boot from installation media."));
        QCOMPARE(vm->state(), VMState::poweredOff);
        QVERIFY(!vm->operationInProgress());
        // The refusal comes before a controller is made, so there is no back end that could have
        // been configured with the image.
        QVERIFY(f.made.isEmpty());
    }

    void installedVMStartsWithAnAttachedImage()
    {
        Fixture f;
        VirtualMachine *vm = f.create("Guest");
        // Marks the VM as installed, which is what lets a start accept an image. Without this the
        // same call is refused, as the test before this one shows.
        f.manager->lifecycle().completeInstallation(vm);
        const QUrl image = QUrl::fromLocalFile(f.image("drivers.iso"));
        QCOMPARE(errorOf(f.manager->lifecycle().start(vm, image)), QString());
        // The image travels as an attachment of a normal boot. The build mode must not turn into
        // installation just because an image is present.
        const ScriptedController::Configure &configured = f.controllerOf(vm)->configured.constFirst();
        QCOMPARE(configured.mode, VMBuildMode::normalBoot);
        QCOMPARE(configured.attachISO, std::optional<QUrl>(image));
        QCOMPARE(vm->state(), VMState::running);
    }

    void failuresOfStartAndStopLeaveError_data()
    {
        QTest::addColumn<QString>("failingStep");
        QTest::newRow("configure") << "configure";
        QTest::newRow("start") << "start";
        QTest::newRow("stop") << "stop";
        QTest::newRow("stop while powered off") << "stop powered off";
        QTest::newRow("metadata write after start") << "metadata";
        QTest::newRow("metadata write after start on a full volume") << "metadata on a full volume";
    }
    void failuresOfStartAndStopLeaveError()
    {
        QFETCH(QString, failingStep);
        Fixture f;
        // Declared after the fixture, so it is destroyed before it. The manager has files on this
        // volume, which is why the test drops the manager by hand at the end.
        std::optional<ScopedTmpfs> volume;
        if (failingStep == "metadata on a full volume") {
            // Mounted on the library's root before the VM is created, so the bundle and its
            // metadata.json lie on the small volume. Where mounting is not possible the row is
            // skipped, not failed.
            volume.emplace(f.root(), 4 << 20);
            if (!volume->isMounted()) {
                QSKIP(qPrintable(volume->whyNot()));
            }
        }
        VirtualMachine *vm = f.create("Guest");
        ScriptedController *controller = f.controllerOf(vm);
        QString expected = "boom";
        // stop takes only the VM, while start also takes an optional image, so this pointer type
        // cannot hold start. A null pointer stands for start further down.
        QCoro::Task<> (VMLifecycle::*request)(VirtualMachine *) = &VMLifecycle::stop;
        if (failingStep == "configure") {
            controller->configureError = expected;
        } else if (failingStep == "start") {
            controller->startError = expected;
        } else if (failingStep == "stop") {
            QCOMPARE(errorOf(f.manager->lifecycle().start(vm)), QString());
            controller->stopError = expected;
        } else if (failingStep == "stop powered off") {
            expected = "Cannot stop while virtual machine is powered off.";
        } else if (failingStep == "metadata") {
            // metadata.json cannot be replaced while a directory sits in its place.
            QVERIFY(QFile::remove(vm->configuration().metadataFilePath()));
            QVERIFY(QDir().mkpath(vm->configuration().metadataFilePath() + "/blocker"));
            // The text comes from the failed file operation and is not fixed here, so an empty
            // expectation asks only that some error be reported.
            expected.clear();
        } else {
            // The volume fills up while the guest boots, after the bundle's lock was taken.
            connect(controller, &VMBackendController::stateChanged, this, [&](VMState state) {
                if (state == VMState::starting) {
                    volume->fill();
                }
            });
            expected.clear();
        }
        // Matches both metadata rows, the one with a directory in the way and the one on a full
        // volume.
        const bool metadataFails = failingStep.startsWith("metadata");
        if (failingStep == "configure" || failingStep == "start" || metadataFails) {
            request = nullptr;
        }
        const QString error = request ? errorOf((&f.manager->lifecycle()->*request)(vm)) : errorOf(f.manager->lifecycle().start(vm));
        QVERIFY(!error.isEmpty());
        if (!expected.isEmpty()) {
            QCOMPARE(error, expected);
        }
        QCOMPARE(vm->lastError(), std::optional<QString>(error));
        QVERIFY(!vm->operationInProgress());
        if (volume) {
            QVERIFY2(error.contains("No space left on device"), qPrintable(error));
        }
        if (metadataFails) {
            // The guest did start: the call reports the failed write, and the VM shows the running
            // guest, so it can be stopped (and is not offered a start the controller would refuse).
            QCOMPARE(controller->state(), VMState::running);
            QCOMPARE(vm->state(), VMState::running);
            QVERIFY(vm->canStop() && !vm->canStart());
            // The boot time is kept in memory although writing it to the file failed.
            QVERIFY(f.manager->library().metadata(vm->id())->lastBootedAt.has_value());
            QCOMPARE(errorOf(f.manager->lifecycle().stop(vm)), QString());
            QCOMPARE(vm->state(), VMState::poweredOff);
        } else {
            // A failed configure, start or stop shows as an error. This includes a stop refused
            // because the guest was already off, when the controller itself had nothing to do.
            QCOMPARE(vm->state(), VMState::error);
        }
        f.manager.reset(); // before the volume goes
    }

    // Every refused or failed start reaches the diagnostic log with the sentence the user is shown,
    // once.
    void refusedAndFailedStartsAreLogged_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::newRow("boot image before installation") << "image";
        QTest::newRow("already starting") << "busy";
        QTest::newRow("bundle removed by hand") << "bundle gone";
        QTest::newRow("configuration refused") << "configure";
        QTest::newRow("back end failed") << "start";
        QTest::newRow("installation refused") << "installation";
    }
    void refusedAndFailedStartsAreLogged()
    {
        QFETCH(QString, cause);
        Fixture f;
        VirtualMachine *vm = f.create("Guest");
        ScriptedController *controller = f.controllerOf(vm);
        // Creating the VM may write to the log as well; clearing it here leaves only the lines of
        // the request under test.
        DiagnosticLogger::shared().clearForTesting();
        // start and beginInstallation share this signature, so one call below serves every row.
        // The image stays empty in each row but the first.
        QCoro::Task<> (VMLifecycle::*request)(VirtualMachine *, std::optional<QUrl>) = &VMLifecycle::start;
        std::optional<QUrl> image;
        std::optional<QCoro::Task<>> first;
        QString operation = "Start";
        if (cause == "image") {
            image = QUrl::fromLocalFile(f.image("x.iso"));
        } else if (cause == "busy") {
            // The first start runs up to its first suspension here, so the VM is busy when the
            // second start is sent. Its task is kept, to be awaited at the end.
            first.emplace(f.manager->lifecycle().start(vm));
            QVERIFY(vm->operationInProgress());
        } else if (cause == "bundle gone") {
            QVERIFY(QDir(vm->configuration().storagePath()).removeRecursively());
        } else if (cause == "configure") {
            controller->configureError = "The record asks for 100 processors.";
        } else if (cause == "start") {
            controller->startError = "boom";
        } else {
            // The VM was created without an image and none is passed here, so there is no medium
            // to install from and the request is refused.
            request = &VMLifecycle::beginInstallation;
            operation = "Installation";
        }
        const QString error = errorOf((&f.manager->lifecycle()->*request)(vm, image));
        QVERIFY(!error.isEmpty());
        // Counts the lines that contain the error text, wherever it stands. A back end failure
        // logged by the controller as "VM lifecycle error: boom" contains "boom" and counts as
        // one; a second line from the lifecycle for the same failure would make two and fail the
        // test.
        int mentions = 0;
        for (const QString &line : DiagnosticLogger::shared().entries()) {
            mentions += line.contains(error) ? 1 : 0;
        }
        QCOMPARE(mentions, 1);
        if (cause == "start") {
            // The controller's lifecycle wrapper logged it already.
            QVERIFY(errorLogged("VM lifecycle error: boom"));
        } else {
            QVERIFY2(errorLogged(QString("%1 of “Guest” failed: %2").arg(operation, error)),
                     qPrintable(DiagnosticLogger::shared().formattedLog()));
        }
        // The first start was never meant to fail. Waiting for it shows that the refused one did
        // not disturb it, and lets it end before the fixture is torn down.
        if (first) {
            QCOMPARE(errorOf(std::move(*first)), QString());
        }
    }

    // The hypervisor layer's own controller checks the record against the host's limits before
    // anything runs; its refusal is logged like any other failed start.
    void startRefusedByTheValidatorIsLogged()
    {
        // Built without Fixture, whose factory would put a ScriptedController in place of the
        // controller whose check is tested here. The directory is declared before the manager, so
        // it is removed after the manager is gone.
        QTemporaryDir dir;
        VMManager manager(managerDependencies(dir.filePath("Virtual Machines")));
        auto created = runAsync(manager.bundleOperations().createVirtualMachine(
            smallConfiguration(dir.filePath("Virtual Machines"), "Guest", GuestOperatingSystem::linuxARM64)));
        QVERIFY(created.value);
        VirtualMachine *vm = *created.value;
        VMConfiguration damaged = vm->configuration();
        damaged.cpuCount = 100; // as a damaged file may hold it
        vm->setConfiguration(damaged);
        DiagnosticLogger::shared().clearForTesting();

        const QString error = errorOf(manager.lifecycle().start(vm));
        // The exact sentence belongs to the validator, so only the offending number is looked for.
        // The VM's last error and the log line are then compared with the full text.
        QVERIFY2(error.contains("100"), qPrintable(error));
        QCOMPARE(vm->lastError(), std::optional<QString>(error));
        QCOMPARE(vm->state(), VMState::error);
        QVERIFY2(errorLogged("Start of “Guest” failed: " + error), qPrintable(DiagnosticLogger::shared().formattedLog()));
    }

    void failingPauseOrResumeKeepsLastErrorAndShowsTheControllersState()
    {
        Fixture f;
        VirtualMachine *vm = f.create("Guest");
        ScriptedController *controller = f.controllerOf(vm);
        QCOMPARE(errorOf(f.manager->lifecycle().start(vm)), QString());
        // A refused pause leaves the guest running: the controller and the VM say so (never "Paused"
        // meanwhile), and what the VM offers next (pause again, stop) is what the controller accepts.
        QSignalSpy states(controller, &VMBackendController::stateChanged);
        // The spy was created after the start, so a count of 0 below means the refused pause
        // caused no state change at all, not even a short one to paused and back.
        controller->pauseError = "pause refused";
        QCOMPARE(errorOf(f.manager->lifecycle().pause(vm)), QString("pause refused"));
        QCOMPARE(controller->state(), VMState::running);
        QCOMPARE(vm->state(), VMState::running);
        QCOMPARE(states.size(), 0);
        // Unlike a failed start or stop, a refused pause leaves no last error and no error state.
        // The guest is still running, and the caller already has the error text.
        QCOMPARE(vm->lastError(), std::nullopt);
        QVERIFY(!vm->operationInProgress());
        QVERIFY(vm->canPause() && !vm->canResume());
        controller->pauseError.clear();
        QCOMPARE(errorOf(f.manager->lifecycle().pause(vm)), QString());
        QCOMPARE(vm->state(), VMState::paused);

        // A refused resume leaves it paused.
        controller->resumeError = "resume refused";
        // The mirror of the refused pause: the state the guest is in stays on show, so another
        // resume is possible once the cause is gone.
        QCOMPARE(errorOf(f.manager->lifecycle().resume(vm)), QString("resume refused"));
        QCOMPARE(vm->state(), VMState::paused);
        QCOMPARE(vm->lastError(), std::nullopt);
        controller->resumeError.clear();
        QCOMPARE(errorOf(f.manager->lifecycle().resume(vm)), QString());
        QCOMPARE(vm->state(), VMState::running);
    }

    void stoppingAnotherVMKeepsTheActiveOne()
    {
        Fixture f;
        VirtualMachine *a = f.create("A");
        VirtualMachine *b = f.create("B");
        QCOMPARE(errorOf(f.manager->lifecycle().start(a)), QString());
        QCOMPARE(errorOf(f.manager->lifecycle().start(b)), QString());
        // The most recently started VM is the active one, although the first still runs.
        QCOMPARE(f.manager->lifecycle().activeVMID(), std::optional<QUuid>(b->id()));
        QCOMPARE(errorOf(f.manager->lifecycle().stop(a)), QString());
        // Stopping a VM clears the active one only if it is that VM. Clearing it regardless would
        // lose the running second guest here.
        QCOMPARE(f.manager->lifecycle().activeVMID(), std::optional<QUuid>(b->id()));
        QCOMPARE(f.manager->lifecycle().activeController(), f.controllerOf(b));
        QCOMPARE(f.made.size(), 2);
    }

    void factoryMakesTheControllerOfEachBackEnd()
    {
        // Goes through every value of the enumeration, so each back end is checked for reporting
        // its own type and for beginning powered off.
        for (VMBackendType backend : allCases<VMBackendType>()) {
            std::unique_ptr<VMBackendController> made(VMBackendFactory::makeController(backend));
            QCOMPARE(made->backendType(), backend);
            QCOMPARE(made->state(), VMState::poweredOff);
        }
    }

    void controllerIsKeptWhenTheBackendChanges()
    {
        Fixture f;
        VirtualMachine *vm = f.create("Guest");
        VMBackendController *first = f.manager->lifecycle().ensureController(vm);
        VMConfiguration changed = vm->configuration();
        changed.backend = VMBackendType::qemu;
        vm->setConfiguration(changed);
        // The controller is bound to the VM when it is first made, and a later change of the
        // recorded back end does not replace it. Here the record says qemu while the controller
        // remains the hypervisorLayer one.
        QCOMPARE(f.manager->lifecycle().ensureController(vm), first);
        QCOMPARE(first->backendType(), VMBackendType::hypervisorLayer);
        QCOMPARE(f.made.size(), 1);
    }

    void startOfAPausedGuestIsRefusedBeforeConfiguring()
    {
        Fixture f;
        // The VM gets an image so that its installation state is ready and a medium exists.
        // beginInstallation is then refused because of the pause and not for lack of something to
        // install from.
        VirtualMachine *vm = f.create("Guest", GuestOperatingSystem::linuxARM64, f.image("linux.iso"));
        ScriptedController *controller = f.controllerOf(vm);
        QCOMPARE(errorOf(f.manager->lifecycle().start(vm)), QString());
        QCOMPARE(errorOf(f.manager->lifecycle().pause(vm)), QString());
        // 0 sends a start and 1 an installation; both must give the same refusal. The second pass
        // also shows that the first left nothing behind.
        for (auto request : {0, 1}) {
            const QString error = request == 0 ? errorOf(f.manager->lifecycle().start(vm)) : errorOf(f.manager->lifecycle().beginInstallation(vm));
            QCOMPARE(error, QString("Cannot start while virtual machine is paused."));
            // Still the one call from the first start. Configuring a paused guest again would have
            // changed the back end beneath it.
            QCOMPARE(controller->configured.size(), 1);
            QCOMPARE(controller->state(), VMState::paused);
            QCOMPARE(vm->state(), VMState::paused);
            QCOMPARE(vm->lastError(), std::nullopt);
            QCOMPARE(vm->installationState(), VMInstallationState::ready);
            QVERIFY(!vm->operationInProgress());
        }
        // The guest can still be resumed, so the refused requests did not damage the paused
        // session.
        QCOMPARE(errorOf(f.manager->lifecycle().resume(vm)), QString());
        QCOMPARE(vm->state(), VMState::running);
    }

    void guestThatEndsByItselfIsShownAtOnce_data()
    {
        QTest::addColumn<std::optional<QString>>("failure");
        // An empty optional means that the guest shut down in good order; a text means that its
        // emulator failed. The same value is later compared with the VM's last error, so a clean
        // end must leave none.
        QTest::newRow("guest powers off") << std::optional<QString>();
        QTest::newRow("emulator killed") << std::optional<QString>("QEMU was ended by signal 9 (Killed).");
    }
    void guestThatEndsByItselfIsShownAtOnce()
    {
        QFETCH(std::optional<QString>, failure);
        Fixture f;
        VirtualMachine *a = f.create("A");
        VirtualMachine *b = f.create("B");
        QCOMPARE(errorOf(f.manager->lifecycle().start(a)), QString());
        QCOMPARE(errorOf(f.manager->lifecycle().start(b)), QString());
        ScriptedController *controller = f.controllerOf(b);
        QSignalSpy changed(b, &VirtualMachine::changed);

        // No manager call: the VM follows the controller the moment the guest ends.
        controller->endByItself(failure);
        // Checked directly after the call, without running the event loop, so the change has to
        // reach the VM before endByItself() returns.
        QCOMPARE(b->state(), failure ? VMState::error : VMState::poweredOff);
        QCOMPARE(b->lastError(), failure);
        QVERIFY(!changed.isEmpty());
        QVERIFY(b->canStart() && !b->canStop() && !b->canPause());
        // The VM that ended was the active one. The other guest still runs, but it does not become
        // active in its place.
        QCOMPARE(f.manager->lifecycle().activeVMID(), std::nullopt);
        QCOMPARE(f.manager->lifecycle().activeController(), nullptr);
        QCOMPARE(a->state(), VMState::running);

        // A start runs the guest again and clears the error.
        QCOMPARE(errorOf(f.manager->lifecycle().start(b)), QString());
        QCOMPARE(b->state(), VMState::running);
        QCOMPARE(b->lastError(), std::nullopt);
        // The same controller is configured afresh for each start, so its second run makes this 2.
        QCOMPARE(controller->configured.size(), 2);
        QCOMPARE(f.manager->lifecycle().activeVMID(), std::optional<QUuid>(b->id()));

        // An end reported while a stop is under way is the stop's own.
        controller->stepMs = 200;
        AsyncOutcome<void> stopping;
        auto task = detail::capture<void>(f.manager->lifecycle().stop(b), &stopping);
        // The stop is suspended in its 200 ms step when this report arrives. The stop must still
        // succeed, end in powered off and not error, and leave the reported text off the VM.
        controller->endByItself(QString("ignored"));
        QVERIFY(spinUntil([&] { return stopping.finished; }));
        QCOMPARE(stopping.errorText(), std::string());
        QCOMPARE(b->state(), VMState::poweredOff);
        QCOMPARE(b->lastError(), std::nullopt);
    }

    void failedStartsLeaveTheControllersTextOnTheVM()
    {
        Fixture f;
        VirtualMachine *vm = f.create("Guest");
        ScriptedController *controller = f.controllerOf(vm);
        // The text has to pass unchanged from the failing step to the caller, to the controller's
        // last error and to the VM's, without the prefix used in the log.
        controller->startError = "firmware missing";
        QCOMPARE(errorOf(f.manager->lifecycle().start(vm)), QString("firmware missing"));
        QCOMPARE(controller->lastError(), std::optional<QString>("firmware missing"));
        QCOMPARE(vm->lastError(), controller->lastError());
        QCOMPARE(vm->state(), VMState::error);
        // The controller's own later moves still reach the VM (an emulator exit after the failed start).
        controller->endByItself(QString("later report"));
        QCOMPARE(vm->state(), VMState::poweredOff);
        // The late report moves the state from error to powered off, but its text does not replace
        // the failure that the user was shown first.
        QCOMPARE(vm->lastError(), std::optional<QString>("firmware missing"));
    }

    void reloadKeepsVMsWhoseGuestRuns()
    {
        Fixture f;
        VirtualMachine *running = f.create("Running");
        VirtualMachine *idle = f.create("Idle");
        // The guards turn null when the objects are deleted, so the test can ask whether a VM
        // still exists without touching freed memory. The id of the idle VM is copied for the same
        // reason, since its pointer cannot be used after the reload.
        QPointer<VirtualMachine> runningGuard(running);
        QPointer<VirtualMachine> idleGuard(idle);
        const QUuid idleID = idle->id();
        QCOMPARE(errorOf(f.manager->lifecycle().start(running)), QString());
        QPointer<ScriptedController> controller = f.controllerOf(running);
        // Gives the idle VM a controller too, so the test can show that it is deleted along with
        // its VM.
        QPointer<ScriptedController> idleController = f.controllerOf(idle);
        const QString runningPath = running->configuration().storagePath();

        // Both bundles disappear (moved away and deleted) while one guest runs.
        QVERIFY(QDir().rename(runningPath, f.dir.filePath("elsewhere.vm")));
        QVERIFY(QDir(idle->configuration().storagePath()).removeRecursively());
        QVERIFY(runAsync(f.manager->library().loadVirtualMachines()).finished);
        // Carries out the pending deleteLater() deletions now. Without this the dropped objects
        // could still be alive and the guards would not be null yet.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        // The running VM must be the very same object, not a new one with the same id, because its
        // controller and its observers are tied to it.
        QCOMPARE(f.manager->library().virtualMachines(), QList<VirtualMachine *>{running});
        QVERIFY(runningGuard && controller);
        QCOMPARE(f.manager->lifecycle().ensureController(running), controller.data());
        QVERIFY(f.manager->library().metadata(running->id()).has_value());
        QCOMPARE(f.manager->lifecycle().activeVMID(), std::optional<QUuid>(running->id()));
        // The VM gone with its idle controller and its metadata.
        QVERIFY(!idleGuard && !idleController);
        QVERIFY(!f.manager->library().virtualMachine(idleID));
        QCOMPARE(f.manager->library().metadata(idleID), std::nullopt);

        // The kept VM still follows its controller and can be stopped.
        QCOMPARE(errorOf(f.manager->lifecycle().pause(running)), QString());
        QCOMPARE(running->state(), VMState::paused);
        QCOMPARE(errorOf(f.manager->lifecycle().stop(running)), QString());
        QCOMPARE(running->state(), VMState::poweredOff);
        // Once stopped, a reload lets it go too.
        QVERIFY(runAsync(f.manager->library().loadVirtualMachines()).finished);
        // Now that no guest runs, nothing holds the VM whose bundle is missing. The reload drops
        // it, and this line completes the deletion of the VM and its controller.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(f.manager->library().virtualMachines().isEmpty());
        QVERIFY(!runningGuard && !controller);
    }

    void reloadWhileAGuestRunsFollowsAMovedBundle()
    {
        Fixture f;
        VirtualMachine *vm = f.create("Guest");
        QCOMPARE(errorOf(f.manager->lifecycle().start(vm)), QString());
        const VMConfiguration before = vm->configuration();
        const QString moved = f.root() + "/Renamed.vm";
        // The bundle is renamed within the library's root, so the reload finds it under a new path
        // while its guest runs.
        QVERIFY(QDir().rename(before.storagePath(), moved));
        QVERIFY(runAsync(f.manager->library().loadVirtualMachines()).finished);

        QCOMPARE(f.manager->library().virtualMachines(), QList<VirtualMachine *>{vm});
        QCOMPARE(vm->state(), VMState::running);
        QCOMPARE(vm->configuration().storagePath(), moved);
        // Built from the old configuration with only the storage directory taken over, so the
        // comparison fails if the reload changed anything else.
        VMConfiguration expected = before;
        expected.storageDirectory = vm->configuration().storageDirectory;
        QCOMPARE(vm->configuration(), expected);
        QCOMPARE(errorOf(f.manager->lifecycle().stop(vm)), QString());
        // Writes metadata after the move. The result has to land in the renamed bundle, and the
        // old path must not come back into being.
        f.manager->lifecycle().completeInstallation(vm);
        QCOMPARE(readJsonFile(moved + "/metadata.json").value("installationState").toString(), QString("completed"));
        QVERIFY(!QFileInfo::exists(before.storagePath()));
    }

    void unavailableBackEndRefusesBeforeAnythingChanges_data()
    {
        // The guest system travels as an int and is cast back when the row is read.
        QTest::addColumn<int>("guest");
        QTest::addColumn<bool>("install");
        QTest::addColumn<QString>("error");
        const int windows = int(GuestOperatingSystem::windows11ARM64);
        const int linuxGuest = int(GuestOperatingSystem::linuxARM64);
        const QString qemuMissing = "QEMU dependencies are missing: qemu-system-aarch64, swtpm";
        const QString unsupported = "Virtualization is unavailable on this computer.";
        QTest::newRow("start without QEMU") << windows << false << qemuMissing;
        QTest::newRow("install without QEMU") << windows << true << qemuMissing;
        QTest::newRow("start without hypervisor") << linuxGuest << false << unsupported;
        QTest::newRow("install without hypervisor") << linuxGuest << true << unsupported;
    }
    void unavailableBackEndRefusesBeforeAnythingChanges()
    {
        QFETCH(int, guest);
        QFETCH(bool, install);
        QFETCH(QString, error);
        Fixture f;
        QVERIFY(f.create("Guest", GuestOperatingSystem(guest), f.image("setup.iso")));
        // The same library on a host where the back end has gone.
        const bool windows = GuestOperatingSystem(guest) == GuestOperatingSystem::windows11ARM64;
        // Takes away only the back end that this guest needs: for Windows qemuFound is false and
        // the hypervisor true, for Linux the other way round. The VM was created by the first
        // manager while both were present, so the new one has to load it from disk.
        f.manager = f.makeManager(!windows, windows);
        QVERIFY(runAsync(f.manager->library().loadVirtualMachines()).finished);
        VirtualMachine *vm = f.manager->library().virtualMachines().constFirst();
        const QString text = install ? errorOf(f.manager->lifecycle().beginInstallation(vm)) : errorOf(f.manager->lifecycle().start(vm));
        // Only the beginning is compared, because the message may go on after the listed part.
        QVERIFY2(text.startsWith(error), qPrintable(text));
        QCOMPARE(vm->state(), VMState::poweredOff);
        QCOMPARE(vm->installationState(), VMInstallationState::ready);
        QCOMPARE(vm->lastError(), std::nullopt);
        QVERIFY(!vm->operationInProgress());
        // The list is shared with the first manager, so it shows that neither creating the VM nor
        // the refused request made a controller.
        QVERIFY(f.made.isEmpty());
    }

    // ---- Installation ----

    void installationOnTheQEMUPathRecordsTheImageUsed()
    {
        Fixture f;
        VirtualMachine *vm = f.create("Windows", GuestOperatingSystem::windows11ARM64, f.image("configured.iso"));
        QVERIFY(vm);
        const QString override = f.image("override.img");
        // The VM already has a configured image, and this call names another. The override has to
        // win at the back end, in the VM's configuration and in config.json.
        QCOMPARE(errorOf(f.manager->lifecycle().beginInstallation(vm, QUrl::fromLocalFile(override))), QString());
        ScriptedController *controller = f.controllerOf(vm);
        QCOMPARE(controller->configured.size(), 1);
        QCOMPARE(controller->configured.constFirst().mode, VMBuildMode::installation);
        QCOMPARE(controller->configured.constFirst().attachISO, std::optional<QUrl>(QUrl::fromLocalFile(override)));
        QCOMPARE(vm->state(), VMState::running);
        QCOMPARE(vm->installationState(), VMInstallationState::inProgress);
        QCOMPARE(f.manager->lifecycle().activeVMID(), std::optional<QUuid>(vm->id()));
        QVERIFY(!vm->operationInProgress());
        QCOMPARE(vm->configuration().installationMediaPath, std::optional<QString>(override));

        const QJsonObject config = readJsonFile(vm->configuration().configFilePath());
        QCOMPARE(config.value("installationMediaPath").toString(), override);
        // The file is called override.img, yet the medium is recorded as iso: the recorded type
        // does not follow the file name.
        QCOMPARE(config.value("installationMediaType").toString(), QString("iso"));
        const QJsonObject metadata = readJsonFile(vm->configuration().metadataFilePath());
        QCOMPARE(metadata.value("installationState").toString(), QString("inProgress"));
        QVERIFY(metadata.contains("lastBootedAt"));
        QVERIFY(logContains("Started installation for Windows"));

        // Installation can be marked complete only when the VM is powered off, so the guest is
        // stopped first.
        QCOMPARE(errorOf(f.manager->lifecycle().stop(vm)), QString());
        f.manager->lifecycle().completeInstallation(vm);
        QCOMPARE(vm->installationState(), VMInstallationState::completed);
        QVERIFY(!vm->needsInstallation() && !vm->canInstall());
        // A finished installation cannot be repeated. The VM says so through canInstall(), and the
        // request itself is refused as well.
        QCOMPARE(errorOf(f.manager->lifecycle().beginInstallation(vm)),
                 QString("Virtual machine configuration is invalid. This virtual machine is already installed."));
    }

    void installationRefusalsChangeNothing_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("image deleted since creation") << "deleted";
        QTest::newRow("no image at all") << "none";
        QTest::newRow("override missing") << "override missing";
    }
    void installationRefusalsChangeNothing()
    {
        QFETCH(QString, situation);
        Fixture f;
        const QString image = f.image("gone.iso");
        VirtualMachine *vm = situation == "none" ? f.create("Guest") : f.create("Guest", GuestOperatingSystem::linuxARM64, image);
        // Depends on the row: without an image the VM is not ready to install. The state is
        // therefore remembered and compared instead of being written out.
        const VMInstallationState before = vm->installationState();
        std::optional<QUrl> override;
        if (situation == "deleted") {
            QVERIFY(QFile::remove(image));
        } else if (situation == "override missing") {
            override = QUrl::fromLocalFile(f.dir.filePath("missing.iso"));
        }
        // The raw bytes are compared afterwards, so even rewriting the file with the same meaning
        // but another layout would be noticed.
        const QByteArray metadataBefore = readBytes(vm->configuration().metadataFilePath());
        QCOMPARE(errorOf(f.manager->lifecycle().beginInstallation(vm, override)), QString("Installation media could not be opened."));
        QCOMPARE(vm->state(), VMState::poweredOff);
        QCOMPARE(vm->installationState(), before);
        QVERIFY(!vm->operationInProgress());
        QVERIFY(f.made.isEmpty());
        QCOMPARE(readBytes(vm->configuration().metadataFilePath()), metadataBefore);
    }

    void failedInstallationBootGoesBackToReady()
    {
        Fixture f;
        VirtualMachine *vm = f.create("Windows", GuestOperatingSystem::windows11ARM64, f.image("win.iso"));
        f.controllerOf(vm)->startError = "firmware missing";
        QCOMPARE(errorOf(f.manager->lifecycle().beginInstallation(vm)), QString("firmware missing"));
        QCOMPARE(vm->state(), VMState::error);
        // The failed boot is undone for the installation, which returns to ready so that it can be
        // tried again, while the VM's own state keeps the error. The file has to say the same, or
        // a reload would show an installation still in progress.
        QCOMPARE(vm->installationState(), VMInstallationState::ready);
        QCOMPARE(vm->lastError(), std::optional<QString>("firmware missing"));
        QVERIFY(!vm->operationInProgress());
        QCOMPARE(readJsonFile(vm->configuration().metadataFilePath()).value("installationState").toString(),
                 QString("ready"));
    }

    // Two managers over one bundle stand for two Calvora processes: the one that runs the VM holds
    // the bundle's lock, the other is refused before its controller is even made.
    void aBundleIsRunByOneManagerAtATime()
    {
        Fixture f;
        VirtualMachine *vm = f.create("Guest");
        const QString lockPath = vm->configuration().storagePath() + "/" + VMLifecycle::bundleLockFileName();
        std::unique_ptr<VMManager> other = f.makeManager();
        // The second manager learns of the bundle by reading the library from disk. It thus has
        // its own object for the same VM, here called twin.
        runAsync(other->library().loadVirtualMachines());
        QCOMPARE(other->library().virtualMachines().size(), 1);
        VirtualMachine *twin = other->library().virtualMachines().first();

        QCOMPARE(errorOf(f.manager->lifecycle().start(vm)), QString());
        QVERIFY(QFileInfo::exists(lockPath));
        // Both managers add to this one list, so a controller made by the refused manager would
        // raise the count.
        const qsizetype controllersBefore = f.made.size();
        const QByteArray configBefore = readBytes(vm->configuration().configFilePath());
        for (const bool install : {false, true}) {
            // The installation is given an image because the VM has none of its own; otherwise it
            // could be refused for the missing medium before the lock came into play.
            const QString error = install ? errorOf(other->lifecycle().beginInstallation(twin, QUrl::fromLocalFile(f.image("a.iso"))))
                                          : errorOf(other->lifecycle().start(twin));
            QCOMPARE(error, QString("“Guest” is running in another Calvora."));
            // This refusal is kept on the VM, unlike the one for a paused guest, which leaves the
            // last error empty.
            QCOMPARE(twin->lastError(), std::optional<QString>(error));
            QVERIFY(!twin->operationInProgress());
        }
        QCOMPARE(f.made.size(), controllersBefore);
        // beginInstallation records the image it uses in config.json. Unchanged bytes show that
        // the refused one stopped before writing to a bundle that another manager is using.
        QCOMPARE(readBytes(vm->configuration().configFilePath()), configBefore);
        QCOMPARE(vm->state(), VMState::running);

        // Once the first one's guest is off, the other may run it.
        QCOMPARE(errorOf(f.manager->lifecycle().stop(vm)), QString());
        QVERIFY(!QFileInfo::exists(lockPath));
        QCOMPARE(errorOf(other->lifecycle().start(twin)), QString());
        // The roles are now reversed: the manager that ran the guest first is refused while the
        // other holds the lock.
        QCOMPARE(errorOf(f.manager->lifecycle().start(vm)), QString("“Guest” is running in another Calvora."));
        // A guest that ends by itself gives the lock back too.
        static_cast<ScriptedController *>(other->lifecycle().ensureController(twin))->endByItself();
        // Checked with no wait in between, so the lock has to be gone by the time endByItself()
        // returns.
        QVERIFY(!QFileInfo::exists(lockPath));
        QCOMPARE(errorOf(f.manager->lifecycle().start(vm)), QString());
        QCOMPARE(errorOf(f.manager->lifecycle().stop(vm)), QString());
    }

    // A lock left by a Calvora that was killed names a process that is gone: the next start takes it.
    void aLockLeftByAKilledProcessIsTakenOver()
    {
        Fixture f;
        VirtualMachine *vm = f.create("Guest");
        QProcess gone;
        // A short command is run to its end only to get the number of a process that existed and
        // is now gone.
        gone.start("true", {});
        QVERIFY(gone.waitForStarted());
        const qint64 deadPID = gone.processId();
        QVERIFY(gone.waitForFinished());
        const QString lockPath = vm->configuration().storagePath() + "/" + VMLifecycle::bundleLockFileName();
        // Writes the lock by hand: process number, program name and host name, each on its own
        // line. The host name is that of this machine, so the number refers to a process here and
        // can be found to be gone.
        QVERIFY(writeBytes(lockPath, QByteArray::number(deadPID) + "\ncalvora\n" + QSysInfo::machineHostName().toUtf8() + "\n"));
        QCOMPARE(errorOf(f.manager->lifecycle().start(vm)), QString());
        // The first line now holds this process's number, so the start replaced the old lock
        // instead of merely ignoring it.
        QVERIFY(readBytes(lockPath).startsWith(QByteArray::number(QCoreApplication::applicationPid()) + "\n"));
        QCOMPARE(errorOf(f.manager->lifecycle().stop(vm)), QString());
        QVERIFY(!QFileInfo::exists(lockPath));
    }

    void aBundleRemovedByHandIsMissingNotRecreated_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("wholeBundle");
        QTest::newRow("start, bundle gone") << "start" << true;
        QTest::newRow("start, config.json gone") << "start" << false;
        QTest::newRow("save, bundle gone") << "save" << true;
        QTest::newRow("save, config.json gone") << "save" << false;
        QTest::newRow("install, bundle gone") << "install" << true;
    }

    void aBundleRemovedByHandIsMissingNotRecreated()
    {
        QFETCH(QString, operation);
        QFETCH(bool, wholeBundle);
        Fixture f;
        // Installation needs a medium, so that row gets an image. Otherwise the request could fail
        // for lack of one and never show how a missing bundle is reported.
        VirtualMachine *vm = operation == "install"
                                 ? f.create("Guest", GuestOperatingSystem::windows11ARM64, f.image("win.iso"))
                                 : f.create("Guest");
        QVERIFY(vm);
        const VMConfiguration configuration = vm->configuration();
        // The path that is removed is also the one the message must name: the bundle's directory
        // if all of it is gone, config.json if only that file is.
        const QString gone = wholeBundle ? configuration.storagePath() : configuration.configFilePath();
        QVERIFY(wholeBundle ? QDir(gone).removeRecursively() : QFile::remove(gone));
        const qsizetype controllersBefore = f.made.size();

        QString error;
        if (operation == "start") {
            error = errorOf(f.manager->lifecycle().start(vm));
        } else if (operation == "install") {
            error = errorOf(f.manager->lifecycle().beginInstallation(vm));
        } else {
            // saveConfiguration is an ordinary call that throws, not a task, so errorOf cannot be
            // used and the text is taken from the exception.
            try {
                f.manager->library().saveConfiguration(vm);
            } catch (const std::exception &failure) {
                error = QString::fromUtf8(failure.what());
            }
        }
        const QString expected = QString("The files of “Guest” are missing: %1 no longer exists.").arg(gone);
        QCOMPARE(error, expected);
        QCOMPARE(vm->lastError(), std::optional<QString>(expected));
        // A save or a start that quietly wrote the missing path again would leave a bundle without
        // its other contents, so the path must still be absent.
        QVERIFY(!QFileInfo::exists(gone));
        // Checked only when the whole bundle was removed. If just config.json is gone, the EFI
        // variable store may rightly still be there.
        QVERIFY(!QFileInfo::exists(configuration.efiVariableStorePath()) || !wholeBundle);
        QCOMPARE(f.made.size(), controllersBefore);
        // None of the controllers may have been configured. An entry can be null if its controller
        // was deleted, and as_const keeps the loop from copying the shared list.
        for (const ScriptedController *controller : std::as_const(f.made)) {
            QVERIFY(!controller || controller->configured.isEmpty());
        }
        QVERIFY(!vm->operationInProgress());
    }

    void completeInstallationNeedsAPoweredOffVM()
    {
        Fixture f;
        VirtualMachine *vm = f.create("Guest");
        QCOMPARE(errorOf(f.manager->lifecycle().start(vm)), QString());
        try {
            f.manager->lifecycle().completeInstallation(vm);
            QFAIL("expected a refusal");
        } catch (const CalvoraError &error) {
            QCOMPARE(QString(error.what()), QString("Virtual machine configuration is invalid. Stop the virtual "
                                                    "machine before marking installation complete."));
        }
        // The refusal must come before anything is changed. The VM was created without an image,
        // so its state is still notStarted and not completed.
        QCOMPARE(vm->installationState(), VMInstallationState::notStarted);
        QCOMPARE(errorOf(f.manager->lifecycle().stop(vm)), QString());
        f.manager->lifecycle().completeInstallation(vm);
        const QJsonObject metadata = readJsonFile(vm->configuration().metadataFilePath());
        QCOMPARE(metadata.value("installationState").toString(), QString("completed"));
        QVERIFY(decodeRecordDate(metadata.value("installationCompletedAt").toString()).has_value());
        QVERIFY(metadata.contains("lastBootedAt")); // kept from the earlier start
        QVERIFY(logContains("Marked installation complete for Guest"));
    }
};

// Registers the class with the test runner. The generated moc source is included after it because
// the Q_OBJECT classes are defined in this source file, and the generated code needs their full
// definitions.
CALVORA_TEST(VMManagerLifecycleTest);
#include "tst_VMManagerLifecycle.moc"
