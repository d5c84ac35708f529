/*
 * Exercises AppState, the state behind the main window, on top of a real VMManager whose machines
 * live in a temporary directory. The tests write a selection or change a VM's state, then compare
 * both the derived values (the selected VM, the filtered list) and the number of change signals.
 * Signal counts are cumulative within a test, so the order of the steps matters. The bootstrap
 * tests cover loading the library from disk, once with an empty root and once with a VM already in
 * it.
 */
#include "AsyncTest.h"
#include "TestRegistry.h"
#include "VMManagerTestSupport.h"

#include "ui/AppState.h"
#include "base/DiagnosticLogger.h"

#include <QMetaProperty>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace calvora;
using namespace calvora::test;

namespace {

// The directory is declared before the state, so it is destroyed after it: the manager never
// outlives the folder it works in.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;

    Fixture()
    {
        state = std::make_unique<AppState>(
            std::make_unique<VMManager>(managerDependencies(dir.filePath("Virtual Machines"))));
    }

    // Waits for the asynchronous creation and returns null when it yields no VM, so callers verify
    // the pointer before using it.
    VirtualMachine *create(const QString &name)
    {
        auto outcome = runAsync(state->vmManager()->bundleOperations().createVirtualMachine(
            smallConfiguration(dir.filePath("Virtual Machines"), name, GuestOperatingSystem::linuxARM64)));
        return outcome.value.value_or(nullptr);
    }
};

} // namespace

class AppStateTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sidebarSections()
    {
        const QList<SidebarSection> sections = allCases<SidebarSection>();
        const QStringList titles{"Virtual Machines", "Running", "Downloads", "Settings"};
        const QStringList images{"desktopcomputer", "play.circle", "arrow.down.circle", "gearshape"};
        QCOMPARE(sections.size(), 4);
        for (int i = 0; i < sections.size(); ++i) {
            QCOMPARE(rawValue(sections[i]), titles[i]);
            QCOMPARE(title(sections[i]), titles[i]);
            QCOMPARE(systemImage(sections[i]), images[i]);
            QCOMPARE(fromRawValue<SidebarSection>(titles[i]), std::optional<SidebarSection>(sections[i]));
        }
        // The lookup by raw value is case-sensitive: "Running" is a section, "running" is not.
        QCOMPARE(fromRawValue<SidebarSection>("running"), std::nullopt);
    }

    void initialValues()
    {
        Fixture f;
        QCOMPARE(f.state->selectedSection(), SidebarSection::virtualMachines);
        QCOMPARE(f.state->selectedVMID(), std::nullopt);
        QVERIFY(!f.state->showingCreateVM() && !f.state->showingAppSettings());
        QCOMPARE(f.state->errorMessage(), std::nullopt);
        QCOMPARE(f.state->selectedVM(), nullptr);
        QVERIFY(f.state->vmManager());
    }

    // Every writable field notifies once per real change and never for an equal value.
    void writesNotifyOnlyOnChange()
    {
        Fixture f;
        const QUuid id = QUuid::createUuid();
        // Each value differs from the one a new AppState starts with (see initialValues); an equal
        // one would make the first write silent and the count 0 instead of 1.
        const QHash<QByteArray, QVariant> values{
            {"selectedSection", QVariant::fromValue(SidebarSection::downloads)},
            {"selectedVMID", QVariant::fromValue(std::optional<QUuid>(id))},
            {"showingCreateVM", true},
            {"showingAppSettings", true},
            {"errorMessage", QVariant::fromValue(std::optional<QString>("Something failed."))},
        };
        const QMetaObject *meta = f.state->metaObject();
        int writable = 0;
        // Starting at propertyOffset() skips what QObject brings along, such as the writable
        // objectName, which has no entry in the table.
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            if (!property.isWritable()) {
                continue;
            }
            ++writable;
            // A writable property added to AppState without a value in the table fails here, so
            // the table has to grow with the class.
            QVERIFY2(values.contains(property.name()), property.name());
            QSignalSpy spy(f.state.get(), property.notifySignal());
            QVERIFY(property.write(f.state.get(), values.value(property.name())));
            // The second write repeats the same value and must add no signal. The spy is new for
            // each property, so its count starts at 0.
            QVERIFY(property.write(f.state.get(), values.value(property.name())));
            QVERIFY2(spy.size() == 1, property.name());
        }
        // The other direction: a table entry whose property is gone or has become read-only leaves
        // the count short.
        QCOMPARE(writable, values.size());
        QCOMPARE(f.state->selectedSection(), SidebarSection::downloads);
        QCOMPARE(f.state->errorMessage(), std::optional<QString>("Something failed."));
    }

    void selectedVMFollowsIdAndLibrary()
    {
        Fixture f;
        QSignalSpy changed(f.state.get(), &AppState::selectedVMChanged);
        const QUuid unknown = QUuid::createUuid();
        f.state->setSelectedVMID(unknown);
        QCOMPARE(f.state->selectedVM(), nullptr);
        // The id did change, but the VM it resolves to was null before and after, so
        // selectedVMChanged stays silent.
        QCOMPARE(changed.size(), 0);

        VirtualMachine *vm = f.create("Guest");
        QVERIFY(vm);
        f.state->setSelectedVMID(vm->id());
        QCOMPARE(f.state->selectedVM(), vm);
        QCOMPARE(changed.size(), 1);
        f.state->setSelectedVMID(std::nullopt);
        QCOMPARE(f.state->selectedVM(), nullptr);
        QCOMPARE(changed.size(), 2);
    }

    void runningSectionShowsRunningAndPausedVMs()
    {
        Fixture f;
        VirtualMachine *a = f.create("A running");
        VirtualMachine *b = f.create("B paused");
        VirtualMachine *c = f.create("C starting");
        VirtualMachine *d = f.create("D off");
        QVERIFY(a && b && c && d);
        a->setState(VMState::running);
        b->setState(VMState::paused);
        c->setState(VMState::starting);
        const QList<VirtualMachine *> all{a, b, c, d};

        // The spy is attached after the states are set up, so the first signal counted is the one
        // from the change of section.
        QSignalSpy changed(f.state.get(), &AppState::filteredVirtualMachinesChanged);
        f.state->setSelectedSection(SidebarSection::running);
        QCOMPARE(f.state->filteredVirtualMachines(), (QList<VirtualMachine *>{a, b}));
        QCOMPARE(changed.size(), 1);

        // A state change of a VM changes the running list.
        c->setState(VMState::running);
        QCOMPARE(f.state->filteredVirtualMachines(), (QList<VirtualMachine *>{a, b, c}));
        QCOMPARE(changed.size(), 2);
        // This VM was not in the running list before and is not in it afterwards, so a state
        // change alone must not signal; the count stays at 2.
        d->setState(VMState::error);
        QCOMPARE(changed.size(), 2);

        // The filter belongs to the running section; the others give the whole library, even those
        // that are not about VMs.
        for (SidebarSection section : {SidebarSection::downloads, SidebarSection::settings, SidebarSection::virtualMachines}) {
            f.state->setSelectedSection(section);
            QCOMPARE(f.state->filteredVirtualMachines(), all);
        }
    }

    void bootstrapOnAnEmptyRoot()
    {
        Fixture f;
        // The logger is shared by the whole process. Clearing it first ensures that the line found
        // below was written by this bootstrap and not by an earlier test.
        DiagnosticLogger::shared().clearForTesting();
        QVERIFY(runAsync(f.state->bootstrap()).finished);
        QVERIFY(f.state->vmManager()->library().virtualMachines().isEmpty());
        QVERIFY(f.state->filteredVirtualMachines().isEmpty());
        QCOMPARE(f.state->errorMessage(), std::nullopt);
        QVERIFY(logContains("Loaded 0 virtual machine(s)"));
    }

    void bootstrapFindsTheSelectedVM()
    {
        Fixture f;
        VirtualMachine *created = f.create("Guest");
        QVERIFY(created);
        // A second AppState on the same folder acts as a restarted app: it knows nothing of the VM
        // until bootstrap() has read the library.
        AppState restarted(std::make_unique<VMManager>(managerDependencies(f.dir.filePath("Virtual Machines"))));
        // The id is set before the library is loaded, so it resolves to null at first. Loading has
        // to resolve it again and signal once, without another call to setSelectedVMID().
        restarted.setSelectedVMID(created->id());
        QSignalSpy changed(&restarted, &AppState::selectedVMChanged);
        QCOMPARE(restarted.selectedVM(), nullptr);
        QVERIFY(runAsync(restarted.bootstrap()).finished);
        QVERIFY(restarted.selectedVM());
        // Ids are compared rather than pointers, because the restarted state holds its own object
        // for the same VM.
        QCOMPARE(restarted.selectedVM()->id(), created->id());
        QCOMPARE(changed.size(), 1);
    }
};

CALVORA_TEST(AppStateTest);
#include "tst_AppState.moc"
