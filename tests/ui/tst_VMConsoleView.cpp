/*
 * Checks the console window of a virtual machine against a scripted back end and a fake VNC server
 * instead of a real guest. The Console helper writes one bundle, loads it through a manager whose
 * factory returns ScriptedController, and opens the view on it. Tests either set the machine's
 * state directly to see panel and bar follow, or run lifecycle operations, after which the view
 * asks the controller for a display socket that leads to the fake server. FakeController's reset
 * counter and stop failure are static, so tests compare the first with a starting value and clear
 * the second.
 */
#include "LibraryFixture.h"
#include "TestRegistry.h"

#include "AsyncTest.h"
#include "FakeRfbServer.h"
#include "display/VNCClient.h"

#include "ui/AppState.h"
#include "app/WindowManager.h"
#include "ui/WindowRouter.h"
#include "models/VirtualMachine.h"
#include "host/HostPlatform.h"
#include "ui/VMConsoleView.h"
#include "ui/components/ContentUnavailableView.h"
#include "ui/components/VMStateBadge.h"
#include "ui/components/VNCConsoleView.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace calvora;
using namespace calvora::test;

namespace {

// A connected TCP socket to `port` on the loopback address (-1 when nobody listens).
int connectToLoopbackPort(quint16 port)
{
    // SOCK_CLOEXEC keeps the descriptor out of any process the program starts. Port and address
    // are stored in network byte order, which is what htons and htonl are for.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The descriptor is closed before the throw, so a refused connection leaks nothing, and the
    // exception carries a sentence that a screen can show.
    if (::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(descriptor);
        throw CalvoraError::internalError(QStringLiteral("Nobody listens on port %1.").arg(port));
    }
    // The descriptor is handed over open, and closing it becomes the receiver's task.
    return descriptor;
}

// The shared fake back end, of the VM's own type, reporting the display the test sets.
class ScriptedController : public FakeController {
public:
    explicit ScriptedController(VMBackendType type) : m_type(type) {}

    VMBackendType backendType() const override { return m_type; }

    // Held while the test holds `holdSocket`; then a connection to the loopback `port` (a fake VNC
    // server) where there is one, else the failure `socketFailure`.
    QCoro::Task<VMDisplaySocket> openDisplaySocket() override
    {
        // Counted before any waiting, so a test can see that the screen has asked while the answer
        // is still held back.
        ++socketsAsked;
        // The wait gives control back to the event loop every 20 ms, which keeps the window alive
        // meanwhile. `port` and `socketFailure` are read only after the loop, so a test may still
        // change them while it holds the socket.
        while (holdSocket) {
            co_await delay(20);
        }
        if (!port) {
            throw CalvoraError::internalError(socketFailure);
        }
        co_return VMDisplaySocket{connectToLoopbackPort(quint16(*port)), std::nullopt, true};
    }

    // The guest ends with a failure, as an emulator that crashed.
    void failByItself(const QString &failure) { guestEnded(failure); }

    // Used only while `port` is empty; tests compare the screen's text with this same field.
    QString socketFailure = QStringLiteral("There is no display.");
    bool holdSocket = false;
    int socketsAsked = 0;
    // Empty means that each request fails with `socketFailure`. A value stays set from one run of
    // the guest to the next, so a test with a second server has to replace it before starting
    // again.
    std::optional<qint64> port;

private:
    VMBackendType m_type;
};

// One library with one VM, and its console.
struct Console {
    // The order of these members matters at destruction: the view goes first, then the application
    // state it points to, and last the temporary folders. `vm` is a plain pointer to an entry of
    // the loaded library and is not deleted here.
    LibraryFixture library;
    std::unique_ptr<AppState> appState;
    VirtualMachine *vm = nullptr;
    std::unique_ptr<VMConsoleView> view;

    // `media` gives the VM an installation image (a file that exists).
    Console(GuestOperatingSystem guest, bool media, bool qemuFound)
    {
        VMConfiguration configuration = library.addBundle("Console VM", guest);
        if (media) {
            const QString iso = library.home.path() + "/install.iso";
            QFile file(iso);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The image only has to be a file that exists, so zero bytes will do. The file is
            // closed at the end of this block, before the library is loaded.
            file.write(QByteArray(4096, '\0'));
            configuration.installationMediaPath = iso;
            configuration.installationMediaType = InstallationMediaType::iso;
            // The changed configuration is written back because the manager learns about the
            // bundle from disk; a change in the local copy alone would never reach it.
            VMStorage(library.root()).save(configuration);
        }
        VMManager::Dependencies deps;
        deps.storage = VMStorage(library.root());
        // Fixed capabilities take the place of what the host would report, so these values do not
        // change with the machine that runs the tests.
        deps.hypervisorCapabilities =
            std::make_shared<hypervisor::FixedHypervisorCapabilities>(true, 1, 8, 128ULL << 20, 16 * kGiB);
        deps.systemInfoService = SystemInfoService(deps.hypervisorCapabilities);
        // The default service looks at the host itself. The other one is given a folder that does
        // not exist and an empty prefix, so it finds no tools even on a host that has QEMU
        // installed.
        deps.qemuDependencyService = qemuFound ? QEMUDependencyService()
                                               : QEMUDependencyService({"/nowhere"}, library.emptyPrefix.path());
        // Whatever back end a machine asks for, it gets a ScriptedController told to report that
        // type. The cast in controller() relies on this.
        deps.controllerFactory = [](VMBackendType type) -> VMBackendController * { return new ScriptedController(type); };
        appState = std::make_unique<AppState>(std::make_unique<VMManager>(std::move(deps)));
        LibraryFixture::load(appState->vmManager());
        // Looked up by id after the load, since the library's own object is the one that the view
        // and the lifecycle act on.
        vm = appState->vmManager()->library().virtualMachine(configuration.id);
        QVERIFY(vm);
        view = std::make_unique<VMConsoleView>(vm->id(), appState.get());
        view->resize(1000, 700);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    }

    ScriptedController *controller() const
    {
        // The static cast holds because the factory above creates nothing but ScriptedController.
        // Tests set the port or failure here before starting the VM, so the lifecycle has to keep
        // using this same object.
        return static_cast<ScriptedController *>(appState->vmManager()->lifecycle().ensureController(vm));
    }
    QStringList panelActions() const
    {
        QStringList titles;
        // Titles come in the panel's own order, and callers compare whole lists, so a swapped or
        // additional button fails as well.
        for (QPushButton *button : view->statusPanel()->actions()) {
            titles << button->text();
        }
        return titles;
    }
    QPushButton *panelAction(const QString &title) const
    {
        // The title must match in full, so "Install" does not find "Install Windows", and a
        // missing button gives null. Callers look a button up afresh for each click, because the
        // panel's actions change with the state.
        for (QPushButton *button : view->statusPanel()->actions()) {
            if (button->text() == title) {
                return button;
            }
        }
        return nullptr;
    }
    void run(QCoro::Task<> task) const
    {
        // Ten seconds are allowed for the task. Both conditions are needed: a task that ran out of
        // time has not finished, and one that finished may still have ended with an error.
        const auto outcome = runAsync(std::move(task), 10000);
        QVERIFY2(outcome.finished && !outcome.error, outcome.errorText().c_str());
    }

    // Starts the VM with its display on `server` and shows `picture` there; the guest's screen view.
    VNCConsoleView *showGuest(FakeRfbServer &server, const QImage &picture, const QByteArray &extra = QByteArray())
    {
        // The port is set before the start, because the view asks for its socket once the guest
        // runs. The VM must therefore be off when this is called, and the server must outlive the
        // run.
        ScriptedController *scripted = controller();
        scripted->port = server.port();
        run(appState->vmManager()->lifecycle().start(vm));
        auto *screen = view->screenView();
        // The handshake announces the picture's size as the desktop size. A short answer from the
        // client, or no screen at all, gives null, which callers check before using the result.
        if (!screen || server.handshake(picture.width(), picture.height()).size() != FakeRfbServer::clientSetupBytes) {
            return nullptr;
        }
        // The header announces a single rectangle, so `extra` is not part of this update and has
        // to consist of complete messages of its own.
        server.write(FakeRfbServer::updateHeader(1) + FakeRfbServer::rawRect(0, 0, picture) + extra);
        // After an update the client asks for the next one, and such a request is 10 bytes long in
        // the RFB protocol. Reading it here means that later reads in a test begin with the bytes
        // its own actions cause.
        if (!UpdateRequest::parse(server.read(10)).valid || !spinUntil([&] { return screen->isShowingPicture(); })) {
            return nullptr;
        }
        return screen;
    }
};

QImage patterned(QSize size)
{
    // Each colour channel depends on the position, so a shifted or scaled picture gives other
    // values. Pixel (1599, 1199) has red 1599 & 255 = 63, green 1199 & 255 = 175 and blue 1917201
    // & 255 = 17.
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            image.setPixel(x, y, qRgb(x & 0xff, y & 0xff, (x * y) & 0xff));
        }
    }
    return image;
}

bool insideScreen(const QRect &geometry, const QWidget *widget)
{
    // The available geometry leaves out space the desktop reserves, such as panels. The rectangle
    // has to fit as a whole on the widget's own screen; a partial overlap is not enough.
    return widget->screen()->availableGeometry().contains(geometry);
}

} // namespace

// QTest keeps column values as QVariant, so types used with addColumn and QFETCH must be known to
// the meta-type system. The declarations stand at global scope, outside the anonymous namespace,
// as the macro requires.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(QMargins)
Q_DECLARE_METATYPE(GuestOperatingSystem)

// The console window's content for each state of its VM, and its controls.
class VMConsoleViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QTest pairs this with the test of the same name without "_data" and runs that test once for
    // each row. The values of a row must follow the order and the exact types of the columns added
    // here.
    void statusPanelAndControlBarFollowTheVM_data()
    {
        QTest::addColumn<GuestOperatingSystem>("guest");
        QTest::addColumn<bool>("media");
        QTest::addColumn<bool>("qemuFound");
        QTest::addColumn<VMInstallationState>("installation");
        QTest::addColumn<VMState>("state");
        QTest::addColumn<std::optional<QString>>("lastError");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("actions");
        // Bar: Install shown, then Start, Pause, Resume, Stop enabled, as 0/1.
        QTest::addColumn<QString>("bar");

        using S = VMState;
        using I = VMInstallationState;
        const auto linux = GuestOperatingSystem::linuxARM64;
        const auto windows = GuestOperatingSystem::windows11ARM64;
        const auto other = GuestOperatingSystem::otherARM64;
        // A typed empty value: the column expects std::optional<QString>, and a bare std::nullopt
        // would have another type.
        const std::optional<QString> none;
        const QString off = "Virtual Machine is Off";
        const QString installWindows = "Install boots your Windows ISO with QEMU, virtual TPM, and UEFI.";
        const QString installLinux = "Install boots the installation image of your Linux distribution.";
        const QString installOther = "Install boots the installation image of your operating system.";
        const QString startHint = "Start the virtual machine to view its display.";
        // Taken from the platform code rather than spelled out, because the advice on installing
        // the tools depends on the host.
        const QString hint = HostPlatform::current().installHint;
        // Only a Windows guest is told about Windows.
        QTest::newRow("linux, off, needs installation") << linux << true << false << I::ready << S::poweredOff << none
                                                        << off << installLinux << QStringList{"Install"} << "10000";
        // `qemuFound` is false here, yet the panel shows the ordinary text: a guest that does not
        // run on QEMU is not told about missing tools.
        QTest::newRow("other, off, needs installation") << other << true << false << I::ready << S::poweredOff << none
                                                        << off << installOther << QStringList{"Install"} << "10000";
        // While an installation is pending and there is media, Install takes the place of Start
        // both in the panel and in the bar, hence "10000".
        QTest::newRow("windows, off, needs installation")
            << windows << true << true << I::ready << S::poweredOff << none << off << installWindows
            << QStringList{"Install Windows"} << "10000";
        // An installation that was begun can be booted again or declared finished, so the panel
        // offers two actions. The bar still shows Install alone.
        QTest::newRow("windows, installing, off")
            << windows << true << true << I::inProgress << S::poweredOff << none << off << installWindows
            << QStringList{"Install Windows", "Finish Install"} << "10000";
        QTest::newRow("off, installed") << linux << true << false << I::completed << S::poweredOff << none << off
                                        << startHint << QStringList{"Start"} << "01000";
        // Without media there is nothing to install from, so a machine whose installation never
        // started is offered a plain Start.
        QTest::newRow("off, no media") << linux << false << false << I::notStarted << S::poweredOff << none << off
                                       << startHint << QStringList{"Start"} << "01000";
        QTest::newRow("linux, installing, off") << linux << true << false << I::inProgress << S::poweredOff << none
                                                << off << installLinux << QStringList{"Install", "Finish Install"}
                                                << "10000";
        QTest::newRow("error") << linux << true << false << I::completed << S::error
                               << std::optional<QString>("QEMU exited with status 1.") << "Error"
                               << "QEMU exited with status 1." << QStringList{"Start"} << "01000";
        // The installation hint takes the place of the usual text, but Start stays enabled.
        QTest::newRow("qemu vm, tools missing") << windows << true << false << I::completed << S::poweredOff << none
                                                << off << hint << QStringList{"Start"} << "01000";
        QTest::newRow("qemu vm, tools missing, needs installation")
            << windows << true << false << I::ready << S::poweredOff << none << off << hint
            << QStringList{"Install Windows"} << "10000";
        // A recorded error wins over the hint about missing tools: the panel shows "Start failed."
        // although QEMU is not found either.
        QTest::newRow("qemu vm, tools missing, error recorded")
            << windows << true << false << I::completed << S::error << std::optional<QString>("Start failed.")
            << "Error" << "Start failed." << QStringList{"Start"} << "01000";
        QTest::newRow("starting") << linux << false << false << I::completed << S::starting << none << "Starting…"
                                  << "The virtual machine is booting." << QStringList{} << "00000";
        QTest::newRow("stopping") << linux << false << false << I::completed << S::stopping << none << "Stopping…"
                                  << "The virtual machine is shutting down." << QStringList{} << "00001"; // Force Stop stays offered
        // The bar string reads from the left: Install hidden, Start disabled, Pause enabled,
        // Resume disabled, Stop enabled. With no better text to give, the panel repeats the
        // state's name as its message.
        QTest::newRow("running, no display yet") << linux << false << false << I::completed << S::running << none
                                                 << "Running" << "Running" << QStringList{} << "00101";
        QTest::newRow("paused, no display yet") << linux << false << false << I::completed << S::paused << none
                                                << "Paused" << "Paused" << QStringList{} << "00011";
        // A suspended machine is continued with Start and not with Resume, which is what sets it
        // apart from a paused one.
        QTest::newRow("suspended") << other << false << false << I::completed << S::suspended << none << "Suspended"
                                   << "Suspended" << QStringList{"Start"} << "01000";
    }
    void statusPanelAndControlBarFollowTheVM()
    {
        QFETCH(GuestOperatingSystem, guest);
        QFETCH(bool, media);
        QFETCH(bool, qemuFound);
        QFETCH(VMInstallationState, installation);
        QFETCH(VMState, state);
        QFETCH(std::optional<QString>, lastError);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(QStringList, actions);
        QFETCH(QString, bar);

        Console console(guest, media, qemuFound);
        // Only rows that need the host's QEMU can be skipped. The question is put to the manager's
        // own service, so the skip follows the same check as the view.
        if (qemuFound && !console.appState->vmManager()->qemuDependencyService().status().isReady()) {
            QSKIP("QEMU, swtpm or the UEFI firmware is not installed on this host");
        }
        // The view is already on screen: it follows each change of the VM.
        console.vm->setInstallationState(installation);
        // The state is set on the model and no lifecycle operation runs, so no guest is behind it.
        // That is why even the "running" and "paused" rows expect the panel and not a display.
        console.vm->setState(state);
        console.vm->setLastError(lastError);

        VMConsoleView *view = console.view.get();
        QVERIFY(!view->isShowingDisplay());
        QVERIFY(view->statusPanel()->isVisible());
        QCOMPARE(view->statusPanel()->title(), title);
        QCOMPARE(view->statusPanel()->description(), message);
        QCOMPARE(view->statusPanel()->systemImage(), QString("display"));
        QCOMPARE(console.panelActions(), actions);
        // The digits are put together in the order that the column describes. Install counts by
        // visibility, the other four by being enabled.
        const QString shown = QString::number(int(view->installButton()->isVisible()))
            + QString::number(int(view->startButton()->isEnabled()))
            + QString::number(int(view->pauseButton()->isEnabled()))
            + QString::number(int(view->resumeButton()->isEnabled()))
            + QString::number(int(view->stopButton()->isEnabled()));
        QCOMPARE(shown, bar);
        QCOMPARE(view->stateBadge()->state(), state);
        // The back end by what this host runs it on; Windows guests always run on QEMU.
        const bool kvm = HostPlatform::kvmUsable();
        // The expected label is built from the host's KVM support, so the test passes with and
        // without it. The first word depends on the guest and the part in brackets on the host.
        const QString backend = guest == GuestOperatingSystem::windows11ARM64
            ? (kvm ? "QEMU (KVM)" : "QEMU (software emulation)")
            : (kvm ? "Hypervisor (KVM)" : "Hypervisor (software emulation)");
        QCOMPARE(view->backendLabel()->text(), backend);
        QCOMPARE(view->windowTitle(), QString("Console VM"));
    }

    // The Linux panel's Install begins the installation as the Windows one does.
    void linuxInstallActionBeginsTheInstallation()
    {
        // The VM has media, and the next line marks its installation as ready; without both the
        // panel would offer Start and there would be no Install button to click.
        Console console(GuestOperatingSystem::linuxARM64, true, false);
        console.vm->setInstallationState(VMInstallationState::ready);
        // Created after the state was set to ready, so it counts only changes that the click
        // brings about.
        QSignalSpy installation(console.vm, &VirtualMachine::installationStateChanged);
        QVERIFY(console.panelAction("Install"));
        QTest::mouseClick(console.panelAction("Install"), Qt::LeftButton);
        QTRY_VERIFY(!console.vm->operationInProgress());
        // Only the beginning is tested: at least one change of the installation state, whatever
        // state the operation ends in.
        QVERIFY(installation.size() >= 1);
    }

    void controlsRunTheManagerOperations()
    {
        // A QEMU-backed VM: its installation goes through the controller (the host's QEMU is found).
        Console console(GuestOperatingSystem::windows11ARM64, true, true);
        VMConsoleView *view = console.view.get();
        VirtualMachine *vm = console.vm;

        // Install boots from the recorded image; the guest has no display endpoint yet.
        QTest::mouseClick(console.panelAction("Install Windows"), Qt::LeftButton);
        QTRY_VERIFY(!vm->operationInProgress());
        // A failure is printed with the machine's own error text, which says more than the state
        // comparison that follows.
        QVERIFY2(!vm->lastError(), qPrintable(vm->lastError().value_or(QString())));
        QCOMPARE(vm->state(), VMState::running);
        QCOMPARE(vm->installationState(), VMInstallationState::inProgress);
        QCOMPARE(view->statusPanel()->title(), QString("Running"));
        QCOMPARE(view->stateBadge()->text(), QString("Running"));

        QTest::mouseClick(view->pauseButton(), Qt::LeftButton);
        QTRY_COMPARE(vm->state(), VMState::paused);
        QVERIFY(view->resumeButton()->isEnabled());
        QTest::mouseClick(view->resumeButton(), Qt::LeftButton);
        QTRY_COMPARE(vm->state(), VMState::running);
        // Restart and Shut Down from the bar; Force Stop asks first, and Cancel changes nothing.
        QVERIFY(view->restartButton()->isEnabled() && view->shutDownButton()->isEnabled());
        // The counter is static and may already have been raised by other tests, so the restart is
        // recognised by an increase of one and not by a total.
        const int resets = FakeController::resets;
        QTest::mouseClick(view->restartButton(), Qt::LeftButton);
        QTRY_COMPARE(FakeController::resets, resets + 1);
        QCOMPARE(vm->state(), VMState::running);
        QTest::mouseClick(view->stopButton(), Qt::LeftButton);
        QVERIFY(answerForceStop(view, "Cancel"));
        // A stop that was wrongly queued by Cancel would take effect here, before the state is
        // compared.
        deliverQueuedEvents();
        QCOMPARE(vm->state(), VMState::running);
        // A guest that powers off by itself while Force Stop is asked closes the question, and
        // nothing is stopped twice.
        QTest::mouseClick(view->stopButton(), Qt::LeftButton);
        QTRY_VERIFY(ForceStopConfirmation::openQuestion(view));
        // Shutting down through the lifecycle leaves the question's buttons untouched, just as a
        // guest that powers off on its own would. An error message afterwards would point to a
        // second stop.
        console.run(console.appState->vmManager()->lifecycle().shutDown(vm));
        QTRY_COMPARE(vm->state(), VMState::poweredOff);
        QTRY_VERIFY(!ForceStopConfirmation::openQuestion(view));
        QVERIFY(!console.appState->errorMessage());
        // The machine is off after the previous step, so it is started again to give Force Stop
        // something to end.
        console.run(console.appState->vmManager()->lifecycle().start(vm));
        QTRY_COMPARE(vm->state(), VMState::running);
        QTest::mouseClick(view->stopButton(), Qt::LeftButton);
        QVERIFY(answerForceStop(view, "Force Stop"));
        QTRY_COMPARE(vm->state(), VMState::poweredOff);
        QCOMPARE(view->statusPanel()->title(), QString("Virtual Machine is Off"));
        QVERIFY(!view->shutDownButton()->isEnabled() && !view->restartButton()->isEnabled());

        // Finish Install is offered while the installation is in progress and the VM is off.
        QCOMPARE(console.panelActions(), QStringList({"Install Windows", "Finish Install"}));
        // Finishing the installation starts no task: the state and the panel are compared directly
        // after the click, and Start replaces Install in the panel and in the bar.
        QTest::mouseClick(console.panelAction("Finish Install"), Qt::LeftButton);
        QCOMPARE(vm->installationState(), VMInstallationState::completed);
        QCOMPARE(console.panelActions(), QStringList({"Start"}));
        QVERIFY(view->startButton()->isEnabled());
        QVERIFY(!view->installButton()->isVisible());

        // Start from the panel, then a failing stop reaches the application's alert text.
        QTest::mouseClick(console.panelAction("Start"), Qt::LeftButton);
        QTRY_COMPARE(vm->state(), VMState::running);
        // The failure is a static member, so it would also hit stops in later tests. A failing
        // check returns from the test early, and the destructor clears the failure on that path
        // too. Being declared after `console`, it does so before the console is torn down.
        struct ResetFailure {
            ~ResetFailure() { FakeController::stopFailure.reset(); }
        } resetFailure;
        FakeController::stopFailure = "The emulator did not answer.";
        QTest::mouseClick(view->stopButton(), Qt::LeftButton);
        QVERIFY(answerForceStop(view, "Force Stop"));
        QTRY_VERIFY(console.appState->errorMessage().has_value());
        // Only part of the text is compared, so the message may put words of its own around the
        // back end's sentence.
        QVERIFY(console.appState->errorMessage()->contains("The emulator did not answer."));
    }

    // The menu's shortcuts act on the console's VM through its buttons, so Force Stop asks first and
    // a command the VM does not allow now does nothing. While the guest's screen has the keyboard
    // the same keys are the guest's.
    void shortcutsRunThePowerCommands()
    {
        Console console(GuestOperatingSystem::linuxARM64, false, false);
        VMConsoleView *view = console.view.get();
        VirtualMachine *vm = console.vm;
        view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(view));
        QCOMPARE(view->shutDownButton()->toolTip(), QString("Shut Down (Ctrl+Shift+D)"));
        QCOMPARE(view->restartButton()->toolTip(), QString("Restart (Ctrl+Shift+R)"));
        QCOMPARE(view->stopButton()->toolTip(), QString("Force Stop (Ctrl+Shift+Esc)"));
        // The desktop gives the window back its focus when a question closes; offscreen it is asked to.
        const auto press = [view](Qt::Key key) {
            view->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(view));
            // The three commands differ in the key alone, since each takes Ctrl+Shift. The event
            // goes to the window itself, so no guest screen gets a chance to take it.
            QTest::keyClick(view, key, Qt::ControlModifier | Qt::ShiftModifier);
        };

        // Powered off: none of the three is allowed, and none acts or asks.
        const int resets = FakeController::resets;
        press(Qt::Key_Escape);
        press(Qt::Key_R);
        press(Qt::Key_D);
        // A command that acted through a queued call would show only after this, so the queue is
        // emptied before the checks that nothing happened.
        deliverQueuedEvents();
        QVERIFY(!ForceStopConfirmation::openQuestion(view));
        QCOMPARE(FakeController::resets, resets);
        QVERIFY(!console.appState->errorMessage());

        console.run(console.appState->vmManager()->lifecycle().start(vm));
        QCOMPARE(vm->state(), VMState::running);
        press(Qt::Key_R);
        QTRY_COMPARE(FakeController::resets, resets + 1);
        QCOMPARE(vm->state(), VMState::running);
        press(Qt::Key_Escape);
        QVERIFY(answerForceStop(view, "Cancel"));
        deliverQueuedEvents();
        QCOMPARE(vm->state(), VMState::running);
        press(Qt::Key_Escape);
        QVERIFY(answerForceStop(view, "Force Stop"));
        QTRY_COMPARE(vm->state(), VMState::poweredOff);

        console.run(console.appState->vmManager()->lifecycle().start(vm));
        // Shut Down goes through without a question, unlike Force Stop: nothing is answered here
        // and the machine still ends powered off.
        press(Qt::Key_D);
        QTRY_COMPARE(vm->state(), VMState::poweredOff);
        QVERIFY(!console.appState->errorMessage());

        // The VM is off at this point, as showGuest starts it. The server is declared after the
        // console and so is destroyed first, which is why the test stops the VM itself before the
        // scope ends.
        FakeRfbServer server;
        VNCConsoleView *screen = console.showGuest(server, patterned(QSize(320, 200)));
        QVERIFY(screen);
        screen->setFocus();
        QTest::keyClick(screen, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
        // The bytes are searched and not compared as a whole, because the other keys of the
        // combination may be sent as well. The reset counter staying where it was shows that the
        // shortcut did not fire too.
        QVERIFY(server.readFor(300).contains(FakeRfbServer::keyEvent(true, 0xffe3))); // Control_L went to the guest
        QCOMPARE(FakeController::resets, resets + 1);
        QCOMPARE(vm->state(), VMState::running);
        console.run(console.appState->vmManager()->lifecycle().stop(vm));
    }

    // A display behind a socket: the screen asks the VM's controller for it, says so while it
    // waits, and shows the controller's sentence when there is none.
    void aDisplayBehindASocketSaysWhyItIsNotThere()
    {
        Console console(GuestOperatingSystem::linuxARM64, false, false);
        VMConsoleView *view = console.view.get();
        ScriptedController *controller = console.controller();
        // No port is set, so this sentence is the only answer the controller can give once the
        // socket is no longer held.
        controller->socketFailure = QStringLiteral("The display tunnel ended: the host closed it.");
        // Holding the socket keeps the screen in its waiting state for as long as the test needs,
        // so the text can be read without a race.
        controller->holdSocket = true;
        console.run(console.appState->vmManager()->lifecycle().start(console.vm));
        QVERIFY(view->isShowingDisplay());
        auto *screen = view->screenView();
        QVERIFY(screen && screen->usesSocketOpener());
        QTRY_COMPARE(controller->socketsAsked, 1);
        QCOMPARE(screen->statusText(), QStringLiteral("Connecting to VM display\u2026"));
        QVERIFY(!screen->isShowingFailure());
        controller->holdSocket = false;
        // With the hold released the coroutine wakes within about 20 ms and throws, and the screen
        // must show the sentence unchanged.
        QTRY_COMPARE(screen->statusText(), controller->socketFailure);
        QVERIFY(screen->reconnectButton()->isVisible());
        // A positive value means that another attempt is already scheduled, next to the button for
        // trying by hand. After the stop further down the value must be -1, so that no attempt is
        // made for a guest that has ended.
        QVERIFY(screen->plannedReopenMs() > 0);
        // Paused, the same screen stays; stopped, it stops asking at once and goes.
        console.run(console.appState->vmManager()->lifecycle().pause(console.vm));
        QCOMPARE(view->screenView(), screen);
        // QPointer becomes null when the widget is destroyed. It is taken before the stop so that
        // the last line can wait for the screen to go.
        QPointer<VNCConsoleView> gone(screen);
        console.run(console.appState->vmManager()->lifecycle().stop(console.vm));
        QVERIFY(!view->isShowingDisplay());
        QCOMPARE(screen->plannedReopenMs(), -1);
        QTRY_VERIFY(!gone);
    }

    void displayShowsWhileRunningOrPausedAndTakesFocus()
    {
        Console console(GuestOperatingSystem::linuxARM64, false, false);
        VMConsoleView *view = console.view.get();
        ScriptedController *controller = console.controller();
        // The test starts no server on this port, since it is about which widget is shown and not
        // about a picture. The screen counts as the display even when its connection fails.
        controller->port = freeLoopbackPort();
        view->activateWindow();

        console.run(console.appState->vmManager()->lifecycle().start(console.vm));
        QVERIFY(view->isShowingDisplay());
        auto *vnc = qobject_cast<VNCConsoleView *>(view->displayView());
        QVERIFY(vnc);
        QVERIFY(vnc->usesSocketOpener());
        QVERIFY(vnc->isVisible());
        // focusWidget() names the child that has the focus within this window, so keys go to the
        // guest without a click first.
        QCOMPARE(view->focusWidget(), vnc);
        QVERIFY(!view->statusPanel()->isVisible());
        // A problem of the running VM is said above the guest's screen, which covers the status panel.
        QVERIFY(!view->noticeLabel()->isVisible());
        const QString tpmStopped = "The software TPM of “VM” stopped (ended by signal 9, Killed).";
        // Only the error text is set while the state stays running, so the notice must come and go
        // without the display being replaced.
        console.vm->setLastError(tpmStopped);
        QTRY_VERIFY(view->noticeLabel()->isVisible());
        QCOMPARE(view->noticeLabel()->text(), tpmStopped);
        QCOMPARE(view->displayView(), vnc);
        console.vm->setLastError(std::nullopt);
        QTRY_VERIFY(!view->noticeLabel()->isVisible());
        // The display's Ctrl+Alt+Del is offered in the bar only while a display is shown.
        auto *ctrlAltDel = view->findChild<QToolButton *>("sendCtrlAltDel");
        QVERIFY(ctrlAltDel && ctrlAltDel->isVisible());
        // The button and the screen share one action object, so pressing the button does exactly
        // what the shown screen's own action does.
        QCOMPARE(ctrlAltDel->defaultAction(), vnc->ctrlAltDelAction());
        QCOMPARE(ctrlAltDel->text(), QString("Send Ctrl+Alt+Del"));

        // Pausing keeps the same display; stopping returns to the panel.
        console.run(console.appState->vmManager()->lifecycle().pause(console.vm));
        QCOMPARE(view->displayView(), vnc);
        QVERIFY(view->isShowingDisplay());
        console.run(console.appState->vmManager()->lifecycle().resume(console.vm));
        QCOMPARE(view->displayView(), vnc);
        console.run(console.appState->vmManager()->lifecycle().stop(console.vm));
        QVERIFY(!view->isShowingDisplay());
        QVERIFY(!view->displayView());
        QVERIFY(view->statusPanel()->isVisible());
        QCOMPARE(view->statusPanel()->title(), QString("Virtual Machine is Off"));
        QVERIFY(!ctrlAltDel->isVisible());

        // The next run shows a screen of its own, which asks the controller for its socket again.
        const int asked = controller->socketsAsked;
        console.run(console.appState->vmManager()->lifecycle().start(console.vm));
        auto *next = qobject_cast<VNCConsoleView *>(view->displayView());
        QVERIFY(next && next->usesSocketOpener());
        QCOMPARE(view->focusWidget(), next);
        QTRY_COMPARE(controller->socketsAsked, asked + 1);
        console.run(console.appState->vmManager()->lifecycle().stop(console.vm));
        QVERIFY(!view->isShowingDisplay());

        // A console opened on a running guest lays its panel's text out whole once the guest fails.
        console.run(console.appState->vmManager()->lifecycle().start(console.vm));
        // This second view opens while the guest runs, so its panel starts out hidden behind the
        // display and first appears when the guest fails.
        VMConsoleView late(console.vm->id(), console.appState.get());
        late.resize(1000, 700);
        late.show();
        QVERIFY(QTest::qWaitForWindowExposed(&late));
        QVERIFY(late.isShowingDisplay());
        const QString failure = "The guest stopped with an error that the emulator reported in a long sentence.";
        console.controller()->failByItself(failure);
        // The failure is reported by a direct call, so the state has changed by the time that call
        // returns.
        QCOMPARE(console.vm->state(), VMState::error);
        auto *message = late.statusPanel()->findChild<QLabel *>("contentUnavailableDescription");
        QCOMPARE(message->text(), failure);
        // heightForWidth gives the height that the wrapped text needs at the label's width; a
        // smaller label would cut off its last lines. The layout settles in the event loop, hence
        // the retry.
        QTRY_VERIFY(message->height() >= message->heightForWidth(message->width()));
    }

    // A display that cannot be reached says why and offers Reconnect, inside the running console.
    void aFailedDisplayIsShownWithReconnect()
    {
        Console console(GuestOperatingSystem::linuxARM64, false, false);
        VMConsoleView *view = console.view.get();
        FakeRfbServer server;
        ScriptedController *controller = console.controller();
        controller->port = server.port();
        console.run(console.appState->vmManager()->lifecycle().start(console.vm));
        auto *vnc = qobject_cast<VNCConsoleView *>(view->displayView());
        QVERIFY(vnc);
        // Shortens the wait for a server that never speaks. The 300 ms come back in the expected
        // message as 0.3 seconds.
        vnc->client()->setHandshakeTimeout(300);
        QVERIFY(server.waitForConnection());
        QCOMPARE(vnc->statusText(), QString("Connecting to VM display\u2026"));

        // The server accepts and never speaks.
        QVERIFY(spinUntil([&] { return vnc->isShowingFailure(); }));
        QCOMPARE(vnc->statusText(), QString("The VM display did not complete the VNC handshake within 0.3 seconds."));
        QVERIFY(vnc->reconnectButton()->isVisible());
        QVERIFY(view->isShowingDisplay());
        // A display that fails is not a guest that fails: the VM keeps running, so it can still be
        // stopped from the bar.
        QVERIFY(view->stopButton()->isEnabled());

        QTest::mouseClick(vnc->reconnectButton(), Qt::LeftButton);
        // The first connection was counted before the failure, so the second one must come from
        // Reconnect. The screen widget stays the same and only its connection is new.
        QVERIFY(server.waitForConnection(2));
        QCOMPARE(view->displayView(), vnc);
        QCOMPARE(vnc->statusText(), QString("Connecting to VM display\u2026"));
        QCOMPARE(server.handshake(8, 8).size(), FakeRfbServer::clientSetupBytes);
        // One blue rectangle of 8 by 8 covers the whole desktop announced in the handshake, which
        // is enough for the screen to count as showing a picture.
        server.write(FakeRfbServer::updateHeader(1) + FakeRfbServer::rawRect(0, 0, 8, 8, Qt::blue));
        QVERIFY(spinUntil([&] { return vnc->isShowingPicture(); }));
        QVERIFY(!vnc->reconnectButton()->isVisible());
        console.run(console.appState->vmManager()->lifecycle().stop(console.vm));
    }

    // The View menu: 1:1 scrolls where the window is smaller than the guest, Fit never does, and the
    // mode chosen is the VM's from then on. Resize Guest is offered only where the display takes it.
    void viewModesScrollOrFitAndAreRememberedPerVM()
    {
        Console console(GuestOperatingSystem::linuxARM64, false, false);
        VMConsoleView *view = console.view.get();
        FakeRfbServer server;
        // At 1600 × 1200 the guest is larger than the console in both directions, so Fit has to
        // scale and 1:1 has to scroll both ways.
        VNCConsoleView *screen = console.showGuest(server, patterned(QSize(1600, 1200)));
        QVERIFY(screen);
        QVERIFY(view->viewButton()->isVisible());
        QVERIFY(view->fitAction()->isChecked());
        QCOMPARE(screen->viewMode(), VNCConsoleView::ViewMode::Fit);
        QScrollArea *scroll = view->displayScrollArea();
        const QSize viewport = scroll->viewport()->size();
        QVERIFY(viewport.width() < 1600 && viewport.height() < 1200);
        QVERIFY(!scroll->horizontalScrollBar()->isVisible() && !scroll->verticalScrollBar()->isVisible());
        QCOMPARE(screen->pictureRect(), VNCConsoleView::aspectFitRect(QSize(1600, 1200), screen->size()));

        // Resize Guest: not offered by this display, and the menu says why.
        QVERIFY(!view->resizeGuestAction()->isEnabled());
        QVERIFY(view->resizeGuestAction()->toolTip().contains("does not take size requests"));
        // The rectangle repeats the current size, so the picture does not change. It tells the
        // client that this server takes size requests, which is what enables the action.
        server.write(FakeRfbServer::updateHeader(1) + FakeRfbServer::extendedDesktopSize(0, 0, 1600, 1200));
        QVERIFY(UpdateRequest::parse(server.read(10)).valid);
        QVERIFY(spinUntil([&] { return view->resizeGuestAction()->isEnabled(); }));

        view->oneToOneAction()->trigger();
        QCOMPARE(screen->viewMode(), VNCConsoleView::ViewMode::OneToOne);
        QVERIFY(spinUntil([&] { return scroll->horizontalScrollBar()->isVisible() && scroll->verticalScrollBar()->isVisible(); }));
        // In 1:1 the widget itself grows to the guest's size and the scroll area shows a part of
        // it, so the picture fills the widget from (0, 0).
        QCOMPARE(screen->size(), QSize(1600, 1200));
        QCOMPARE(screen->pictureRect(), QRect(0, 0, 1600, 1200));
        scroll->horizontalScrollBar()->setValue(scroll->horizontalScrollBar()->maximum());
        // The guest's bottom-right pixel is on screen once scrolled there, unscaled.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        // The viewport is grabbed and not the whole widget, so the image holds just what is
        // visible at the current scroll position. The two points below are one column and two rows
        // apart in both pictures, which would not hold if the picture were scaled.
        const QImage shown = scroll->viewport()->grab().toImage();
        const QImage expected = patterned(QSize(1600, 1200));
        QCOMPARE(shown.pixel(shown.width() - 1, shown.height() - 1), expected.pixel(1599, 1199));
        QCOMPARE(shown.pixel(shown.width() - 2, shown.height() - 3), expected.pixel(1598, 1197));

        // Another console of the same VM starts in 1:1.
        console.run(console.appState->vmManager()->lifecycle().stop(console.vm));
        QVERIFY(!view->viewButton()->isVisible());
        // Opened while the VM is off, so the remembered mode has to be applied when its screen
        // appears with the next start.
        VMConsoleView again(console.vm->id(), console.appState.get());
        again.resize(1000, 700);
        again.show();
        // A fresh server takes over for the second run, and the controller's port is replaced
        // before the start so that the new screens connect to it.
        FakeRfbServer second;
        ScriptedController *scripted = console.controller();
        scripted->port = second.port();
        console.run(console.appState->vmManager()->lifecycle().start(console.vm));
        QVERIFY(again.screenView());
        QCOMPARE(again.screenView()->viewMode(), VNCConsoleView::ViewMode::OneToOne);
        QVERIFY(again.oneToOneAction()->isChecked());
        console.run(console.appState->vmManager()->lifecycle().stop(console.vm));
    }

    // Where the console window goes: the guest's size when it fits, else the largest size that does,
    // wholly inside the screen's available geometry (the offscreen screen is a small one, 800 × 800).
    void consoleWindowStaysWhollyOnTheScreen_data()
    {
        QTest::addColumn<QSize>("content");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QRect>("preferred");
        QTest::addColumn<QRect>("expected");
        const QRect small(0, 0, 1600, 1000);
        // Centred by halving the space left over: (1600 - 1024) / 2 = 288 and (1000 - 800) / 2 =
        // 100.
        QTest::newRow("fits: centred") << QSize(1024, 800) << small << QMargins() << QRect() << QRect(288, 100, 1024, 800);
        // The margins are left 4, top 30, right 4 and bottom 4. They leave 1600 - 8 = 1592 by 1000
        // - 34 = 966 for the content, which starts at (4, 30) so that the frame begins at the
        // corner.
        QTest::newRow("too large: bounded, frame included")
            << QSize(1920, 1200) << small << QMargins(4, 30, 4, 4) << QRect() << QRect(4, 30, 1592, 966);
        QTest::newRow("kept where it is when it fits there")
            << QSize(800, 600) << small << QMargins() << QRect(100, 50, 800, 600) << QRect(100, 50, 800, 600);
        // From 1200 the window would reach to 2000, past the edge at 1600. With 1 for the right
        // margin it moves to 1600 - 1 - 800 = 799. Vertically 300 + 600 + 1 = 901 fits within
        // 1000, so y stays.
        QTest::newRow("moved back from the right edge")
            << QSize(800, 600) << small << QMargins(1, 20, 1, 1) << QRect(1200, 300, 800, 600) << QRect(799, 300, 800, 600);
        // The content is cut to the available 1280 × 776 and starts at that area's own corner. The
        // preferred position (10, 10) lies outside the area and has no effect.
        QTest::newRow("a screen that does not start at 0")
            << QSize(2000, 900) << QRect(1600, 24, 1280, 776) << QMargins() << QRect(10, 10, 1, 1) << QRect(1600, 24, 1280, 776);
    }
    void consoleWindowStaysWhollyOnTheScreen()
    {
        QFETCH(QSize, content);
        QFETCH(QRect, available);
        QFETCH(QMargins, frame);
        QFETCH(QRect, preferred);
        QFETCH(QRect, expected);
        // The placement is computed from the arguments alone, so sizes can be tried that the
        // offscreen platform's own screen does not have.
        const QRect placed = VMConsoleView::placeWindow(content, available, frame, preferred);
        QCOMPARE(placed, expected);
        // Checked apart from the expected value, so a mistaken row in the table cannot hide a
        // window whose frame leaves the screen.
        QVERIFY(available.contains(placed.marginsAdded(frame)));
    }

    void consoleOpensWhollyOnASmallScreen()
    {
        Console console(GuestOperatingSystem::linuxARM64, false, false);
        // The helper has already opened a console of a fixed size. It is closed so that this test
        // can ask a new one for its geometry before it is ever shown.
        console.view.reset();
        auto window = std::make_unique<VMConsoleView>(console.vm->id(), console.appState.get());
        const QRect opening = window->openingGeometry();
        QVERIFY2(insideScreen(opening, window.get()), qPrintable(QString("%1,%2 %3x%4").arg(opening.x()).arg(opening.y())
                                                                        .arg(opening.width()).arg(opening.height())));
        window->setGeometry(opening);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // A guest larger than the screen: the window grows only as far as the screen allows.
        console.view = std::move(window);
        // showGuest works on the console's own view, which is why the new window was moved into it
        // just before.
        FakeRfbServer server;
        QVERIFY(console.showGuest(server, patterned(QSize(1280, 1024))));
        // The window resizes once it knows the guest's size, which may take a turn of the event
        // loop; a geometry that differs from the opening one shows that this has happened.
        QTRY_VERIFY(console.view->geometry() != opening);
        const QRect placed = console.view->frameGeometry();
        QVERIFY2(insideScreen(placed, console.view.get()),
                 qPrintable(QString("%1,%2 %3x%4").arg(placed.x()).arg(placed.y()).arg(placed.width()).arg(placed.height())));
        // Bounding a size by the screen leaves it unchanged only if neither side is larger. A
        // window of 900 × 700 on 800 × 800 would become 800 × 700 and fail.
        QCOMPARE(console.view->size(), console.view->screen()->availableGeometry().size().boundedTo(console.view->size()));
        console.run(console.appState->vmManager()->lifecycle().stop(console.vm));
    }

    void theWindowManagerOpensTheConsoleOnScreen()
    {
        LibraryFixture library;
        const VMConfiguration configuration = library.addBundle("Placed");
        AppState appState(library.makeManager());
        LibraryFixture::load(appState.vmManager());
        WindowRouter router;
        QMainWindow main;
        main.show();
        // Created before the router is asked to open a console, so that the request finds a window
        // manager to act on it. This test takes the application's own route and does not build the
        // view by hand.
        WindowManager manager(&appState, &router, &main);
        router.openConsole(configuration.id);
        QWidget *window = manager.consoleWindow(configuration.id);
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(insideScreen(window->frameGeometry(), window));
        QVERIFY(window->width() >= 640 && window->height() >= 480);
    }

    // Save Screenshot… writes the guest's framebuffer at its own size as PNG (whatever the window
    // shows); Copy Screenshot puts the same picture on the clipboard. A save that fails says so.
    void screenshotsAreTheFramebuffer()
    {
        Console console(GuestOperatingSystem::linuxARM64, false, false);
        VMConsoleView *view = console.view.get();
        FakeRfbServer server;
        const QImage guest = patterned(QSize(640, 360));
        VNCConsoleView *screen = console.showGuest(server, guest);
        QVERIFY(screen);
        // Makes sure the window shows a scaled picture; otherwise a grab of the widget could pass
        // for the framebuffer and the size comparison would show nothing.
        QVERIFY(screen->pictureRect().size() != guest.size()); // fitted, not 1:1

        QTemporaryDir dir;
        QString suggested;
        // The chooser stands in for the file dialog, so the test runs without one and can see the
        // proposed name. It is called while the action is being triggered, so `suggested` is
        // filled by the next line.
        view->setSavePathChooser([&](QWidget *, const QString &proposal) {
            suggested = proposal;
            return dir.filePath("shot"); // the .png is added
        });
        QVERIFY(view->saveScreenshotAction()->isEnabled());
        view->saveScreenshotAction()->trigger();
        QVERIFY(suggested.endsWith(".png"));
        QVERIFY(suggested.contains("Console VM"));
        QImage saved(dir.filePath("shot.png"), "PNG");
        QCOMPARE(saved.size(), guest.size());
        // PNG is lossless, so the pixels must match exactly. Both images are brought to the same
        // format first, since the decoder may pick another one than the pattern uses.
        QCOMPARE(saved.convertToFormat(QImage::Format_RGB32), guest);

        view->copyScreenshotAction()->trigger();
        QCOMPARE(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32), guest);

        // The folders in this path do not exist, so writing the file fails and the error must
        // reach the application's message.
        view->setSavePathChooser([&](QWidget *, const QString &) { return dir.filePath("missing/folder/shot.png"); });
        view->saveScreenshotAction()->trigger();
        QVERIFY(console.appState->errorMessage().has_value());
        QVERIFY(console.appState->errorMessage()->startsWith("The screenshot could not be saved"));

        view->setSavePathChooser([&](QWidget *, const QString &) { return QString(); }); // cancelled
        // The message of the failed save is cleared first; otherwise it could not be told whether
        // cancelling raised an error. An empty path counts as cancelled.
        console.appState->setErrorMessage(std::nullopt);
        view->saveScreenshotAction()->trigger();
        QVERIFY(!console.appState->errorMessage());
        console.run(console.appState->vmManager()->lifecycle().stop(console.vm));
    }

    // F11 (or the bar's button) enters full screen; Escape is the guest's; a bar at the top edge leaves.
    void fullScreenKeepsEscapeForTheGuest()
    {
        Console console(GuestOperatingSystem::linuxARM64, false, false);
        VMConsoleView *view = console.view.get();
        FakeRfbServer server;
        VNCConsoleView *screen = console.showGuest(server, patterned(QSize(320, 200)));
        QVERIFY(screen);
        view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(view));
        screen->setFocus();
        QTest::keyClick(screen, Qt::Key_F11);
        QVERIFY(view->isFullScreenMode());
        // The view's own mode and the window's actual state are checked separately, as the two
        // could drift apart.
        QVERIFY(view->isFullScreen());
        QVERIFY(!view->controlBar()->isVisible());
        QVERIFY(view->fullScreenAction()->isChecked());
        QCOMPARE(server.readFor(100), QByteArray()); // F11 never reaches the guest

        QTest::keyClick(screen, Qt::Key_Escape);
        // A key event in the RFB protocol is 8 bytes, so 16 bytes hold one press and one release.
        // 0xff1b is the key symbol of Escape.
        QCOMPARE(server.read(16), FakeRfbServer::keyEvent(true, 0xff1b) + FakeRfbServer::keyEvent(false, 0xff1b));
        QVERIFY(view->isFullScreenMode());

        QVERIFY(!view->fullScreenBar()->isVisible());
        // mouseMove expects coordinates of the widget it is given, so the middle of the window's
        // top edge is translated from the view to the screen.
        QTest::mouseMove(screen, screen->mapFrom(view, QPoint(view->width() / 2, 0)));
        QVERIFY(spinUntil([&] { return view->fullScreenBar()->isVisible(); }));
        QCOMPARE(view->fullScreenBar()->y(), 0);
        QTest::mouseClick(view->fullScreenBar()->findChild<QPushButton *>("exitFullScreen"), Qt::LeftButton);
        QVERIFY(!view->isFullScreenMode());
        QVERIFY(view->controlBar()->isVisible());
        QVERIFY(!view->fullScreenBar()->isVisible());

        // The bar's button goes in and out too.
        view->findChild<QToolButton *>("fullScreen")->click();
        QVERIFY(view->isFullScreenMode());
        // The action was checked by the button's click, so triggering it once more leaves full
        // screen: both ways of switching share one state.
        view->fullScreenAction()->trigger();
        QVERIFY(!view->isFullScreenMode());
        QVERIFY(!view->isFullScreen());
        console.run(console.appState->vmManager()->lifecycle().stop(console.vm));
    }

    // The minimum takes the smaller value in each direction separately: 960 × 640 on a screen with
    // 800 × 800 available gives 800 × 640.
    void windowFollowsTheNameAndSizeRules()
    {
        Console console(GuestOperatingSystem::linuxARM64, false, false);
        // The usual minimum, bounded by what the screen has room for (the offscreen one is 800 × 800).
        QCOMPARE(console.view->minimumSize(), QSize(960, 640).boundedTo(console.view->screen()->availableGeometry().size()));
        // The configuration is copied, changed and set again in memory without touching the bundle
        // on disk. The title is compared directly afterwards, so it has to follow the machine's
        // own change.
        VMConfiguration renamed = console.vm->configuration();
        renamed.name = "Renamed";
        console.vm->setConfiguration(renamed);
        QCOMPARE(console.view->windowTitle(), QString("Renamed"));
    }

    void unknownIdShowsNotFoundUntilTheVMAppears()
    {
        LibraryFixture library;
        const VMConfiguration configuration = library.addBundle("Later");
        // The manager is created but not loaded yet, so the bundle exists on disk while its id is
        // still unknown to the library.
        AppState appState(library.makeManager());
        VMConsoleView view(configuration.id, &appState);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(view.notFoundLabel()->isVisible());
        QCOMPARE(view.notFoundLabel()->text(), QString("Virtual machine not found."));
        QCOMPARE(view.minimumSize(), QSize(640, 480));
        QVERIFY(!view.controlBar()->isVisible());

        // The library loads after the window opened.
        LibraryFixture::load(appState.vmManager());
        // The open view has to notice the load by itself: the test neither reopens it nor gives it
        // the id a second time.
        QVERIFY(view.virtualMachine());
        QVERIFY(!view.notFoundLabel()->isVisible());
        QVERIFY(view.controlBar()->isVisible());
        QCOMPARE(view.windowTitle(), QString("Later"));

        // A random id belongs to no machine even though the library is loaded by now, so this view
        // has to stay on its message.
        VMConsoleView stranger(QUuid::createUuid(), &appState);
        stranger.show();
        QVERIFY(stranger.notFoundLabel()->isVisible());
        QVERIFY(!stranger.virtualMachine());
    }
};

CALVORA_TEST(VMConsoleViewTest);
#include "tst_VMConsoleView.moc"
