#include "AsyncTest.h"
#include "TestRegistry.h"
#include "TestSupport.h"
#include "TestGuest.h"
#include "VMManagerTestSupport.h"

#include "platform/hypervisor/MachineIdentifier.h"
#include "qemu/QEMUArguments.h"
#include "base/DiagnosticLogger.h"
#include "virtualization/VMManager.h"
#include "virtualization/backend/HypervisorController.h"
#include "virtualization/backend/QEMUBackendController.h"
#include "display/VNCClient.h"
#include "ui/components/VNCConsoleView.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace calvora;
using namespace calvora::test;

namespace {

// One control command to the guest's emulator, over the run's own QMP session (QEMU serves one QMP
// client at a time). Answers the command's "return" value.
QCoro::Task<QJsonValue> askEmulator(QPointer<VMBackendController> controller, QString socketPath, QString command)
{
    Q_UNUSED(socketPath);
    auto *local = qobject_cast<LocalQEMUController *>(controller.data());
    if (!local) {
        throw std::runtime_error("the VM does not run on this computer's QEMU");
    }
    co_return co_await local->run().execute(command);
}

// The process ids of the guest's emulator (and TPM emulator), while they run.
QList<qint64> childPids(VMBackendController *controller)
{
    const auto *local = qobject_cast<LocalQEMUController *>(controller);
    QList<qint64> pids;
    for (qint64 pid : {local ? local->run().processId() : 0, local ? local->run().swtpm().processId() : 0}) {
        if (pid > 0) {
            pids << pid;
        }
    }
    return pids;
}

// A view of the guest's display as the console shows it: a connection the controller opens.
std::unique_ptr<VNCConsoleView> displayOf(VMBackendController *controller)
{
    auto view = std::make_unique<VNCConsoleView>(VNCConsoleView::displaySocketsOf(controller));
    view->resize(800, 600);
    view->show();
    view->setFocus();
    return view;
}

// The emulator among the processes whose command line mentions `marker`, or 0.
qint64 emulatorPid(const QString &marker)
{
    for (qint64 pid : processesMatching(marker)) {
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (commandLine.open(QIODevice::ReadOnly)
            && QFileInfo(QString::fromLocal8Bit(commandLine.readAll().split('\0').value(0))).fileName().startsWith("qemu-system")) {
            return pid;
        }
    }
    return 0;
}

// The identity a VM's bundle stores for its guest: the machine identifier file of the hypervisor
// layer, the record's id for the QEMU back end. Empty when there is none.
QString storedIdentity(const VMConfiguration &configuration)
{
    if (configuration.backend == VMBackendType::hypervisorLayer) {
        const auto identifier = hypervisor::MachineIdentifier::fromDataRepresentation(readBytes(configuration.machineIdentifierPath()));
        return identifier ? identifier->uuid().toString(QUuid::WithoutBraces) : QString();
    }
    return configuration.id.toString(QUuid::WithoutBraces);
}

// "vendor:device" of each network controller (PCI class 02xx) in a query-pci answer, behind
// bridges too; `all` counts every device seen.
void collectNetworkDevices(const QJsonArray &devices, QStringList &found, int &all)
{
    for (const QJsonValue &value : devices) {
        const QJsonObject device = value.toObject();
        ++all;
        const QJsonObject id = device.value("id").toObject();
        if ((device.value("class_info").toObject().value("class").toInt() >> 8) == 0x02) {
            found << QStringLiteral("%1:%2").arg(id.value("vendor").toInt(), 4, 16, QChar('0')).arg(id.value("device").toInt(), 4, 16, QChar('0'));
        }
        collectNetworkDevices(device.value("pci_bridge").toObject().value("devices").toArray(), found, all);
    }
}

QStringList networkDevices(const QJsonValue &pci, int *all = nullptr)
{
    QStringList found;
    int count = 0;
    for (const QJsonValue &bus : pci.toArray()) {
        collectNetworkDevices(bus.toObject().value("devices").toArray(), found, count);
    }
    if (all) {
        *all = count;
    }
    return found;
}

// The files of the emulator's block devices (query-block).
QStringList blockFiles(const QJsonValue &block)
{
    QStringList files;
    for (const QJsonValue &device : block.toArray()) {
        const QString file = device.toObject().value("inserted").toObject().value("file").toString();
        if (!file.isEmpty()) {
            files << file;
        }
    }
    return files;
}

struct RealGuest {
    ScopedHome home;
    ChildSweeper sweeper{home.path()};
    std::unique_ptr<VMManager> manager;
    VirtualMachine *vm = nullptr;
    QString image;

    std::optional<QEMUDependencyService> qemu;

    // `toShell`: the firmware soon shows its shell: no network card (no network boot to wait for), and
    // for the QEMU back end UEFI firmware without Secure Boot (the Secure Boot build has no shell).
    RealGuest(GuestOperatingSystem guest, bool withImage, bool toShell = false)
    {
        if (toShell) {
            qemu = qemuWithPlainFirmware(home.path() + "/tools");
        }
        manager = makeManager();
        VMConfiguration configuration = smallConfiguration(home.storageRoot(), "Real Guest", guest);
        if (toShell) {
            configuration.networkMode = VMNetworkMode::disconnected;
        }
        configuration.displayWidth = 800;
        configuration.displayHeight = 600;
        if (guest == GuestOperatingSystem::windows11ARM64) {
            configuration.vncPort = freeLoopbackPort();
        } else {
            configuration.cpuCount = 1;
            configuration.memorySizeBytes = 512ULL << 20;
        }
        if (withImage) {
            // The firmware finds nothing to boot on it; the emulator only has to be given the file.
            image = home.path() + "/installer.iso";
            writeBytes(image, QByteArray(1 << 20, '\0'));
            configuration.installationMediaPath = image;
            configuration.installationMediaType = InstallationMediaType::iso;
        }
        auto outcome = runAsync(manager->bundleOperations().createVirtualMachine(configuration));
        vm = outcome.value.value_or(nullptr);
        if (!vm) {
            qWarning("creation failed: %s", outcome.errorText().c_str());
        }
    }

    std::unique_ptr<VMManager> makeManager() const
    {
        VMManager::Dependencies deps = managerDependencies(home.storageRoot());
        if (qemu) {
            deps.qemuDependencyService = qemu;
        }
        return std::make_unique<VMManager>(std::move(deps));
    }

    // A QMP command to the emulator of `target` (the guest's VM when none is given).
    QJsonValue ask(const QString &command, VirtualMachine *target = nullptr)
    {
        target = target ? target : vm;
        auto outcome = runAsync(askEmulator(manager->lifecycle().ensureController(target), target->configuration().qmpSocketPath(), command), 15000);
        if (!outcome.finished || outcome.error) {
            qWarning("%s failed: %s", qPrintable(command), outcome.errorText().c_str());
            return {};
        }
        return *outcome.value;
    }

    QString runStatus() { return ask("query-status").toObject().value("status").toString(); }

    // Stops the guest through the manager: powered off, no longer active, and nothing left running.
    bool stopCleanly()
    {
        const QString error = run(manager->lifecycle().stop(vm));
        if (!error.isEmpty()) {
            qWarning("stop failed: %s", qPrintable(error));
            return false;
        }
        return vm->state() == VMState::poweredOff && !vm->operationInProgress() && !manager->lifecycle().activeController()
               && !manager->lifecycle().activeVMID() && spinUntil([this] { return processesMatching(home.path()).isEmpty(); });
    }

    QString run(QCoro::Task<> task)
    {
        auto outcome = runAsync(std::move(task), 90000);
        return outcome.finished ? QString::fromStdString(outcome.errorText()) : QStringLiteral("<did not finish>");
    }
};

void addBackEnds()
{
    QTest::addColumn<int>("guest");
    QTest::newRow("Windows on QEMU") << int(GuestOperatingSystem::windows11ARM64);
    QTest::newRow("Linux on the hypervisor layer") << int(GuestOperatingSystem::linuxARM64);
}

} // namespace

class VMManagerRealGuestsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { DiagnosticLogger::shared().clearForTesting(); }

    void startPauseResumeStop_data() { addBackEnds(); }
    void startPauseResumeStop()
    {
        QFETCH(int, guest);
        RealGuest g(GuestOperatingSystem(guest), false);
        QVERIFY(g.vm);
        QCOMPARE(g.run(g.manager->lifecycle().start(g.vm)), QString());
        QCOMPARE(g.vm->state(), VMState::running);
        QVERIFY(!g.vm->operationInProgress());
        QCOMPARE(g.manager->lifecycle().activeVMID(), std::optional<QUuid>(g.vm->id()));
        QCOMPARE(g.manager->lifecycle().activeController(), g.manager->lifecycle().ensureController(g.vm));
        QVERIFY(decodeRecordDate(readJsonFile(g.vm->configuration().metadataFilePath()).value("lastBootedAt").toString()));
        const QList<qint64> pids = childPids(g.manager->lifecycle().ensureController(g.vm));
        for (qint64 pid : pids) {
            QVERIFY(processAlive(pid));
        }
        QCOMPARE(g.runStatus(), QString("running"));

        QCOMPARE(g.run(g.manager->lifecycle().pause(g.vm)), QString());
        QCOMPARE(g.vm->state(), VMState::paused);
        QCOMPARE(g.runStatus(), QString("paused"));

        // A start request for the paused guest is refused and leaves it paused and controllable.
        QCOMPARE(g.run(g.manager->lifecycle().start(g.vm)), QString("Cannot start while virtual machine is paused."));
        QCOMPARE(g.vm->state(), VMState::paused);
        QVERIFY(!g.vm->operationInProgress());
        QCOMPARE(g.runStatus(), QString("paused"));

        QCOMPARE(g.run(g.manager->lifecycle().resume(g.vm)), QString());
        QCOMPARE(g.vm->state(), VMState::running);
        QCOMPARE(g.runStatus(), QString("running"));

        QVERIFY(g.stopCleanly());
        for (qint64 pid : pids) {
            QVERIFY(!processAlive(pid));
        }
    }

    void secondStartWithoutWaitingIsRefused_data() { addBackEnds(); }
    void secondStartWithoutWaitingIsRefused()
    {
        QFETCH(int, guest);
        RealGuest g(GuestOperatingSystem(guest), false);
        QVERIFY(g.vm);
        AsyncOutcome<void> first;
        auto starting = detail::capture<void>(g.manager->lifecycle().start(g.vm), &first);
        QCOMPARE(g.run(g.manager->lifecycle().start(g.vm)), QString("Another virtualization operation is already in progress."));
        QVERIFY(spinUntil([&] { return first.finished; }, 90000));
        QCOMPARE(first.errorText(), std::string());
        QCOMPARE(g.vm->state(), VMState::running);
        QVERIFY(!g.vm->operationInProgress());
        QVERIFY(g.stopCleanly());
    }

    void installationBootsFromTheImage_data() { addBackEnds(); }
    void installationBootsFromTheImage()
    {
        QFETCH(int, guest);
        RealGuest g(GuestOperatingSystem(guest), true);
        QVERIFY(g.vm);
        QCOMPARE(g.vm->installationState(), VMInstallationState::ready);
        QCOMPARE(g.run(g.manager->lifecycle().beginInstallation(g.vm)), QString());
        QCOMPARE(g.vm->state(), VMState::running);
        QCOMPARE(g.vm->installationState(), VMInstallationState::inProgress);
        QVERIFY(!g.vm->operationInProgress());

        // The emulator was given the image itself.
        QStringList files;
        for (const QJsonValue &device : g.ask("query-block").toArray()) {
            files << device.toObject().value("inserted").toObject().value("file").toString();
        }
        QVERIFY2(files.contains(QFileInfo(g.image).absoluteFilePath()), qPrintable(files.join(", ")));

        const QJsonObject metadata = readJsonFile(g.vm->configuration().metadataFilePath());
        QCOMPARE(metadata.value("installationState").toString(), QString("inProgress"));
        QVERIFY(metadata.contains("lastBootedAt"));
        {
            auto restarted = g.makeManager();
            QVERIFY(runAsync(restarted->library().loadVirtualMachines()).finished);
            QCOMPARE(restarted->library().virtualMachines().size(), 1);
            QCOMPARE(displayName(restarted->library().virtualMachines().constFirst()->installationState()), QString("Installing"));
        }

        QVERIFY(g.stopCleanly());
        g.manager->lifecycle().completeInstallation(g.vm);
        const QJsonObject completed = readJsonFile(g.vm->configuration().metadataFilePath());
        QCOMPARE(completed.value("installationState").toString(), QString("completed"));
        QVERIFY(decodeRecordDate(completed.value("installationCompletedAt").toString()));
        QVERIFY(processesMatching(g.home.path()).isEmpty());
    }

    void deletedImageIsRefused_data() { addBackEnds(); }
    void deletedImageIsRefused()
    {
        QFETCH(int, guest);
        RealGuest g(GuestOperatingSystem(guest), true);
        QVERIFY(g.vm);
        QVERIFY(QFile::remove(g.image));
        QCOMPARE(g.run(g.manager->lifecycle().beginInstallation(g.vm)), QString("Installation media could not be opened."));
        QCOMPARE(g.vm->state(), VMState::poweredOff);
        QCOMPARE(g.vm->installationState(), VMInstallationState::ready);
        QVERIFY(!g.vm->operationInProgress());
        QCOMPARE(g.manager->lifecycle().activeVMID(), std::nullopt);
        QVERIFY(processesMatching(g.home.path()).isEmpty());
    }

    // The guest powers itself off from the firmware's shell, typed into its display as the console
    // would: the VM object shows it at once, with no call by the test, and nothing is left running.
    void guestThatPowersItselfOffIsShownPoweredOff_data() { addBackEnds(); }
    void guestThatPowersItselfOffIsShownPoweredOff()
    {
        QFETCH(int, guest);
        RealGuest g(GuestOperatingSystem(guest), false, true);
        QVERIFY(g.vm);
        QCOMPARE(g.run(g.manager->lifecycle().start(g.vm)), QString());
        std::unique_ptr<VNCConsoleView> display = displayOf(g.manager->lifecycle().ensureController(g.vm));
        QVERIFY2(spinUntil([&] { return display->isShowingPicture(); }, 90000),
                 qPrintable(display->client()->errorMessage()));

        // Typed until the shell has taken it (keys typed before its prompt are lost or run a
        // partial command).
        QVERIFY(spinUntil(
            [&] {
                if (g.vm->state() != VMState::running) {
                    return true;
                }
                QTest::keyClicks(display.get(), "reset -s");
                QTest::keyClick(display.get(), Qt::Key_Return);
                return spinUntil([&] { return g.vm->state() != VMState::running; }, 5000);
            },
            240000));
        QCOMPARE(g.vm->state(), VMState::poweredOff);
        QCOMPARE(g.vm->lastError(), std::nullopt);
        QVERIFY(g.vm->canStart() && !g.vm->canStop());
        QCOMPARE(g.manager->lifecycle().activeVMID(), std::nullopt);
        QVERIFY(spinUntil([&] { return processesMatching(g.home.path()).isEmpty(); }));
    }

    // Shut Down presses the test guest's power key: the VM shows stopping, then follows the guest to
    // powered off by itself, with no error and no child left. Restart resets it: the guest boots
    // again (its disk's boot counter goes up) and the VM stays running.
    void shutDownAndRestartFollowTheGuest_data() { addBackEnds(); }
    void shutDownAndRestartFollowTheGuest()
    {
        QFETCH(int, guest);
        QVERIFY2(TestGuest::isBuilt(), qPrintable(TestGuest::diskImagePath()));
        RealGuest g(GuestOperatingSystem(guest), false);
        QVERIFY(g.vm);
        const QString disk = g.vm->configuration().diskPath();
        QVERIFY(TestGuest::installDisk(disk, QFileInfo(disk).size()));
        QVERIFY(!g.vm->canShutDown() && !g.vm->canRestart());
        QCOMPARE(g.run(g.manager->lifecycle().start(g.vm)), QString());
        QVERIFY(g.vm->canShutDown() && g.vm->canRestart() && g.vm->canForceStop());
        QVERIFY2(spinUntil([&] { return TestGuest::readyBoot(TestGuest::log(disk)) == 1; }, 150000),
                 TestGuest::log(disk).right(700).constData());

        QCOMPARE(g.run(g.manager->lifecycle().restart(g.vm)), QString());
        QCOMPARE(g.vm->state(), VMState::running);
        QVERIFY2(spinUntil([&] { return TestGuest::readyBoot(TestGuest::log(disk)) == 2; }, 150000),
                 TestGuest::log(disk).right(700).constData());
        QCOMPARE(g.vm->state(), VMState::running);
        QCOMPARE(g.runStatus(), QString("running"));

        QCOMPARE(g.run(g.manager->lifecycle().shutDown(g.vm)), QString());
        QCOMPARE(g.vm->state(), VMState::stopping);
        QVERIFY(!g.vm->canShutDown() && !g.vm->canRestart() && !g.vm->canStart());
        QVERIFY(spinUntil([&] { return g.vm->state() != VMState::stopping; }, 60000));
        QCOMPARE(g.vm->state(), VMState::poweredOff);
        QCOMPARE(g.vm->lastError(), std::nullopt);
        QVERIFY(!g.vm->shutdownOverdue());
        QVERIFY(TestGuest::log(disk).contains(TestGuest::powerKeyLine));
        QCOMPARE(g.manager->lifecycle().activeVMID(), std::nullopt);
        QVERIFY(spinUntil([&] { return processesMatching(g.home.path()).isEmpty(); }));
        QVERIFY(g.vm->canStart());
    }

    // The firmware's shell ignores the power key: after the (short) time limit the VM still shows
    // stopping and offers Force Stop, which then ends it at once.
    void shutDownIgnoredOffersForceStop_data() { addBackEnds(); }
    void shutDownIgnoredOffersForceStop()
    {
        QFETCH(int, guest);
        RealGuest g(GuestOperatingSystem(guest), false, true);
        QVERIFY(g.vm);
        g.manager->lifecycle().ensureController(g.vm)->shutdownTimeLimitMs = 1500;
        QCOMPARE(g.run(g.manager->lifecycle().start(g.vm)), QString());
        QCOMPARE(g.run(g.manager->lifecycle().shutDown(g.vm)), QString());
        QCOMPARE(g.vm->state(), VMState::stopping);
        QVERIFY(!g.vm->shutdownOverdue());
        QVERIFY(spinUntil([&] { return g.vm->shutdownOverdue(); }, 15000));
        QCOMPARE(g.vm->state(), VMState::stopping);
        QVERIFY(g.vm->canForceStop() && !g.vm->canShutDown());
        QCOMPARE(g.runStatus(), QString("running"));

        QCOMPARE(g.run(g.manager->lifecycle().forceStop(g.vm)), QString());
        QCOMPARE(g.vm->state(), VMState::poweredOff);
        QVERIFY(!g.vm->shutdownOverdue());
        QCOMPARE(g.manager->lifecycle().activeVMID(), std::nullopt);
        QVERIFY(spinUntil([&] { return processesMatching(g.home.path()).isEmpty(); }));
    }

    // The emulator killed from outside: the VM object shows error with the cause, and no child is
    // left. A new start then runs the guest again.
    void killedEmulatorIsShownAsError_data() { addBackEnds(); }
    void killedEmulatorIsShownAsError()
    {
        QFETCH(int, guest);
        RealGuest g(GuestOperatingSystem(guest), false);
        QVERIFY(g.vm);
        QCOMPARE(g.run(g.manager->lifecycle().start(g.vm)), QString());
        const qint64 emulator = emulatorPid(g.home.path());
        QVERIFY(emulator > 0);
        QVERIFY(::kill(pid_t(emulator), SIGKILL) == 0);

        QVERIFY(spinUntil([&] { return g.vm->state() != VMState::running; }, 15000));
        QCOMPARE(g.vm->state(), VMState::error);
        QVERIFY2(g.vm->lastError().value_or(QString()).startsWith("QEMU was ended by signal 9"),
                 qPrintable(g.vm->lastError().value_or("<none>")));
        QVERIFY(g.vm->canStart() && !g.vm->canStop());
        QVERIFY(spinUntil([&] { return processesMatching(g.home.path()).isEmpty(); }));

        QCOMPARE(g.run(g.manager->lifecycle().start(g.vm)), QString());
        QCOMPARE(g.vm->state(), VMState::running);
        QCOMPARE(g.vm->lastError(), std::nullopt);
        QCOMPARE(g.runStatus(), QString("running"));
        QVERIFY(g.stopCleanly());
    }

    // A bundle renamed between two loads runs from its new place; nothing appears under the old name.
    void movedBundleRunsFromItsNewPlace_data() { addBackEnds(); }
    void movedBundleRunsFromItsNewPlace()
    {
        QFETCH(int, guest);
        RealGuest g(GuestOperatingSystem(guest), false);
        QVERIFY(g.vm);
        QVERIFY(runAsync(g.manager->library().loadVirtualMachines()).finished);
        const QString oldPath = g.vm->configuration().storagePath();
        const QString newPath = g.home.storageRoot() + "/Moved Guest.vm";
        QVERIFY(QDir().rename(oldPath, newPath));
        QVERIFY(runAsync(g.manager->library().loadVirtualMachines()).finished);
        QCOMPARE(g.manager->library().virtualMachines().size(), 1);
        QCOMPARE(g.manager->library().virtualMachines().constFirst(), g.vm);
        QCOMPARE(g.vm->configuration().storagePath(), newPath);

        QCOMPARE(g.run(g.manager->lifecycle().start(g.vm)), QString());
        QCOMPARE(g.runStatus(), QString("running"));
        QVERIFY(g.stopCleanly());
        QVERIFY2(!QFileInfo::exists(oldPath), qPrintable(QDir(oldPath).entryList().join(", ")));
        QVERIFY(decodeRecordDate(readJsonFile(newPath + "/metadata.json").value("lastBootedAt").toString()));
        QVERIFY(QFileInfo::exists(newPath + "/disk.img"));
    }

    // A VM renamed in its settings starts from its new bundle. Its clone then runs beside it, each
    // with the identity its own bundle stores (SMBIOS UUID) and a network card address of its own;
    // deleted afterwards, the clone goes to the trash under HOME and leaves the library, the original
    // stays.
    void renamedAndClonedGuestsRunSideBySide_data() { addBackEnds(); }
    void renamedAndClonedGuestsRunSideBySide()
    {
        QFETCH(int, guest);
        RealGuest g(GuestOperatingSystem(guest), false);
        QVERIFY(g.vm);
        ScopedDataHome dataHome(g.home.path() + "/.local/share");
        const QString oldBundle = g.vm->configuration().storagePath();
        g.manager->bundleOperations().renameVirtualMachine(g.vm, "Renamed Guest");
        const VMConfiguration renamed = g.vm->configuration();
        QCOMPARE(renamed.storagePath(), g.home.storageRoot() + "/Renamed Guest.vm");
        QVERIFY(!QFileInfo::exists(oldBundle));

        QCOMPARE(g.run(g.manager->lifecycle().start(g.vm)), QString());
        QCOMPARE(g.runStatus(), QString("running"));
        const QStringList files = blockFiles(g.ask("query-block"));
        QVERIFY2(files.contains(renamed.diskPath()), qPrintable(files.join(", ")));
        for (const QString &file : files) {
            // Everything of the VM's own (all but the firmware's code) comes from the renamed bundle.
            QVERIFY2(!file.startsWith(g.home.path()) || file.startsWith(renamed.storagePath() + "/"), qPrintable(file));
        }
        QCOMPARE(g.run(g.manager->lifecycle().stop(g.vm)), QString());

        // The copy is made from what the run left: variable store and, for QEMU, the TPM's state.
        auto cloned = runAsync(g.manager->bundleOperations().cloneVirtualMachine(g.vm, "Renamed Guest copy"), 60000);
        QVERIFY2(cloned.finished && cloned.value && *cloned.value, cloned.errorText().c_str());
        VirtualMachine *copy = *cloned.value;
        QCOMPARE(g.run(g.manager->lifecycle().start(g.vm)), QString());
        // The copy runs beside its original: each run has sockets of its own.
        QCOMPARE(g.run(g.manager->lifecycle().start(copy)), QString());
        QCOMPARE(g.vm->state(), VMState::running);
        QCOMPARE(copy->state(), VMState::running);
        QCOMPARE(g.ask("query-status", copy).toObject().value("status").toString(), QString("running"));
        QCOMPARE(g.runStatus(), QString("running"));

        const QString originalUUID = g.ask("query-uuid").toObject().value("UUID").toString();
        const QString copyUUID = g.ask("query-uuid", copy).toObject().value("UUID").toString();
        QCOMPARE(originalUUID, storedIdentity(g.vm->configuration()));
        QCOMPARE(copyUUID, storedIdentity(copy->configuration()));
        QVERIFY2(originalUUID != copyUUID, qPrintable(originalUUID));
        QVERIFY(!QUuid(originalUUID).isNull() && !QUuid(copyUUID).isNull());

        QStringList macs;
        for (VirtualMachine *machine : {g.vm, copy}) {
            const QJsonArray filters = g.ask("query-rx-filter", machine).toArray();
            QCOMPARE(filters.size(), 1);
            const QString mac = filters.first().toObject().value("main-mac").toString();
            QCOMPARE(mac, QEMUArguments::macAddress(QUuid(storedIdentity(machine->configuration()))));
            macs << mac;
            QCOMPARE(networkDevices(g.ask("query-pci", machine)).size(), 1);
        }
        QVERIFY2(macs.first() != macs.last(), qPrintable(macs.join(" ")));

        QCOMPARE(g.run(g.manager->lifecycle().stop(copy)), QString());
        QCOMPARE(g.run(g.manager->lifecycle().stop(g.vm)), QString());
        QCOMPARE(copy->state(), VMState::poweredOff);
        QCOMPARE(g.vm->state(), VMState::poweredOff);
        QVERIFY(spinUntil([&] { return processesMatching(g.home.path()).isEmpty(); }));

        const VMConfiguration copied = copy->configuration();
        QPointer<VirtualMachine> gone(copy);
        g.manager->bundleOperations().deleteVirtualMachine(copy);
        QCOMPARE(g.manager->library().virtualMachines(), QList<VirtualMachine *>{g.vm});
        const QString trashed = g.home.path() + "/.local/share/Trash/files/Renamed Guest copy.vm";
        QVERIFY(!QFileInfo::exists(copied.storagePath()));
        QCOMPARE(QFileInfo(trashed + "/disk.img").size(), QFileInfo(renamed.diskPath()).size());
        QCOMPARE(QUuid(readJsonFile(trashed + "/config.json").value("id").toString()), copied.id);
        QVERIFY(QFileInfo::exists(renamed.configFilePath()));
        QTRY_VERIFY(gone.isNull());
        auto reloaded = g.makeManager();
        QVERIFY(runAsync(reloaded->library().loadVirtualMachines()).finished);
        QCOMPARE(reloaded->library().virtualMachines().size(), 1);
        QCOMPARE(reloaded->library().virtualMachines().constFirst()->id(), g.vm->id());
    }

    // "Disconnected" gives the running emulator no network card at all, on either back end.
    void disconnectedGuestHasNoNetworkCard_data() { addBackEnds(); }
    void disconnectedGuestHasNoNetworkCard()
    {
        QFETCH(int, guest);
        RealGuest g(GuestOperatingSystem(guest), false);
        QVERIFY(g.vm);
        VMConfiguration configuration = g.vm->configuration();
        configuration.networkMode = VMNetworkMode::disconnected;
        g.vm->setConfiguration(configuration);
        g.manager->library().saveConfiguration(g.vm);
        QCOMPARE(g.run(g.manager->lifecycle().start(g.vm)), QString());
        int devices = 0;
        const QStringList cards = networkDevices(g.ask("query-pci"), &devices);
        QVERIFY2(cards.isEmpty(), qPrintable(cards.join(", ")));
        QVERIFY2(devices >= 2, qPrintable(QString::number(devices))); // the disk and the display are there
        QCOMPARE(g.ask("query-rx-filter").toArray().size(), 0);
        QVERIFY(g.stopCleanly());
    }
};

CALVORA_TEST(VMManagerRealGuestsTest);
#include "tst_VMManagerRealGuests.moc"
