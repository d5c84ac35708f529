/*
 * Tests the path from a machine description to a QEMU process, along with the files that path
 * depends on. A valid description is built on small files in a temporary directory, then altered
 * and passed to validation, to the argument builder or to a real start attempt. The argument
 * checks use invented engine paths and launch nothing, while the engine lookup and the failed
 * launch need QEMU and its firmware installed on the host. The run directory test changes the
 * process environment and puts the earlier value back at its end.
 */
#include "TestFiles.h"
#include "AsyncTest.h"
#include "TestRegistry.h"
#include "TestSupport.h"

#include "platform/hypervisor/EFIVariableStore.h"
#include "host/HypervisorCapabilities.h"
#include "platform/hypervisor/HypervisorEngine.h"
#include "platform/hypervisor/HypervisorError.h"
#include "qemu/QEMUCommandLine.h"
#include "qemu/QEMURun.h"
#include "qemu/QEMURunDirectory.h"
#include "platform/hypervisor/MachineConfiguration.h"
#include "platform/hypervisor/MachineIdentifier.h"
#include "host/QEMUDependencyService.h"
#include "qemu/QEMUArguments.h"
#include "qemu/UnixSocketPath.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace calvora;
using namespace calvora::hypervisor;
using namespace calvora::test;

namespace {

// Supported, 1 to 4 processors, 128 to 4096 MiB. Fixed limits keep the expected sentences the same
// on every host.
const FixedHypervisorCapabilities kCapabilities(true, 1, 4, 128 * kMiB, 4096 * kMiB);

// Returns the path so that a call can stand inside an expression. A failed write ends the whole
// process through qFatal, because QVERIFY returns without a value and so cannot be used in a
// function that returns one. An existing file is overwritten.
QString writeFile(const QString &path, const QByteArray &bytes)
{
    if (!writeBytes(path, bytes)) {
        qFatal("cannot write %s", qPrintable(path));
    }
    return path;
}

// A description that passes validate() against kCapabilities.
MachineConfiguration validDescription(const QString &directory)
{
    // The description refers to files in the given directory, so that directory has to exist
    // already and must outlive the description.
    MachineConfiguration description;
    description.cpuCount = 2;
    description.memorySize = 512 * kMiB;
    // Each call makes a new machine identifier, so two descriptions built in the same directory
    // are still different machines.
    description.platform = GenericPlatformConfiguration{MachineIdentifier()};
    description.bootLoader = EFIBootLoader{EFIVariableStore(writeFile(directory + "/vars.fd", QByteArray(4096, 0)))};
    // The file is written before open() sees it, since open() throws for a path that does not
    // exist. False asks for a writable attachment. This disk is storage device 0 in the tests
    // below.
    description.storageDevices.append(StorageDeviceConfiguration::nvmeController(
        DiskImageStorageDeviceAttachment::open(writeFile(directory + "/disk.img", QByteArray(4096, 0)), false)));
    description.graphicsDevices.append(GraphicsDeviceConfiguration{{GraphicsScanoutConfiguration{1024, 768}}});
    description.pointingDevices.append(PointingDeviceConfiguration{});
    description.keyboards.append(KeyboardConfiguration{});
    return description;
}

// The value following each occurrence of `option`.
QStringList optionValues(const QStringList &arguments, const QString &option)
{
    QStringList values;
    // Stopping one short of the end means an option in last place, with no value after it, is
    // skipped and not read past the list. For "-drive a -m 512M -drive b" and the option "-drive"
    // the result is "a", "b".
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == option) {
            values.append(arguments.at(i + 1));
        }
    }
    return values;
}

} // namespace

class HypervisorLayerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void validateNamesTheFirstFault_data()
    {
        // The fault is a key that the test turns into one change to a valid description. The
        // sentence is a fragment of the expected message, and an empty one means that validation
        // must pass.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("valid") << "" << "";
        QTest::newRow("no processors") << "cpu0" << "must have between 1 and 4 processors; 0 were requested.";
        QTest::newRow("too many processors") << "cpu5" << "must have between 1 and 4 processors; 5 were requested.";
        QTest::newRow("too little memory") << "mem64" << "memory must be between 128 MiB and 4096 MiB; 64 MiB were";
        QTest::newRow("too much memory") << "mem8192" << "memory must be between 128 MiB and 4096 MiB; 8192 MiB were";
        // 512 MiB is 536870912 bytes; one more byte stays within the limits but is no longer a
        // whole number of MiB.
        QTest::newRow("memory not whole MiB") << "memOdd" << "whole number of MiB; 536870913 bytes were requested.";
        QTest::newRow("no platform") << "noPlatform" << "The virtual machine has no platform configuration.";
        QTest::newRow("no boot loader") << "noBoot" << "The virtual machine has no boot loader.";
        QTest::newRow("two displays") << "twoGraphics" << "at most one graphics device; 2 were configured.";
        QTest::newRow("no scanout") << "noScanout" << "exactly one scanout; 0 were configured.";
        // The message gives both dimensions even when only one is out of range, so the unchanged
        // 768 appears here as well.
        QTest::newRow("zero width") << "width0" << "The display size 0 × 768 is outside the allowed 1 to 8192";
        QTest::newRow("too high") << "height8193" << "The display size 1024 × 8193 is outside the allowed";
        QTest::newRow("image gone") << "imageGone" << "The disk image “disk.img” cannot be read:";
        QTest::newRow("engine missing") << "unsupported" << "The virtual machine engine is not installed";
    }
    void validateNamesTheFirstFault()
    {
        QFETCH(QString, fault);
        QFETCH(QString, sentence);
        QTemporaryDir directory;
        MachineConfiguration description = validDescription(directory.path());
        // A copy, so the "unsupported" case can replace it without touching the shared constant.
        FixedHypervisorCapabilities capabilities = kCapabilities;
        if (fault == "cpu0") {
            description.cpuCount = 0;
        } else if (fault == "cpu5") {
            description.cpuCount = 5;
        } else if (fault == "mem64") {
            description.memorySize = 64 * kMiB;
        } else if (fault == "mem8192") {
            description.memorySize = 8192 * kMiB;
        } else if (fault == "memOdd") {
            description.memorySize = 512 * kMiB + 1;
        } else if (fault == "noPlatform") {
            description.platform.reset();
        } else if (fault == "noBoot") {
            description.bootLoader.reset();
        } else if (fault == "twoGraphics") {
            description.graphicsDevices.append(description.graphicsDevices.first());
        } else if (fault == "noScanout") {
            description.graphicsDevices.first().scanouts.clear();
        } else if (fault == "width0") {
            description.graphicsDevices.first().scanouts.first().widthInPixels = 0;
        } else if (fault == "height8193") {
            description.graphicsDevices.first().scanouts.first().heightInPixels = 8193;
        } else if (fault == "imageGone") {
            // The attachment was opened while the file still existed, so this case shows that
            // validate() looks at the disk again and does not rely on the earlier check.
            QFile::remove(directory.path() + "/disk.img");
        } else if (fault == "unsupported") {
            capabilities = FixedHypervisorCapabilities(false, 1, 4, 128 * kMiB, 4096 * kMiB);
        }

        // Stays empty when validate() returns normally, which is what the "valid" row compares
        // against. Any other exception type is not caught and fails the test.
        QString thrown;
        try {
            description.validate(capabilities);
        } catch (const HypervisorError &error) {
            thrown = error.description();
        }
        if (sentence.isEmpty()) {
            QCOMPARE(thrown, QString());
        } else {
            // Only a fragment is compared, because some messages continue with text that depends
            // on the system. The closing full stop is checked separately to show that the sentence
            // is complete.
            QVERIFY2(thrown.contains(sentence), qPrintable(thrown));
            QVERIFY2(thrown.endsWith('.'), qPrintable(thrown));
        }
    }

    void attachmentRefusesWhatTheEngineCannotOpen()
    {
        QTemporaryDir directory;
        const QString image = writeFile(directory.path() + "/image.iso", "data");
        ::chmod(QFile::encodeName(image).constData(), 0400);
        // Read-only works on a read-only file; read-write does not (unless running as root).
        QCOMPARE(DiskImageStorageDeviceAttachment::open(image, true).path(), QFileInfo(image).absoluteFilePath());
        // Root bypasses the permission bits, so a read-write open of a 0400 file would succeed
        // there and the check would fail.
        if (::geteuid() != 0) {
            QVERIFY_THROWS_EXCEPTION(HypervisorError, DiskImageStorageDeviceAttachment::open(image, false));
        }
        // A directory exists and can be read, yet it is refused because it is not an image file.
        QVERIFY_THROWS_EXCEPTION(HypervisorError, DiskImageStorageDeviceAttachment::open(directory.path(), true));
        QVERIFY_THROWS_EXCEPTION(HypervisorError, DiskImageStorageDeviceAttachment::open(directory.path() + "/none", true));
    }

    void identifierAcceptsOnlySixteenNonZeroBytes()
    {
        const MachineIdentifier identifier;
        const QByteArray bytes = identifier.dataRepresentation();
        QCOMPARE(bytes.size(), 16);
        // The conversion returns an optional, and comparing it with a plain identifier also fails
        // when it is empty.
        QCOMPARE(MachineIdentifier::fromDataRepresentation(bytes), identifier);
        QVERIFY(MachineIdentifier() != identifier);
        // One byte short and one byte long are both refused; nothing is padded or cut to reach 16.
        QVERIFY(!MachineIdentifier::fromDataRepresentation(bytes.left(15)));
        QVERIFY(!MachineIdentifier::fromDataRepresentation(bytes + 'x'));
        QVERIFY(!MachineIdentifier::fromDataRepresentation(QByteArray(16, '\0')));
        QVERIFY(!MachineIdentifier::fromDataRepresentation(QByteArray()));
    }

    void variableStoreIsASparseCopyOfTheTemplate()
    {
        QTemporaryDir directory;
        // 8 MiB template: data at the start and in the middle, zeros elsewhere.
        QByteArray templateBytes(8 * 1024 * 1024, '\0');
        // Replacing 5 bytes with 5, and below 4 with 4, keeps the template at exactly 8 MiB. The
        // second piece starts 100 bytes past the 4 MiB mark, so its block holds zeros as well as
        // data and must still be copied whole.
        templateBytes.replace(0, 5, "EDK2!");
        templateBytes.replace(4 * 1024 * 1024 + 100, 4, "VARS");
        const QString templatePath = writeFile(directory.path() + "/template.fd", templateBytes);
        const QString storePath = directory.path() + "/efi_vars.bin";

        const EFIVariableStore store = EFIVariableStore::create(storePath, templatePath);
        QCOMPARE(store.path(), storePath);
        // Holes read back as zeros, so a sparse store compares equal to the full template.
        QCOMPARE(readBytes(storePath), templateBytes);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(storePath).constData(), &info), 0);
        // st_blocks counts units of 512 bytes whatever the block size of the file system. A fully
        // written copy would take 16384 units, and the limit of 1 MiB is 2048. The temporary
        // directory must be on a file system that supports holes.
        QVERIFY2(qint64(info.st_blocks) * 512 < 1024 * 1024, "the zero blocks were written");
        // Only the store itself is left behind, no temporary file.
        QCOMPARE(QDir(directory.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);

        // An existing store is never overwritten.
        writeFile(storePath, "guest settings");
        QVERIFY_THROWS_EXCEPTION(HypervisorError, EFIVariableStore::create(storePath, templatePath));
        // The refusal must come before anything is written: these bytes stand for settings the
        // guest has saved.
        QCOMPARE(readBytes(storePath), QByteArray("guest settings"));
        // A missing template leaves nothing at the path.
        const QString other = directory.path() + "/other.bin";
        QVERIFY_THROWS_EXCEPTION(HypervisorError, EFIVariableStore::create(other, directory.path() + "/none.fd"));
        QVERIFY(!QFileInfo::exists(other));
    }

    void engineFilesOnThisHost()
    {
        // The machine is set up with qemu-system-aarch64 and edk2's aarch64 firmware.
        const auto files = HypervisorEngine::locate();
        // QVERIFY leaves the test on failure, so the lookups below never dereference an empty
        // result.
        QVERIFY(files);
        QVERIFY(QFileInfo(files->emulator).isExecutable());
        QVERIFY(QFileInfo::exists(files->firmwareCode));
        QVERIFY(QFileInfo::exists(files->firmwareVarsTemplate));
        QVERIFY(HypervisorCapabilities::host()->isSupported());
        const auto &host = *HypervisorCapabilities::host();
        QCOMPARE(host.minimumAllowedCPUCount(), 1);
        // The upper limits depend on the host, so they are only compared with the lower ones.
        QVERIFY(host.maximumAllowedCPUCount() >= 1);
        QCOMPARE(host.minimumAllowedMemorySize(), 128 * kMiB);
        QVERIFY(host.maximumAllowedMemorySize() > host.minimumAllowedMemorySize());

        // Without the emulator there is no engine.
        QTemporaryDir empty;
        QVERIFY(!HypervisorEngine::locate(QEMUDependencyService({"/usr"}, empty.path())));
    }

    void argumentsListDevicesInDescriptionOrder()
    {
        QTemporaryDir directory;
        MachineConfiguration description = validDescription(directory.path());
        // A comma in a file name must not start a new option.
        const QString image = writeFile(directory.path() + "/install,readonly=off.iso", "iso");
        description.storageDevices.append(
            StorageDeviceConfiguration::virtioBlock(DiskImageStorageDeviceAttachment::open(image, true)));
        description.networkDevices.append(NetworkDeviceConfiguration{NetworkDeviceAttachment::nat});
        // These paths need not exist, as the test only builds the argument list.
        const EngineFiles files{"/usr/bin/qemu-system-aarch64", "/fw/code.fd", "/fw/vars.fd"};
        // The order is directory, QMP, display, TPM. All four are strings, so swapped entries
        // would still compile and show up only in the -vnc and -qmp checks below.
        const QEMURunPaths paths{"/run/x", "/run/x/qmp.sock", "/run/x/display.sock", "/run/x/tpm.sock"};
        const auto argumentsOf = [&](const MachineConfiguration &machine) {
            // Accelerator and processor model are overwritten after the setup is built, so the
            // expected arguments do not depend on what the host offers.
            QEMUMachineSetup setup = HypervisorEngine::machineSetup(machine, files);
            setup.accelerator = QStringLiteral("tcg");
            setup.cpuModel = QStringLiteral("max");
            return QEMUCommandLine::arguments(setup, paths);
        };

        const QStringList arguments = argumentsOf(description);
        // Without this option QEMU adds default devices of its own, a network card among them, and
        // the offline check at the end of this test would not mean that the guest has no network.
        QCOMPARE(arguments.first(), QStringLiteral("-nodefaults"));
        // value(0) gives an empty string when the option is absent, so the check fails instead of
        // reading past the list.
        QVERIFY(optionValues(arguments, "-machine").value(0).startsWith("virt,"));
        QCOMPARE(optionValues(arguments, "-accel"), QStringList{"tcg"});
        QCOMPARE(optionValues(arguments, "-cpu"), QStringList{"max"});
        QCOMPARE(optionValues(arguments, "-smp"), QStringList{"2"});
        QCOMPARE(optionValues(arguments, "-m"), QStringList{"512M"});
        QCOMPARE(optionValues(arguments, "-uuid"),
                 QStringList{description.platform->machineIdentifier.uuid().toString(QUuid::WithoutBraces)});

        QStringList deviceKinds;
        for (const QString &device : optionValues(arguments, "-device")) {
            // Keeps the text before the first comma: "nvme,drive=drive0,..." becomes "nvme".
            deviceKinds.append(device.section(',', 0, 0));
        }
        // The USB controller has to come first because QEMU creates devices in the order given,
        // and the tablet and keyboard need its bus.
        QCOMPARE(deviceKinds, (QStringList{"qemu-xhci", "nvme", "virtio-blk-pci", "virtio-net-pci", "virtio-gpu-pci",
                                           "usb-tablet", "usb-kbd"}));
        QStringList devices = optionValues(arguments, "-device");
        // From here on index 0 is the disk, 1 the installation image, 2 the network card and 3 the
        // graphics device.
        devices.removeFirst(); // the USB controller
        const QString serial = HypervisorEngine::nvmeSerial(description, 0);
        // The serial number field of an NVMe controller holds 20 bytes.
        QVERIFY(serial.size() <= 20);
        // The installation image (read-only) boots first, then the disk; nothing else boots.
        QCOMPARE(devices.at(0), QStringLiteral("nvme,drive=drive0,serial=") + serial + ",bootindex=2");
        QCOMPARE(devices.at(3), QStringLiteral("virtio-gpu-pci,id=gpu,xres=1024,yres=768"));
        QCOMPARE(optionValues(arguments, "-netdev"), QStringList{"user,id=net0"});
        // The card's address follows the machine identifier: another machine (a clone) has another.
        const QUuid identity = description.platform->machineIdentifier.uuid();
        QCOMPARE(devices.at(2), "virtio-net-pci,netdev=net0,mac=" + QEMUArguments::macAddress(identity, 0));
        // The copy keeps the same files and devices and differs only in its identifier and one
        // extra card, so the changed address can come from nothing but the identifier.
        MachineConfiguration other = description;
        other.platform = GenericPlatformConfiguration{MachineIdentifier()};
        other.networkDevices.append(NetworkDeviceConfiguration{}); // a card without a cable has its own too
        QStringList otherDevices = optionValues(argumentsOf(other), "-device");
        otherDevices.removeFirst();
        const QUuid otherIdentity = other.platform->machineIdentifier.uuid();
        QCOMPARE(otherDevices.at(2), "virtio-net-pci,netdev=net0,mac=" + QEMUArguments::macAddress(otherIdentity, 0));
        // With no attachment the netdev part is absent. The card's position, here 1, goes into the
        // address, which keeps two cards of one machine apart.
        QCOMPARE(otherDevices.at(3), "virtio-net-pci,mac=" + QEMUArguments::macAddress(otherIdentity, 1));
        QVERIFY(otherDevices.at(2) != devices.at(2));

        // Firmware code read-only, the variable store and disk writable, the image read-only, each
        // file name exactly as given with its commas doubled, so it stays one value.
        const QString escapedImage = QFileInfo(image).absoluteFilePath().replace(",", ",,");
        // Order matters for the two pflash drives: QEMU numbers them as they appear, and the
        // firmware code must be in the first one, where the guest starts executing. The image name
        // shows the escaping: "install,readonly=off.iso" is passed as "install,,readonly=off.iso".
        QCOMPARE(optionValues(arguments, "-drive"),
                 (QStringList{"if=pflash,format=raw,file=" + files.firmwareCode + ",readonly=on",
                              "if=pflash,format=raw,file=" + description.bootLoader->variableStore.path(),
                              "file=" + description.storageDevices.at(0).attachment.path() + ",format=raw,if=none,id=drive0",
                              "file=" + escapedImage + ",format=raw,if=none,id=drive1,readonly=on"}));
        QVERIFY(optionValues(arguments, "-blockdev").isEmpty());
        // The image sits in a PCI slot of its own, so the firmware's refusal of it can be told apart.
        QCOMPARE(devices.at(1), QStringLiteral("virtio-blk-pci,drive=drive1,bus=pcie.0,addr=0x1f,bootindex=1"));

        QCOMPARE(optionValues(arguments, "-vnc"), QStringList{"unix:/run/x/display.sock"});
        // QEMU listens on this socket itself, and wait=off lets it start without a client being
        // connected.
        QCOMPARE(optionValues(arguments, "-qmp"), QStringList{"unix:/run/x/qmp.sock,server=on,wait=off"});

        // Without a network device there is no network at all.
        description.networkDevices.clear();
        const QStringList offline = argumentsOf(description);
        QVERIFY(optionValues(offline, "-netdev").isEmpty());
        // Searching the joined text for "net" catches a network device of any kind, not just the
        // virtio card used above.
        QVERIFY(!optionValues(offline, "-device").join(' ').contains("net"));
    }

    void nvmeSerialIsStablePerMachineAndDrive()
    {
        QTemporaryDir directory;
        const MachineConfiguration first = validDescription(directory.path());
        // Built in the same directory, so both machines have identical paths and the serials can
        // differ only through the identifier.
        const MachineConfiguration second = validDescription(directory.path());
        QCOMPARE(HypervisorEngine::nvmeSerial(first, 0), HypervisorEngine::nvmeSerial(first, 0));
        QVERIFY(HypervisorEngine::nvmeSerial(first, 0) != HypervisorEngine::nvmeSerial(first, 1));
        QVERIFY(HypervisorEngine::nvmeSerial(first, 0) != HypervisorEngine::nvmeSerial(second, 0));
    }

    void engineThatCannotBeLaunchedFailsTheStart()
    {
        QTemporaryDir directory;
        const EngineFiles engine = *HypervisorEngine::locate();
        // A file that exists but cannot be executed: the launch itself fails.
        const QString emulator = writeFile(directory.path() + "/qemu-system-aarch64", "not a program");
        QEMURun run;
        // The firmware files are the installed ones, so the emulator is the only thing wrong with
        // this engine. The time limit keeps a start that never completes from hanging the run, and
        // the finished flag tells that case from a reported failure.
        const auto outcome = calvora::test::runAsync(
            run.start(HypervisorEngine::machineSetup(validDescription(directory.path()),
                                                    EngineFiles{emulator, engine.firmwareCode, engine.firmwareVarsTemplate})),
            20000);
        QVERIFY(outcome.finished);
        const QString error = QString::fromStdString(outcome.errorText());
        QVERIFY2(error.startsWith("QEMU could not be started: "), qPrintable(error));
        // A failed start has to clean up after itself: the run is inactive and its directory is
        // gone, though paths() still tells where it was.
        QVERIFY(!run.isActive());
        QVERIFY(!QFileInfo::exists(run.paths().directory));
    }

    void runDirectoryIsPrivateAndRemovable()
    {
        QTemporaryDir runtime;
        // A null array means the variable was not set, which differs from set but empty; the
        // restore at the end depends on that difference.
        const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        const QEMURunPaths paths = QEMURunDirectory::create();
        // The temporary path may lead through a symbolic link, so the expected side is resolved
        // first.
        QCOMPARE(QFileInfo(paths.directory).absolutePath(), QDir(runtime.path()).canonicalPath());
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(paths.directory).constData(), &info), 0);
        // The mask drops the file type bits that st_mode also carries. 0700 leaves access to the
        // owner alone, which protects the sockets inside.
        QCOMPARE(info.st_mode & 0777, 0700u);
        for (const QString &socket : {paths.displaySocket, paths.qmpSocket, paths.tpmSocket}) {
            QCOMPARE(QFileInfo(socket).absolutePath(), paths.directory);
            // Measured in UTF-8 bytes, not characters, because the limit on a socket address is a
            // byte count.
            QVERIFY(socket.toUtf8().size() <= UnixSocketPath::maximumLength());
        }
        QEMURunDirectory::remove(paths);
        QVERIFY(!QFileInfo::exists(paths.directory));

        // A runtime directory that is not usable falls back to the temporary directory.
        qputenv("XDG_RUNTIME_DIR", "relative/dir");
        QCOMPARE(QEMURunDirectory::base(), QDir::cleanPath(QDir::tempPath()));
        // One whose socket paths would be too long falls back to /tmp.
        const QString deep = runtime.path() + '/' + QString(120, 'd');
        // The directory is really created, so length is the only reason left to reject it: 120
        // characters for one name already exceed the 108 bytes Linux has for a socket path.
        QVERIFY(QDir().mkpath(deep));
        const QEMURunPaths fallback = QEMURunDirectory::create(deep);
        QVERIFY2(fallback.directory.startsWith("/tmp/"), qPrintable(fallback.directory));
        QEMURunDirectory::remove(fallback);
        if (previous.isNull()) {
            qunsetenv("XDG_RUNTIME_DIR");
        } else {
            qputenv("XDG_RUNTIME_DIR", previous);
        }
    }
};

CALVORA_TEST(HypervisorLayerTest);
#include "tst_HypervisorLayer.moc"
