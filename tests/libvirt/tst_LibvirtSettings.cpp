/*
 * Checks that VM settings saved through the manager or the settings form really arrive on a
 * libvirt host. The tests change a VM through Calvora's own code, then read the result back by
 * other routes: virsh for the domain and volume, the bundle's JSON record on disk, and the VM
 * object in memory. The daemon is started once before the tests and is what they share; each test
 * builds a library of its own. A test that makes a domain removes it through a scope guard, so a
 * failed check does not leave it for the next test. The last test needs no domain, because its
 * host is deliberately unreachable.
 */
#include "TestFiles.h"
#include "LibraryFixture.h"
#include "AsyncTest.h"
#include "LibvirtTestDaemon.h"
#include "TestRegistry.h"
#include "VMManagerTestSupport.h"

#include "ui/AppState.h"
#include "base/ByteAmount.h"
#include "models/VirtualMachine.h"
#include "ui/SizePicker.h"
#include "ui/VMSettingsView.h"
#include "virtualization/VMManager.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryFile>
#include <QTest>

using namespace calvora;
using namespace calvora::test;

namespace {

// QUuid puts braces around its text by default; virsh is given the bare form.
QString uuidText(const QUuid &uuid) { return uuid.toString(QUuid::WithoutBraces); }

// The persistent definition of the domain as virsh shows it.
QString definition(const QUuid &domain)
{
    // For a running domain, dumpxml without --inactive would print the live XML, which can differ
    // from the stored definition.
    return LibvirtTestDaemon::virsh({QStringLiteral("dumpxml"), QStringLiteral("--inactive"), uuidText(domain)});
}

// The first match of `pattern`'s first group in the domain's definition.
QString definitionPart(const QUuid &domain, const QString &pattern)
{
    // Without a match this is an empty string, so a comparison with an expected value simply
    // fails, and an isEmpty() check can test whether an element exists.
    return QRegularExpression(pattern).match(definition(domain)).captured(1);
}

// The host's logical CPUs and memory as virsh reads them.
QPair<qint64, quint64> nodeSize()
{
    qint64 cpus = 0;
    quint64 memory = 0;
    for (const QString &line : LibvirtTestDaemon::virsh({QStringLiteral("nodeinfo")}).split(QLatin1Char('\n'))) {
        // Takes everything after the first colon, so a line such as "CPU(s):   8" gives "8".
        const QString value = line.section(QLatin1Char(':'), 1).trimmed();
        // The bracket matters: nodeinfo also prints lines such as "CPU model" and "CPU socket(s)",
        // which this prefix does not match.
        if (line.startsWith(QLatin1String("CPU(s)"))) {
            cpus = value.toLongLong();
        } else if (line.startsWith(QLatin1String("Memory size"))) {
            // virsh prints the size in KiB with its unit, so the first word is taken and turned
            // into bytes: "8000000 KiB" becomes 8192000000.
            memory = value.section(QLatin1Char(' '), 0, 0).toULongLong() * 1024;
        }
    }
    return {cpus, memory};
}

// The variables template of this machine's aarch64 firmware with (or without) enrolled Secure Boot keys.
QByteArray firmwareTemplate(bool secureBoot)
{
    const QDir descriptors(QStringLiteral("/usr/share/qemu/firmware"));
    // Sorted by name, so the same descriptor is chosen on each run when several fit; the first fit
    // is returned.
    for (const QString &file : descriptors.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        const QJsonObject object = readJsonFile(descriptors.filePath(file));
        const QJsonArray features = object.value(QStringLiteral("features")).toArray();
        const bool enrolled = features.contains(QStringLiteral("enrolled-keys"));
        const bool secure = features.contains(QStringLiteral("secure-boot"));
        // Only the first target is looked at. A missing array or key gives an empty string here,
        // which is not "aarch64", so such a descriptor is passed over.
        const bool aarch64 = object.value(QStringLiteral("targets")).toArray().first().toObject().value(
                                 QStringLiteral("architecture")) == QStringLiteral("aarch64");
        // The two cases are not opposites. With Secure Boot the firmware must have enrolled keys;
        // without it, the firmware must not list secure-boot at all. One that supports Secure Boot
        // but has no enrolled keys fits neither.
        if (aarch64 && (secureBoot ? enrolled : !secure)) {
            return readBytes(object.value(QStringLiteral("mapping")).toObject().value(QStringLiteral("nvram-template"))
                                 .toObject().value(QStringLiteral("filename")).toString());
        }
    }
    return {};
}

// The UEFI variables the domain's next start boots with (where this computer's daemon keeps them).
QByteArray firmwareVariables(const QUuid &domain)
{
    // The variables file is named after the domain's name, not its UUID, so the name is asked for
    // first.
    const QString name = LibvirtTestDaemon::virsh({QStringLiteral("domname"), uuidText(domain)});
    return readBytes(QStringLiteral("/var/lib/libvirt/qemu/nvram/%1_VARS.fd").arg(name));
}

// A library in a HOME of its own with a manager that makes the real controllers.
struct HostLibrary {
    // Must stay declared before `state`: the initializer of `state` calls the fixture, and members
    // are destroyed in reverse order, so the manager goes before the folder it works in.
    LibraryFixture fixture;
    std::unique_ptr<AppState> state = std::make_unique<AppState>(fixture.makeManager(false, true));
    VMManager *manager() const { return state->vmManager(); }

    // A small Linux VM without network, created on the test daemon.
    VirtualMachine *create(const QString &what)
    {
        // Gives nullptr both when the creation fails and when it takes longer than two minutes, so
        // callers check the pointer before they read the domain's UUID.
        const VMConfiguration configuration = smallHostVM(fixture.root(), what);
        auto created = runAsync(manager()->bundleOperations().createVirtualMachine(configuration), 120000);
        return created.finished && !created.error ? *created.value : nullptr;
    }
    // The outcome is dropped because this runs from scope guards, where a failed check could no
    // longer end the test.
    void remove(VirtualMachine *vm) { runAsync(manager()->bundleOperations().removeVirtualMachine(vm), 60000); }
};

} // namespace

// The daemon is the only member, so no VM or library passes from one test to the next, and the
// tests do not depend on their order.
class LibvirtSettingsTest : public QObject {
    Q_OBJECT

    LibvirtTestDaemon m_daemon;

private Q_SLOTS:
    // Qt Test runs this once before the tests and skips them all if it fails, so a daemon that
    // does not start is reported once, with its reason.
    void initTestCase()
    {
        const QString problem = m_daemon.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void cleanupTestCase() { m_daemon.stop(); }

    // A saved change is the domain's definition on the host, and the bundle's record; a changed
    // Secure Boot choice leaves the domain with the firmware variables of that choice, fresh.
    void aSavedChangeReachesTheDomainOnItsHost()
    {
        HostLibrary library;
        VirtualMachine *vm = library.create(QStringLiteral("settings"));
        QVERIFY(vm);
        const QUuid domain = *vm->configuration().libvirtDomainUUID;
        // A failed QVERIFY or QCOMPARE returns from the function, so the removal has to hang on
        // the scope. Declared after `library`, the guard runs while the manager still exists.
        const auto cleanup = qScopeGuard([&] { library.remove(vm); });

        // Edits a copy; the VM keeps its old values until the save has gone through.
        VMConfiguration changed = vm->configuration();
        changed.cpuCount = 2;
        // 768 << 20 is 805306368 bytes, which the definition shows as 786432 KiB.
        changed.memorySizeBytes = 768ull << 20;
        changed.displayWidth = 1280;
        changed.displayHeight = 800;
        changed.networkMode = VMNetworkMode::nat;
        changed.secureBoot = true;
        auto saved = runAsync(library.manager()->hostOperations().saveSettingsOnHost(vm, changed), 60000);
        QVERIFY2(saved.finished && !saved.error, saved.errorText().c_str());

        // The pattern allows attributes on the element, since libvirt may write some, such as
        // placement.
        QCOMPARE(definitionPart(domain, QStringLiteral("<vcpu[^>]*>(\\d+)</vcpu>")), QStringLiteral("2"));
        QCOMPARE(definitionPart(domain, QStringLiteral("<memory unit='KiB'>(\\d+)</memory>")), QStringLiteral("786432"));
        // The height is fixed in the pattern and the width captured, so one comparison checks
        // both; a wrong height gives an empty capture.
        QCOMPARE(definitionPart(domain, QStringLiteral("<resolution x='(\\d+)' y='800'/>")), QStringLiteral("1280"));
        // Only the presence of a card is checked, not its type. The VM was created without a
        // network, so the card can come only from this save.
        QCOMPARE(definitionPart(domain, QStringLiteral("<interface type='(\\w+)'>")).isEmpty(), false);
        QCOMPARE(definitionPart(domain, QStringLiteral("<feature enabled='(\\w+)' name='secure-boot'/>")),
                 QStringLiteral("yes"));
        // Made afresh from the template with the enrolled keys; the guest never ran.
        const QByteArray enrolled = firmwareTemplate(true);
        // firmwareTemplate returns an empty array when no descriptor fits, and comparing with that
        // would prove nothing about the keys.
        QVERIFY(!enrolled.isEmpty());
        QVERIFY(firmwareVariables(domain) == enrolled);
        // Saving must not start the guest, neither by virsh's account nor by the VM's own state
        // below.
        QCOMPARE(LibvirtTestDaemon::virsh({QStringLiteral("domstate"), uuidText(domain)}), QStringLiteral("shut off"));
        QCOMPARE(vm->state(), VMState::poweredOff);
        QVERIFY(!vm->operationInProgress());
        QCOMPARE(vm->lastError(), std::optional<QString>());

        // Read from the file rather than from the VM object, so this shows that the change was
        // written to disk.
        const QJsonObject record = readJsonFile(changed.configFilePath());
        QCOMPARE(record.value(QStringLiteral("cpuCount")).toInt(), 2);
        QCOMPARE(record.value(QStringLiteral("secureBoot")).toBool(), true);
        QCOMPARE(vm->configuration().memorySizeBytes, 768ull << 20);

        // Off again: the variables without keys; the card goes with the network.
        changed.secureBoot = false;
        changed.networkMode = VMNetworkMode::disconnected;
        saved = runAsync(library.manager()->hostOperations().saveSettingsOnHost(vm, changed), 60000);
        QVERIFY2(saved.finished && !saved.error, saved.errorText().c_str());
        QCOMPARE(definitionPart(domain, QStringLiteral("<feature enabled='(\\w+)' name='secure-boot'/>")),
                 QStringLiteral("no"));
        QVERIFY(firmwareVariables(domain) == firmwareTemplate(false));
        QVERIFY(!definition(domain).contains(QStringLiteral("<interface")));
        QCOMPARE(vm->state(), VMState::poweredOff);
    }

    // A domain whose definition leaves the firmware to the host (as other programs write them) keeps
    // its firmware variables, and so the guest's boot entries, through a save that does not change
    // the Secure Boot choice.
    void aDefinitionWithoutFirmwareFeaturesKeepsItsVariables()
    {
        HostLibrary library;
        VirtualMachine *vm = library.create(QStringLiteral("keep"));
        QVERIFY(vm);
        const QUuid domain = *vm->configuration().libvirtDomainUUID;
        const auto cleanup = qScopeGuard([&] { library.remove(vm); });
        QString xml = definition(domain);
        // The element spans several lines, and without this option the dot would stop at the first
        // line break and nothing would be removed.
        xml.remove(QRegularExpression(QStringLiteral("<firmware>.*</firmware>"),
                                      QRegularExpression::DotMatchesEverythingOption));
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(xml.toUtf8());
        // Closing writes out the buffered text but keeps the file, which lasts until `file` goes
        // out of scope; virsh opens it by name.
        file.close();
        int code = 0;
        // The XML still carries the domain's UUID and name, so this replaces the existing
        // definition instead of adding a second domain.
        LibvirtTestDaemon::virsh({QStringLiteral("define"), file.fileName()}, &code);
        QCOMPARE(code, 0);
        // Variables of its own, marked so a reset would show.
        LibvirtTestDaemon::virsh({QStringLiteral("start"), QStringLiteral("--paused"), uuidText(domain)}, &code);
        QCOMPARE(code, 0);
        LibvirtTestDaemon::virsh({QStringLiteral("destroy"), uuidText(domain)}, &code);
        // The file is edited only once the domain is off, so no running QEMU still has it open.
        QTRY_COMPARE(LibvirtTestDaemon::virsh({QStringLiteral("domstate"), uuidText(domain)}), QStringLiteral("shut off"));
        QByteArray variables = firmwareVariables(domain);
        // Shows that a real variables file was read, and that there is room for the 16 bytes
        // replaced at its end.
        QVERIFY(variables.size() > 4096);
        // The marker is exactly 16 bytes long, so it overwrites the tail and the file keeps its
        // size.
        variables.replace(variables.size() - 16, 16, QByteArray("calvora-marker!!"));
        const QString name = LibvirtTestDaemon::virsh({QStringLiteral("domname"), uuidText(domain)});
        QVERIFY(writeBytes(QStringLiteral("/var/lib/libvirt/qemu/nvram/%1_VARS.fd").arg(name), variables));

        VMConfiguration changed = vm->configuration();
        changed.memorySizeBytes = 1 * kGiB;
        auto saved = runAsync(library.manager()->hostOperations().saveSettingsOnHost(vm, changed), 60000);
        QVERIFY2(saved.finished && !saved.error, saved.errorText().c_str());
        QCOMPARE(definitionPart(domain, QStringLiteral("<memory unit='KiB'>(\\d+)</memory>")), QStringLiteral("1048576"));
        // The save must not write a firmware choice into a definition that had none.
        QVERIFY(!definition(domain).contains(QStringLiteral("<firmware>")));
        // Compares the whole file, marker included; variables made anew from the template would
        // lack the marker.
        QVERIFY(firmwareVariables(domain) == variables);

        // A changed choice makes them afresh.
        changed.secureBoot = true;
        saved = runAsync(library.manager()->hostOperations().saveSettingsOnHost(vm, changed), 60000);
        QVERIFY2(saved.finished && !saved.error, saved.errorText().c_str());
        QVERIFY(firmwareVariables(domain) == firmwareTemplate(true));
    }

    // Qt Test runs the test of the same name once for each row. Each row exceeds just one limit,
    // so the start of the error sentence tells which limit caused the refusal.
    void aChangeTheHostCannotTakeChangesNothing_data()
    {
        QTest::addColumn<int>("extraCores");
        QTest::addColumn<int>("extraGiB");
        QTest::addColumn<QString>("sentenceStart");
        QTest::newRow("more cores than the host") << 1 << 0 << QStringLiteral("CPU count");
        QTest::newRow("more memory than the host") << 0 << 1 << QStringLiteral("Memory");
    }

    void aChangeTheHostCannotTakeChangesNothing()
    {
        QFETCH(int, extraCores);
        QFETCH(int, extraGiB);
        QFETCH(QString, sentenceStart);
        HostLibrary library;
        VirtualMachine *vm = library.create(QStringLiteral("refused"));
        QVERIFY(vm);
        const QUuid domain = *vm->configuration().libvirtDomainUUID;
        const auto cleanup = qScopeGuard([&] { library.remove(vm); });
        // The state before is kept in three forms, the VM's configuration, the record's bytes and
        // the domain's XML, and each is compared after the refusal.
        const VMConfiguration before = vm->configuration();
        const QByteArray recordBefore = readBytes(before.configFilePath());
        const QString definitionBefore = definition(domain);

        const auto [cpus, memory] = nodeSize();
        VMConfiguration changed = before;
        // One core more than the host has, so 9 on a host with 8. The memory row uses a single
        // core, which leaves memory as the only reason to refuse.
        changed.cpuCount = extraCores ? cpus + extraCores : 1;
        // Integer division drops the part of a GiB before one is added, so the result is a whole
        // number of GiB and more than the host has: 15.5 GiB gives 16, and 16 gives 17.
        changed.memorySizeBytes = extraGiB ? (memory / kGiB + extraGiB) * kGiB : before.memorySizeBytes;
        // A further change beside the impossible one: if the save were applied in part, the
        // definition or the record would differ below.
        changed.secureBoot = true;
        auto saved = runAsync(library.manager()->hostOperations().saveSettingsOnHost(vm, changed), 60000);
        // Checked apart from the error, so that a save that merely timed out does not pass for a
        // refusal.
        QVERIFY(saved.finished);
        QVERIFY(saved.error);
        QVERIFY2(QString::fromStdString(saved.errorText()).startsWith(sentenceStart), saved.errorText().c_str());
        QCOMPARE(vm->configuration(), before);
        QCOMPARE(readBytes(before.configFilePath()), recordBefore);
        QCOMPARE(definition(domain), definitionBefore);
        QVERIFY(!vm->operationInProgress());
    }

    // The form offers the host's cores and memory once read; Save puts the change on the host.
    void theFormOffersTheHostsSizesAndSavesThere()
    {
        HostLibrary library;
        VirtualMachine *vm = library.create(QStringLiteral("form"));
        QVERIFY(vm);
        const QUuid domain = *vm->configuration().libvirtDomainUUID;
        const auto cleanup = qScopeGuard([&] { library.remove(vm); });

        VMSettingsView form(vm, library.state.get());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The stored values at once; the host's limits when they come.
        QCOMPARE(form.cpuStepper()->value(), 1);
        // The limits are read from the host in the background, so the test waits for them before
        // it compares any range.
        QTRY_VERIFY_WITH_TIMEOUT(form.hostRangesKnown(), 30000);
        const auto [cpus, memory] = nodeSize();
        // The form stops at 512 cores however many the host has: 8 stay 8, while 1024 become 512.
        QCOMPARE(qint64(form.cpuStepper()->maximum()), std::min<qint64>(cpus, 512));
        // Rounded down to a whole number of steps, so that the largest size offered still fits the
        // host; memory for 10.3 steps offers 10.
        QCOMPARE(form.memoryPicker()->maximumBytes(), memory / VMHardwareRanges::memoryStepBytes * VMHardwareRanges::memoryStepBytes);
        QVERIFY(form.cpuStepper()->isEnabled());
        QVERIFY(form.hostLabel()->text().contains(QString::number(cpus)));
        QVERIFY(form.secureBootCheckBox()->isVisibleTo(&form));

        form.cpuStepper()->setValue(2);
        form.secureBootCheckBox()->setChecked(true);
        QTest::mouseClick(form.saveButton(), Qt::LeftButton);
        // The click has already returned while the question is open, so the form must show it
        // without blocking; a dialog run with exec() would hold the test in the click.
        QMessageBox *question = form.secureBootConfirmation();
        QVERIFY(question);
        for (QAbstractButton *button : question->buttons()) {
            // Found by its role, so the button's text can change without breaking the test.
            if (question->buttonRole(button) == QMessageBox::AcceptRole) {
                button->click();
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(form.saveMessage(), std::optional<QString>(QStringLiteral("Saved.")), 60000);
        QCOMPARE(definitionPart(domain, QStringLiteral("<vcpu[^>]*>(\\d+)</vcpu>")), QStringLiteral("2"));
        QCOMPARE(definitionPart(domain, QStringLiteral("<feature enabled='(\\w+)' name='secure-boot'/>")),
                 QStringLiteral("yes"));
        QCOMPARE(vm->configuration().cpuCount, 2);
        QVERIFY(form.saveButton()->isEnabled());
    }

    // The disk is a volume of the host: it grows there, by at most what its pool has free.
    void theDiskGrowsOnItsHost()
    {
        HostLibrary library;
        VirtualMachine *vm = library.create(QStringLiteral("grow"));
        QVERIFY(vm);
        const auto cleanup = qScopeGuard([&] { library.remove(vm); });
        // The disk volume carries the domain's name with ".img" added, so it is looked up through
        // virsh and not taken from the bundle.
        const QString volume = LibvirtTestDaemon::virsh({QStringLiteral("domname"),
                                                         uuidText(*vm->configuration().libvirtDomainUUID)})
            + QStringLiteral(".img");
        // Asks the host anew at each call, so the same lambda serves after the growth and after
        // the refusal. With --bytes virsh prints exact numbers instead of rounded units.
        const auto capacity = [&volume] {
            return LibvirtTestDaemon::virsh({QStringLiteral("vol-info"), QStringLiteral("--bytes"), QStringLiteral("--pool"),
                                             LibvirtTestDaemon::pool(), volume});
        };

        VMSettingsView form(vm, library.state.get());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTRY_VERIFY_WITH_TIMEOUT(form.canGrowDisk(), 30000);
        // Makes sure the pool has room for the size chosen next; otherwise the growth could not be
        // tested.
        QVERIFY(form.diskSizePicker()->maximumBytes() > 2 * kGiB);
        form.diskSizePicker()->setBytes(2 * kGiB);
        QTRY_VERIFY(form.growDiskButton()->isEnabled());
        QTest::mouseClick(form.growDiskButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(vm->configuration().diskSizeBytes, 2 * kGiB, 30000);
        QVERIFY2(capacity().contains(QStringLiteral("2147483648 bytes")), qPrintable(capacity()));
        // JSON numbers are read as doubles here, and 2147483648 is held exactly by one, so
        // comparing for equality is sound.
        QCOMPARE(readJsonFile(vm->configuration().configFilePath()).value(QStringLiteral("diskSizeBytes")).toDouble(),
                 double(2 * kGiB));
        // After a growth the form must come back to a state in which the disk can grow again.
        QTRY_VERIFY_WITH_TIMEOUT(form.canGrowDisk(), 30000);
        QCOMPARE(library.state->errorMessage(), std::optional<QString>());

        // More than the pool has is refused by the host's numbers; nothing changes.
        auto refused = runAsync(library.manager()->hostOperations().growDiskOnHost(vm, 1024 * 1024 * kGiB), 30000);
        QVERIFY(refused.finished && refused.error);
        QVERIFY2(QString::fromStdString(refused.errorText()).contains(QStringLiteral("free")), refused.errorText().c_str());
        QCOMPARE(vm->configuration().diskSizeBytes, 2 * kGiB);
        QVERIFY(capacity().contains(QStringLiteral("2147483648 bytes")));
    }

    // A host that cannot be reached says so; what needs it waits, the rest of the form stays usable.
    void aHostOutOfReachKeepsTheFormUsable()
    {
        LibraryFixture fixture;
        const QString name = QStringLiteral("Elsewhere");
        VMConfiguration configuration = VMConfiguration::defaultConfiguration(name, GuestOperatingSystem::linuxARM64);
        configuration.storageDirectory = VMConfiguration::bundleDirectoryURL(QUrl::fromLocalFile(fixture.root() + "/"), name);
        configuration.backend = VMBackendType::libvirt;
        configuration.cpuCount = 3;
        // The socket parameter replaces the daemon's usual path with one in this test's own
        // folder, where nothing listens, so connecting fails even if a daemon runs on this
        // computer.
        configuration.libvirtConnectionURI = QStringLiteral("qemu+unix:///system?socket=") + fixture.root()
            + QStringLiteral("/no-daemon.sock");
        configuration.libvirtDomainUUID = QUuid::createUuid();
        // Written before the manager loads its library, so the VM comes in from disk as an
        // existing record and no host is needed to create it.
        VMStorage(fixture.root()).save(configuration);
        AppState state(fixture.makeManager(false, true));
        LibraryFixture::load(state.vmManager());
        VirtualMachine *vm = state.vmManager()->library().virtualMachine(configuration.id);
        QVERIFY(vm);

        VMSettingsView form(vm, &state);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.cpuStepper()->value(), 3);
        // Waits for the label to leave its "Reading" text, which marks the end of the attempt; the
        // checks below are about the form after the failure.
        QTRY_VERIFY_WITH_TIMEOUT(!form.hostLabel()->text().startsWith(QStringLiteral("Reading")), 30000);
        QVERIFY2(form.hostLabel()->text().contains(QStringLiteral("once")), qPrintable(form.hostLabel()->text()));
        QVERIFY(!form.hostRangesKnown());
        QVERIFY(!form.cpuStepper()->isEnabled());
        QVERIFY(!form.secureBootCheckBox()->isEnabled());
        QVERIFY(form.nameField()->isEnabled());
        // Checked a second time on purpose: the failed reading must not reset or clamp the stored
        // count while the host's range is unknown.
        QCOMPARE(form.cpuStepper()->value(), 3);

        // A new name is saved without the host.
        form.nameField()->setText(QStringLiteral("Elsewhere 2"));
        // setText() does not emit textEdited, which Qt sends only for a user's typing, so the test
        // emits it by hand.
        Q_EMIT form.nameField()->textEdited(QStringLiteral("Elsewhere 2"));
        QTest::mouseClick(form.saveButton(), Qt::LeftButton);
        // Compared without waiting: a change that does not need the host has to be saved by the
        // time the click returns.
        QCOMPARE(form.saveMessage(), std::optional<QString>(QStringLiteral("Saved.")));
        QCOMPARE(vm->configuration().name, QStringLiteral("Elsewhere 2"));
        // The settings that were disabled must come through the save with their stored values.
        QCOMPARE(vm->configuration().cpuCount, 3);
    }
};

CALVORA_TEST(LibvirtSettingsTest);
#include "tst_LibvirtSettings.moc"
