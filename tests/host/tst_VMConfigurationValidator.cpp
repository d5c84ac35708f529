/*
 * Checks which VM configurations VMConfigurationValidator accepts, which error it throws for the
 * others, and how its limits follow from the host and the back end. Fixed capabilities replace the
 * real host, and small helpers build the records to judge. One table test covers the ranges and
 * tries values on and just beyond their bounds; another covers whole configurations, the order of
 * the checks and the exact messages. Where a size is at fault, the list from problems() must begin
 * with the same sentence as the thrown error, so a change of wording has to reach both.
 */
#include "TestRegistry.h"
#include "host/VMConfigurationValidator.h"

#include "models/VMConfiguration.h"
#include "host/HypervisorCapabilities.h"
#include "host/HostPlatform.h"

#include <QTest>

using namespace calvora;

// Test table columns are stored as QVariant, which needs these declarations; they must stand
// outside any namespace, hence the qualified names.
Q_DECLARE_METATYPE(calvora::CPUCountRange)
Q_DECLARE_METATYPE(calvora::MemoryRange)

namespace {

// The host that validate() judges against: 1 to 8 CPUs and 512 MiB to 16 GiB. The ranges quoted in
// the expected messages come from these numbers, so changing them means changing the messages too.
std::shared_ptr<const hypervisor::HypervisorCapabilities> capabilities(bool supported = true)
{
    return std::make_shared<const hypervisor::FixedHypervisorCapabilities>(supported, 1, 8, 512ull << 20, 16 * kGiB);
}

// Takes any values, valid or not. The default name passes the name check, so a row that leaves it
// out tests the sizes.
VMConfiguration record(VMBackendType backend, qint64 cpus, quint64 memory, quint64 disk, QString name = "VM")
{
    VMConfiguration c;
    c.name = std::move(name);
    c.backend = backend;
    c.cpuCount = cpus;
    c.memorySizeBytes = memory;
    c.diskSizeBytes = disk;
    return c;
}

// The record is taken by value, so one base record can serve several rows without being changed.
VMConfiguration withSecureBoot(VMConfiguration c, GuestOperatingSystem guest, std::optional<bool> secureBoot)
{
    c.guestOS = guest;
    c.secureBoot = secureBoot;
    return c;
}

} // namespace

class VMConfigurationValidatorTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rangesComeFromTheCapabilities()
    {
        // These two getters return the capabilities' limits untouched, while ranges() also applies
        // each back end's floors and the 256 MiB step.
        const VMConfigurationValidator validator(capabilities());
        QCOMPARE(validator.allowedCPUCountRange(), (CPUCountRange{1, 8}));
        QCOMPARE(validator.allowedMemoryRange(), (MemoryRange{512ull << 20, 16 * kGiB}));
    }

    // The one table of limits the sheet, the settings form and the validator share.
    void rangesPerBackend_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<qint64>("hostCPUs");
        QTest::addColumn<quint64>("layerMinimumMemory");
        QTest::addColumn<quint64>("hostMemory");
        QTest::addColumn<CPUCountRange>("cpus");
        QTest::addColumn<MemoryRange>("memory");
        QTest::addColumn<bool>("empty");
        const int apple = int(VMBackendType::hypervisorLayer);
        const int qemu = int(VMBackendType::qemu);
        const int libvirt = int(VMBackendType::libvirt);
        const quint64 mib = 1ull << 20;
        // 23.4 GiB of physical memory: offered up to the last whole 256 MiB step, 23.25 GiB.
        const quint64 odd = 23 * kGiB + 400 * mib;
        // The capabilities' minimum is 128 MiB, yet the range starts at 512 MiB: the layer has a
        // floor of its own.
        QTest::newRow("layer, 8 CPUs, 16 GiB") << apple << qint64(8) << 128 * mib << 16 * kGiB << CPUCountRange{1, 8}
                                             << MemoryRange{512 * mib, 16 * kGiB} << false;
        QTest::newRow("layer, odd host memory") << apple << qint64(16) << 128 * mib << odd << CPUCountRange{1, 16}
                                                << MemoryRange{512 * mib, 23 * kGiB + 256 * mib} << false;
        // A lower bound is rounded up and an upper bound down, so neither goes past the real
        // limit: 600 MiB becomes 768 MiB, three steps of 256 MiB.
        QTest::newRow("layer minimum above 512 MiB, rounded to a step")
            << apple << qint64(4) << 600 * mib << 8 * kGiB << CPUCountRange{1, 4} << MemoryRange{768 * mib, 8 * kGiB}
            << false;
        // QEMU machines start at 2 CPUs and 4 GiB, whatever lower minimum the capabilities give.
        QTest::newRow("qemu bounded by the host") << qemu << qint64(8) << 128 * mib << odd << CPUCountRange{2, 8}
                                                  << MemoryRange{4 * kGiB, 23 * kGiB + 256 * mib} << false;
        // The upper bounds stay at what the host has and are not raised to the floor, so both
        // ranges are inverted (2 to 1 CPUs, 4 to 3 GiB), and that is what isEmpty() reports.
        QTest::newRow("qemu on a host too small") << qemu << qint64(1) << 128 * mib << 3 * kGiB << CPUCountRange{2, 1}
                                                  << MemoryRange{4 * kGiB, 3 * kGiB} << true;
        // The host has 2 CPUs and 2 GiB, but the range reaches 512 CPUs and 1024 GiB, because the
        // machine runs elsewhere.
        QTest::newRow("libvirt is not the local host's")
            << libvirt << qint64(2) << 128 * mib << 2 * kGiB << CPUCountRange{1, 512}
            << MemoryRange{512 * mib, 1024 * kGiB} << false;
    }
    void rangesPerBackend()
    {
        QFETCH(int, backend);
        QFETCH(qint64, hostCPUs);
        QFETCH(quint64, layerMinimumMemory);
        QFETCH(quint64, hostMemory);
        QFETCH(CPUCountRange, cpus);
        QFETCH(MemoryRange, memory);
        QFETCH(bool, empty);
        // Support is on and the lowest CPU count is 1 in each row; only the other three limits
        // vary.
        const VMConfigurationValidator validator(std::make_shared<const hypervisor::FixedHypervisorCapabilities>(
            true, 1, hostCPUs, layerMinimumMemory, hostMemory));
        const VMHardwareRanges ranges = validator.ranges(static_cast<VMBackendType>(backend));
        QCOMPARE(ranges.cpuCount, cpus);
        QCOMPARE(ranges.memory, memory);
        QCOMPARE(ranges.isEmpty(), empty);
        // Both bounds must be whole steps, even in the row whose range is empty.
        QCOMPARE(ranges.memory.lower % VMHardwareRanges::memoryStepBytes, 0ull);
        QCOMPARE(ranges.memory.upper % VMHardwareRanges::memoryStepBytes, 0ull);

        // What the ranges hold passes the validator, one step beyond either bound fails it.
        if (!empty) {
            // The name, the support flag and the 64 GiB disk are all valid here, so only the CPU
            // count or the memory can make the check fail. Other exception types are not caught
            // and would end the test.
            auto check = [&](qint64 cpuCount, quint64 memoryBytes) {
                VMConfiguration c = record(static_cast<VMBackendType>(backend), cpuCount, memoryBytes, 64 * kGiB);
                try {
                    validator.validate(c);
                    return true;
                } catch (const VMConfigurationValidationError &) {
                    return false;
                }
            };
            QVERIFY(check(cpus.lower, memory.lower));
            QVERIFY(check(cpus.upper, memory.upper));
            // One value leaves its range at a time while the other stays at its lower bound, so a
            // refusal can be put down to that value. The smallest lower bounds are 1 CPU and 512
            // MiB, so the subtractions give 0 and 256 MiB and do not wrap around.
            QVERIFY(!check(cpus.lower - 1, memory.lower));
            QVERIFY(!check(cpus.upper + 1, memory.lower));
            QVERIFY(!check(cpus.lower, memory.lower - VMHardwareRanges::memoryStepBytes));
            QVERIFY(!check(cpus.lower, memory.upper + VMHardwareRanges::memoryStepBytes));
        }
    }

    void validate_data()
    {
        QTest::addColumn<VMConfiguration>("configuration");
        QTest::addColumn<bool>("supported");
        QTest::addColumn<QString>("error"); // empty: passes
        QTest::addColumn<int>("kind");

        const auto apple = VMBackendType::hypervisorLayer;
        const auto qemu = VMBackendType::qemu;
        const auto libvirt = VMBackendType::libvirt;
        // Marks the rows that pass. validate() compares the kind only after a throw, and its later
        // check of the size kinds relies on -1 being none of them.
        const int none = -1;
        using K = VMConfigurationValidationError::Kind;

        QTest::newRow("apple passes") << record(apple, 4, 8 * kGiB, 64 * kGiB) << true << "" << none;
        // The bounds belong to the range: 8 CPUs, 16 GiB and a 1 GiB disk are each the last
        // accepted value.
        QTest::newRow("apple bounds pass") << record(apple, 8, 16 * kGiB, kGiB) << true << "" << none;
        QTest::newRow("apple 512 MiB passes") << record(apple, 1, 512ull << 20, kGiB) << true << "" << none;
        // Nearly everything is wrong in this record, so it shows that the name is checked first
        // and that a name of blanks, tabs and newlines counts as empty.
        QTest::newRow("blank name first") << record(qemu, 1, 0, 0, " \t\n ") << false
                                          << "Virtual machine name cannot be empty." << int(K::emptyName);
        QTest::newRow("empty name") << record(apple, 4, 8 * kGiB, 64 * kGiB, "") << true
                                    << "Virtual machine name cannot be empty." << int(K::emptyName);
        // 99 CPUs and no memory would fail too, but missing support is reported before any size.
        // The expected text comes from the host's table; linuxTextForUnavailableVirtualization()
        // pins the wording itself.
        QTest::newRow("unsupported before sizes")
            << record(apple, 99, 0, 0) << false << HostPlatform::current().virtualizationUnavailable
            << int(K::virtualizationUnavailable);
        QTest::newRow("apple cpu above") << record(apple, 9, 8 * kGiB, 64 * kGiB) << true
                                         << "CPU count 9 is invalid. Allowed range: 1\u20138 cores."
                                         << int(K::invalidCPUCount);
        QTest::newRow("apple cpu zero") << record(apple, 0, 8 * kGiB, 64 * kGiB) << true
                                        << "CPU count 0 is invalid. Allowed range: 1\u20138 cores."
                                        << int(K::invalidCPUCount);
        // The count is signed, so -4 is refused and printed as -4 instead of turning into a huge
        // number.
        QTest::newRow("apple negative cpus") << record(apple, -4, 8 * kGiB, 64 * kGiB) << true
                                             << "CPU count -4 is invalid. Allowed range: 1\u20138 cores."
                                             << int(K::invalidCPUCount);
        QTest::newRow("apple memory above") << record(apple, 2, 32 * kGiB, 64 * kGiB) << true
                                            << "Memory 32 GiB is invalid. Allowed range: 512 MiB\u201316 GiB."
                                            << int(K::invalidMemory);
        QTest::newRow("apple memory below") << record(apple, 2, 256ull << 20, 64 * kGiB) << true
                                            << "Memory 256 MiB is invalid. Allowed range: 512 MiB\u201316 GiB."
                                            << int(K::invalidMemory);
        QTest::newRow("qemu one core") << record(qemu, 1, 8 * kGiB, 64 * kGiB) << true
                                       << "CPU count 1 is invalid. Allowed range: 2\u20138 cores."
                                       << int(K::invalidCPUCount);
        QTest::newRow("qemu 2 GiB") << record(qemu, 2, 2 * kGiB, 64 * kGiB) << true
                                    << "Memory 2 GiB is invalid. Allowed range: 4 GiB\u201316 GiB."
                                    << int(K::invalidMemory);
        // Missing support does not stop a QEMU machine. The record also sits on the smallest sizes
        // QEMU accepts: 2 CPUs, 4 GiB and a 1 GiB disk.
        QTest::newRow("qemu ignores host support") << record(qemu, 2, 4 * kGiB, kGiB) << false << "" << none;
        // The upper bounds hold for the QEMU back end too: the host has 8 CPUs and 16 GiB.
        QTest::newRow("qemu above the host's CPUs") << record(qemu, 64, 8 * kGiB, 64 * kGiB) << true
                                                    << "CPU count 64 is invalid. Allowed range: 2\u20138 cores."
                                                    << int(K::invalidCPUCount);
        QTest::newRow("qemu above the host's memory") << record(qemu, 8, 24 * kGiB, 64 * kGiB) << true
                                                      << "Memory 24 GiB is invalid. Allowed range: 4 GiB\u201316 GiB."
                                                      << int(K::invalidMemory);
        QTest::newRow("libvirt 100000 cores") << record(libvirt, 100000, 8 * kGiB, 64 * kGiB) << true
                                              << "CPU count 100000 is invalid. Allowed range: 1\u2013512 cores."
                                              << int(K::invalidCPUCount);
        // 64 CPUs and 256 GiB are far beyond the local 8 and 16 GiB, and still pass for libvirt.
        QTest::newRow("libvirt more than the host here") << record(libvirt, 64, 256 * kGiB, 64 * kGiB) << true << ""
                                                         << none;
        // The limit is exact to the byte: 1073741823 is 1 GiB less one byte and fails, while
        // 1073741824 in the next row passes.
        QTest::newRow("disk one byte short") << record(qemu, 2, 4 * kGiB, 1073741823) << true
                                             << "Virtual disk size is invalid." << int(K::invalidDiskSize);
        QTest::newRow("disk exactly 1 GiB") << record(apple, 2, 4 * kGiB, 1073741824) << true << "" << none;
        QTest::newRow("disk zero apple") << record(apple, 2, 4 * kGiB, 0) << true << "Virtual disk size is invalid."
                                         << int(K::invalidDiskSize);
        // Secure Boot: chosen freely on every back end.
        const auto windows = GuestOperatingSystem::windows11ARM64;
        const auto linux = GuestOperatingSystem::linuxARM64;
        // 2 CPUs and 4 GiB lie inside the range of all three back ends, so in the rows built on
        // these records only Secure Boot and the guest system vary.
        const VMConfiguration qemuVM = record(qemu, 2, 4 * kGiB, 64 * kGiB);
        const VMConfiguration appleVM = record(apple, 2, 4 * kGiB, 64 * kGiB);
        const VMConfiguration libvirtVM = record(libvirt, 2, 4 * kGiB, 64 * kGiB);
        QTest::newRow("qemu secure boot off") << withSecureBoot(qemuVM, windows, false) << true << "" << none;
        QTest::newRow("qemu secure boot on") << withSecureBoot(qemuVM, windows, true) << true << "" << none;
        QTest::newRow("apple secure boot off") << withSecureBoot(appleVM, linux, false) << true << "" << none;
        QTest::newRow("apple secure boot on") << withSecureBoot(appleVM, linux, true) << true << "" << none;
        QTest::newRow("libvirt windows on") << withSecureBoot(libvirtVM, windows, true) << true << "" << none;
        QTest::newRow("libvirt windows off") << withSecureBoot(libvirtVM, windows, false) << true << "" << none;
        QTest::newRow("libvirt linux on") << withSecureBoot(libvirtVM, linux, true) << true << "" << none;
        // 99 CPUs must still be refused with the usual message when Secure Boot is set.
        QTest::newRow("sizes before secure boot") << withSecureBoot(record(apple, 99, 4 * kGiB, 64 * kGiB), linux, true)
                                                  << true << "CPU count 99 is invalid. Allowed range: 1\u20138 cores."
                                                  << int(K::invalidCPUCount);
    }
    void validate()
    {
        QFETCH(VMConfiguration, configuration);
        QFETCH(bool, supported);
        QFETCH(QString, error);
        QFETCH(int, kind);
        const VMConfigurationValidator validator(capabilities(supported));
        try {
            validator.validate(configuration);
            // Reached only when nothing was thrown, so a row that expects an error fails here and
            // prints the message that did not come.
            QVERIFY2(error.isEmpty(), qPrintable("expected: " + error));
        } catch (const VMConfigurationValidationError &e) {
            // The messages contain an en dash, so the bytes must be decoded as UTF-8. A row that
            // should pass but throws fails here, since its expected text is empty.
            QCOMPARE(QString::fromUtf8(e.what()), error);
            QCOMPARE(int(e.kind()), kind);
        }
        // The settings form's list of problems says the same about the sizes.
        if (kind == int(VMConfigurationValidationError::Kind::invalidCPUCount)
            || kind == int(VMConfigurationValidationError::Kind::invalidMemory)
            || kind == int(VMConfigurationValidationError::Kind::invalidDiskSize)) {
            // problems() is asked for the same back end's ranges. Errors about the name or missing
            // support are left out, as this comparison covers sizes only.
            const QStringList problems = validator.ranges(configuration.backend).problems(configuration);
            QVERIFY(!problems.isEmpty());
            QCOMPARE(problems.first(), error);
        }
    }

    void hostTooSmallIsSaidAsSuch()
    {
        // With 1 CPU and 3 GiB the host stays under both QEMU floors, which gives the inverted
        // ranges 2 to 1 and 4 to 3 GiB.
        const VMConfigurationValidator validator(
            std::make_shared<const hypervisor::FixedHypervisorCapabilities>(true, 1, 1, 128ull << 20, 3 * kGiB));
        // The memory meets QEMU's minimum of 4 GiB but exceeds the 3 GiB on offer, while the
        // single CPU is below the minimum of 2; both must be listed.
        const VMConfiguration windows = record(VMBackendType::qemu, 1, 4 * kGiB, 64 * kGiB);
        const QStringList problems = validator.ranges(VMBackendType::qemu).problems(windows);
        // With an empty range the text states the need and the offer, since "2–1 cores" would tell
        // the user nothing. Unlike validate(), which throws one error, the list holds both
        // problems, CPU first.
        QCOMPARE(problems,
                 QStringList({"CPU count 1 is invalid. This kind of virtual machine needs at least 2 cores, and this "
                              "computer offers 1.",
                              "Memory 4 GiB is invalid. This kind of virtual machine needs at least 4 GiB, and this "
                              "computer offers 3 GiB."}));
    }

    void memoryErrorKeepsItsPayload()
    {
        // The order is requested, minimum, maximum. All three are plain quantities of bytes, so a
        // swapped pair would compile; the getters below would show it.
        const auto e = VMConfigurationValidationError::invalidMemory(3 * kGiB, 4 * kGiB, 128 * kGiB);
        QCOMPARE(e.requestedMemory(), 3 * kGiB);
        QCOMPARE(e.minimumMemory(), 4 * kGiB);
        QCOMPARE(e.maximumMemory(), 128 * kGiB);
        // Exact amounts: nothing rounds to "0" or up to a size that is not there.
        QCOMPARE(QString(VMConfigurationValidationError::invalidMemory(3 * kGiB / 2, 512ull << 20, 23 * kGiB + (400ull << 20)).what()),
                 QString("Memory 1.5 GiB is invalid. Allowed range: 512 MiB\u201323.39 GiB."));
    }

    void linuxTextForUnavailableVirtualization()
    {
        // Compares with a literal, so a changed entry in the host's table shows up here; the row
        // in validate_data() reads that table and would follow the change.
        QCOMPARE(QString(VMConfigurationValidationError::virtualizationUnavailable().what()),
                 QString("Virtualization is unavailable on this computer."));
    }
};

CALVORA_TEST(VMConfigurationValidatorTest);
#include "tst_VMConfigurationValidator.moc"
