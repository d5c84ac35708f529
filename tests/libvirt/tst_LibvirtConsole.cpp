#include "AsyncTest.h"
#include "LibvirtTestHost.h"
#include "LibvirtTestGuest.h"
#include "TestRegistry.h"
#include "LibraryFixture.h"

#include "ui/AppState.h"
#include "display/VNCClient.h"
#include "libvirt/LibvirtConnection.h"
#include "ui/VMConsoleView.h"
#include "ui/components/VNCConsoleView.h"
#include "virtualization/backend/LibvirtController.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

using namespace calvora;
using namespace calvora::test;

namespace {

// The ssh display tunnels (ssh -W) this test process runs, zombies included.
QList<pid_t> displayTunnels()
{
    return sshChildren(SSHChildKind::displayTunnel);
}

} // namespace

// The console window shows libvirt domains through the socket their controller opens: the
// daemon's own descriptor on this computer, an ssh tunnel to a host reached over ssh (here the
// test sshd in front of the same daemon).
class LibvirtConsoleTest : public QObject {
    Q_OBJECT

    LibvirtTestHost m_host;
    QTemporaryDir m_wrappers;

    // The test sshd's address, through an ssh wrapper that points display tunnels at a closed port
    // while the file "refuse" exists beside it.
    QString refusingURI() const
    {
        const QString wrapper = m_wrappers.filePath(QStringLiteral("ssh"));
        QFile script(wrapper);
        if (!script.exists() && script.open(QIODevice::WriteOnly)) {
            script.write(QStringLiteral("#!/bin/sh\n"
                                        "if [ -e '%1' ]; then\n"
                                        "  for a do shift; case \"$a\" in 127.0.0.1:*) a=127.0.0.1:1;; esac; set -- \"$@\" \"$a\"; done\n"
                                        "fi\n"
                                        "exec '%2' \"$@\"\n")
                             .arg(m_wrappers.filePath(QStringLiteral("refuse")), m_host.ssh.path(QStringLiteral("ssh")))
                             .toUtf8());
            script.close();
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        QString uri = m_host.ssh.uri();
        return uri.replace(m_host.ssh.path(QStringLiteral("ssh")), wrapper);
    }

    // A library with one VM: a small domain defined on `uri`, added as "Add to Library" does.
    struct Library {
        LibraryFixture fixture;
        std::unique_ptr<AppState> appState;
        std::unique_ptr<LibvirtController> creator;
        VirtualMachine *vm = nullptr;
        QUuid domain;
        QImage screenshot; // the domain's screen, held still
    };

    void makeLibrary(Library &library, const QString &uri, const QString &what)
    {
        const VMConfiguration configuration = smallLibvirtGuest(
            LibvirtTestDaemon::domainPrefix() + what + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::Id128).left(6));
        library.creator = std::make_unique<LibvirtController>(uri);
        library.creator->configure(configuration, VMBuildMode::normalBoot, std::nullopt);
        const auto created = runAsync(library.creator->provisioner().create(LibvirtTestDaemon::pool()), 60000);
        QVERIFY2(created.finished && !created.error, created.errorText().c_str());
        library.domain = *created.value;
        const QString domainName =
            LibvirtTestDaemon::virsh({QStringLiteral("domname"), library.domain.toString(QUuid::WithoutBraces)});
        library.appState = std::make_unique<AppState>(library.fixture.makeManager(false, true));
        LibraryFixture::load(library.appState->vmManager());
        const LibvirtDomainSummary summary{library.domain, domainName, configuration.name, QStringLiteral("aarch64")};
        const auto added = runAsync(library.appState->vmManager()->hostOperations().addLibvirtDomain(uri, summary), 30000);
        QVERIFY2(added.finished && !added.error, added.errorText().c_str());
        library.vm = *added.value;
    }

    static void run(QCoro::Task<> task, int timeoutMs = 120000)
    {
        const auto outcome = runAsync(std::move(task), timeoutMs);
        QVERIFY2(outcome.finished && !outcome.error, outcome.errorText().c_str());
    }

    // A library whose VM on `uri` runs, paused on the firmware's screen so every picture is of one moment.
    void runPausedOnFirmwareScreen(Library &library, const QString &uri, const QString &what)
    {
        makeLibrary(library, uri, what);
        if (QTest::currentTestFailed()) {
            return;
        }
        VMManager *manager = library.appState->vmManager();
        run(manager->lifecycle().start(library.vm));
        if (QTest::currentTestFailed()) {
            return;
        }
        QVERIFY2(spinUntil(
                     [&] {
                         auto taken = runAsync(m_host.local->screenshot(library.domain), 20000);
                         return taken.value && showsSomething(*taken.value);
                     },
                     90000),
                 "the firmware never drew its screen");
        run(manager->lifecycle().pause(library.vm), 30000);
        if (QTest::currentTestFailed()) {
            return;
        }
        auto taken = runAsync(m_host.local->screenshot(library.domain), 20000);
        QVERIFY2(taken.value, taken.errorText().c_str());
        library.screenshot = *taken.value;
    }

    std::unique_ptr<VMConsoleView> openConsole(Library &library)
    {
        auto console = std::make_unique<VMConsoleView>(library.vm->id(), library.appState.get());
        console->resize(1000, 800);
        console->show();
        return console;
    }

    // Waits until the console's screen shows a picture on a working connection; the screen or null.
    static VNCConsoleView *waitForPicture(VMConsoleView &console)
    {
        const bool shown = spinUntil(
            [&] {
                VNCConsoleView *screen = console.screenView();
                return screen && screen->isShowingPicture() && screen->client()->isStreaming();
            },
            60000);
        return shown ? console.screenView() : nullptr;
    }

    static QString screenStatus(const VMConsoleView &console)
    {
        return console.screenView() ? console.screenView()->statusText() : QStringLiteral("no screen");
    }

    void removeDomain(Library &library)
    {
        if (library.vm->state() != VMState::poweredOff) {
            run(library.appState->vmManager()->lifecycle().stop(library.vm), 60000);
        }
        run(library.creator->provisioner().remove(), 60000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString problem = m_host.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void cleanupTestCase() { m_host.stop(); }

    // On this computer the daemon hands the display over past its password.
    void aLocalVMShowsItsScreenThroughTheDaemonsDescriptor()
    {
        Library library;
        runPausedOnFirmwareScreen(library, LibvirtTestDaemon::uri(), QStringLiteral("console-local"));
        if (QTest::currentTestFailed()) {
            return;
        }
        std::unique_ptr<VMConsoleView> console = openConsole(library);
        VNCConsoleView *screen = waitForPicture(*console);
        QVERIFY2(screen, qPrintable(screenStatus(*console)));
        QVERIFY(screen->usesSocketOpener());
        QCOMPARE(screen->client()->password(), std::nullopt);
        QVERIFY2(screen->client()->image() == library.screenshot, "the console's first frame differs from the domain's screenshot");
        QVERIFY(displayTunnels().isEmpty());
        removeDomain(library);
        QTRY_VERIFY(!console->screenView());
    }

    // Over ssh the console shows the display through a tunnel with the domain's password; a tunnel
    // whose ssh dies is opened again, one that cannot reach the display says why; closing the
    // window or stopping the VM ends the tunnel.
    void aRemoteVMShowsItsScreenThroughATunnelThatIsReopenedAndEnds()
    {
        Library library;
        runPausedOnFirmwareScreen(library, refusingURI(), QStringLiteral("console-remote"));
        if (QTest::currentTestFailed()) {
            return;
        }
        auto *controller = qobject_cast<LibvirtController *>(library.appState->vmManager()->lifecycle().ensureController(library.vm));
        QVERIFY(controller);

        std::unique_ptr<VMConsoleView> console = openConsole(library);
        VNCConsoleView *screen = waitForPicture(*console);
        QVERIFY2(screen, qPrintable(screenStatus(*console)));
        QVERIFY(controller->display().password().has_value());
        QCOMPARE(screen->client()->password(), controller->display().password());
        QVERIFY2(screen->client()->image() == library.screenshot, "the console's first frame differs from the domain's screenshot");
        const QList<pid_t> first = displayTunnels();
        QCOMPARE(first.size(), qsizetype(1));

        // The tunnel's ssh dies under the running VM: the console opens a fresh one.
        QCOMPARE(::kill(first.first(), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!screen->client()->isConnected(), 30000);
        screen = waitForPicture(*console);
        QVERIFY2(screen, qPrintable(screenStatus(*console)));
        QVERIFY2(screen->client()->image() == library.screenshot, "the reopened console's first frame differs from the screenshot");
        const QList<pid_t> second = displayTunnels();
        QCOMPARE(second.size(), qsizetype(1));
        QVERIFY(second.first() != first.first());

        // A tunnel whose far end is refused (here the wrapper points ssh at a closed port): the
        // console says ssh's reason, then gets through again once the display can be reached.
        QFile refuse(m_wrappers.filePath(QStringLiteral("refuse")));
        QVERIFY(refuse.open(QIODevice::WriteOnly));
        refuse.close();
        QCOMPARE(::kill(second.first(), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(screen->statusText(),
                                  QStringLiteral("The display tunnel to 127.0.0.1 could not reach the virtual machine's "
                                                 "display (connect failed: Connection refused)."),
                                  60000);
        QVERIFY(screen->isShowingFailure());
        QVERIFY(refuse.remove());
        screen = waitForPicture(*console);
        QVERIFY2(screen, qPrintable(screenStatus(*console)));
        QVERIFY(screen->client()->image() == library.screenshot);

        // Closing the window ends its tunnel.
        console.reset();
        QTRY_VERIFY_WITH_TIMEOUT(displayTunnels().isEmpty(), 30000);

        // So does stopping the VM under an open console.
        console = openConsole(library);
        QVERIFY(waitForPicture(*console));
        QTRY_COMPARE_WITH_TIMEOUT(displayTunnels().size(), qsizetype(1), 30000);
        run(library.appState->vmManager()->lifecycle().resume(library.vm), 30000);
        run(library.appState->vmManager()->lifecycle().stop(library.vm), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(displayTunnels().isEmpty(), 30000);
        QTRY_VERIFY(!console->screenView());
        QCOMPARE(controller->display().openTunnelCount(), 0);
        removeDomain(library);
    }
};

CALVORA_TEST(LibvirtConsoleTest);
#include "tst_LibvirtConsole.moc"
