#include "AsyncTest.h"
#include "HypervisorTestSupport.h"
#include "TestRegistry.h"

#include "display/VNCClient.h"
#include "ui/components/VNCConsoleView.h"
#include "virtualization/backend/HypervisorController.h"

#include <QPushButton>
#include <QTest>

#include <memory>

using namespace calvora;
using namespace calvora::hypervisor;
using namespace calvora::test;

class HypervisorDisplayTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The console's screen over the controller's display socket follows the machine: the
    // controller's sentence while it is off, the run's picture while it runs, the sentence again
    // once it stopped, and a closed VM once the controller is gone.
    void theScreenFollowsTheMachineThroughItsDisplaySocket()
    {
        ScopedHome home;
        const VMConfiguration record =
            makeRecord(home.storageRoot(), GuestOperatingSystem::linuxARM64, true, "View Guest");
        auto controller = std::make_unique<HypervisorController>();
        controller->configure(record, VMBuildMode::normalBoot, std::nullopt);
        VNCConsoleView view(VNCConsoleView::displaySocketsOf(controller.get()));
        view.reopenSchedule()->setDelaysMs({200});
        view.resize(400, 300);
        view.show();
        const QString notRunning = QStringLiteral("The virtual machine is not running.");
        QTRY_COMPARE(view.statusText(), notRunning);
        QVERIFY(view.reconnectButton()->isVisible());

        const auto started = runAsync(controller->start(), 60000);
        QVERIFY2(!started.error, started.errorText().c_str());
        // The next attempt after the start reaches the run's display.
        QVERIFY2(spinUntil([&] { return view.isShowingPicture(); }, 90000), qPrintable(view.statusText()));
        QVERIFY(view.client()->isConnected());
        QVERIFY(!view.client()->password());

        QVERIFY(!runAsync(controller->stop(), 20000).error);
        QVERIFY(spinUntil([&] { return !view.client()->isConnected(); }));
        QTRY_COMPARE(view.statusText(), notRunning);

        QVERIFY(!runAsync(controller->start(), 60000).error);
        QVERIFY(spinUntil([&] { return view.client()->isConnected(); }, 90000));
        controller.reset(); // hands its emulator over to be ended, without waiting for it
        QTRY_COMPARE_WITH_TIMEOUT(view.statusText(), QStringLiteral("The virtual machine was closed."), 10000);
        QVERIFY(spinUntil([&] { return processesMatching(record.diskPath()).isEmpty(); }, 10000));
    }
};

CALVORA_TEST(HypervisorDisplayTest);
#include "tst_HypervisorDisplay.moc"
