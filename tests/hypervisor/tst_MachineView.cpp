#include "AsyncTest.h"
#include "HypervisorTestSupport.h"
#include "TestRegistry.h"

#include "display/VNCClient.h"
#include "ui/components/MachineView.h"
#include "ui/components/VirtualMachineViewRepresentable.h"
#include "virtualization/backend/VMConfigurationBuilder.h"

#include <QTest>

#include <memory>

using namespace calvora;
using namespace calvora::hypervisor;
using namespace calvora::test;

class MachineViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The view follows its machine: no display while it is off, the run's socket while it runs,
    // nothing again once it stopped or the machine object is gone.
    void followsTheMachineItShows()
    {
        ScopedHome home;
        const VMConfiguration record =
            makeRecord(home.storageRoot(), GuestOperatingSystem::linuxARM64, true, "View Guest");
        auto owned = std::make_unique<Machine>(VMConfigurationBuilder().build(record, VMBuildMode::normalBoot, std::nullopt));
        Machine *machine = owned.get();
        VirtualMachineViewRepresentable representable(machine);
        representable.resize(400, 300);
        representable.show();
        MachineView *view = representable.machineView();
        QCOMPARE(representable.virtualMachine(), machine);
        QCOMPARE(view->virtualMachine(), machine);
        QVERIFY(!view->hasEndpoint());

        const auto started = runAsync(machine->start(), 60000);
        QVERIFY2(!started.error, started.errorText().c_str());
        QCOMPARE(view->unixSocketPath(), machine->displaySocketPath());
        QVERIFY(spinUntil([&] { return view->client()->isConnected(); }));

        // Setting the same machine again keeps the connection.
        representable.setVirtualMachine(machine);
        QVERIFY(view->client()->isConnected());

        QVERIFY(!runAsync(machine->stop(), 20000).error);
        QVERIFY(!view->hasEndpoint());
        QVERIFY(!view->client()->isConnected());

        QVERIFY(!runAsync(machine->start(), 60000).error);
        QCOMPARE(view->unixSocketPath(), machine->displaySocketPath());
        owned.reset(); // hands its emulator over to be ended, without waiting for it
        QVERIFY(spinUntil([&] { return !view->hasEndpoint(); }));
        QCOMPARE(representable.virtualMachine(), nullptr);
        QVERIFY(spinUntil([&] { return processesMatching(record.diskPath()).isEmpty(); }, 10000));

        // Anything that is not a machine shows nothing.
        QObject other;
        representable.setVirtualMachine(&other);
        QCOMPARE(view->virtualMachine(), nullptr);
        QVERIFY(!view->hasEndpoint());
    }
};

CALVORA_TEST(MachineViewTest);
#include "tst_MachineView.moc"
