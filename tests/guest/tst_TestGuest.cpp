#include "TestFiles.h"
#include "AsyncTest.h"
#include "TestGuest.h"
#include "TestRegistry.h"
#include "TestSupport.h"
#include "QEMUTestSupport.h"

#include "host/HostPlatform.h"
#include "host/HypervisorCapabilities.h"
#include "host/QEMUDependencyService.h"
#include "platform/hypervisor/EFIVariableStore.h"
#include "platform/hypervisor/HypervisorEngine.h"
#include "platform/hypervisor/MachineConfiguration.h"
#include "platform/hypervisor/MachineIdentifier.h"
#include "qemu/FirmwareVariables.h"
#include "qemu/QEMURun.h"
#include "virtualization/backend/QEMUBackendController.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <memory>
#include <sys/stat.h>

using namespace calvora;
using namespace calvora::test;

namespace {

// Limits for a boot under software emulation (about 25 s on a 16-core host) and for the power-off.
constexpr int kReadyTimeoutMs = 150000;
constexpr int kPowerOffTimeoutMs = 30000;

// Sends a QMP command on the run's session and returns QEMU's answer (or the error's text).
QByteArray qmp(QEMURun &run, const QString &command, const QJsonObject &arguments = {})
{
    const auto reply = runAsync(run.execute(command, arguments), 15000);
    return reply.value ? QJsonDocument(QJsonObject{{"return", *reply.value}}).toJson(QJsonDocument::Compact)
                       : QByteArray("no answer: ") + QByteArray::fromStdString(reply.errorText());
}

// Types `text` (lower-case letters and digits) and Enter on the guest's USB keyboard: with HMP
// "sendkey" as the QEMU back end's console would, or with "input-send-event" as a VNC client's keys
// arrive.
bool typeLine(QEMURun &socket, const QString &text, bool withInputEvents)
{
    QStringList keys;
    for (const QChar c : text) {
        keys << QString(c);
    }
    keys << QStringLiteral("ret");
    for (const QString &key : keys) {
        QByteArray answer;
        if (withInputEvents) {
            QJsonArray events;
            for (const bool down : {true, false}) {
                events.append(QJsonObject{
                    {"type", "key"},
                    {"data", QJsonObject{{"down", down}, {"key", QJsonObject{{"type", "qcode"}, {"data", key}}}}}});
            }
            answer = qmp(socket, QStringLiteral("input-send-event"), {{"events", events}});
        } else {
            answer = qmp(socket, QStringLiteral("human-monitor-command"), {{"command-line", "sendkey " + key}});
        }
        if (!answer.contains("\"return\"")) {
            qWarning("%s", answer.constData());
            return false;
        }
    }
    return true;
}

// The hypervisor layer's machine with one NVMe disk, a display, a keyboard, a pointer and a serial log.
QEMUMachineSetup hypervisorMachine(const QString &directory, const QString &disk, const hypervisor::EngineFiles &files)
{
    using namespace calvora::hypervisor;
    MachineConfiguration description;
    description.cpuCount = 1;
    description.memorySize = 512 * kMiB;
    description.platform = GenericPlatformConfiguration{MachineIdentifier()};
    description.bootLoader =
        EFIBootLoader{EFIVariableStore::create(directory + "/efi_vars.bin", files.firmwareVarsTemplate)};
    description.storageDevices.append(
        StorageDeviceConfiguration::nvmeController(DiskImageStorageDeviceAttachment::open(disk, false)));
    description.networkDevices.append(NetworkDeviceConfiguration{NetworkDeviceAttachment::nat});
    description.graphicsDevices.append(GraphicsDeviceConfiguration{{GraphicsScanoutConfiguration{800, 600}}});
    description.pointingDevices.append(PointingDeviceConfiguration{});
    description.keyboards.append(KeyboardConfiguration{});
    description.serialLog = directory + "/serial.log";
    return HypervisorEngine::machineSetup(description, files);
}

} // namespace

// Calvora's test guest under both back ends' QEMU command lines (software emulation): it boots through
// UEFI, echoes what is typed, and powers the machine off on the power key.
class TestGuestTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QEMUTestSandbox> m_home;

private Q_SLOTS:
    void init() { m_home = std::make_unique<QEMUTestSandbox>(); }
    void cleanup() { m_home.reset(); }

    void installedDiskKeepsHolesAndGrowsSparse()
    {
        QVERIFY2(TestGuest::isBuilt(), qPrintable(TestGuest::diskImagePath()));
        const QString copy = m_home->path() + "/disk.img";
        QVERIFY(QFile::copy(TestGuest::isoImagePath(), copy)); // replaced by the install
        QVERIFY(TestGuest::installDisk(copy, qint64(kGiB)));
        QCOMPARE(QFileInfo(copy).size(), qint64(kGiB));
        const QByteArray image = readBytes(TestGuest::diskImagePath());
        QCOMPARE(readBytes(copy).left(image.size()), image);
        struct stat copied {};
        struct stat original {};
        QCOMPARE(::stat(QFile::encodeName(copy).constData(), &copied), 0);
        QCOMPARE(::stat(QFile::encodeName(TestGuest::diskImagePath()).constData(), &original), 0);
        QVERIFY2(copied.st_blocks <= original.st_blocks + 128, "the copy filled the image's holes");
        // A disk that never booted has an empty log; a file without a partition table has none.
        QCOMPARE(TestGuest::log(copy), QByteArray());
        QCOMPARE(TestGuest::log(TestGuest::isoImagePath()), QByteArray());
        QVERIFY(!TestGuest::installDisk(m_home->path() + "/none/disk.img"));
    }

    void bootsEchoesTypingAndPowersOffOnThePowerKey_data()
    {
        QTest::addColumn<QString>("backEnd");
        QTest::addColumn<bool>("fromISO");
        // QEMU back end: Secure Boot firmware with enrolled keys, a TPM, the disk on virtio block.
        QTest::newRow("QEMU back end, disk") << "qemu" << false;
        // QEMU back end installing: the ISO image on USB storage boots first, the disk is empty.
        QTest::newRow("QEMU back end, ISO image") << "qemu" << true;
        // Hypervisor layer: firmware without Secure Boot, the disk on NVMe.
        QTest::newRow("hypervisor layer, disk") << "hypervisor" << false;
    }
    // Each recipe's machine on the local QEMU engine, as the back ends run it.
    void bootsEchoesTypingAndPowersOffOnThePowerKey()
    {
        QFETCH(QString, backEnd);
        QFETCH(bool, fromISO);
        QVERIFY2(TestGuest::isBuilt(), qPrintable(TestGuest::diskImagePath()));
        const QString directory = m_home->path() + "/Guest VM";
        QVERIFY(QDir().mkpath(directory));

        QEMUMachineSetup setup;
        QString disk;
        if (backEnd == "qemu") {
            const QEMUDependencyStatus status = QEMUDependencyService().status();
            QVERIFY(status.isReady());
            const VMConfiguration config = makeQEMUConfiguration(QStringLiteral("Guest"), freeLoopbackPort());
            disk = config.diskPath();
            if (!fromISO) {
                QVERIFY(TestGuest::installDisk(disk));
            }
            std::optional<QUrl> iso;
            if (fromISO) {
                iso = QUrl::fromLocalFile(TestGuest::isoImagePath());
            }
            setup = QEMUBackendController::machineSetup(config, VMBuildMode::normalBoot, iso, *status.dependencies);
            QVERIFY(QDir().mkpath(setup.tpmStateDirectory));
            FirmwareVariables::prepare(status.dependencies->uefiVarsTemplate, setup.firmwareVariables);
        } else {
            const auto files = hypervisor::HypervisorEngine::locate();
            QVERIFY(files);
            disk = directory + "/disk.img";
            QVERIFY(TestGuest::installDisk(disk, qint64(kGiB)));
            setup = hypervisorMachine(directory, disk, *files);
        }
        const auto guestOutput = [&] { return readBytes(setup.serialLog); };

        QEMURun run;
        QSignalSpy ended(&run, &QEMURun::ended);
        QElapsedTimer boot;
        boot.start();
        const auto started = runAsync(run.start(setup), 60000);
        QVERIFY2(started.finished && !started.error, started.errorText().c_str());

        const bool ready = spinUntil(
            [&] { return TestGuest::readyBoot(guestOutput()) >= 0 || !ended.isEmpty(); }, kReadyTimeoutMs);
        QVERIFY2(ready && ended.isEmpty(), guestOutput().right(700).constData());
        qInfo("%s: the guest was ready %.1f s after its start", QTest::currentDataTag(), boot.elapsed() / 1000.0);
        // The disk's log counts the boots of that disk; the ISO image alone has no log.
        QCOMPARE(TestGuest::readyBoot(guestOutput()), fromISO ? 0 : 1);
        if (!fromISO) {
            QVERIFY(TestGuest::log(disk).contains(TestGuest::readyLine));
        }

        QVERIFY(typeLine(run, QStringLiteral("hello42"), backEnd == "hypervisor"));
        QVERIFY2(spinUntil([&] { return TestGuest::hasLine(guestOutput(), QByteArray(TestGuest::typedLine) + "hello42"); }, 20000),
                 guestOutput().right(700).constData());

        QVERIFY(qmp(run, QStringLiteral("system_powerdown")).contains("\"return\""));
        QElapsedTimer powerOff;
        powerOff.start();
        QVERIFY2(spinUntil([&] { return !ended.isEmpty(); }, kPowerOffTimeoutMs), guestOutput().right(700).constData());
        qInfo("%s: the run ended %.1f s after the power key", QTest::currentDataTag(), powerOff.elapsed() / 1000.0);
        QCOMPARE(ended.first().at(0).value<QEMURun::Ending>(), QEMURun::Ending::poweredOff);
        QVERIFY(guestOutput().contains(TestGuest::powerKeyLine));
        QVERIFY(!run.isActive());
        QVERIFY(!QFileInfo::exists(run.paths().directory));
        QVERIFY(m_home->nothingLeftRunning());
    }
};

CALVORA_TEST(TestGuestTest);
#include "tst_TestGuest.moc"
