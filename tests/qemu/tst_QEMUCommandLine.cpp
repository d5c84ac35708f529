/*
 * Checks that a VM record, or a hypervisor machine description, turns into the expected QEMU
 * argument list, and that the TPM device name is learnt from a QEMU binary. The argument tests
 * adjust m_config, pass it through setup() and QEMUCommandLine::arguments(), then look options up
 * in the flat string list with three small search helpers. Qt Test calls init() before each test
 * function or data row, so changes to m_config or the images do not leak from one to the next. The
 * last two tests start processes: one queries the installed QEMU, the other runs a script that it
 * writes itself.
 */
#include "AsyncTest.h"
#include "TestRegistry.h"
#include "TestSupport.h"
#include "QEMUTestSupport.h"

#include "models/VMConfiguration.h"
#include "host/HostPlatform.h"
#include "host/CalvoraError.h"
#include "platform/hypervisor/HypervisorEngine.h"
#include "platform/hypervisor/MachineConfiguration.h"
#include "qemu/QEMUArguments.h"
#include "qemu/QEMUBundleFiles.h"
#include "qemu/QEMUCommandLine.h"
#include "virtualization/backend/QEMUBackendController.h"

#include <QDateTime>

#include <algorithm>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace calvora;
using namespace calvora::test;

namespace {

// Fixed paths that setup() hands over by default, so the argument lists under test do not depend
// on where QEMU is installed. The tests that really run a binary take its path from elsewhere.
const QEMUDependencies fakeDependencies{QStringLiteral("/opt/q/bin/qemu-system-aarch64"),
                                        QStringLiteral("/opt/q/bin/swtpm"),
                                        QStringLiteral("/opt/q/share/code.fd"),
                                        QStringLiteral("/opt/q/share/vars.fd")};

// Creates an empty file, or empties an existing one; the QFile destructor closes it. A failed
// QVERIFY records the failure but returns from this helper alone, so the calling test carries on.
void touch(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

} // namespace

class QEMUCommandLineTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScopedHome> m_home;
    // Tests may change this freely, since init() assigns a new default configuration each time.
    // build() reads it at the moment of the call, so changes have to come before that.
    VMConfiguration m_config;
    QString m_image;
    QString m_drivers;

    // The QEMU back end's machine for the record, as the command line of a run in `runPaths`.
    QEMUMachineSetup setup(VMBuildMode mode, std::optional<QUrl> attachISO = std::nullopt,
                         const QEMUDependencies &dependencies = fakeDependencies) const
    {
        return QEMUBackendController::machineSetup(m_config, mode, attachISO, dependencies);
    }
    // Runs both stages, record to machine setup and setup to arguments, with the fixed runPaths.
    // An exception from either stage passes through to the caller, which the missing-image tests
    // rely on.
    QStringList build(VMBuildMode mode, std::optional<QUrl> attachISO = std::nullopt,
                      const QString &tpmDevice = QStringLiteral("tpm-tis-device")) const
    {
        return QEMUCommandLine::arguments(setup(mode, attachISO), runPaths, tpmDevice);
    }
    // All three sockets lie under the run directory given first. Expected values are put together
    // from these same members, so the paths can be changed here without touching the tests.
    const QEMURunPaths runPaths{"/run/user/1000/calvora-vm-a1b2c3", "/run/user/1000/calvora-vm-a1b2c3/qmp.sock",
                                "/run/user/1000/calvora-vm-a1b2c3/display.sock",
                                "/run/user/1000/calvora-vm-a1b2c3/tpm.sock"};
    // The -device value that takes the drive given by the -drive value containing `file`.
    static QString deviceOfDrive(const QStringList &arguments, const QString &file)
    {
        // Stopping one short of the end means arguments[i + 1] exists even when the last entry is
        // an option without a value. The loops below and in the other helpers do the same.
        for (int i = 0; i + 1 < arguments.size(); ++i) {
            // The path must be spelled as it stands in the arguments, with any comma already
            // doubled. The comma at the end makes the whole path match, so "/a.iso" does not match
            // "/a.iso2".
            if (arguments[i] == "-drive" && arguments[i + 1].startsWith("file=" + file + ",")) {
                // Takes the text after the first "id=" up to the next comma:
                // "file=/x.iso,format=raw,media=cdrom,if=none,id=drive1" gives "drive1". A path
                // that itself contains "id=" would break this.
                const QString id = arguments[i + 1].section("id=", 1).section(',', 0, 0);
                for (int j = 0; j + 1 < arguments.size(); ++j) {
                    if (arguments[j] == "-device" && arguments[j + 1].contains("drive=" + id)) {
                        return arguments[j + 1];
                    }
                }
            }
        }
        // Reached when the file has no drive, and also when its drive has no device. Callers read
        // the empty result as "not attached".
        return QString();
    }
    // Collects the values in command-line order. Comparing the result with a one-element list
    // therefore also proves that the option is given exactly once, which valueAfter() would not
    // show.
    static QStringList valuesAfter(const QStringList &arguments, const QString &option)
    {
        QStringList values;
        for (int i = 0; i + 1 < arguments.size(); ++i) {
            if (arguments[i] == option) {
                values << arguments[i + 1];
            }
        }
        return values;
    }

    // Finds one value by its position among equal options, counted from 0. Too few occurrences
    // give a null string, so a comparison with real text fails rather than reading past the end.
    static QString valueAfter(const QStringList &arguments, const QString &option, int occurrence = 0)
    {
        int seen = 0;
        for (int i = 0; i + 1 < arguments.size(); ++i) {
            // The counter moves only on a matching option, because && skips its right side
            // otherwise. For occurrence 1, the first match compares 0 with 1 and the second
            // compares 1 with 1 and returns.
            if (arguments[i] == option && seen++ == occurrence) {
                return arguments[i + 1];
            }
        }
        return QString();
    }

private Q_SLOTS:
    // The home is made first because both image paths are built from it. The images have to exist
    // as files, since the recipe throws for one that it cannot open; empty ones are enough.
    void init()
    {
        m_home = std::make_unique<ScopedHome>();
        m_config = VMConfiguration::defaultConfiguration(QStringLiteral("Windows"), GuestOperatingSystem::windows11ARM64);
        m_config.backend = VMBackendType::qemu;
        // A port is set here although everyRunHasTheSameFrame expects the unix socket as the one
        // -vnc value, so that check also shows that the port does not end up there.
        m_config.vncPort = 5901;
        m_image = m_home->path() + QStringLiteral("/install.iso");
        m_drivers = m_home->path() + QStringLiteral("/virtio.iso");
        touch(m_image);
        touch(m_drivers);
    }
    // Qt Test calls this after a failed test too, so the home is released before the next init()
    // makes another.
    void cleanup() { m_home.reset(); }

    void bundleFilesLieInTheBundle()
    {
        const QEMUBundleFiles files = QEMUBundleFiles::forConfiguration(m_config);
        const QString bundle = m_config.storagePath();
        QCOMPARE(files.tpmDirectory, bundle + "/tpm");
        QCOMPARE(files.uefiVars, bundle + "/uefi_vars.fd");
        QCOMPARE(files.serialLog, bundle + "/serial.log");
    }

    // What every local run gets, whichever back end describes the machine: one spelling of each option,
    // nothing QEMU would add by itself, the sockets in the run's own directory.
    void everyRunHasTheSameFrame_data()
    {
        QTest::addColumn<bool>("hypervisorLayer");
        QTest::newRow("QEMU back end") << false;
        QTest::newRow("hypervisor layer") << true;
    }
    void everyRunHasTheSameFrame()
    {
        QFETCH(bool, hypervisorLayer);
        // Starts as the back end's machine and is replaced as a whole in the hypervisor row. Both
        // kinds then go through the same arguments() call and the same checks.
        QEMUMachineSetup machine = setup(VMBuildMode::normalBoot);
        if (hypervisorLayer) {
            using namespace calvora::hypervisor;
            MachineConfiguration description;
            description.platform = GenericPlatformConfiguration{MachineIdentifier()};
            // The description needs one disk, one network card and one display of its own, because
            // the checks below look for a device of each kind in both rows.
            description.bootLoader = EFIBootLoader{EFIVariableStore(m_home->path() + "/efi_vars.bin")};
            description.storageDevices.append(
                StorageDeviceConfiguration::virtioBlock(DiskImageStorageDeviceAttachment::open(m_image, false)));
            description.networkDevices.append(NetworkDeviceConfiguration{NetworkDeviceAttachment::nat});
            description.graphicsDevices.append(GraphicsDeviceConfiguration{{GraphicsScanoutConfiguration{1280, 800}}});
            machine = HypervisorEngine::machineSetup(description, {"/q/qemu", "/q/code.fd", "/q/vars.fd"});
        }
        const QStringList args = QEMUCommandLine::arguments(machine, runPaths);
        // The position matters as well as the presence: these two switches are expected to open
        // the list.
        QCOMPARE(args.mid(0, 2), QStringList({"-nodefaults", "-no-user-config"}));
        QCOMPARE(valueAfter(args, "-machine"), QStringLiteral("virt,gic-version=max"));
        QCOMPARE(valuesAfter(args, "-qmp"), QStringList{"unix:" + runPaths.qmpSocket + ",server=on,wait=off"});
        QCOMPARE(valuesAfter(args, "-vnc"), QStringList{"unix:" + runPaths.displaySocket});
        QCOMPARE(valuesAfter(args, "-display"), QStringList{"none"});
        const QStringList devices = valuesAfter(args, "-device");
        QVERIFY(devices.contains("usb-tablet,bus=usb.0") && devices.contains("usb-kbd,bus=usb.0"));
        // The USB devices name their bus "usb.0", so the controller with id "usb" has to be listed
        // ahead of them. Its index is 1 for the back end because the TPM device comes first there,
        // and 0 where there is no TPM.
        QCOMPARE(devices.indexOf("qemu-xhci,id=usb"), hypervisorLayer ? 0 : 1); // before every USB device
        // The display size of the record (or description) reaches the graphics card.
        QCOMPARE(devices.filter("virtio-gpu-pci").value(0),
                 hypervisorLayer ? QStringLiteral("virtio-gpu-pci,id=gpu,xres=1280,yres=800")
                                 : QStringLiteral("virtio-gpu-pci,id=gpu,xres=%1,yres=%2")
                                       .arg(m_config.displayWidth)
                                       .arg(m_config.displayHeight));
        // A network card never boots; the disk does.
        QVERIFY(!devices.filter("virtio-net-pci").value(0).contains("bootindex"));
        // The disk may be either of two device models, so the pattern accepts both. It is anchored
        // at the start to match the model name rather than text further along the value. With no
        // installation image in either row, the disk takes boot index 1.
        QVERIFY(devices.filter(QRegularExpression("^(virtio-blk-pci|nvme)")).value(0).endsWith(",bootindex=1"));
        // The TPM only where the machine has one.
        QCOMPARE(args.contains("-tpmdev"), !hypervisorLayer);
        // The sockets belong to the run directory, so the control socket must not turn up under
        // the VM's bundle.
        QVERIFY(!args.join(' ').contains(m_config.storagePath() + "/qmp.sock"));
    }

    // Accelerator and CPU model travel in the machine setup, while the TPM device name is a
    // separate argument of arguments(). Occurrence 0 of -device is the TPM, and its "tpm0" is the
    // name that other options must use to refer to it.
    void hostOptionsFillAcceleratorCpuAndTPMDevice()
    {
        QEMUMachineSetup machine = setup(VMBuildMode::normalBoot);
        machine.accelerator = QStringLiteral("kvm");
        machine.cpuModel = QStringLiteral("host");
        const QStringList args = QEMUCommandLine::arguments(machine, runPaths, QStringLiteral("tpm-crb-device"));
        QCOMPARE(valueAfter(args, "-accel"), QStringLiteral("kvm"));
        QCOMPARE(valueAfter(args, "-cpu"), QStringLiteral("host"));
        QCOMPARE(valueAfter(args, "-device"), QStringLiteral("tpm-crb-device,tpmdev=tpm0"));
        QCOMPARE(valueAfter(args, "-chardev"), "socket,id=chrtpm,path=" + runPaths.tpmSocket);
    }

    // Which images a run attaches, and the boot order: the installation image first while installing,
    // then the disk; the driver image never boots.
    void mediaAttachment_data()
    {
        QTest::addColumn<bool>("installation");
        QTest::addColumn<bool>("attach");
        QTest::addColumn<bool>("mediaPath");
        QTest::addColumn<bool>("driversPath");
        QTest::addColumn<QString>("diskDevice");
        QTest::addColumn<QString>("cdromImage"); // "" none, "image" or "attached"
        QTest::addColumn<bool>("drivers");
        QTest::addColumn<bool>("disconnected");
        // Boot index 1 goes to the installation image when one is attached and moves the disk to
        // 2. Without such an image the disk itself has index 1, even during an installation.
        const QString disk1 = "virtio-blk-pci,drive=drive0,bootindex=1";
        const QString disk2 = "virtio-blk-pci,drive=drive0,bootindex=2";
        QTest::newRow("normal boot ignores media and drivers") << false << false << true << true << disk1 << "" << false << false;
        QTest::newRow("normal boot with attachISO, no drivers") << false << true << true << true << disk2 << "attached" << false << false;
        QTest::newRow("installation with media and drivers") << true << false << true << true << disk2 << "image" << true << false;
        // Both the configured image and the attached one exist in this row, so it shows which of
        // them is chosen. The configured one must then be absent, not merely later in the boot
        // order.
        QTest::newRow("installation, attachISO wins over media") << true << true << true << false << disk2 << "attached" << false << false;
        QTest::newRow("installation without media, drivers only") << true << false << false << true << disk1 << "" << true << false;
        QTest::newRow("installation with nothing") << true << false << false << false << disk1 << "" << false << false;
        QTest::newRow("disconnected normal boot") << false << false << false << false << disk1 << "" << false << true;
        QTest::newRow("disconnected installation with media and drivers") << true << false << true << true << disk2 << "image" << true << true;
    }
    void mediaAttachment()
    {
        QFETCH(bool, installation);
        QFETCH(bool, attach);
        QFETCH(bool, mediaPath);
        QFETCH(bool, driversPath);
        QFETCH(QString, diskDevice);
        QFETCH(QString, cdromImage);
        QFETCH(bool, drivers);
        QFETCH(bool, disconnected);

        if (disconnected) {
            m_config.networkMode = VMNetworkMode::disconnected;
        }
        // Created in every row, also where it is not passed on, so its absence from the arguments
        // comes from the recipe's choice and not from a file that is not there.
        const QString attached = m_home->path() + QStringLiteral("/attached.iso");
        touch(attached);
        if (mediaPath) {
            m_config.installationMediaPath = m_image;
        }
        if (driversPath) {
            m_config.virtioDriversMediaPath = m_drivers;
        }
        // The record's media paths are set in some normal-boot rows as well. There the mode alone
        // has to keep them out, whereas an attached image is used in both modes.
        const QStringList args = build(installation ? VMBuildMode::installation : VMBuildMode::normalBoot,
                                       attach ? std::optional<QUrl>(QUrl::fromLocalFile(attached)) : std::nullopt);
        QCOMPARE(deviceOfDrive(args, m_config.diskPath()), diskDevice);
        // Matches cards by name prefix, so the connected case proves that there is exactly one and
        // the disconnected case that there is none. The -netdev half is checked too, since a card
        // and its back end have to come and go together.
        const QStringList cards = valuesAfter(args, "-device").filter("virtio-net");
        if (disconnected) {
            QVERIFY(cards.isEmpty());
            QVERIFY(!args.contains("-netdev"));
        } else {
            QCOMPARE(cards, QStringList{"virtio-net-pci,netdev=net0,mac=" + QEMUArguments::macAddress(m_config.id)});
            QCOMPARE(valuesAfter(args, "-netdev"), QStringList{"user,id=net0"});
        }
        QCOMPARE(valueAfter(args, "-uuid"), m_config.id.toString(QUuid::WithoutBraces));

        // Both candidates are checked in every row, so attaching the wrong image fails just as
        // leaving out the right one does.
        for (const QString &image : {m_image, attached}) {
            const bool expected = (cdromImage == "image" && image == m_image) || (cdromImage == "attached" && image == attached);
            QCOMPARE(deviceOfDrive(args, image).isEmpty(), !expected);
            if (expected) {
                QVERIFY(deviceOfDrive(args, image).startsWith("usb-storage,bus=usb.0,drive="));
                QVERIFY(deviceOfDrive(args, image).endsWith(",bootindex=1"));
                // Reads the drive id back from the device value, so
                // "usb-storage,bus=usb.0,drive=drive1,bootindex=1" gives "drive1", and expects a
                // -drive entry with exactly that id. The check holds whatever number the drive was
                // given.
                QVERIFY(args.contains("file=" + image + ",format=raw,media=cdrom,if=none,id="
                                      + deviceOfDrive(args, image).section("drive=", 1).section(',', 0, 0)));
            }
        }
        QCOMPARE(!deviceOfDrive(args, m_drivers).isEmpty(), drivers);
        if (drivers) {
            // Without a boot index the firmware is not told to start from the driver image, even
            // when it is the only optical image attached.
            QVERIFY(!deviceOfDrive(args, m_drivers).contains("bootindex"));
        }
    }

    // A clone (a new id) beside its original gets another SMBIOS UUID and another card address; the
    // same VM gets the same ones on every run.
    void machineIdentityFollowsTheVMsId()
    {
        // Returns the first network card value, or an empty string if there is none, so that the
        // iterator is not dereferenced at the end of the list.
        const auto card = [](const QStringList &args) {
            const auto found = std::find_if(args.begin(), args.end(), [](const QString &a) { return a.startsWith("virtio-net-pci"); });
            return found == args.end() ? QString() : *found;
        };
        const QStringList original = build(VMBuildMode::normalBoot);
        // Two builds from an unchanged record must agree in full, which rules out random or
        // time-dependent values anywhere in the list.
        QCOMPARE(build(VMBuildMode::normalBoot), original);
        QCOMPARE(valueAfter(original, "-uuid"), m_config.id.toString(QUuid::WithoutBraces));
        QVERIFY(card(original).endsWith(",mac=" + QEMUArguments::macAddress(m_config.id)));

        m_config.id = QUuid::createUuid();
        const QStringList clone = build(VMBuildMode::normalBoot);
        QCOMPARE(valueAfter(clone, "-uuid"), m_config.id.toString(QUuid::WithoutBraces));
        QVERIFY(valueAfter(clone, "-uuid") != valueAfter(original, "-uuid"));
        QVERIFY(card(clone) != card(original));
        // A new id may change values but must not add or drop arguments.
        QCOMPARE(clone.size(), original.size());

        // A record without an id leaves both to QEMU rather than giving every such VM the same ones.
        m_config.id = QUuid();
        // With a null id both parts have to go: the -uuid option as a whole, and the ",mac=" part
        // of the card value. The card itself stays.
        const QStringList anonymous = build(VMBuildMode::normalBoot);
        QVERIFY(!anonymous.contains("-uuid"));
        QCOMPARE(card(anonymous), QStringLiteral("virtio-net-pci,netdev=net0"));
    }

    void macAddressIsLocalUnicastAndStable()
    {
        // The address a stored VM's card has had since it first ran: it must not change with a new build.
        const QUuid known("{0f8e2d7c-3b1a-4c5d-9e6f-a1b2c3d4e5f6}");
        QCOMPARE(QEMUArguments::macAddress(known), QStringLiteral("06:d7:29:21:30:a7"));
        // The second parameter tells apart several cards of one VM: the same id with 1 gives an
        // address unlike the one above. This value is pinned for the same reason.
        QCOMPARE(QEMUArguments::macAddress(known, 1), QStringLiteral("e6:0e:53:0b:7e:d4"));

        const QRegularExpression form("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$");
        QSet<QString> seen;
        for (int i = 0; i < 500; ++i) {
            const QUuid id = QUuid::createUuid();
            const QString mac = QEMUArguments::macAddress(id);
            QVERIFY2(form.match(mac).hasMatch(), qPrintable(mac));
            // The first two hex digits are the first octet, which holds both flag bits. For "06",
            // binary 00000110, bit 1 is set and bit 0 is clear, so it passes; "e6" ends in the
            // same three bits.
            const int first = mac.left(2).toInt(nullptr, 16);
            QVERIFY2((first & 0x02) && !(first & 0x01), qPrintable(mac)); // locally administered, unicast
            QCOMPARE(QEMUArguments::macAddress(id), mac);
            QVERIFY(QEMUArguments::macAddress(id, 1) != mac);
            seen.insert(mac);
        }
        // A set drops duplicates, so two ids that shared an address would leave fewer than 500
        // entries.
        QCOMPARE(seen.size(), 500);
        QVERIFY(!seen.contains("52:54:00:12:34:56")); // QEMU's default, the same for every machine
    }

    // The size is cut down to whole MiB, never rounded up. 1.5 GiB is 1536 MiB, and one byte more
    // still gives "1536M"; 513 MiB less one byte gives "512M", although it is nearly 513.
    void memoryInWholeMiB_data()
    {
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<QString>("mib");
        QTest::newRow("8 GiB") << quint64(8589934592ULL) << "8192M";
        QTest::newRow("1.5 GiB + 1 byte") << quint64(1610612737ULL) << "1536M";
        QTest::newRow("just under 1 MiB more") << quint64((512ULL << 20) + (1ULL << 20) - 1) << "512M";
    }
    void memoryInWholeMiB()
    {
        QFETCH(quint64, bytes);
        QFETCH(QString, mib);
        m_config.memorySizeBytes = bytes;
        QCOMPARE(valueAfter(build(VMBuildMode::normalBoot), "-m"), mib);
    }

    // QEMU splits option values at commas and reads ",," as one literal comma, so an undoubled
    // comma in a path would end the value early. The -serial path is the exception and is expected
    // unchanged.
    void commasInNamesAndPathsAreDoubledExceptForTheSerialLog()
    {
        ScopedHome commaHome; // a home whose path has a comma: every bundle path then has one
        const QString root = commaHome.path() + QStringLiteral("/a,b");
        QVERIFY(QDir().mkpath(root));
        // One comma is followed by a space and one is not; both have to be doubled.
        m_config.name = QStringLiteral("Work, Test,VM");
        m_config.storageDirectory = VMConfiguration::bundleDirectoryURL(QUrl::fromLocalFile(root + "/"), m_config.name);
        const QString image = root + QStringLiteral("/in,stall.iso");
        const QString drivers = root + QStringLiteral("/dri,vers.iso");
        touch(image);
        touch(drivers);
        m_config.installationMediaPath = image;
        m_config.virtioDriversMediaPath = drivers;
        const QEMUDependencies deps{"/q,1/qemu", "/q,1/swtpm", "/q,1/code.fd", "/q,1/vars.fd"};
        // Has to come after storageDirectory is set, because the bundle paths are derived from the
        // configuration. Taken earlier, uefiVars would be the path in the old bundle.
        const QEMUBundleFiles files = QEMUBundleFiles::forConfiguration(m_config);
        const QEMURunPaths paths{"/tmp/r,1", "/tmp/r,1/qmp.sock", "/tmp/r,1/display.sock", "/tmp/r,1/tpm.sock"};
        const QStringList args =
            QEMUCommandLine::arguments(setup(VMBuildMode::installation, std::nullopt, deps), paths);

        // Takes its text by value because QString::replace edits in place; the paths passed in
        // stay as they are for later comparisons.
        const auto doubled = [](QString text) { return text.replace(",", ",,"); };
        QCOMPARE(valueAfter(args, "-name"), QStringLiteral("guest=Work,, Test,,VM"));
        // The numbers passed to valueAfter() follow the order of the drives: 0 is the firmware
        // code, 1 the UEFI variables, 2 the disk, 3 the installation image and 4 the driver image.
        // A new drive placed before the last one would shift those behind it.
        QCOMPARE(valueAfter(args, "-drive", 0), "if=pflash,format=raw,file=/q,,1/code.fd,readonly=on");
        QCOMPARE(valueAfter(args, "-drive", 1), "if=pflash,format=raw,file=" + doubled(files.uefiVars));
        QCOMPARE(valueAfter(args, "-chardev"), "socket,id=chrtpm,path=" + doubled(paths.tpmSocket));
        QCOMPARE(valueAfter(args, "-drive", 2), "file=" + doubled(m_config.diskPath()) + ",format=raw,if=none,id=drive0");
        QCOMPARE(valueAfter(args, "-qmp"), "unix:" + doubled(paths.qmpSocket) + ",server=on,wait=off");
        QCOMPARE(valueAfter(args, "-vnc"), "unix:" + doubled(paths.displaySocket));
        QCOMPARE(valueAfter(args, "-drive", 3), "file=" + doubled(image) + ",format=raw,media=cdrom,if=none,id=drive1");
        QCOMPARE(valueAfter(args, "-drive", 4), "file=" + doubled(drivers) + ",format=raw,media=cdrom,if=none,id=drive2");
        QCOMPARE(valueAfter(args, "-serial"), "file:" + m_config.serialLogPath());
        // Makes sure the line above proves something: without a comma in the path, the doubled and
        // the plain spelling would be equal.
        QVERIFY(m_config.serialLogPath().contains(','));
    }

    // The row with both images gone fixes the order of the checks: the message for the
    // installation image must win. The two messages differ, so a swapped order would be noticed.
    void missingImagesFail_data()
    {
        QTest::addColumn<bool>("mediaGone");
        QTest::addColumn<bool>("driversGone");
        QTest::addColumn<QString>("message");
        QTest::newRow("installation image gone") << true << false << "Installation media could not be opened.";
        QTest::newRow("image checked before drivers") << true << true << "Installation media could not be opened.";
        QTest::newRow("driver image gone")
            << false << true << "Virtual machine configuration is invalid. Virtio driver ISO could not be opened.";
    }
    void missingImagesFail()
    {
        QFETCH(bool, mediaGone);
        QFETCH(bool, driversGone);
        QFETCH(QString, message);
        m_config.installationMediaPath = m_image;
        m_config.virtioDriversMediaPath = m_drivers;
        if (mediaGone) {
            QFile::remove(m_image);
        }
        if (driversGone) {
            QFile::remove(m_drivers);
        }
        try {
            build(VMBuildMode::installation);
            // QFAIL records the failure and returns from the test; it does not go through the
            // catch below. It is reached when build() accepts an image that no longer exists.
            QFAIL("the recipe did not fail");
        } catch (const CalvoraError &error) {
            QCOMPARE(QString::fromUtf8(error.what()), message);
        }
    }

    // An image attached for one run is opened in a normal boot too, unlike the record's own media,
    // so a file that is gone must stop both modes. The error kind is compared here and not the
    // text.
    void missingAttachedImageFailsInEitherMode()
    {
        const auto gone = QUrl::fromLocalFile(m_home->path() + QStringLiteral("/gone.iso"));
        for (VMBuildMode mode : {VMBuildMode::normalBoot, VMBuildMode::installation}) {
            try {
                build(mode, gone);
                QFAIL("the recipe did not fail");
            } catch (const CalvoraError &error) {
                QCOMPARE(error.kind(), CalvoraError::Kind::installationMediaUnavailable);
            }
        }
    }

    // tpm-crb-device wins when both are listed, even though it comes second in the sample. An
    // empty list, as from a query that printed nothing, falls back to tpm-tis-device.
    void tpmDeviceFromTheDeviceList()
    {
        const auto choose = &QEMUDependencyService::tpmDeviceFromDeviceHelp;
        QCOMPARE(choose("name \"tpm-tis-device\", bus System\n"), QStringLiteral("tpm-tis-device"));
        QCOMPARE(choose("name \"tpm-tis-device\", bus System\nname \"tpm-crb-device\", bus System\n"),
                 QStringLiteral("tpm-crb-device"));
        QCOMPARE(choose(QString()), QStringLiteral("tpm-tis-device"));
    }

    void hostOptionsOfTheInstalledQEMU()
    {
        // This host has no usable KVM for aarch64 guests, so QEMU emulates: tcg with the "max" CPU.
        // The TPM device is whatever this QEMU's virt machine lists, asked once and then cached.
        const QEMUDependencyStatus status = QEMUDependencyService().status();
        // Needs an installed QEMU and names the absent components if there is none. It also comes
        // before dependencies is dereferenced on the next line.
        QVERIFY2(status.isReady(), qPrintable(status.missingComponents.join(", ")));
        const QString qemu = status.dependencies->qemuBinary;
        // Asks the binary directly and parses the answer with the same function, so the expected
        // device follows the installed QEMU instead of being written down here.
        QProcess list;
        list.start(qemu, {"-machine", "virt", "-device", "help"});
        QVERIFY(list.waitForFinished(10000));
        const QString expectedDevice = QEMUDependencyService::tpmDeviceFromDeviceHelp(QString::fromUtf8(list.readAll()));

        const auto probed = runAsync(QEMUHostOptions::probe(qemu), 20000);
        QVERIFY(probed.value);
        // Accelerator and CPU model have to change together: kvm with "host", tcg with "max". Both
        // expectations ask kvmUsable(), so the test fits hosts with and without KVM.
        QCOMPARE(probed.value->accelerator, HostPlatform::kvmUsable() ? QStringLiteral("kvm") : QStringLiteral("tcg"));
        QCOMPARE(probed.value->cpuModel, HostPlatform::kvmUsable() ? QStringLiteral("host") : QStringLiteral("max"));
        QCOMPARE(probed.value->tpmDevice, expectedDevice);
        // Once answered, the options are there without running anything.
        QCOMPARE(QEMUHostOptions::forBinary(qemu), *probed.value);
    }

    void tpmDeviceIsAskedOncePerBinaryVersionWithoutBlocking()
    {
        // A stand-in QEMU that counts how often it is asked and answers only once the test says so.
        const QString qemu = m_home->path() + QStringLiteral("/qemu-system-aarch64");
        const QString counter = m_home->path() + QStringLiteral("/asked");
        const QString go = m_home->path() + QStringLiteral("/go");
        // Each run first adds a line to the counter file, then sleeps in a loop until the "go"
        // file exists, and only then prints its device list. The count thus shows started runs,
        // not finished ones.
        QVERIFY(writeScript(qemu, "echo x >> '" + counter.toUtf8() + "'\nwhile [ ! -e '" + go.toUtf8()
                                      + "' ]; do sleep 0.02; done\necho 'name \"tpm-crb-device\", bus System'\n"));
        // Before the script has run there is no counter file, which counts as 0.
        const auto asked = [&] {
            QFile file(counter);
            return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
        };
        // Finding the binary starts the probe; two callers meanwhile share it.
        QEMUDependencyService::prefetchTPMDevice(qemu);
        // The tasks below hold pointers to these two outcomes. Locals are destroyed in reverse
        // order, so the outcomes have to be declared first to outlive them.
        AsyncOutcome<QString> first;
        AsyncOutcome<QString> second;
        auto firstTask = detail::capture<QString>(QEMUDependencyService::tpmDevice(qemu), &first);
        auto secondTask = detail::capture<QString>(QEMUDependencyService::tpmDevice(qemu), &second);
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(10);
        QVERIFY(spinUntil([&] { return asked() == 1; }, 5000));
        // The window keeps turning while the probe is out (a thread blocked on it would stop the
        // ticks), and the callers still wait for its answer.
        QVERIFY2(spinUntil([&] { return ticks >= 10; }, 10000), qPrintable(QString::number(ticks)));
        // The "go" file does not exist yet, so no answer can have come. In that state forBinary()
        // does not wait but returns the tpm-tis-device fallback.
        QVERIFY(!first.finished && !second.finished);
        QCOMPARE(QEMUHostOptions::forBinary(qemu).tpmDevice, QStringLiteral("tpm-tis-device"));
        touch(go);
        QVERIFY(spinUntil([&] { return first.finished && second.finished; }, 10000));
        QCOMPARE(*first.value, QStringLiteral("tpm-crb-device"));
        QCOMPARE(*second.value, QStringLiteral("tpm-crb-device"));
        // This later call and forBinary() now give the probed name, and the count is still 1, so
        // the answer came from memory and not from a second run.
        QCOMPARE(*runAsync(QEMUDependencyService::tpmDevice(qemu)).value, QStringLiteral("tpm-crb-device"));
        QCOMPARE(QEMUHostOptions::forBinary(qemu).tpmDevice, QStringLiteral("tpm-crb-device"));
        QCOMPARE(asked(), 1);

        // A replaced binary (new modification time) is asked again.
        QFile file(qemu);
        // Qt changes file times only on an open file, and ReadWrite keeps the script's content
        // where WriteOnly would truncate it. The time is set 60 seconds ahead so that it surely
        // differs from the one recorded when the script was written.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
        // Closed before the next probe, because Linux can refuse to execute a file that is still
        // open for writing.
        file.close();
        // The path is unchanged, so this shows that the remembered answer is tied to the
        // modification time as well. The "go" file is still there, which lets the second run
        // answer without being released.
        QVERIFY(!QEMUDependencyService::knownTPMDevice(qemu));
        QCOMPARE(*runAsync(QEMUDependencyService::tpmDevice(qemu), 10000).value, QStringLiteral("tpm-crb-device"));
        QCOMPARE(asked(), 2);
    }
};

CALVORA_TEST(QEMUCommandLineTest);
#include "tst_QEMUCommandLine.moc"
