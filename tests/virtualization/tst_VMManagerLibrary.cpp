/*
 * Runs a VMManager and its library against real bundle folders in a temporary directory: creating,
 * loading, reloading, moving and copying bundles, and creations that fail half way. The tests
 * finish the manager's asynchronous calls through runAsync(), then compare three things: the
 * objects in the library, the files on disk and the shared diagnostic log. The log is shared by
 * all tests, so it is emptied before each one. A second manager over the same root plays the part
 * of a restarted program, since it learns about existing VMs from the files alone.
 */
#include "host/HostPlatform.h"
#include "AsyncTest.h"
#include "TestRegistry.h"
#include "VMManagerTestSupport.h"

#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"
#include "virtualization/VMManager.h"
#include "virtualization/backend/VMBackendController.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace calvora;
using namespace calvora::test;

namespace {

// Lists the plain files of a bundle in a fixed order, so that two listings, or a listing and a
// literal list, compare directly. Subfolders and hidden files are left out, and a missing folder
// gives an empty list.
QStringList bundleFiles(const VMConfiguration &configuration)
{
    QStringList names = QDir(configuration.storagePath()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    // QDir sorts without regard to case by default; this puts the names in plain character order,
    // as the expected lists are written: "machine_id.bin" before "metadata.json", because "a"
    // comes before "e".
    names.sort();
    return names;
}

// Answers as testHypervisor() does and counts how often it is asked whether it can run guests.
class CountingHypervisor final : public hypervisor::HypervisorCapabilities {
public:
    bool isSupported() const override
    {
        ++probes;
        return true;
    }
    qint64 minimumAllowedCPUCount() const override { return 1; }
    // The upper limit of 8 is the number the probe test reads back from systemCapabilities(),
    // which shows that the answer came from this object.
    qint64 maximumAllowedCPUCount() const override { return 8; }
    quint64 minimumAllowedMemorySize() const override { return 128ULL << 20; }
    quint64 maximumAllowedMemorySize() const override { return 16 * kGiB; }

    // Mutable because isSupported() is const in the interface and still has to count.
    mutable int probes = 0;
};

// Owns the temporary directory of one test; QTemporaryDir deletes it when the Library goes out of
// scope. Declare it before the managers that use it, so that they are destroyed first.
struct Library {
    QTemporaryDir dir;
    // Only names the folder and doesn't create it. Tests can therefore check whether the manager
    // made it, or put a file or a mounted volume in its place.
    QString root() const { return dir.filePath("Virtual Machines"); }
    // Every call builds a new, independent manager over the same root and loads nothing. The flags
    // decide whether QEMU is found and whether the hypervisor reports support.
    std::unique_ptr<VMManager> manager(bool qemuFound = true, bool hypervisorSupported = true) const
    {
        return std::make_unique<VMManager>(managerDependencies(root(), qemuFound, hypervisorSupported));
    }
};

// Creates a VM and waits for the result. The pointer belongs to the manager and is valid only
// while the VM stays in its library. On failure it prints the reason and returns null, because
// QVERIFY can't be used in a function that returns a value; callers check the pointer instead.
VirtualMachine *create(VMManager &manager, const VMConfiguration &configuration)
{
    auto outcome = runAsync(manager.bundleOperations().createVirtualMachine(configuration));
    if (!outcome.finished || outcome.error || !outcome.value) {
        qWarning("creation failed: %s", outcome.errorText().c_str());
        return nullptr;
    }
    return *outcome.value;
}

// Checks that loading came to an end, not that it succeeded. A failed QVERIFY here is recorded but
// returns only from this helper, so the calling test goes on to its next line.
void load(VMManager &manager) { QVERIFY(runAsync(manager.library().loadVirtualMachines()).finished); }

} // namespace

// Qt Test runs the private slots as tests, apart from init() and the slots ending in _data, which
// supply the rows for the test of the same name. Each test makes its own Library, so none depends
// on files left by another.
class VMManagerLibraryTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before every test function and every data row. Without it, a log check
    // could be met by a line from an earlier test, and counts of log lines would be wrong.
    void init() { DiagnosticLogger::shared().clearForTesting(); }

    void emptyRootGivesAnEmptyLibrary()
    {
        Library library;
        auto manager = library.manager();
        // The spy has to be connected before load(), or the signal would be missed. One signal is
        // expected even though the list is empty before and after.
        QSignalSpy changed(&manager.get()->library(), &VMLibrary::virtualMachinesChanged);
        load(*manager);
        QVERIFY(manager->library().virtualMachines().isEmpty());
        QCOMPARE(changed.size(), 1);
        QVERIFY(logContains("Loaded 0 virtual machine(s)"));
        QVERIFY(QFileInfo(library.root()).isDir());
    }

    // The host is probed when its capabilities are first asked for, not while the manager (and with
    // it the first window) is built, and only once.
    void hostIsProbedWhenFirstAskedFor()
    {
        Library library;
        // The test keeps its own shared pointer, so it can still read the counter after the
        // dependencies have been moved into the manager.
        auto hypervisor = std::make_shared<CountingHypervisor>();
        VMManager::Dependencies dependencies = managerDependencies(library.root());
        // The same counter goes in directly and through SystemInfoService. If one of them kept the
        // default object, a probe made that way would go uncounted.
        dependencies.hypervisorCapabilities = hypervisor;
        dependencies.systemInfoService = SystemInfoService(hypervisor);
        VMManager manager(std::move(dependencies));
        QCOMPARE(hypervisor->probes, 0);
        QVERIFY(manager.systemCapabilities().virtualizationAvailable);
        QCOMPARE(hypervisor->probes, 1);
        // This second request still sees the limit of 8 while the count stays at 1, so the first
        // answer is remembered.
        QCOMPARE(manager.systemCapabilities().allowedCPUCountRange.upper, 8);
        QCOMPARE(hypervisor->probes, 1);
    }

    // A folder of the new VM's name that holds files (a bundle whose config.json was lost, say) is
    // never written into: its disk stays as it was. An empty folder is taken.
    void aFolderWithFilesIsNeverCreatedInto()
    {
        Library library;
        auto manager = library.manager();
        load(*manager);
        const VMConfiguration lost = smallConfiguration(library.root(), "Lost", GuestOperatingSystem::linuxARM64);
        QVERIFY(QDir().mkpath(lost.storagePath()));
        QVERIFY(writeBytes(lost.diskPath(), "the only copy of a disk"));
        const QString expected = "A folder named “Lost.vm” with other files is already in this location; choose "
                                 "another name.";
        // The check can be made without creating anything. It returns the sentence that the failed
        // creation below ends with, so both are compared with the same text.
        QCOMPARE(VMBundleOperations::bundlePlaceProblem(lost), std::optional<QString>(expected));
        auto outcome = runAsync(manager->bundleOperations().createVirtualMachine(lost));
        QVERIFY(outcome.finished && outcome.error);
        QVERIFY(QString::fromStdString(outcome.errorText()).endsWith(expected));
        QCOMPARE(readBytes(lost.diskPath()), QByteArray("the only copy of a disk"));
        // The listing shows that the refused creation added no config.json or other file beside
        // the disk.
        QCOMPARE(QDir(lost.storagePath()).entryList(QDir::Files), QStringList{"disk.img"});

        const VMConfiguration empty = smallConfiguration(library.root(), "Empty", GuestOperatingSystem::linuxARM64);
        QVERIFY(QDir().mkpath(empty.storagePath()));
        QCOMPARE(VMBundleOperations::bundlePlaceProblem(empty), std::nullopt);
        QVERIFY(create(*manager, empty));
    }

    // Follows one Linux and one Windows guest from creation through files and log to a second
    // manager that reads them back. Both are needed because they differ in back end, bundle files
    // and first installation state.
    void createdBundlesHoldTheirFilesAndAreFoundAgain()
    {
        Library library;
        auto manager = library.manager();
        QSignalSpy changed(&manager.get()->library(), &VMLibrary::virtualMachinesChanged);

        // The caller's back end is ignored: a Linux guest runs on the hypervisor layer.
        VMConfiguration linuxConfig = smallConfiguration(library.root(), "Zeta Linux", GuestOperatingSystem::linuxARM64);
        linuxConfig.backend = VMBackendType::qemu;
        VMConfiguration windowsConfig =
            smallConfiguration(library.root(), "Alpha Windows", GuestOperatingSystem::windows11ARM64);
        // The image lies beside the library root, not in the bundle, so it doesn't show up in the
        // bundle listing below.
        QVERIFY(writeBytes(QDir(library.dir.path()).filePath("win.iso"), "iso"));
        windowsConfig.installationMediaPath = library.dir.filePath("win.iso");
        windowsConfig.installationMediaType = InstallationMediaType::iso;

        VirtualMachine *linuxVM = create(*manager, linuxConfig);
        VirtualMachine *windowsVM = create(*manager, windowsConfig);
        QVERIFY(linuxVM && windowsVM);
        QCOMPARE(changed.size(), 2);
        // New VMs are appended in the order of creation, so "Zeta Linux" comes first here. The
        // load further down sorts by name and puts "Alpha Windows" first.
        QCOMPARE(manager->library().virtualMachines(), (QList<VirtualMachine *>{linuxVM, windowsVM}));

        QCOMPARE(linuxVM->configuration().backend, VMBackendType::hypervisorLayer);
        // The hypervisor layer's bundle has two files more than the QEMU one: efi_vars.bin and
        // machine_id.bin.
        QCOMPARE(bundleFiles(linuxVM->configuration()),
                 (QStringList{"config.json", "disk.img", "efi_vars.bin", "machine_id.bin", "metadata.json"}));
        QCOMPARE(bundleFiles(windowsVM->configuration()), (QStringList{"config.json", "disk.img", "metadata.json"}));
        // Logs name the back ends as this host runs them, never by their stored raw values.
        QVERIFY(logContains("VM created: Zeta Linux [" + HostPlatform::backendName(VMBackendType::hypervisorLayer) + "]"));
        QVERIFY(logContains("VM created: Alpha Windows [" + HostPlatform::backendName(VMBackendType::qemu) + "]"));
        // These two strings are the values that config.json stores for the back ends, so finding
        // either in the log would mean that a raw value was printed.
        QVERIFY(!logContains("Apple Virtualization"));
        QVERIFY(!logContains("QEMU (HVF)"));

        QCOMPARE(linuxVM->installationState(), VMInstallationState::notStarted);
        QCOMPARE(windowsVM->installationState(), VMInstallationState::ready);
        const QJsonObject windowsMetadata = readJsonFile(windowsVM->configuration().metadataFilePath());
        QCOMPARE(windowsMetadata.value("installationState").toString(), QString("ready"));
        QCOMPARE(windowsMetadata.value("version").toInt(), 2);
        // A VM that has never been started has no such key at all, rather than an empty value.
        QVERIFY(!windowsMetadata.contains("lastBootedAt"));
        // This is the length of the image file, equal to the configured disk size. The space it
        // really takes up is a separate figure and depends on the file system, so the next check
        // asks only that it is known.
        QCOMPARE(QFileInfo(windowsVM->configuration().diskPath()).size(), qint64(2 * kGiB));
        QVERIFY(linuxVM->actualDiskUsageBytes().has_value());

        // Has no memory of the VMs created above, so whatever it reports was read from the
        // bundles.
        auto second = library.manager();
        load(*second);
        QCOMPARE(second->library().virtualMachines().size(), 2);
        VirtualMachine *first = second->library().virtualMachines().at(0);
        VirtualMachine *last = second->library().virtualMachines().at(1);
        QCOMPARE(first->name(), QString("Alpha Windows")); // sorted by name
        // Compared by id, because the two managers hold different objects for the same VM.
        QCOMPARE(last->id(), linuxVM->id());
        QCOMPARE(first->installationState(), VMInstallationState::ready);
        QCOMPARE(first->state(), VMState::poweredOff);
        QCOMPARE(last->configuration().backend, VMBackendType::hypervisorLayer);
        QCOMPARE(last->configuration().diskSizeBytes, 2 * kGiB);
        QVERIFY(first->actualDiskUsageBytes().has_value());
        QCOMPARE(second->library().metadata(first->id())->installationState, VMInstallationState::ready);
        QVERIFY(logContains("Loaded 2 virtual machine(s)"));
    }

    void secondVMWithTheSameBundleIsRefusedBeforeWriting()
    {
        Library library;
        auto manager = library.manager();
        const VMConfiguration original = smallConfiguration(library.root(), "Same Name", GuestOperatingSystem::linuxARM64);
        VirtualMachine *first = create(*manager, original);
        QVERIFY(first);
        // A short, recognisable text replaces the disk image, so any rewrite of the disk by the
        // refused creation would show in the byte comparison at the end.
        QVERIFY(writeBytes(original.diskPath(), "first VM's disk"));
        const QStringList files = bundleFiles(original);
        QHash<QString, QByteArray> before;
        for (const QString &name : files) {
            before.insert(name, readBytes(original.pathInBundle(name)));
        }

        // Refused both by the manager that made the first VM and by a fresh one that has not loaded.
        for (VMManager *target : {manager.get(), library.manager().release()}) {
            // The loop holds raw pointers. The fresh manager was given up by release(), so it is
            // owned here and deleted at the end of its round. The first one still belongs to its
            // unique_ptr and must not be taken as well, or it would be deleted twice.
            std::unique_ptr<VMManager> owner(target == manager.get() ? nullptr : target);
            // The same name leads to the same bundle folder, while the other guest system and the
            // 4 GiB disk would change the files if anything were written.
            VMConfiguration twin = smallConfiguration(library.root(), "Same Name", GuestOperatingSystem::windows11ARM64);
            twin.diskSizeBytes = 4 * kGiB;
            auto outcome = runAsync(target->bundleOperations().createVirtualMachine(twin));
            QVERIFY(outcome.finished);
            QCOMPARE(QString::fromStdString(outcome.errorText()),
                     QString("Virtual machine configuration is invalid. A virtual machine named “Same Name” already "
                             "exists in this location."));
            // The fresh manager has not loaded and its list is empty, so its refusal has to come
            // from what is on disk, not from a comparison with VMs in memory.
            QCOMPARE(target->library().virtualMachines().size(), target == manager.get() ? 1 : 0);
        }
        QCOMPARE(bundleFiles(original), files);
        for (const QString &name : files) {
            QCOMPARE(readBytes(original.pathInBundle(name)), before.value(name));
        }
        // Only the first VM's creation is logged.
        QCOMPARE(DiagnosticLogger::shared().formattedLog().count("VM created: Same Name"), 1);
    }

    // Each row breaks one condition. errorStart is the beginning of the expected message;
    // nothingWritten marks the failures that must be found before even the library root is
    // created.
    void creationFailuresAddNoVM_data()
    {
        QTest::addColumn<int>("guest");
        QTest::addColumn<bool>("qemuFound");
        QTest::addColumn<bool>("hypervisorSupported");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("errorStart");
        QTest::addColumn<bool>("nothingWritten");
        const int windows = int(GuestOperatingSystem::windows11ARM64);
        const int linuxGuest = int(GuestOperatingSystem::linuxARM64);
        QTest::newRow("QEMU missing") << windows << false << true << "" << "QEMU dependencies are missing: qemu-system-aarch64, swtpm" << true;
        QTest::newRow("hypervisor unsupported") << linuxGuest << true << false << "" << "Virtualization is unavailable on this computer." << true;
        QTest::newRow("invalid record") << linuxGuest << true << true << "no CPUs" << "CPU count 0 is invalid." << true;
        QTest::newRow("root under a file") << linuxGuest << true << true << "root is a file" << "filesystem error" << false;
        QTest::newRow("disk too large for the volume") << windows << true << true << "huge disk" << "filesystem error" << false;
        // A write that fails half way: a directory stands where a file of the bundle goes.
        QTest::newRow("machine identifier cannot be written") << linuxGuest << true << true << "machine-identifier" << "" << false;
        QTest::newRow("metadata.json cannot be written") << linuxGuest << true << true << "metadata.json" << "" << false;
    }
    void creationFailuresAddNoVM()
    {
        QFETCH(int, guest);
        QFETCH(bool, qemuFound);
        QFETCH(bool, hypervisorSupported);
        QFETCH(QString, setup);
        QFETCH(QString, errorStart);
        QFETCH(bool, nothingWritten);
        Library library;
        QString root = library.root();
        if (setup == "root is a file") {
            QVERIFY(writeBytes(library.dir.filePath("file"), "x"));
            // The path runs through a regular file, so the folder can't be created whatever rights
            // the user has; taking away write permission would not stop an administrator.
            root = library.dir.filePath("file/Virtual Machines");
        }
        // Built directly because library.manager() is tied to library.root(), while a row may use
        // another root.
        VMManager manager(managerDependencies(root, qemuFound, hypervisorSupported));
        VMConfiguration configuration = smallConfiguration(root, "Broken", GuestOperatingSystem(guest));
        if (setup == "no CPUs") {
            configuration.cpuCount = 0;
        } else if (setup == "huge disk") {
            // 2 to the power of 50 bytes is 1 PiB. The cast comes before the shift because
            // shifting a 32-bit int by 50 is undefined.
            configuration.diskSizeBytes = quint64(1) << 50;
        }
        QString blocker;
        if (setup == "machine-identifier" || setup == "metadata.json") {
            blocker = setup == "metadata.json" ? setup : configuration.machineIdentifierFileName;
            // Creates the bundle folder, a directory under the file's name, and a folder within
            // that. As the directory isn't empty, a plain remove can't clear it away, and the
            // inner folder later proves that the cleanup left it alone.
            QVERIFY(QDir().mkpath(configuration.pathInBundle(blocker) + "/inside"));
        }
        QSignalSpy changed(&manager.library(), &VMLibrary::virtualMachinesChanged);
        auto outcome = runAsync(manager.bundleOperations().createVirtualMachine(configuration));
        QVERIFY(outcome.finished && outcome.error);
        QVERIFY2(QString::fromStdString(outcome.errorText()).startsWith(errorStart), outcome.errorText().c_str());
        QVERIFY(manager.library().virtualMachines().isEmpty());
        // The library stays silent on failure: a VM isn't added first and then taken out again,
        // which would give signals.
        QCOMPARE(changed.size(), 0);
        if (nothingWritten) {
            // Stricter than the bundle check below: the root folder itself must not have been
            // made.
            QVERIFY(!QFileInfo::exists(root));
        }
        // Nothing the failed create made is left: a bundle it made is gone, one that was there keeps
        // only what it held before.
        if (blocker.isEmpty()) {
            QVERIFY(!QFileInfo::exists(configuration.storagePath()));
        } else {
            // Hidden entries are included so that a leftover temporary file with a leading dot
            // would be noticed too.
            QCOMPARE(QDir(configuration.storagePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList{blocker});
            QVERIFY(QFileInfo::exists(configuration.pathInBundle(blocker) + "/inside"));
        }
    }

    // The same half-way failures on a real full volume (a small tmpfs): the create says the volume
    // is full and gives every byte it took back.
    void creationOnAFullVolumeLeavesNothing_data()
    {
        QTest::addColumn<int>("guest");
        QTest::addColumn<qint64>("leaveFree");
        const int windows = int(GuestOperatingSystem::windows11ARM64);
        const int linuxGuest = int(GuestOperatingSystem::linuxARM64);
        QTest::newRow("machine identifier, nothing free") << linuxGuest << qint64(0);
        // Room for one 4096-byte page, which the machine identifier uses up, so the failure moves
        // on to config.json. With 0 bytes free, the first file with content already fails.
        QTest::newRow("config.json after the machine identifier") << linuxGuest << qint64(4096);
        QTest::newRow("config.json of a QEMU VM, nothing free") << windows << qint64(0);
    }
    void creationOnAFullVolumeLeavesNothing()
    {
        QFETCH(int, guest);
        QFETCH(qint64, leaveFree);
        Library library;
        // A volume of 4 MiB (4 << 20 = 4,194,304 bytes) at the library root. It is declared before
        // the manager, which works on files inside it.
        ScopedTmpfs volume(library.root(), 4 << 20);
        if (!volume.isMounted()) {
            // Where the volume can't be mounted the test is skipped with the reason, not failed.
            QSKIP(qPrintable(volume.whyNot()));
        }
        auto manager = library.manager();
        const VMConfiguration configuration = smallConfiguration(library.root(), "Full", GuestOperatingSystem(guest));
        // Filled only after the manager is built. The result is checked, because with a different
        // amount left the row would fail at another file than its name says; it also serves as the
        // baseline for the free space afterwards.
        const qint64 free = volume.fill(leaveFree);
        QCOMPARE(free, leaveFree);

        auto outcome = runAsync(manager->bundleOperations().createVirtualMachine(configuration));
        QVERIFY(outcome.finished && outcome.error);
        QVERIFY2(QString::fromStdString(outcome.errorText()).contains("No space left on device"), outcome.errorText().c_str());
        QVERIFY(manager->library().virtualMachines().isEmpty());
        QVERIFY(!QFileInfo::exists(configuration.storagePath()));
        QCOMPARE(volume.freeBytes(), free);
        QVERIFY(logContains(QString("Creating Full failed, its files were removed: ") + outcome.errorText().c_str()));

        // With room again the same create works.
        volume.drain();
        // Uses the identical configuration, so this also shows that the failed attempt left
        // nothing behind that would block the name.
        QVERIFY(create(*manager, configuration));
        manager.reset();
    }

    void loadingToleratesDamagedBundlesAndFixesWindowsBackend()
    {
        Library library;
        const VMStorage storage(library.root());
        // A Windows record that claims the hypervisor layer, with damaged metadata and no disk image.
        VMConfiguration windows = smallConfiguration(library.root(), "Windows", GuestOperatingSystem::windows11ARM64);
        windows.backend = VMBackendType::hypervisorLayer;
        VMPersistedMetadata installed;
        installed.installationState = VMInstallationState::completed;
        // Writes the records straight to disk without a manager, so the bundle gets no disk image.
        // The state is saved as completed, so that the notStarted seen after loading can't have
        // come from this record.
        storage.save(windows, installed);
        QVERIFY(writeBytes(windows.metadataFilePath(), "{ not json"));
        // A bundle without config.json is not a VM.
        QVERIFY(QDir().mkpath(library.root() + "/Empty.vm"));

        auto manager = library.manager();
        load(*manager);
        QCOMPARE(manager->library().virtualMachines().size(), 1);
        VirtualMachine *vm = manager->library().virtualMachines().constFirst();
        QCOMPARE(vm->configuration().backend, VMBackendType::qemu);
        QCOMPARE(vm->installationState(), VMInstallationState::notStarted);
        QVERIFY(!vm->actualDiskUsageBytes().has_value());
        // Loading corrects the back end in memory only; the file keeps the old value until the
        // configuration is saved.
        QCOMPARE(readJsonFile(windows.configFilePath()).value("backend").toString(), QString("Apple Virtualization"));

        // Saving writes both files: config.json gets the corrected back end, and the unreadable
        // metadata.json is replaced by a valid one with the state in memory.
        manager->library().saveConfiguration(vm);
        QCOMPARE(readJsonFile(windows.configFilePath()).value("backend").toString(), QString("QEMU (HVF)"));
        QCOMPARE(readJsonFile(windows.metadataFilePath()).value("installationState").toString(), QString("notStarted"));

        // Disk usage appears once the image exists and stays when it disappears again.
        QVERIFY(writeBytes(windows.diskPath(), QByteArray(64 * 1024, 'x')));
        manager->library().refreshDiskUsage(vm);
        // The image holds 65,536 bytes. The check is "at least" because file systems hand out
        // space in blocks and may use more.
        QVERIFY(vm->actualDiskUsageBytes().value_or(0) >= 64 * 1024);
        const auto usage = vm->actualDiskUsageBytes();
        QVERIFY(QFile::remove(windows.diskPath()));
        manager->library().refreshDiskUsage(vm);
        // A refresh that finds no image keeps the last known figure instead of clearing it.
        QCOMPARE(vm->actualDiskUsageBytes(), usage);
    }

    void secondLoadKeepsFoundVMsAndDropsVanishedOnes()
    {
        Library library;
        auto manager = library.manager();
        VirtualMachine *kept = create(*manager, smallConfiguration(library.root(), "Kept", GuestOperatingSystem::linuxARM64));
        VirtualMachine *gone = create(*manager, smallConfiguration(library.root(), "Gone", GuestOperatingSystem::linuxARM64));
        QVERIFY(kept && gone);
        // QPointer turns null when its object is destroyed, so the test can ask about objects that
        // the load may delete without touching a dangling pointer.
        QPointer<VirtualMachine> keptGuard(kept);
        QPointer<VirtualMachine> goneGuard(gone);
        // Makes the VM have a controller at all, so that its release along with the VM can be
        // checked.
        QPointer<VMBackendController> goneController(manager->lifecycle().ensureController(gone));
        // Copied now, because `gone` must not be used after the load.
        const QUuid goneID = gone->id();

        // Meanwhile on disk: Kept gets two more CPUs and is installed, Gone is deleted, New appears.
        const VMStorage storage(library.root());
        VMConfiguration edited = kept->configuration();
        edited.cpuCount = 4;
        VMPersistedMetadata installed;
        installed.installationState = VMInstallationState::completed;
        storage.save(edited, installed);
        QVERIFY(QDir(gone->configuration().storagePath()).removeRecursively());
        storage.save(smallConfiguration(library.root(), "New", GuestOperatingSystem::linuxARM64));

        // Connected after the two creations, so it counts only the signal from the load: one for
        // the refreshed, dropped and new VMs together.
        QSignalSpy changed(&manager.get()->library(), &VMLibrary::virtualMachinesChanged);
        load(*manager);
        // Objects released with deleteLater() are destroyed only when this event is handled. No
        // event loop is sure to do that here, so it is forced before the guards are checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(manager->library().virtualMachines().size(), 2);
        // Compares the pointer, not just the id: a reload updates known VMs in place, so code that
        // holds such a pointer can go on using it.
        QCOMPARE(manager->library().virtualMachines().at(0), kept); // the same object, refreshed
        QCOMPARE(kept->configuration().cpuCount, 4);
        QCOMPARE(kept->installationState(), VMInstallationState::completed);
        QCOMPARE(manager->library().metadata(kept->id())->installationState, VMInstallationState::completed);
        QCOMPARE(manager->library().virtualMachines().at(1)->name(), QString("New"));
        QVERIFY(keptGuard);
        QVERIFY2(!goneGuard, "the object of a vanished bundle is released");
        QVERIFY(!goneController);
        QCOMPARE(manager->library().metadata(goneID), std::nullopt);
        QVERIFY(logContains("Loaded 2 virtual machine(s)"));
    }

    void movedBundleOpensAndSavesInItsNewPlace()
    {
        Library library;
        auto manager = library.manager();
        const VMConfiguration original = smallConfiguration(library.root(), "Travels", GuestOperatingSystem::linuxARM64);
        QVERIFY(create(*manager, original));
        // Renamed in a file manager: config.json still names the old directory.
        const QString moved = library.root() + "/Renamed.vm";
        QVERIFY(QDir().rename(original.storagePath(), moved));

        for (int round = 0; round < 2; ++round) {
            // The same manager loading again, and a fresh one.
            std::unique_ptr<VMManager> fresh = round == 0 ? nullptr : library.manager();
            VMManager &target = round == 0 ? *manager : *fresh;
            load(target);
            QCOMPARE(target.library().virtualMachines().size(), 1);
            VirtualMachine *vm = target.library().virtualMachines().constFirst();
            // The place where the bundle was found wins over the directory stored in its
            // config.json.
            QCOMPARE(vm->configuration().storagePath(), moved);
            QCOMPARE(vm->configuration().diskPath(), moved + "/disk.img");
            QVERIFY(vm->actualDiskUsageBytes().has_value());
            target.library().saveConfiguration(vm);
            target.lifecycle().completeInstallation(vm);
            // Had either of the two saves used the old path, the folder would have been created
            // again.
            QVERIFY(!QFileInfo::exists(original.storagePath()));
            // The stored path is still written, now naming where the bundle is.
            QCOMPARE(QUrl(readJsonFile(moved + "/config.json").value("storageDirectory").toString()).toLocalFile(),
                     moved + "/");
            QCOMPARE(readJsonFile(moved + "/metadata.json").value("installationState").toString(), QString("completed"));
        }
    }

    void bundlesWithTheSameIDLoadOnce()
    {
        Library library;
        const VMStorage storage(library.root());
        const VMConfiguration original = smallConfiguration(library.root(), "Original", GuestOperatingSystem::linuxARM64);
        storage.save(original);
        // Copied in a file manager: the copy holds the same id under another directory.
        VMConfiguration copy = original;
        copy.name = "Original copy";
        copy.storageDirectory = QUrl::fromLocalFile(library.root() + "/Original copy.vm/");
        storage.save(copy);

        auto manager = library.manager();
        load(*manager);
        QCOMPARE(manager->library().virtualMachines().size(), 1);
        VirtualMachine *vm = manager->library().virtualMachines().constFirst();
        // By VM name "Original" sorts before "Original copy". By folder name it would be the other
        // way round, as the space in "Original copy.vm" comes before the dot in "Original.vm".
        QCOMPARE(vm->name(), QString("Original"));
        QVERIFY(logContains("Skipped bundle at " + library.root()
                            + "/Original copy.vm: another bundle holds the virtual machine with the same id."));

        // The VM stays with the bundle it was loaded from, even when the copy now sorts first.
        copy.name = "A copy";
        storage.save(copy);
        // The first load already logged this very message, so without clearing the last check
        // would pass even if the second load said nothing.
        DiagnosticLogger::shared().clearForTesting();
        load(*manager);
        QCOMPARE(manager->library().virtualMachines(), QList<VirtualMachine *>{vm});
        QCOMPARE(vm->name(), QString("Original"));
        QCOMPARE(vm->configuration().storagePath(), original.storagePath());
        QVERIFY(logContains("Skipped bundle at " + library.root()
                            + "/Original copy.vm: another bundle holds the virtual machine with the same id."));
    }

    // A root that can't be listed must not be mistaken for an empty one: a reload drops the VMs
    // whose bundles have vanished, so the whole library would be lost from view.
    void unlistableRootKeepsTheLibrary()
    {
        Library library;
        auto manager = library.manager();
        QVERIFY(create(*manager, smallConfiguration(library.root(), "Kept", GuestOperatingSystem::linuxARM64)));
        QVERIFY(QDir().rename(library.root(), library.dir.filePath("moved")));
        // With a regular file in its place the root exists but can't be listed, whatever rights
        // the user has.
        QVERIFY(writeBytes(library.root(), "not a directory"));

        QSignalSpy changed(&manager.get()->library(), &VMLibrary::virtualMachinesChanged);
        load(*manager);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(manager->library().virtualMachines().size(), 1);
        QCOMPARE(manager->library().virtualMachines().constFirst()->name(), QString("Kept"));
        QVERIFY(manager->library().metadata(manager->library().virtualMachines().constFirst()->id()).has_value());
        const QString log = DiagnosticLogger::shared().formattedLog();
        QVERIFY2(log.contains("[ERROR]") && log.contains("Failed to load VMs: "), qPrintable(log));
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the generated moc file is included at the end,
// after the class definition it refers to.
CALVORA_TEST(VMManagerLibraryTest);
#include "tst_VMManagerLibrary.moc"
