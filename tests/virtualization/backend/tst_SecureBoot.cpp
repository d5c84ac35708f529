#include "AsyncTest.h"
#include "TestFiles.h"
#include "TestRegistry.h"
#include "TestSupport.h"
#include "FakeQMPServer.h"
#include "QEMUTestSupport.h"

#include "base/DiagnosticLogger.h"
#include "qemu/FirmwareBootProblem.h"
#include "qemu/QEMUArguments.h"
#include "qemu/QEMUBundleFiles.h"
#include "qemu/SerialLogWatcher.h"
#include "host/HypervisorCapabilities.h"
#include "platform/hypervisor/HypervisorEngine.h"
#include "virtualization/FirmwareVariablesReset.h"
#include "virtualization/backend/DiskManager.h"
#include "virtualization/backend/HypervisorController.h"
#include "virtualization/backend/QEMUBackendController.h"
#include "virtualization/backend/VMConfigurationBuilder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/inotify.h>
#include <unistd.h>

using namespace calvora;
using namespace calvora::test;

namespace {

// A UEFI application for AArch64 that prints "CALVORA UNSIGNED EFI" on the firmware's console and
// returns: a PE32+ image with one code section and no signature.
QByteArray unsignedEFIApplication()
{
    // stp x29, x30, [sp, #-16]!; ldr x0, [x1, #64] (ConOut); ldr x2, [x0, #8] (OutputString);
    // adr x1, message; blr x2; mov x0, #0; ldp x29, x30, [sp], #16; ret; message (UTF-16).
    const QByteArray code = QByteArray::fromHex("fd7bbfa9202040f9020440f9a10000104000" "3fd6000080d2fd7bc1a8c0035fd6");
    QByteArray message;
    for (const char c : QByteArray("CALVORA UNSIGNED EFI\r\n")) {
        message.append(c).append('\0');
    }
    message.append(2, '\0');

    QByteArray image(0x400, '\0');
    char *p = image.data();
    auto put16 = [p](int at, quint16 v) { qToLittleEndian(v, p + at); };
    auto put32 = [p](int at, quint32 v) { qToLittleEndian(v, p + at); };
    p[0] = 'M';
    p[1] = 'Z';
    put32(0x3c, 0x40);
    std::memcpy(p + 0x40, "PE\0\0", 4);
    // COFF header: AArch64, one section, a PE32+ optional header with 16 directories.
    put16(0x44, 0xAA64);
    put16(0x46, 1);
    put16(0x54, 0xF0);
    put16(0x56, 0x0222); // executable, large address aware, no debug information
    const int opt = 0x58;
    put16(opt, 0x20B);
    put32(opt + 4, 0x200);     // size of code
    put32(opt + 16, 0x1000);   // entry point
    put32(opt + 20, 0x1000);   // base of code
    put32(opt + 32, 0x1000);   // section alignment
    put32(opt + 36, 0x200);    // file alignment
    put32(opt + 56, 0x2000);   // size of image
    put32(opt + 60, 0x200);    // size of headers
    put16(opt + 68, 10);       // EFI application
    put32(opt + 108, 16);      // data directories
    const int section = opt + 0xF0;
    std::memcpy(p + section, ".text", 5);
    put32(section + 8, 0x1000);  // virtual size
    put32(section + 12, 0x1000); // virtual address
    put32(section + 16, 0x200);  // raw size
    put32(section + 20, 0x200);  // raw offset
    put32(section + 36, 0x60000020);
    const QByteArray body = code + message;
    std::memcpy(p + 0x200, body.constData(), size_t(body.size()));
    return image;
}

// Runs a tool; false when it is missing or fails.
bool runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MTOOLS_SKIP_CHECK"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString findTool(const QString &name)
{
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty() ? QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin"}) : found;
}

// An installation image (ISO 9660 with an El Torito EFI boot image) whose loader is `loader`, as
// BOOTAA64.EFI; empty when the tools are missing.
QString makeBootISO(const QString &directory, const QByteArray &loader)
{
    const QString mkfs = findTool("mkfs.vfat");
    const QString mmd = findTool("mmd");
    const QString mcopy = findTool("mcopy");
    const QString xorriso = findTool("xorriso");
    if (mkfs.isEmpty() || mmd.isEmpty() || mcopy.isEmpty() || xorriso.isEmpty()) {
        return QString();
    }
    const QString tree = directory + "/iso-tree";
    const QString boot = tree + "/efiboot.img";
    const QString efi = directory + "/BOOTAA64.EFI";
    const QString iso = directory + "/unsigned.iso";
    if (!QDir().mkpath(tree) || !writeBytes(efi, loader) || !runTool(mkfs, {"-C", boot, "1440"})
        || !runTool(mmd, {"-i", boot, "::/EFI", "::/EFI/BOOT"})
        || !runTool(mcopy, {"-i", boot, efi, "::/EFI/BOOT/BOOTAA64.EFI"})
        || !runTool(xorriso, {"-as", "mkisofs", "-quiet", "-V", "UNSIGNED", "-e", "efiboot.img", "-no-emul-boot",
                              "-o", iso, tree})) {
        return QString();
    }
    return iso;
}

// A private prefix <root>/usr with stand-in programs and the firmware builds a distribution installs,
// described by QEMU firmware descriptors. Each firmware file holds its own name, so what was copied
// where can be told by its bytes.
class FirmwareInstallation {
public:
    explicit FirmwareInstallation(const QString &root) : m_root(root)
    {
        m_ready = QDir().mkpath(root + "/usr/bin") && QDir().mkpath(root + "/usr/share/AAVMF")
                  && QDir().mkpath(root + "/usr/share/qemu/firmware")
                  && writeScript(root + "/usr/bin/qemu-system-aarch64", fakeQEMUScript("exit 0\n"))
                  && writeScript(root + "/usr/bin/swtpm", "exit 0\n");
        for (const char *name : {"AAVMF_CODE.ms.fd", "AAVMF_VARS.ms.fd", "AAVMF_CODE.secboot.fd", "AAVMF_VARS.fd",
                                 "AAVMF_CODE.fd"}) {
            m_ready = m_ready && writeBytes(root + "/usr/share/AAVMF/" + name, name);
        }
    }

    // Descriptors as Debian names them: "enrolled" (Secure Boot, Microsoft keys), "secure" (Secure
    // Boot, no keys), "plain" (no Secure Boot); `prefix` replaces the number in front of the name.
    bool addDescriptor(const QString &kind, const QString &prefix = QString())
    {
        QString code = "AAVMF_CODE.fd", vars = "AAVMF_VARS.fd", number = "60";
        QJsonArray features{"verbose-static"};
        if (kind == "enrolled") {
            code = "AAVMF_CODE.ms.fd";
            vars = "AAVMF_VARS.ms.fd";
            number = "40";
            features = QJsonArray{"enrolled-keys", "secure-boot", "verbose-static"};
        } else if (kind == "secure") {
            code = "AAVMF_CODE.secboot.fd";
            number = "50";
            features = QJsonArray{"secure-boot", "verbose-static"};
        }
        const QJsonObject descriptor{
            {"description", kind},
            {"interface-types", QJsonArray{"uefi"}},
            {"mapping",
             QJsonObject{{"device", "flash"},
                         {"executable", QJsonObject{{"filename", "/usr/share/AAVMF/" + code}, {"format", "raw"}}},
                         {"nvram-template", QJsonObject{{"filename", "/usr/share/AAVMF/" + vars}, {"format", "raw"}}}}},
            {"targets", QJsonArray{QJsonObject{{"architecture", "aarch64"}, {"machines", QJsonArray{"virt-*"}}}}},
            {"features", features},
        };
        return writeBytes(m_root + "/usr/share/qemu/firmware/" + (prefix.isEmpty() ? number : prefix) + "-" + kind
                             + ".json",
                         QJsonDocument(descriptor).toJson());
    }

    // The well-known file names, which are looked for before any descriptor.
    bool addWellKnownFiles()
    {
        return writeBytes(m_root + "/usr/share/qemu/edk2-aarch64-code.fd", "edk2-aarch64-code.fd")
               && writeBytes(m_root + "/usr/share/qemu/edk2-aarch64-vars.fd", "edk2-aarch64-vars.fd");
    }

    bool isReady() const { return m_ready; }
    QEMUDependencyService service() const { return QEMUDependencyService(QStringList{"/usr"}, m_root); }
    const QString &root() const { return m_root; }

private:
    QString m_root;
    bool m_ready = false;
};

// Counts the openings of files directly inside a directory (inotify), from its creation on.
class FileOpenings {
public:
    explicit FileOpenings(const QString &directory) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        m_watching = m_fd >= 0 && ::inotify_add_watch(m_fd, QFile::encodeName(directory).constData(), IN_OPEN) >= 0;
    }
    ~FileOpenings()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    bool isWatching() const { return m_watching; }
    // The kernel records an opening during the open call itself, so every one made so far is counted.
    int count()
    {
        alignas(struct inotify_event) char buffer[4096];
        for (ssize_t length; (length = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (char *at = buffer; at < buffer + length;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(at);
                if (event->len > 0 && !(event->mask & IN_ISDIR)) {
                    ++m_count;
                }
                at += sizeof(struct inotify_event) + event->len;
            }
        }
        return m_count;
    }

private:
    int m_fd;
    bool m_watching = false;
    int m_count = 0;
};

// A Linux VM on the hypervisor layer, small enough for software emulation, with its bundle folder.
VMConfiguration layerRecord(const QString &name)
{
    VMConfiguration record = VMConfiguration::defaultConfiguration(name, GuestOperatingSystem::linuxARM64);
    record.backend = VMBackendType::hypervisorLayer;
    record.cpuCount = 1;
    record.memorySizeBytes = quint64(512) << 20;
    QDir().mkpath(record.storagePath());
    return record;
}

// Secure Boot setting of a table row: -1 absent, 0 off, 1 on.
std::optional<bool> setting(int value)
{
    return value < 0 ? std::nullopt : std::optional<bool>(value == 1);
}

} // namespace

// The Secure Boot setting of the local back ends: the firmware they pick, the fresh variables when it
// changes, and what the firmware says on the serial console when it refuses to start a system.
class SecureBootTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QEMUTestSandbox> m_home;

private Q_SLOTS:
    void init()
    {
        DiagnosticLogger::shared().clearForTesting();
        m_home = std::make_unique<QEMUTestSandbox>();
    }
    void cleanup() { m_home.reset(); }

    // ---- Firmware ----

    void firmwareFollowsTheSetting_data()
    {
        QTest::addColumn<QStringList>("descriptors");
        QTest::addColumn<bool>("wellKnown");
        QTest::addColumn<int>("secureBoot");
        QTest::addColumn<QString>("code");  // empty: refused
        QTest::addColumn<QString>("vars");
        const QStringList debian{"enrolled", "secure", "plain"};
        QTest::newRow("older bundle: on") << debian << false << -1 << "AAVMF_CODE.ms.fd" << "AAVMF_VARS.ms.fd";
        QTest::newRow("on") << debian << false << 1 << "AAVMF_CODE.ms.fd" << "AAVMF_VARS.ms.fd";
        QTest::newRow("off") << debian << false << 0 << "AAVMF_CODE.fd" << "AAVMF_VARS.fd";
        QTest::newRow("plain sorted first: on") << QStringList{"10:plain", "enrolled"} << false << 1
                                                << "AAVMF_CODE.ms.fd" << "AAVMF_VARS.ms.fd";
        QTest::newRow("enrolled sorted first: off") << QStringList{"10:enrolled", "plain"} << false << 0
                                                    << "AAVMF_CODE.fd" << "AAVMF_VARS.fd";
        // Without a plain build, one that enforces nothing (no keys in its variables) is off enough.
        QTest::newRow("no plain build: off") << QStringList{"enrolled", "secure"} << false << 0
                                             << "AAVMF_CODE.secboot.fd" << "AAVMF_VARS.fd";
        QTest::newRow("only enrolled: on") << QStringList{"enrolled"} << false << 1 << "AAVMF_CODE.ms.fd"
                                           << "AAVMF_VARS.ms.fd";
        QTest::newRow("only enrolled: off refused") << QStringList{"enrolled"} << false << 0 << "" << "";
        // As before: with no Secure Boot build, a Windows VM boots the one there is.
        QTest::newRow("only plain: on") << QStringList{"plain"} << false << 1 << "AAVMF_CODE.fd" << "AAVMF_VARS.fd";
        QTest::newRow("only plain: off") << QStringList{"plain"} << false << 0 << "AAVMF_CODE.fd" << "AAVMF_VARS.fd";
        // The well-known file names come first, whatever the setting.
        QTest::newRow("well-known names: on") << debian << true << 1 << "edk2-aarch64-code.fd"
                                              << "edk2-aarch64-vars.fd";
        QTest::newRow("well-known names: off") << debian << true << 0 << "edk2-aarch64-code.fd"
                                               << "edk2-aarch64-vars.fd";
    }
    void firmwareFollowsTheSetting()
    {
        QFETCH(QStringList, descriptors);
        QFETCH(bool, wellKnown);
        QFETCH(int, secureBoot);
        QFETCH(QString, code);
        QFETCH(QString, vars);
        FirmwareInstallation host(m_home->path() + "/root");
        QVERIFY(host.isReady());
        for (const QString &entry : descriptors) {
            const QStringList parts = entry.split(':');
            QVERIFY(host.addDescriptor(parts.last(), parts.size() > 1 ? parts.first() : QString()));
        }
        if (wellKnown) {
            QVERIFY(host.addWellKnownFiles());
        }
        VMConfiguration config = makeQEMUConfiguration("Firmware", freeLoopbackPort());
        config.secureBoot = setting(secureBoot);
        QEMUBackendController controller(host.service());
        const QString uefiVars = QEMUBundleFiles::forConfiguration(config).uefiVars;
        if (code.isEmpty()) {
            try {
                controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
                QFAIL("configure accepted Secure Boot off with only a firmware that enforces it");
            } catch (const std::exception &error) {
                QCOMPARE(QString::fromUtf8(error.what()),
                         QString("Virtual machine configuration is invalid. Secure Boot is turned off for this virtual "
                                 "machine, but the only UEFI firmware installed enforces it. Install a firmware "
                                 "without Secure Boot (package qemu-efi-aarch64), or turn Secure Boot on in the VM's "
                                 "settings."));
            }
            QVERIFY(!controller.configuration());
            QVERIFY(!QFileInfo::exists(uefiVars));
            return;
        }
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        QCOMPARE(QFileInfo(controller.dependencies()->uefiCode).fileName(), code);
        QCOMPARE(QFileInfo(controller.dependencies()->uefiVarsTemplate).fileName(), vars);
        QCOMPARE(controller.preparedRun()->firmwareCode, controller.dependencies()->uefiCode);
        QCOMPARE(readBytes(uefiVars), vars.toUtf8()); // the VM's variables come from that build's template
    }

    // A console asks for the firmware on every refresh: its descriptors are read once while they stay
    // as they are, and again as soon as one is changed, removed or added.
    void descriptorsAreReadAgainOnlyWhenTheyChange()
    {
        FirmwareInstallation host(m_home->path() + "/root");
        QVERIFY(host.isReady());
        QVERIFY(host.addDescriptor("enrolled") && host.addDescriptor("plain"));
        const QString directory = host.root() + "/usr/share/qemu/firmware";
        FileOpenings openings(directory);
        QVERIFY(openings.isWatching());
        const QStringList enrolled{"enrolled-keys", "secure-boot", "verbose-static"};
        const QStringList plain{"verbose-static"};
        QCOMPARE(host.service().status().firmwareFeatures, enrolled);
        const int firstReading = openings.count();
        QVERIFY(firstReading > 0);
        for (int refresh = 0; refresh < 5; ++refresh) {
            QCOMPARE(host.service().status().firmwareFeatures, enrolled);
        }
        QCOMPARE(openings.count(), firstReading);

        // Changed in place (an upgrade that rewrites the file): the Secure Boot build is gone.
        QVERIFY(writeBytes(directory + "/40-enrolled.json", readBytes(directory + "/60-plain.json")));
        QCOMPARE(host.service().status().firmwareFeatures, plain);
        QVERIFY(QFile::remove(directory + "/40-enrolled.json"));
        QCOMPARE(host.service().status().firmwareFeatures, plain);
        QVERIFY(host.addDescriptor("enrolled"));
        QCOMPARE(host.service().status().firmwareFeatures, enrolled);
        const int afterChanges = openings.count();
        QCOMPARE(host.service().status().firmwareFeatures, enrolled);
        QCOMPARE(openings.count(), afterChanges);
    }

    // The descriptors this computer has: Debian's three builds, when installed.
    void firmwareOfThisComputer()
    {
        const QString enrolled = "/usr/share/qemu/firmware/40-edk2-aarch64-secure-enrolled.json";
        const QString plain = "/usr/share/qemu/firmware/60-edk2-aarch64.json";
        if (!QFileInfo::exists(enrolled) || !QFileInfo::exists(plain) || !QEMUDependencyService().status().isReady()
            || QFileInfo::exists("/usr/share/qemu/edk2-aarch64-code.fd")) {
            QSKIP("Debian's firmware descriptors (qemu-efi-aarch64) are not what this computer has");
        }
        for (const int secureBoot : {-1, 1, 0}) {
            VMConfiguration config = makeQEMUConfiguration(QString("Host %1").arg(secureBoot + 1), freeLoopbackPort());
            config.secureBoot = setting(secureBoot);
            QEMUBackendController controller;
            controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
            const QEMUDependencies &chosen = *controller.dependencies();
            if (secureBoot == 0) {
                QCOMPARE(chosen.uefiCode, QString("/usr/share/AAVMF/AAVMF_CODE.fd"));
                QCOMPARE(chosen.uefiVarsTemplate, QString("/usr/share/AAVMF/AAVMF_VARS.fd"));
            } else {
                QCOMPARE(chosen.uefiCode, QString("/usr/share/AAVMF/AAVMF_CODE.ms.fd"));
                QCOMPARE(chosen.uefiVarsTemplate, QString("/usr/share/AAVMF/AAVMF_VARS.ms.fd"));
            }
        }
    }

    // Switching the setting: the variables are made afresh from the other template, not kept.
    void resetVariablesAreMadeForTheNewFirmware()
    {
        FirmwareInstallation host(m_home->path() + "/root");
        QVERIFY(host.isReady() && host.addDescriptor("enrolled") && host.addDescriptor("plain"));
        VMConfiguration config = makeQEMUConfiguration("Switch", freeLoopbackPort());
        QEMUBackendController controller(host.service());
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        const QString uefiVars = controller.preparedRun()->firmwareVariables;
        QCOMPARE(readBytes(uefiVars), QByteArray("AAVMF_VARS.ms.fd"));
        QVERIFY(writeBytes(uefiVars, " + boot entries", QIODevice::WriteOnly | QIODevice::Append));

        config.secureBoot = false;
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        QCOMPARE(readBytes(uefiVars), QByteArray("AAVMF_VARS.ms.fd + boot entries")); // only configure: kept
        FirmwareVariablesReset::saveResetting(config, [] {});
        QVERIFY(!QFileInfo::exists(uefiVars));
        FirmwareVariablesReset::saveResetting(config, [] {}); // nothing there: nothing to do
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        QCOMPARE(readBytes(uefiVars), QByteArray("AAVMF_VARS.fd"));

        // A file that cannot be removed is said so, and stays.
        QVERIFY(QFile::setPermissions(config.storagePath(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        bool threw = false;
        try {
            FirmwareVariablesReset::saveResetting(config, [] {});
        } catch (const std::exception &error) {
            threw = QString::fromUtf8(error.what()).contains("could not be reset");
        }
        QFile::setPermissions(config.storagePath(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (::geteuid() != 0) { // root may remove it anyway
            QVERIFY(threw);
            QVERIFY(QFileInfo::exists(uefiVars));
        }
    }

    // ---- What the firmware says ----

    void firmwareLinesAreRecognised_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("kind"); // -1: nothing
        QTest::addColumn<bool>("onMedia");
        const int refused = int(FirmwareBootProblem::Kind::imageRefused);
        const int nothing = int(FirmwareBootProblem::Kind::nothingBootable);
        // As Debian's firmware writes them (the first line of a boot starts with screen escapes).
        QTest::newRow("USB image denied")
            << QByteArray("\x1b[2J\x1b[01;01H\x1b[=3hBdsDxe: failed to load Boot0001 \"UEFI QEMU QEMU USB HARDDRIVE "
                          "1-0000:00:01.0-1\" from PciRoot(0x0)/Pci(0x1,0x0)/USB(0x0,0x0): Access Denied")
            << refused << true;
        QTest::newRow("disk denied") << QByteArray("BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from "
                                                   "PciRoot(0x0)/Pci(0x1,0x0): Access Denied")
                                     << refused << false;
        // The hypervisor layer's installation image: a PCI drive in a slot of its own (here 0x1f).
        QTest::newRow("PCI image denied") << QByteArray("BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from "
                                                        "PciRoot(0x0)/Pci(0x1f,0x0): Access Denied")
                                          << refused << true;
        QTest::newRow("image violation on start")
            << QByteArray("BdsDxe: failed to start Boot0004 \"UEFI QEMU QEMU CD-ROM \" from "
                          "PciRoot(0x0)/Pci(0x2,0x0)/USB(0x1,0x0): Security Violation")
            << refused << true;
        QTest::newRow("the firmware's own shell")
            << QByteArray("BdsDxe: failed to start Boot0003 \"EFI Internal Shell\" from "
                          "Fv(64074AFE-340A-4BE6-94BA-91B5B4D0F71E)/FvFile(7C04A583-9E3E-4F1C-AD65-E05268D0B4D1): "
                          "Security Violation")
            << -1 << false;
        QTest::newRow("nothing bootable") << QByteArray("BdsDxe: No bootable option or device was found.") << nothing
                                          << false;
        QTest::newRow("older firmware's words")
            << QByteArray("PlatformBootManagerUnableToBoot: No bootable option or device was found.") << nothing
            << false;
        QTest::newRow("empty disk") << QByteArray("BdsDxe: failed to load Boot0002 \"UEFI Misc Device\" from "
                                                  "PciRoot(0x0)/Pci(0x2,0x0): Not Found")
                                    << -1 << false;
        QTest::newRow("loading") << QByteArray("BdsDxe: loading Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)") << -1
                                 << false;
        QTest::newRow("a guest's own words") << QByteArray("[    2.104] audit: Security Violation in module foo") << -1
                                             << false;
        QTest::newRow("empty") << QByteArray() << -1 << false;
    }
    void firmwareLinesAreRecognised()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, kind);
        QFETCH(bool, onMedia);
        const std::optional<FirmwareBootProblem> problem = FirmwareBootProblem::fromLogLine(line, {0x1f});
        QCOMPARE(problem.has_value(), kind >= 0);
        if (problem) {
            QCOMPARE(int(problem->kind), kind);
            QCOMPARE(problem->onInstallationMedia, onMedia);
        }
    }

    void sentencesPointToTheSetting()
    {
        using K = FirmwareBootProblem::Kind;
        const FirmwareBootProblem image{K::imageRefused, true};
        const FirmwareBootProblem disk{K::imageRefused, false};
        const FirmwareBootProblem nothing{K::nothingBootable, false};
        QCOMPARE(image.sentence(true), QString("The firmware refused to start the installation image because it is not "
                                               "signed for Secure Boot. Turn off Secure Boot in the VM's settings to "
                                               "start it."));
        QCOMPARE(disk.sentence(true), QString("The firmware refused to start the system on the virtual disk because it "
                                              "is not signed for Secure Boot. Turn off Secure Boot in the VM's "
                                              "settings to start it."));
        QVERIFY(nothing.sentence(true).startsWith("No bootable disk or image was found. "));
        QVERIFY(nothing.sentence(true).contains("turn off Secure Boot in the VM's settings"));
        // With Secure Boot already off, the setting is no way out.
        for (const FirmwareBootProblem &problem : {image, disk, nothing}) {
            QVERIFY(!problem.sentence(false).contains("Secure Boot"));
        }
        QVERIFY(image.outranks(nothing));
        QVERIFY(!nothing.outranks(image));
        QVERIFY(!image.outranks(disk));
    }

    // ---- Reading the serial log ----

    void serialLogIsReadIncrementally()
    {
        const QString path = m_home->path() + "/serial.log";
        SerialLogWatcher watcher;
        QList<QByteArray> lines;
        connect(&watcher, &SerialLogWatcher::lineRead, this, [&](const QByteArray &line) { lines << line; });
        watcher.start(path, 60000); // looks only when asked
        watcher.checkNow();         // no file yet
        QVERIFY(lines.isEmpty());

        QVERIFY(writeBytes(path, "first\r\nsecond\npart"));
        watcher.checkNow();
        QCOMPARE(lines, (QList<QByteArray>{"first", "second"}));
        QCOMPARE(watcher.offset(), 18);
        // What was read is never read again, even when it changes in place.
        QVERIFY(writeBytes(path, "FIRST", QIODevice::ReadWrite));
        QVERIFY(writeBytes(path, " of three\n\n", QIODevice::WriteOnly | QIODevice::Append));
        watcher.checkNow();
        QCOMPARE(lines, (QList<QByteArray>{"first", "second", "part of three", ""}));
        watcher.checkNow();
        QCOMPARE(lines.size(), 4);

        // Emptied (a new run of QEMU): read again from the start.
        QVERIFY(writeBytes(path, "new run\n"));
        watcher.checkNow();
        QCOMPARE(lines.last(), QByteArray("new run"));
        QCOMPARE(watcher.offset(), 8);

        watcher.stop();
        QVERIFY(writeBytes(path, "after stop\n", QIODevice::WriteOnly | QIODevice::Append));
        watcher.checkNow();
        QCOMPARE(lines.last(), QByteArray("new run"));
    }

    void serialLogReadingIsBounded()
    {
        const QString path = m_home->path() + "/serial.log";
        SerialLogWatcher watcher;
        QList<QByteArray> lines;
        connect(&watcher, &SerialLogWatcher::lineRead, this, [&](const QByteArray &line) { lines << line; });
        // A line far beyond the limit is cut there and the rest of it is skipped; lines after it are whole.
        const QByteArray huge(SerialLogWatcher::maxLineLength * 3, 'x');
        const QByteArray filler = QByteArray(99, 'y') + '\n';
        QByteArray content = huge + "\nafter\n";
        while (content.size() < 3 * SerialLogWatcher::maxBytesPerCheck) {
            content += filler;
        }
        QVERIFY(writeBytes(path, content));
        watcher.start(path, 60000);
        watcher.checkNow();
        QCOMPARE(watcher.offset(), SerialLogWatcher::maxBytesPerCheck); // one look reads at most this much
        QCOMPARE(lines.value(0), QByteArray(SerialLogWatcher::maxLineLength, 'x'));
        QCOMPARE(lines.value(1), QByteArray("after"));
        for (int look = 0; look < 3; ++look) {
            watcher.checkNow();
        }
        QCOMPARE(watcher.offset(), content.size());
        QCOMPARE(lines.size(), 2 + (content.size() - huge.size() - 7) / filler.size());
        QVERIFY(std::all_of(lines.begin() + 2, lines.end(), [&](const QByteArray &line) { return line == filler.chopped(1); }));

        // A long line that has not ended yet is handed on once, cut, as soon as it reaches the limit.
        lines.clear();
        QVERIFY(writeBytes(path, QByteArray(SerialLogWatcher::maxLineLength + 10, 'z')));
        watcher.checkNow();
        QCOMPARE(lines, (QList<QByteArray>{QByteArray(SerialLogWatcher::maxLineLength, 'z')}));
        QVERIFY(writeBytes(path, QByteArray(5000, 'z') + "\nend\n", QIODevice::WriteOnly | QIODevice::Append));
        watcher.checkNow();
        QCOMPARE(lines, (QList<QByteArray>{QByteArray(SerialLogWatcher::maxLineLength, 'z'), "end"}));
    }

    void serialLogIsFollowedWhileWatching()
    {
        const QString path = m_home->path() + "/serial.log";
        SerialLogWatcher watcher;
        QList<QByteArray> lines;
        connect(&watcher, &SerialLogWatcher::lineRead, this, [&](const QByteArray &line) { lines << line; });
        watcher.start(path, 20);
        QVERIFY(writeBytes(path, "one\n"));
        QVERIFY(spinUntil([&] { return lines.size() == 1; }, 5000));
        QVERIFY(writeBytes(path, "two\n", QIODevice::WriteOnly | QIODevice::Append));
        QVERIFY(spinUntil([&] { return lines.size() == 2; }, 5000));
        QCOMPARE(lines, (QList<QByteArray>{"one", "two"}));
    }

    // A stand-in QEMU writes the firmware's words to the serial log the controller gave it; the
    // controller publishes the sentence, the refusal before the "nothing bootable" that follows it,
    // and a new start begins without it.
    void controllerPublishesWhatTheFirmwareSaid()
    {
        const QString root = m_home->path() + "/root";
        const QString lines = m_home->path() + "/serial-lines";
        const QString later = m_home->path() + "/serial-later";
        // Like QEMU, the stand-in empties the log at its start.
        FakeQEMUInstallation tools(root, fakeQEMUScript(QByteArray(
            "serial=; prev=\n"
            "for a in \"$@\"; do [ \"$prev\" = -serial ] && serial=${a#file:}; prev=$a; done\n"
            "cat '") + lines.toUtf8() + "' > \"$serial\"\n"
            "sleep 1; cat '" + later.toUtf8() + "' >> \"$serial\"\n"
            "exec sleep 120\n"));
        if (!tools.isReady()) {
            QSKIP("QEMU, swtpm or the UEFI firmware is not installed");
        }
        VMConfiguration config = makeQEMUConfiguration("Notice", freeLoopbackPort());
        QEMUBackendController controller(tools.service());
        QList<std::optional<QString>> published;
        connect(&controller, &VMBackendController::firmwareNoticeChanged, this,
                [&] { published << controller.firmwareNotice(); });
        StandInRunServer server(controller.run());

        const QString refusal = FirmwareBootProblem{FirmwareBootProblem::Kind::imageRefused, true}.sentence(true);
        const QString nothing = FirmwareBootProblem{FirmwareBootProblem::Kind::nothingBootable, false}.sentence(true);
        QVERIFY(writeBytes(lines, "UEFI firmware (version  built at 13:10:49 on Nov  5 2024)\r\n"
                                 "\x1b[2J\x1b[01;01HBdsDxe: failed to load Boot0001 \"UEFI QEMU QEMU USB HARDDRIVE "
                                 "1-0000:00:01.0-1\" from PciRoot(0x0)/Pci(0x1,0x0)/USB(0x0,0x0): Access Denied\r\n"));
        QVERIFY(writeBytes(later, "BdsDxe: failed to start Boot0003 \"EFI Internal Shell\" from Fv(64074AFE)/FvFile(7C04A583): "
                                 "Security Violation\r\nBdsDxe: No bootable option or device was found.\r\n"));
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        controller.run().quitWaitMs = 200;
        QCOMPARE(QString::fromStdString(runAsync(controller.start(), 30000).errorText()), QString());
        QVERIFY(spinUntil([&] { return controller.firmwareNotice().has_value(); }, 10000));
        // The later lines come; the stop reads what is left of the log before it ends the run.
        QVERIFY(spinUntil([&] { return readBytes(config.serialLogPath()).contains("No bootable option"); }, 10000));
        QCOMPARE(QString::fromStdString(runAsync(controller.stop(), 30000).errorText()), QString());
        QCOMPARE(published, (QList<std::optional<QString>>{refusal}));
        QVERIFY(logMentions("Firmware could not boot: " + refusal));
        QCOMPARE(controller.firmwareNotice(), std::optional<QString>(refusal)); // the console still says why

        // The next run starts without the last one's sentence and finds its own. (The stand-in empties the
        // log only once running, while QEMU does so before it answers on its control socket, which the
        // stand-in's server answers at once: the old log goes first so it cannot be read before that.)
        QVERIFY(QFile::remove(config.serialLogPath()));
        QVERIFY(writeBytes(lines, "UEFI firmware\r\n"));
        QVERIFY(writeBytes(later, "BdsDxe: No bootable option or device was found.\r\n"));
        published.clear();
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        QCOMPARE(QString::fromStdString(runAsync(controller.start(), 30000).errorText()), QString());
        QVERIFY(published.value(0) == std::nullopt && published.size() >= 1);
        QVERIFY(spinUntil([&] { return controller.firmwareNotice().has_value(); }, 10000));
        QCOMPARE(controller.firmwareNotice(), std::optional<QString>(nothing));
        QCOMPARE(QString::fromStdString(runAsync(controller.stop(), 30000).errorText()), QString());
        QVERIFY(m_home->nothingLeftRunning());
    }

    // The real firmware on both local back ends: with Secure Boot (the QEMU back end's default, chosen
    // on the hypervisor layer) it refuses an unsigned installation image and the controller says so,
    // pointing to the setting; with Secure Boot off the same image starts.
    void realFirmwareRefusesAnUnsignedImageUntilSecureBootIsOff_data()
    {
        QTest::addColumn<QString>("backEnd");
        QTest::newRow("QEMU") << "qemu";
        QTest::newRow("hypervisor layer") << "hypervisor";
    }
    void realFirmwareRefusesAnUnsignedImageUntilSecureBootIsOff()
    {
        QFETCH(QString, backEnd);
        const QEMUDependencyService host;
        const std::optional<UEFIFirmware> secure = host.findUEFIFirmware(UEFIFirmwareFlavor::secureBootWithEnrolledKeys);
        const std::optional<UEFIFirmware> plain = host.findUEFIFirmware(UEFIFirmwareFlavor::withoutSecureBoot);
        if (!host.status().isReady() || !secure || !secure->features.contains("enrolled-keys") || !plain
            || plain->features.contains("secure-boot")) {
            QSKIP("no UEFI firmware pair with and without Secure Boot is installed (qemu-efi-aarch64)");
        }
        const QString iso = makeBootISO(m_home->path(), unsignedEFIApplication());
        if (iso.isEmpty()) {
            QSKIP("mkfs.vfat, mtools or xorriso is missing; run scripts/install-deps");
        }
        VMConfiguration config;
        std::unique_ptr<LocalQEMUController> controller;
        if (backEnd == "qemu") {
            config = makeQEMUConfiguration("Unsigned", freeLoopbackPort());
            controller = std::make_unique<QEMUBackendController>();
        } else {
            config = layerRecord("Unsigned");
            config.networkMode = VMNetworkMode::disconnected;
            config.secureBoot = true;
            controller = std::make_unique<HypervisorController>();
        }
        controller->configure(config, VMBuildMode::normalBoot, QUrl::fromLocalFile(iso));
        QCOMPARE(controller->preparedRun()->firmwareCode, secure->code);
        QCOMPARE(readBytes(controller->preparedRun()->firmwareVariables), readBytes(secure->varsTemplate));
        QCOMPARE(QString::fromStdString(runAsync(controller->start(), 60000).errorText()), QString());
        QVERIFY2(spinUntil([&] { return controller->firmwareNotice().has_value(); }, 120000),
                 readBytes(config.serialLogPath()).constData());
        QCOMPARE(*controller->firmwareNotice(),
                 QString("The firmware refused to start the installation image because it is not signed for Secure "
                         "Boot. Turn off Secure Boot in the VM's settings to start it."));
        QCOMPARE(QString::fromStdString(runAsync(controller->stop(), 60000).errorText()), QString());

        config.secureBoot = false;
        FirmwareVariablesReset::saveResetting(config, [] {});
        controller->configure(config, VMBuildMode::normalBoot, QUrl::fromLocalFile(iso));
        QCOMPARE(controller->preparedRun()->firmwareCode, plain->code);
        QCOMPARE(readBytes(controller->preparedRun()->firmwareVariables), readBytes(plain->varsTemplate));
        QCOMPARE(QString::fromStdString(runAsync(controller->start(), 60000).errorText()), QString());
        QVERIFY(!controller->firmwareNotice());
        QVERIFY2(spinUntil([&] { return readBytes(config.serialLogPath()).contains("CALVORA UNSIGNED EFI"); }, 120000),
                 readBytes(config.serialLogPath()).constData());
        QVERIFY(!controller->firmwareNotice());
        QCOMPARE(QString::fromStdString(runAsync(controller->stop(), 60000).errorText()), QString());
        QVERIFY(m_home->nothingLeftRunning());
    }

    // The hypervisor layer's setting: its variable store is made from the template of the firmware
    // build the setting boots; a change of the setting has it made afresh from the other template once
    // the change is saved, and keeps it with the guest's boot entries when the save failed.
    void hypervisorLayerStoreFollowsTheSetting()
    {
        FirmwareInstallation host(m_home->path() + "/root");
        QVERIFY(host.isReady() && host.addDescriptor("enrolled") && host.addDescriptor("plain"));
        VMConfiguration config = layerRecord("Layer");
        QVERIFY(writeBytes(config.diskPath(), QByteArray(4096, '\0')));
        const VMConfigurationBuilder builder(
            std::make_shared<DiskManager>(FileService(), host.service()), NetworkManager(),
            std::make_shared<hypervisor::FixedHypervisorCapabilities>(true, 1, 8, quint64(128) << 20, 16 * kGiB));
        // The firmware build the description boots: its Secure Boot and the code image the engine takes.
        const auto firmware = [&](const hypervisor::MachineConfiguration &description) {
            const bool secureBoot = description.bootLoader->secureBoot;
            const auto files = hypervisor::HypervisorEngine::locate(host.service(), secureBoot);
            return QString(secureBoot ? "on, " : "off, ") + (files ? QFileInfo(files->firmwareCode).fileName() : "none");
        };
        const QString store = config.efiVariableStorePath();

        // A bundle from before the setting: off, the store from the plain build's template.
        QVERIFY(!config.secureBoot);
        QCOMPARE(firmware(builder.build(config, VMBuildMode::normalBoot, std::nullopt)), QString("off, AAVMF_CODE.fd"));
        QCOMPARE(readBytes(store), QByteArray("AAVMF_VARS.fd"));
        QVERIFY(writeBytes(store, " + boot entries", QIODevice::WriteOnly | QIODevice::Append));

        // Turned on, but the save fails: the store stays with the guest's boot entries.
        config.secureBoot = true;
        bool threw = false;
        try {
            FirmwareVariablesReset::saveResetting(config, [] { throw std::runtime_error("disk full"); });
        } catch (const std::runtime_error &) {
            threw = true;
        }
        QVERIFY(threw);
        QCOMPARE(readBytes(store), QByteArray("AAVMF_VARS.fd + boot entries"));
        QVERIFY(!QFileInfo::exists(FirmwareVariablesReset::setAsidePath(config)));

        // Saved: the next start makes the store from the template with keys enrolled.
        FirmwareVariablesReset::saveResetting(config, [] {});
        QVERIFY(!QFileInfo::exists(store));
        QCOMPARE(firmware(builder.build(config, VMBuildMode::normalBoot, std::nullopt)), QString("on, AAVMF_CODE.ms.fd"));
        QCOMPARE(readBytes(store), QByteArray("AAVMF_VARS.ms.fd"));

        // And back off.
        config.secureBoot = false;
        FirmwareVariablesReset::saveResetting(config, [] {});
        QCOMPARE(firmware(builder.build(config, VMBuildMode::normalBoot, std::nullopt)), QString("off, AAVMF_CODE.fd"));
        QCOMPARE(readBytes(store), QByteArray("AAVMF_VARS.fd"));
        QVERIFY(!QFileInfo::exists(config.uefiVarsPath())); // the QEMU back end's file is not the layer's
    }
};

CALVORA_TEST(SecureBootTest);
#include "tst_SecureBoot.moc"
