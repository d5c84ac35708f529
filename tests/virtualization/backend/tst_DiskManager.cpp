/*
 * Exercises DiskManager on real files: sparse creation, growing and reverting, the machine
 * identifier, the EFI variable store and attachments. Tests name their files with urlIn inside a
 * fresh QTemporaryDir, make the call, then check the disk itself by stat or by reading the bytes
 * back. The log is shared state: DiagnosticLogger is one process-wide object, init empties it, and
 * the tests assert both lines that must appear and silence. Two tests also run a real QEMU, one to
 * report the grown size and one to hold the image's lock, and both skip when no emulator is found.
 */
#include "AsyncTest.h"
#include "TestRegistry.h"
#include "VMManagerTestSupport.h"

#include "platform/hypervisor/MachineIdentifier.h"
#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"
#include "virtualization/backend/DiskManager.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace calvora;
using namespace calvora::test;

namespace {

// Space really taken on disk, as opposed to the file's length: st_blocks counts units of 512 bytes
// whatever the file system's block size is. A failed stat gives the largest quint64, so a "less
// than" check on a missing file fails instead of passing with 0.
quint64 allocatedBytes(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_blocks) * 512 : ~quint64(0);
}

// Forms the URL and creates nothing, so a test can name a path whose file or parent folders do not
// exist yet.
QUrl urlIn(const QTemporaryDir &dir, const QString &relative)
{
    return QUrl::fromLocalFile(dir.filePath(relative));
}

// Another open file description holds a lock somewhere in the file (QEMU locks the images it uses).
bool fileIsLocked(const QString &path)
{
    // Reading rights are enough because the lock is queried, not taken. O_CLOEXEC keeps the
    // descriptor out of child processes.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    // An image that cannot be opened counts as unlocked, so a caller that polls goes on waiting.
    if (fd < 0) {
        return false;
    }
    // The zeroed l_start and l_len cover the file from its start to its end, however long it
    // grows, and the OFD commands require l_pid to be 0.
    struct flock lock {};
    // A write lock conflicts with shared and exclusive locks alike; asking about a read lock would
    // miss shared ones.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The kernel sets l_type to F_UNLCK if the lock could have been placed, and otherwise fills in
    // the conflicting lock. A failed query counts as unlocked.
    const bool locked = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row, with init before each run.
class DiskManagerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Without this, lines logged by an earlier test or row could satisfy logContains or break the
    // checks that nothing was logged.
    void init() { DiagnosticLogger::shared().clearForTesting(); }

    void freshImageIsSparseAndCreatesItsDirectory()
    {
        QTemporaryDir dir;
        // Neither bundle.vm nor nested exists yet, so createDisk has to make two levels of
        // folders.
        const QUrl url = urlIn(dir, "bundle.vm/nested/disk.img");
        DiskManager().createDisk(url, 64 * kGiB);

        const QString path = url.toLocalFile();
        // 64 * 2^30 written out, so the check does not depend on kGiB having the right value.
        QCOMPARE(QFileInfo(path).size(), qint64(68719476736));
        // The 1 MiB bound leaves room for file system bookkeeping, yet an image whose zeros were
        // really written would exceed it by far.
        QVERIFY2(allocatedBytes(path) < 1024 * 1024, qPrintable(QString::number(allocatedBytes(path))));
        QVERIFY(logContains("Created virtual disk at disk.img (64 GB max)"));

        // The size passed in comes back as the maximum, while the usage must equal the allocated
        // blocks and not the 64 GiB length.
        const DiskInfo info = DiskManager().diskInfo(url, 64 * kGiB);
        QCOMPARE(info.url, url);
        QCOMPARE(info.maximumSizeBytes, 64 * kGiB);
        QCOMPARE(info.actualUsageBytes, allocatedBytes(path));
    }

    void logLineDropsTheRemainder_data()
    {
        QTest::addColumn<quint64>("size");
        QTest::addColumn<QString>("line");
        // Whole-number division: 1073741823 / 1073741824 gives 0, and in the next row 1610612736 /
        // 1073741824 gives 1.
        QTest::newRow("just under 1 GiB") << kGiB - 1 << "Created virtual disk at d.img (0 GB max)";
        QTest::newRow("1.5 GiB") << kGiB + kGiB / 2 << "Created virtual disk at d.img (1 GB max)";
    }
    void logLineDropsTheRemainder()
    {
        QFETCH(quint64, size);
        QFETCH(QString, line);
        QTemporaryDir dir;
        DiskManager().createDisk(urlIn(dir, "d.img"), size);
        QVERIFY(logContains(line));
        // The rounding concerns the log line alone; the file has the exact number of bytes asked
        // for.
        QCOMPARE(quint64(QFileInfo(dir.filePath("d.img")).size()), size);
    }

    void existingImageIsLeftUntouchedAndNotLogged()
    {
        QTemporaryDir dir;
        QVERIFY(writeBytes(dir.filePath("disk.img"), "guest data"));
        // The image holds 10 bytes and 8 GiB is asked for: an existing file wins over the
        // requested size, since extending or rewriting it could damage a guest's disk.
        DiskManager().createDisk(urlIn(dir, "disk.img"), 8 * kGiB);
        QCOMPARE(readBytes(dir.filePath("disk.img")), QByteArray("guest data"));
        QVERIFY(DiagnosticLogger::shared().entries().isEmpty());
    }

    void creationFailuresAreThePlatformsErrors()
    {
        QTemporaryDir dir;
        QVERIFY(writeBytes(dir.filePath("plain-file"), "x"));
        // The parent is a regular file: the directory cannot be made.
        try {
            DiskManager().createDisk(urlIn(dir, "plain-file/disk.img"), kGiB);
            QFAIL("expected a file-system error");
        } catch (const std::filesystem::filesystem_error &error) {
            // Comparing two error_code values includes their category. make_error_code(std::errc)
            // yields the generic category, so the exception must carry a generic code; an
            // equivalent system one would not compare equal.
            QCOMPARE(error.code(), std::make_error_code(std::errc::not_a_directory));
        }
        // Longer than the file system allows: the length cannot be set.
        try {
            // 2^50 bytes is 1 PiB. The test needs a temporary directory on a file system whose
            // largest file is smaller than that.
            DiskManager().createDisk(urlIn(dir, "huge.img"), quint64(1) << 50);
            QFAIL("expected a file-system error");
        } catch (const std::filesystem::filesystem_error &error) {
            QCOMPARE(error.code(), std::make_error_code(std::errc::file_too_large));
        }
        // 2^50 / 2^30 = 1048576, the number the success line would show; a failed creation must
        // not be logged as a created disk.
        QVERIFY(!logContains("(1048576 GB max)"));
    }

    // A length the file system refuses: nothing the call made is left (neither the image nor the folders
    // it created), so the next call fails the same way instead of taking an empty file for the disk.
    void failedCreationLeavesNothingBehind_data()
    {
        QTest::addColumn<bool>("folderExists");
        QTest::newRow("into a new folder") << false;
        QTest::newRow("into an existing folder") << true;
    }
    void failedCreationLeavesNothingBehind()
    {
        QFETCH(bool, folderExists);
        QTemporaryDir dir;
        if (folderExists) {
            QVERIFY(QDir().mkpath(dir.filePath("bundle.vm")));
        }
        // In the first row both bundle.vm and nested have to be made and removed again; in the
        // second the folder was there before the call and must survive it.
        const QUrl url = urlIn(dir, folderExists ? "bundle.vm/disk.img" : "bundle.vm/nested/disk.img");
        for (int attempt = 1; attempt <= 2; ++attempt) {
            try {
                DiskManager().createDisk(url, quint64(1) << 50);
                QFAIL(qPrintable(QString("attempt %1 reported success").arg(attempt)));
            } catch (const std::filesystem::filesystem_error &error) {
                QCOMPARE(error.code(), std::make_error_code(std::errc::file_too_large));
            }
        }
        // Hidden entries are listed too, so a leftover temporary file with a leading dot would
        // also be noticed.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 folderExists ? QStringList{"bundle.vm"} : QStringList());
        if (folderExists) {
            QCOMPARE(QDir(dir.filePath("bundle.vm")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList());
        }
    }

    void diskInfoOfMissingImage()
    {
        QTemporaryDir dir;
        try {
            // A missing image is an error of its own kind, not a disk with 0 bytes used.
            DiskManager().diskInfo(urlIn(dir, "missing.img"), kGiB);
            QFAIL("expected diskNotFound");
        } catch (const DiskManagerError &error) {
            QCOMPARE(error.kind(), DiskManagerError::Kind::diskNotFound);
            QCOMPARE(QString(error.what()), QString("Virtual disk was not found."));
        }
    }

    void machineIdentifierIsKeptWhileIntactAndReplacedWhenDamaged()
    {
        QTemporaryDir dir;
        const QUrl url = urlIn(dir, "bundle.vm/machine_id.bin");
        const DiskManager disks;
        const hypervisor::MachineIdentifier first = disks.loadOrCreateMachineIdentifier(url);
        QCOMPARE(readBytes(url.toLocalFile()), first.dataRepresentation());
        // Loading again must return the stored identity; a new one would make the guest see a
        // different machine.
        QCOMPARE(disks.loadOrCreateMachineIdentifier(url), first);

        // Three kinds of damage: 7 bytes of the wrong length, 16 bytes that are all zero, and an
        // empty file. The middle one shows that checking the length alone is not enough.
        for (const QByteArray &damaged : {QByteArray("garbage"), QByteArray(16, '\0'), QByteArray()}) {
            QVERIFY(writeBytes(url.toLocalFile(), damaged));
            const hypervisor::MachineIdentifier replaced = disks.loadOrCreateMachineIdentifier(url);
            QVERIFY(replaced != first);
            // The replacement has to be on disk already, otherwise the next load would invent yet
            // another identity.
            QCOMPARE(readBytes(url.toLocalFile()), replaced.dataRepresentation());
        }
    }

    void variableStoreIsCopiedOnceFromTheTemplate()
    {
        QTemporaryDir dir;
        QByteArray templateBytes(256 * 1024, '\0');
        // Four bytes replace four, so the template keeps its 262144 bytes. The rest stays zero,
        // which lets the copy below be sparse.
        templateBytes.replace(0, 4, "VARS");
        QVERIFY(writeBytes(dir.filePath("vars-template.fd"), templateBytes));
        // Passing the template's path keeps the test independent of the firmware installed on the
        // host.
        const DiskManager disks(FileService(), dir.filePath("vars-template.fd"));
        const QUrl url = urlIn(dir, "bundle.vm/efi_vars.bin");

        QCOMPARE(disks.loadOrCreateEFIVariableStore(url, false).path(), url.toLocalFile());
        QCOMPARE(readBytes(url.toLocalFile()), templateBytes);
        // The copy has the template's full content but takes fewer blocks than its length, so runs
        // of zeros must have become holes.
        QVERIFY(allocatedBytes(url.toLocalFile()) < quint64(templateBytes.size()));

        // The guest's boot entries live in the store: it is opened as it is, never recreated.
        QVERIFY(writeBytes(url.toLocalFile(), "boot entries"));
        QCOMPARE(disks.loadOrCreateEFIVariableStore(url, false).path(), url.toLocalFile());
        QCOMPARE(readBytes(url.toLocalFile()), QByteArray("boot entries"));
    }

    void variableStoreWithoutTemplate()
    {
        QTemporaryDir dir;
        const DiskManager disks(FileService(), dir.filePath("no-such-template.fd"));
        try {
            disks.loadOrCreateEFIVariableStore(urlIn(dir, "efi_vars.bin"), false);
            QFAIL("expected internalError");
        } catch (const CalvoraError &error) {
            QCOMPARE(error.kind(), CalvoraError::Kind::internalError);
            QCOMPARE(QString(error.what()),
                     QString("The EFI variable store “efi_vars.bin” could not be created: the template “%1” cannot be "
                             "read (No such file or directory).")
                         .arg(dir.filePath("no-such-template.fd")));
        }
        QVERIFY(DiagnosticLogger::shared().formattedLog().contains("[ERROR]"));
        QVERIFY(DiagnosticLogger::shared().formattedLog().contains("Failed to create EFI variable store: "));
        // Since an existing store is opened as it is, a partial file left here would be taken for
        // a valid store by the next call.
        QVERIFY(!QFileInfo::exists(dir.filePath("efi_vars.bin")));
    }

    // Growing sets the length only: the bytes already there stay, the new part is a hole.
    void expandingKeepsTheDataAndAllocatesNothing()
    {
        QTemporaryDir dir;
        const QUrl url = urlIn(dir, "disk.img");
        DiskManager().createDisk(url, 2 * kGiB);
        QFile image(url.toLocalFile());
        QVERIFY(image.open(QIODevice::ReadWrite));
        // 1 GiB lies in the middle of the 2 GiB image, so the data has holes on both sides and its
        // offset can be checked after growing.
        QVERIFY(image.seek(kGiB));
        QCOMPARE(image.write(QByteArray(64 * 1024, 'g')), qint64(64 * 1024));
        // Closing flushes QFile's buffer; the allocation measured next must already include the 64
        // KiB.
        image.close();
        const quint64 allocated = allocatedBytes(url.toLocalFile());

        DiskManager().expandDisk(url, 5 * kGiB);
        QCOMPARE(QFileInfo(url.toLocalFile()).size(), qint64(5 * kGiB));
        QCOMPARE(allocatedBytes(url.toLocalFile()), allocated);
        QVERIFY(image.open(QIODevice::ReadOnly));
        QVERIFY(image.seek(kGiB));
        QCOMPARE(image.read(64 * 1024), QByteArray(64 * 1024, 'g'));
        // The last 4096 bytes of the new length lie in the part added between 2 and 5 GiB, and a
        // hole reads as zeros.
        QVERIFY(image.seek(5 * kGiB - 4096));
        QCOMPARE(image.read(4096), QByteArray(4096, '\0'));
        image.close();
        QVERIFY(logContains("Expanded virtual disk disk.img from 2 GiB to 5 GiB"));

        // The same size again changes nothing and says nothing.
        DiagnosticLogger::shared().clearForTesting();
        DiskManager().expandDisk(url, 5 * kGiB);
        QCOMPARE(QFileInfo(url.toLocalFile()).size(), qint64(5 * kGiB));
        QVERIFY(DiagnosticLogger::shared().entries().isEmpty());
    }

    void expandingRefusesToShrinkOrToMakeADisk()
    {
        QTemporaryDir dir;
        const QUrl url = urlIn(dir, "disk.img");
        DiskManager().createDisk(url, 8 * kGiB);
        try {
            DiskManager().expandDisk(url, 4 * kGiB);
            QFAIL("expected shrinkRefused");
        } catch (const DiskManagerError &error) {
            QCOMPARE(error.kind(), DiskManagerError::Kind::shrinkRefused);
            QCOMPARE(QString(error.what()), QString("The virtual disk cannot be made smaller than 8 GiB (4 GiB was asked "
                                                    "for): the guest's data at its end would be lost."));
        }
        // The refusal must come before the file is touched: a truncation would already have lost
        // the data.
        QCOMPARE(QFileInfo(url.toLocalFile()).size(), qint64(8 * kGiB));

        try {
            DiskManager().expandDisk(urlIn(dir, "missing.img"), 8 * kGiB);
            QFAIL("expected diskNotFound");
        } catch (const DiskManagerError &error) {
            QCOMPARE(error.kind(), DiskManagerError::Kind::diskNotFound);
        }
        // Unlike createDisk, expandDisk does not make the file when it is missing.
        QVERIFY(!QFileInfo::exists(dir.filePath("missing.img")));

        // More than the file system can hold: the system's reason, the image unchanged.
        try {
            // The same 1 PiB that makes createDisk throw a filesystem_error arrives here wrapped
            // in a DiskManagerError.
            DiskManager().expandDisk(url, quint64(1) << 50);
            QFAIL("expected expansionFailed");
        } catch (const DiskManagerError &error) {
            QCOMPARE(error.kind(), DiskManagerError::Kind::expansionFailed);
            QVERIFY2(QString(error.what()).startsWith("Virtual disk could not be expanded: "), error.what());
            // The wording after the prefix is the system's, so the test asks only that some reason
            // follows.
            QVERIFY2(QString(error.what()).length() > QString("Virtual disk could not be expanded: ").length(), error.what());
        }
        QCOMPARE(QFileInfo(url.toLocalFile()).size(), qint64(8 * kGiB));
    }

    // What a guest is given after the disk grew: QEMU, started on the grown image with a virtio disk,
    // reports the new size as the drive's virtual size (QMP query-block).
    void qemuSeesTheGrownSize()
    {
        const QString qemu = QStandardPaths::findExecutable("qemu-system-aarch64");
        if (qemu.isEmpty()) {
            QSKIP("qemu-system-aarch64 is not installed");
        }
        QTemporaryDir dir;
        const QUrl url = urlIn(dir, "disk.img");
        DiskManager().createDisk(url, 2 * kGiB);
        DiskManager().expandDisk(url, 5 * kGiB);

        QProcess process;
        process.setProgram(qemu);
        // The tcg accelerator needs no hardware support from the host, -S keeps the guest's CPUs
        // from running, and QMP on stdio lets the test talk through the process's own pipes.
        process.setArguments({"-machine", "virt", "-accel", "tcg", "-nodefaults", "-display", "none", "-S", "-qmp",
                              "stdio", "-drive", "file=" + url.toLocalFile() + ",format=raw,if=none,id=disk0",
                              "-device", "virtio-blk-pci,drive=disk0"});
        process.start();
        QVERIFY(process.waitForStarted(10000));
        // QMP accepts other commands only after qmp_capabilities. The closing quit ends the
        // process, which is what waitForFinished waits for.
        process.write("{\"execute\":\"qmp_capabilities\"}\n{\"execute\":\"query-block\"}\n{\"execute\":\"quit\"}\n");
        process.closeWriteChannel();
        const bool finished = process.waitForFinished(30000);
        // The kill comes before the check below, because a failed QVERIFY leaves the function at
        // once.
        if (!finished) {
            process.kill();
            process.waitForFinished(5000);
        }
        QVERIFY(finished);
        std::optional<qint64> virtualSize;
        for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
            // The greeting, events and the empty replies to the other commands have no array under
            // "return", so the answer to query-block is the one that gets through. A blank line
            // parses to an empty object and is skipped as well.
            const QJsonValue result = QJsonDocument::fromJson(line).object().value("return");
            if (!result.isArray()) {
                continue;
            }
            for (const QJsonValue &device : result.toArray()) {
                if (device.toObject().value("device").toString() == "disk0") {
                    // The JSON number is read as a double, which is exact here: 5368709120 is far
                    // below 2^53.
                    virtualSize = qint64(device.toObject().value("inserted").toObject().value("image").toObject()
                                             .value("virtual-size").toDouble());
                }
            }
        }
        QVERIFY2(virtualSize.has_value(), "query-block did not list the disk");
        QCOMPARE(*virtualSize, qint64(5 * kGiB));
    }

    void revertingAnExpansionOnlyUndoesThatExpansion()
    {
        QTemporaryDir dir;
        const QUrl url = urlIn(dir, "disk.img");
        DiskManager().createDisk(url, 2 * kGiB);
        DiskManager().expandDisk(url, 3 * kGiB);
        // The arguments are the length to return to and the length the image is expected to have.
        // The image is 3 GiB long as expected, so it is cut back to 2 GiB.
        DiskManager().revertExpansion(url, 2 * kGiB, 3 * kGiB);
        QCOMPARE(QFileInfo(url.toLocalFile()).size(), qint64(2 * kGiB));
        // The image no longer has the expanded length (changed meanwhile): it is left alone.
        DiskManager().expandDisk(url, 4 * kGiB);
        // The image is now 4 GiB long, not the expected 3 GiB; cutting it to 2 GiB would discard
        // space that another expansion added.
        DiskManager().revertExpansion(url, 2 * kGiB, 3 * kGiB);
        QCOMPARE(QFileInfo(url.toLocalFile()).size(), qint64(4 * kGiB));
    }

    void attachment()
    {
        QTemporaryDir dir;
        const DiskManager disks;
        // The image has to exist first: attaching a missing one is refused, as the rows of
        // attachmentFailureSaysWhy show.
        disks.createDisk(urlIn(dir, "disk.img"), kGiB);
        const auto attachment = disks.makeAttachment(urlIn(dir, "disk.img"), true);
        QCOMPARE(attachment.path(), dir.filePath("disk.img"));
        QVERIFY(attachment.isReadOnly());
        QVERIFY(!disks.makeAttachment(urlIn(dir, "disk.img"), false).isReadOnly());
    }

    // A refused attachment says why, in the error the user sees and in the log.
    void attachmentFailureSaysWhy_data()
    {
        // The setup text picks a branch in the test. "missing" matches none of them, so no image
        // is created.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << "missing" << false << "could not be opened for writing: No such file or directory.";
        QTest::newRow("missing image") << "missing" << true << "could not be opened: No such file or directory.";
        QTest::newRow("a folder in its place") << "folder" << false << "could not be opened for writing: Is a directory.";
        QTest::newRow("no permission") << "read-only file" << false << "could not be opened for writing: Permission denied.";
        QTest::newRow("another emulator runs it")
            << "held by QEMU" << false
            << "could not be opened for writing: another process has it open and locked (is the virtual machine "
               "running elsewhere?).";
    }
    void attachmentFailureSaysWhy()
    {
        QFETCH(QString, setup);
        QFETCH(bool, readOnly);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const DiskManager disks;
        const QUrl url = urlIn(dir, "disk.img");
        // Declared after dir and so destroyed before it: on an early return QProcess's destructor
        // ends the emulator before the folder with its image is removed.
        QProcess holder;
        if (setup == "folder") {
            QVERIFY(QDir().mkpath(url.toLocalFile()));
        } else if (setup == "read-only file") {
            // Root passes permission checks, so the open would succeed and there would be no
            // refusal to test.
            if (::geteuid() == 0) {
                QSKIP("File permissions do not stop the superuser.");
            }
            disks.createDisk(url, kGiB);
            QVERIFY(QFile::setPermissions(url.toLocalFile(), QFileDevice::ReadOwner));
        } else if (setup == "held by QEMU") {
            const std::optional<QString> qemu = QEMUDependencyService().findQEMUBinary();
            if (!qemu) {
                QSKIP("qemu-system-aarch64 is not installed.");
            }
            disks.createDisk(url, kGiB);
            // An emulator with the image open, as a second copy of the VM would have it.
            holder.setProgram(*qemu);
            // The drive alone makes QEMU open and lock the image; no board, firmware or running
            // guest is needed.
            holder.setArguments({"-machine", "none", "-nodefaults", "-display", "none", "-S", "-drive",
                                 "file=" + url.toLocalFile() + ",format=raw,if=none,id=disk0"});
            holder.setStandardInputFile(QProcess::nullDevice());
            holder.start();
            QVERIFY(holder.waitForStarted());
            // waitForStarted says only that the process exists. The lock comes later, and without
            // this wait makeAttachment could open the image before QEMU has locked it.
            QVERIFY2(spinUntil([&] { return fileIsLocked(url.toLocalFile()); }, 20000), "QEMU never locked the image");
        }
        try {
            disks.makeAttachment(url, readOnly);
            QFAIL("expected attachmentFailed");
        } catch (const DiskManagerError &error) {
            QCOMPARE(error.kind(), DiskManagerError::Kind::attachmentFailed);
            QCOMPARE(QString(error.what()),
                     QString("Virtual disk could not be attached. The disk image “disk.img” ") + reason);
        }
        // The log must carry the same reason as the exception, so either one is enough to find the
        // cause.
        QVERIFY(logContains("Failed to attach disk: The disk image “disk.img” " + reason));
        if (holder.state() != QProcess::NotRunning) {
            holder.kill();
            holder.waitForFinished();
        }
    }
};

CALVORA_TEST(DiskManagerTest);
#include "tst_DiskManager.moc"
