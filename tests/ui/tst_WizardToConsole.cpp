#include "LibraryFixture.h"
#include "TestRegistry.h"

#include "ui/AppState.h"
#include "display/VNCClient.h"
#include "models/VirtualMachine.h"
#include "base/DiagnosticLogger.h"
#include "ui/CreateVMView.h"
#include "ui/SizePicker.h"
#include "ui/VMConsoleView.h"
#include "ui/WindowRouter.h"
#include "ui/components/ContentUnavailableView.h"
#include "ui/components/VMStateBadge.h"
#include "ui/components/VNCConsoleView.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <csignal>

using namespace calvora;
using namespace calvora::test;

namespace {

// Stops whatever the test started, also when it fails half-way: first through the manager, then any
// process left whose command line points into the test's own HOME.
struct RunGuard {
    AppState *appState = nullptr;
    QString home;

    ~RunGuard()
    {
        if (appState) {
            for (VirtualMachine *vm : appState->vmManager()->library().virtualMachines()) {
                if (vm->state() == VMState::running || vm->state() == VMState::paused
                    || vm->state() == VMState::starting) {
                    runAsync(appState->vmManager()->lifecycle().stop(vm), 20000);
                }
            }
        }
        for (qint64 pid : processesMatching(home)) {
            ::kill(pid_t(pid), SIGKILL);
        }
    }
};

} // namespace

// A person's road through the windows: create a Windows VM with an image, watch its installation boot
// under the real QEMU and stop it from the console.
class WizardToConsoleTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void createInstallWatchAndStopThroughTheWindows()
    {
        LibraryFixture library;
        AppState appState(library.makeManager(/*qemuFound=*/true, /*realControllers=*/true));
        VMManager *manager = appState.vmManager();
        if (!manager->qemuDependencyService().status().isReady()) {
            QFAIL("QEMU, swtpm and the UEFI firmware must be installed (scripts/install-deps)");
        }
        RunGuard guard{&appState, library.home.path()};

        // Each new VM gets a loopback port nobody uses, so parallel test runs do not meet.
        connect(&manager->library(), &VMLibrary::virtualMachinesChanged, this, [manager] {
            for (VirtualMachine *vm : manager->library().virtualMachines()) {
                if (vm->property("testPort").isNull()) {
                    VMConfiguration configuration = vm->configuration();
                    configuration.vncPort = freeLoopbackPort();
                    vm->setProperty("testPort", configuration.vncPort);
                    vm->setConfiguration(configuration);
                    manager->library().saveConfiguration(vm);
                }
            }
        });

        // The application opens a console window when asked.
        WindowRouter router;
        std::unique_ptr<VMConsoleView> console;
        connect(&router, &WindowRouter::consoleRequested, this, [&](const QUuid &id) {
            console = std::make_unique<VMConsoleView>(id, &appState);
            console->resize(1024, 720);
            console->show();
        });

        const QString isoPath = library.home.path() + "/Win11_ARM64.iso";
        {
            QFile iso(isoPath);
            QVERIFY(iso.open(QIODevice::WriteOnly));
            iso.write(QByteArray(1 << 20, '\0'));
        }

        CreateVMView sheet(&appState, &router);
        sheet.setFileChooser([&](QWidget *, const FileChooserRequest &) { return std::optional(QUrl::fromLocalFile(isoPath)); });
        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));

        // Step 0: Windows 11 ARM64 is chosen already.
        QTest::keyClick(&sheet, Qt::Key_Return);
        QCOMPARE(sheet.step(), 1);
        QTest::mouseClick(sheet.findChild<QAbstractButton *>("Choose ISO…"), Qt::LeftButton);
        QTest::keyClick(&sheet, Qt::Key_Return);
        QCOMPARE(sheet.step(), 2);
        sheet.findChild<QSpinBox *>("cpuStepper")->setValue(2);
        sheet.findChild<SizePicker *>("Memory")->setBytes(4 * kGiB);
        sheet.findChild<SizePicker *>("Disk Size")->setBytes(2 * kGiB); // sparse
        QTest::keyClick(&sheet, Qt::Key_Return);
        QTest::keyClicks(sheet.focusWidget(), "Windows Guest");
        QTest::keyClick(sheet.focusWidget(), Qt::Key_Return);
        QCOMPARE(sheet.step(), 4);
        QVERIFY(sheet.startInstallationAfterCreate());

        QSignalSpy finished(&sheet, &CreateVMView::creationFinished);
        QTest::keyClick(&sheet, Qt::Key_Return);
        // While QEMU comes up the sheet cannot be abandoned half-way.
        QVERIFY(sheet.isCreating());
        QVERIFY(!sheet.createButton()->isEnabled());
        QVERIFY(!sheet.cancelButton()->isEnabled());
        QTest::keyClick(&sheet, Qt::Key_Escape);
        QVERIFY(sheet.isVisible());
        QVERIFY(!finished.isEmpty() || finished.wait(60000));
        if (!finished.first().first().toBool()) {
            // What the back end logged says why the guest did not come up.
            for (const QString &line : DiagnosticLogger::shared().entries()) {
                qWarning("%s", qPrintable(line));
            }
            QFAIL(qPrintable(sheet.errorMessage().value_or(QString())));
        }
        QVERIFY(!sheet.isVisible());

        VirtualMachine *vm = manager->library().virtualMachines().value(0);
        QVERIFY(vm);
        QCOMPARE(vm->name(), QString("Windows Guest"));
        QCOMPARE(vm->installationState(), VMInstallationState::inProgress);
        QVERIFY(console);
        QCOMPARE(console->virtualMachine(), vm);

        // The console shows the guest's screen, streamed from QEMU.
        QVERIFY(spinUntil([&] { return console->isShowingDisplay(); }, 20000));
        auto *display = qobject_cast<VNCConsoleView *>(console->displayView());
        QVERIFY(display);
        QVERIFY(display->usesSocketOpener()); // a socket the VM's controller opens
        QVERIFY2(spinUntil([&] { return display->isShowingPicture(); }, 60000), qPrintable(display->statusText()));
        const QImage frame = display->client()->image();
        QVERIFY(!frame.isNull());
        QVERIFY(frame.width() >= 320 && frame.height() >= 200);
        QCOMPARE(console->stateBadge()->text(), QString("Running"));
        QCOMPARE(console->focusWidget(), display);

        // Stop from the console's control bar.
        QVERIFY(console->stopButton()->isEnabled());
        QTest::mouseClick(console->stopButton(), Qt::LeftButton);
        QVERIFY(answerForceStop(console.get(), "Force Stop"));
        QVERIFY(spinUntil([&] { return vm->state() == VMState::poweredOff && !vm->operationInProgress(); }, 30000));
        QVERIFY(!console->isShowingDisplay());
        QCOMPARE(console->statusPanel()->title(), QString("Virtual Machine is Off"));
        QCOMPARE(console->stateBadge()->text(), QString("Powered Off"));
        QVERIFY(!appState.errorMessage());

        // Nothing the VM started is left running.
        QVERIFY(spinUntil([&] { return processesMatching(vm->configuration().storagePath()).isEmpty(); }, 10000));
        QVERIFY(processesMatching(library.home.path()).isEmpty());
    }
};

CALVORA_TEST(WizardToConsoleTest);
#include "tst_WizardToConsole.moc"
