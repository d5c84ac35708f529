/*
 * Checks what VMConfigurationBuilder::build makes of a VM record: the machine description it
 * returns, the files it leaves on disk and the errors it throws. Each test opens its own
 * ScopedHome, takes a record from makeRecord under that home's storage root, changes the fields in
 * question and builds. Expected paths come from the record itself, so the tests don't fix a
 * directory layout. Several tests also read the shared diagnostic log, which has to be empty at
 * the start for its messages to prove anything.
 */
#include "HypervisorTestSupport.h"
#include "host/VMConfigurationValidator.h"
#include "TestRegistry.h"

#include "host/HypervisorCapabilities.h"
#include "host/CalvoraError.h"
#include "virtualization/backend/NetworkManager.h"
#include "virtualization/backend/VMConfigurationBuilder.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace calvora;
using namespace calvora::hypervisor;
using namespace calvora::test;

namespace {

// Returns the absolute path so that tests can compare it directly with an attachment's path. The
// bytes are flushed when the QFile is destroyed on return, so the caller finds a complete
// 4096-byte image.
QString writeImage(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray(4096, 'i'));
    return QFileInfo(path).absoluteFilePath();
}

// Turns a thrown error into its text and discards a successful result. An empty string therefore
// means that the build went through. Only exceptions derived from std::exception are caught;
// others reach the test runner.
QString buildError(const VMConfigurationBuilder &builder, const VMConfiguration &record, VMBuildMode mode,
                   std::optional<QUrl> attachISO = std::nullopt)
{
    try {
        builder.build(record, mode, attachISO);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return QString();
}

} // namespace

// Qt Test finds the private slots through the meta-object and pairs a test with the slot of the
// same name ending in _data, which supplies its rows. State is not carried between tests in
// members; each one builds its own record.
class VMConfigurationBuilderTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row, so a
    // "validated" message left by one row can't satisfy or spoil the log check of the next.
    void init() { DiagnosticLogger::shared().clearForTesting(); }

    // The guest system decides the controller of the main disk: Linux gets virtio block, the other
    // two get NVMe. The enums travel as int, which needs no meta-type registration, and are cast
    // back in the test.
    void describesTheWholeMachineInOrder_data()
    {
        QTest::addColumn<int>("guestOS");
        QTest::addColumn<int>("diskKind");
        QTest::newRow("linux disk on virtio block") << int(GuestOperatingSystem::linuxARM64)
                                                    << int(StorageDeviceKind::virtioBlock);
        QTest::newRow("windows disk on NVMe") << int(GuestOperatingSystem::windows11ARM64)
                                              << int(StorageDeviceKind::nvmeController);
        QTest::newRow("other disk on NVMe") << int(GuestOperatingSystem::otherARM64)
                                            << int(StorageDeviceKind::nvmeController);
    }
    void describesTheWholeMachineInOrder()
    {
        QFETCH(int, guestOS);
        QFETCH(int, diskKind);
        ScopedHome home;
        VMConfiguration record = makeRecord(home.storageRoot(), GuestOperatingSystem(guestOS));
        record.cpuCount = 1;
        record.displayWidth = 1280;
        record.displayHeight = 800;
        record.displayScaling = 2.0; // plays no part in the machine
        const QString iso = writeImage(home.path() + "/install.iso");

        const MachineConfiguration description =
            VMConfigurationBuilder().build(record, VMBuildMode::normalBoot, QUrl::fromLocalFile(iso));

        QCOMPARE(description.cpuCount, record.cpuCount);
        QCOMPARE(description.memorySize, record.memorySizeBytes);
        QVERIFY(description.platform);
        QVERIFY(description.bootLoader);
        QCOMPARE(description.bootLoader->variableStore.path(), record.efiVariableStorePath());
        QCOMPARE(description.storageDevices.size(), 2);
        QCOMPARE(int(description.storageDevices.at(0).kind), diskKind);
        QCOMPARE(description.storageDevices.at(0).attachment.path(), record.diskPath());
        QVERIFY(!description.storageDevices.at(0).attachment.isReadOnly());
        // The image is on virtio block in every row, also where the main disk is on NVMe. It comes
        // after the disk and is read-only, while the disk stays writable.
        QCOMPARE(description.storageDevices.at(1).kind, StorageDeviceKind::virtioBlock);
        QCOMPARE(description.storageDevices.at(1).attachment.path(), iso);
        QVERIFY(description.storageDevices.at(1).attachment.isReadOnly());
        const QList<NetworkDeviceConfiguration> network{NetworkDeviceConfiguration{NetworkDeviceAttachment::nat}};
        QCOMPARE(description.networkDevices, network);
        QCOMPARE(description.graphicsDevices.size(), 1);
        // The scanout takes the record's size in pixels as it is: with a scaling of 2.0 it is
        // still 1280 by 800, not 2560 by 1600.
        const QList<GraphicsScanoutConfiguration> scanouts{GraphicsScanoutConfiguration{1280, 800}};
        QCOMPARE(description.graphicsDevices.first().scanouts, scanouts);
        QCOMPARE(description.pointingDevices.size(), 1);
        QCOMPARE(description.keyboards.size(), 1);
        QVERIFY(logMentions("VM configuration validated for Test Guest (normalBoot)"));
    }

    void identityAndVariableStoreAreMadeOnceAndKept()
    {
        ScopedHome home;
        const VMConfiguration record = makeRecord(home.storageRoot(), GuestOperatingSystem::linuxARM64);
        VMConfigurationBuilder builder;
        const MachineConfiguration first = builder.build(record, VMBuildMode::normalBoot, std::nullopt);
        QVERIFY(QFileInfo::exists(record.machineIdentifierPath()));
        QVERIFY(QFileInfo::exists(record.efiVariableStorePath()));

        // The guest changed its settings in between: the next build uses the store as it is.
        QFile store(record.efiVariableStorePath());
        // ReadWrite keeps the existing content and starts at offset 0, whereas WriteOnly alone
        // would truncate the store. Only the first 12 bytes change, which is why 12 bytes are read
        // back below.
        QVERIFY(store.open(QIODevice::ReadWrite));
        store.write("boot entries");
        // Closing flushes the text to disk before the second build looks at the store.
        store.close();
        const MachineConfiguration second = builder.build(record, VMBuildMode::normalBoot, std::nullopt);
        QCOMPARE(second.platform->machineIdentifier, first.platform->machineIdentifier);
        QFile reread(record.efiVariableStorePath());
        QVERIFY(reread.open(QIODevice::ReadOnly));
        QCOMPARE(reread.read(12), QByteArray("boot entries"));
    }

    // The device count includes the main disk: 1 is the disk alone, 2 is disk and image. An
    // attached image is used in both modes and comes before the record's media, which counts only
    // in installation mode.
    void installationImageRules_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("mediaPath"); // "" none, "present", "deleted"
        QTest::addColumn<QString>("attach");    // "" none, "present", "missing"
        QTest::addColumn<int>("devices");       // -1: installation media error
        QTest::newRow("normal boot ignores the record's media") << int(VMBuildMode::normalBoot) << "present" << "" << 1;
        QTest::newRow("normal boot with a deleted media path") << int(VMBuildMode::normalBoot) << "deleted" << "" << 1;
        QTest::newRow("installation attaches the record's media") << int(VMBuildMode::installation) << "present" << ""
                                                                   << 2;
        QTest::newRow("installation with deleted media fails") << int(VMBuildMode::installation) << "deleted" << ""
                                                                << -1;
        // Having no media path is not an error, unlike a path whose file is gone: the machine is
        // built with its disk only.
        QTest::newRow("installation without media path") << int(VMBuildMode::installation) << "" << "" << 1;
        // The record's deleted media does no harm here, because the attached image is chosen in
        // its place.
        QTest::newRow("attached image wins in installation") << int(VMBuildMode::installation) << "deleted"
                                                              << "present" << 2;
        QTest::newRow("attached image in normal boot") << int(VMBuildMode::normalBoot) << "" << "present" << 2;
        QTest::newRow("missing attached image fails") << int(VMBuildMode::normalBoot) << "" << "missing" << -1;
    }
    void installationImageRules()
    {
        QFETCH(int, mode);
        QFETCH(QString, mediaPath);
        QFETCH(QString, attach);
        QFETCH(int, devices);
        ScopedHome home;
        VMConfiguration record = makeRecord(home.storageRoot(), GuestOperatingSystem::linuxARM64);
        const QString recordMedia = writeImage(home.path() + "/record.iso");
        if (mediaPath == "present") {
            record.installationMediaPath = recordMedia;
        } else if (mediaPath == "deleted") {
            // No file is ever written at this path, so the record points to media that doesn't
            // exist.
            record.installationMediaPath = home.path() + "/deleted.iso";
        }
        std::optional<QUrl> attachISO;
        QString attached;
        if (attach == "present") {
            attached = writeImage(home.path() + "/attached.iso");
            attachISO = QUrl::fromLocalFile(attached);
        } else if (attach == "missing") {
            attachISO = QUrl::fromLocalFile(home.path() + "/missing.iso");
        }

        // A failed build returns no description, so the row ends after comparing the error text.
        if (devices < 0) {
            QCOMPARE(buildError(VMConfigurationBuilder(), record, VMBuildMode(mode), attachISO),
                     CalvoraError::installationMediaUnavailable().description());
            return;
        }
        const MachineConfiguration description = VMConfigurationBuilder().build(record, VMBuildMode(mode), attachISO);
        QCOMPARE(description.storageDevices.size(), devices);
        QCOMPARE(description.storageDevices.first().attachment.path(), record.diskPath());
        if (devices == 2) {
            // An attached image is expected whenever the row made one. For "attached image wins in
            // installation" that is attached.iso; for "installation attaches the record's media"
            // attached is empty and record.iso is expected.
            QCOMPARE(description.storageDevices.at(1).attachment.path(), attached.isEmpty() ? recordMedia : attached);
            QVERIFY(description.storageDevices.at(1).attachment.isReadOnly());
        }
        QVERIFY(logMentions(QStringLiteral("VM configuration validated for Test Guest (%1)")
                                .arg(mode == int(VMBuildMode::installation) ? "installation" : "normalBoot")));
    }

    // The storage check comes after the identity and variable store are created, so this failure
    // leaves both files behind, unlike a record that fails validation.
    void withoutDiskOrImageNoMachine()
    {
        ScopedHome home;
        const VMConfiguration record = makeRecord(home.storageRoot(), GuestOperatingSystem::linuxARM64, false);
        QCOMPARE(buildError(VMConfigurationBuilder(), record, VMBuildMode::normalBoot),
                 CalvoraError::configurationInvalid("At least one storage device is required.").description());
        // The identity and variable store made on the way stay.
        QVERIFY(QFileInfo::exists(record.machineIdentifierPath()));
        QVERIFY(QFileInfo::exists(record.efiVariableStorePath()));
        QVERIFY(!logMentions("VM configuration validated"));

        // An image alone is enough (installing onto a disk that does not exist yet).
        const QString iso = writeImage(home.path() + "/install.iso");
        const MachineConfiguration description =
            VMConfigurationBuilder().build(record, VMBuildMode::normalBoot, QUrl::fromLocalFile(iso));
        QCOMPARE(description.storageDevices.size(), 1);
        QCOMPARE(description.storageDevices.first().kind, StorageDeviceKind::virtioBlock);
        QCOMPARE(description.storageDevices.first().attachment.path(), iso);
    }

    // The builder leaves the network device out altogether for a disconnected record instead of
    // adding one without an attachment.
    void disconnectedMachineHasNoNetworkDevice()
    {
        ScopedHome home;
        VMConfiguration record = makeRecord(home.storageRoot(), GuestOperatingSystem::linuxARM64);
        record.networkMode = VMNetworkMode::disconnected;
        QVERIFY(VMConfigurationBuilder().build(record, VMBuildMode::normalBoot, std::nullopt).networkDevices.isEmpty());
        // Asked directly, the network manager gives an unplugged card for disconnected.
        QCOMPARE(NetworkManager().makeNetworkDevice(VMNetworkMode::disconnected).attachment, std::nullopt);
    }

    // Validation runs before anything is written: a record with 0 CPUs is rejected with the
    // validator's own exception type, and neither the identity nor the variable store appears on
    // disk.
    void invalidRecordCreatesNothing()
    {
        ScopedHome home;
        VMConfiguration record = makeRecord(home.storageRoot(), GuestOperatingSystem::linuxARM64);
        record.cpuCount = 0;
        QVERIFY_THROWS_EXCEPTION(VMConfigurationValidationError,
                                 VMConfigurationBuilder().build(record, VMBuildMode::normalBoot, std::nullopt));
        QVERIFY(!QFileInfo::exists(record.machineIdentifierPath()));
        QVERIFY(!QFileInfo::exists(record.efiVariableStorePath()));
    }

    void refusedDescriptionIsAConfigurationError()
    {
        ScopedHome home;
        VMConfiguration record = makeRecord(home.storageRoot(), GuestOperatingSystem::linuxARM64);
        // 9000 is above the limit of 8192, while the height of 600 comes from makeRecord and is
        // within range. The message still names both dimensions.
        record.displayWidth = 9000;
        const QString error = buildError(VMConfigurationBuilder(), record, VMBuildMode::normalBoot);
        QCOMPARE(error, CalvoraError::configurationInvalid(
                            "The display size 9000 × 600 is outside the allowed 1 to 8192 pixels in each direction.")
                            .description());

        // A host whose engine is missing refuses every description.
        record.displayWidth = 800;
        // The width is back at 800 first, so the size can't be what refuses this build. The
        // capabilities object passed to the builder replaces the real host's, which makes the
        // result independent of the machine running the test.
        const auto noEngine = std::make_shared<FixedHypervisorCapabilities>(false, 1, 4, 128ULL << 20, 8 * kGiB);
        const QString unsupported = buildError(VMConfigurationBuilder(nullptr, {}, noEngine), record, VMBuildMode::normalBoot);
        QCOMPARE(unsupported, VMConfigurationValidationError::virtualizationUnavailable().what());
    }
};

// The moc output is included below because the Q_OBJECT class is defined in a source file, not a
// header. It must follow the class definition, and without it the meta-object that lists the slots
// would be missing at link time.
CALVORA_TEST(VMConfigurationBuilderTest);
#include "tst_VMConfigurationBuilder.moc"
