/*
 * Drives the create sheet, the VM list and the whole application against a libvirt test daemon,
 * and checks each result on both sides: in the library on disk and, through virsh, on the host.
 * Each test builds a library in a temporary home, acts through buttons and dialogs or through the
 * manager, then waits for the asynchronous work before it compares. The daemon is shared by the
 * tests and started once, so a test must remove the domains and volumes it made: exact volume
 * counts are compared against one pool.
 */
#include "DialogFinder.h"
#include "LibraryFixture.h"
#include "VMManagerTestSupport.h"
#include "LibvirtTestDaemon.h"
#include "TestRegistry.h"

#include "LibvirtTestGuest.h"

#include "ui/AppState.h"
#include "app/CalvoraApp.h"
#include "models/VirtualMachine.h"
#include "ui/CreateVMModel.h"
#include "ui/CreateVMView.h"
#include "ui/VMListView.h"
#include "ui/WindowRouter.h"
#include "ui/VMCardView.h"
#include "virtualization/LibvirtConnectionList.h"

#include <QDir>
#include <QInputDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

using namespace calvora;
using namespace calvora::test;

namespace {

// Callers pass either a name or a UUID, as virsh dominfo takes both. Only the exit code is read,
// so any nonzero exit counts as an absent domain.
bool domainExists(const QString &name)
{
    int code = 0;
    LibvirtTestDaemon::virsh({QStringLiteral("dominfo"), name}, &code);
    return code == 0;
}

QStringList poolVolumes()
{
    // libvirt answers vol-list from what it last knew of the pool; the refresh makes it read the
    // storage again, so that volumes just made or removed are counted correctly.
    LibvirtTestDaemon::virsh({QStringLiteral("pool-refresh"), LibvirtTestDaemon::pool()});
    QStringList names;
    for (const QString &line :
         LibvirtTestDaemon::virsh({QStringLiteral("vol-list"), LibvirtTestDaemon::pool()}).split(QLatin1Char('\n'))) {
        // The first column is the volume's name: " a-disk.img   /pool/a-disk.img" gives
        // "a-disk.img". The table's heading, its ruler and volumes of others lack the domain
        // prefix and drop out below.
        const QString name = line.trimmed().section(QLatin1Char(' '), 0, 0);
        if (name.startsWith(LibvirtTestDaemon::domainPrefix())) {
            names.append(name);
        }
    }
    return names;
}

// A library in a HOME of its own, with the test daemon in its connection list as "Test daemon" and
// a manager that makes the real controllers; its trash is inside that HOME.
struct HostLibrary {
    // Members are initialised in this order: dataHome takes its path from fixture, so fixture has
    // to come first. In destruction state goes before both of them.
    LibraryFixture fixture;
    ScopedDataHome dataHome{fixture.home.path() + QStringLiteral("/.local/share")};
    std::unique_ptr<AppState> state;
    WindowRouter router;

    HostLibrary()
    {
        // Done before the manager is made, so that the host is already in the list when the
        // manager and its windows look it up by URI.
        LibvirtConnectionList().add(QStringLiteral("Test daemon"), LibvirtTestDaemon::uri());
        state = std::make_unique<AppState>(fixture.makeManager(false, true));
    }
    VMManager *manager() const { return state->vmManager(); }
    QStringList bundles() const
    {
        // Hidden entries count too, so a leftover under a dotted name would also show up in the
        // checks for an empty library.
        return QDir(fixture.root()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

} // namespace

// The tests share one daemon through m_daemon and compare exact volume counts, so each relies on
// the ones before it having left no prefixed volume in the pool.
class LibvirtWindowsTest : public QObject {
    Q_OBJECT

    LibvirtTestDaemon m_daemon;

private slots:
    void initTestCase()
    {
        // start() returns a description of what went wrong, empty on success. A failure here makes
        // Qt Test run none of the test functions.
        const QString problem = m_daemon.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void cleanupTestCase() { m_daemon.stop(); }

    // The create sheet makes a VM on the chosen host, its image uploaded with progress; Cancel during
    // the creation leaves nothing and keeps the sheet with its values. The card's Delete… and
    // Clone… name the host and ask first; their Cancel changes nothing.
    void aVMIsCreatedClonedAndDeletedFromTheWindows()
    {
        HostLibrary library;
        // Six hex digits of a fresh UUID keep runs apart. The prefix is needed as well:
        // poolVolumes() sees only names that begin with it.
        const QString name = LibvirtTestDaemon::domainPrefix() + QStringLiteral("sheet-")
            + QUuid::createUuid().toString(QUuid::Id128).left(6);
        const QString image = library.fixture.home.path() + QStringLiteral("/install.iso");
        // 6 * 1024 * 1024 + 5 is 6291461 bytes, an odd size, so an upload in even-sized blocks has
        // to handle a shorter last one.
        QVERIFY(writeBytes(image, QByteArray(6 * 1024 * 1024 + 5, 'i')));

        CreateVMView sheet(library.state.get(), &library.router);
        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        CreateVMModel *model = sheet.model();
        model->setGuestOS(GuestOperatingSystem::linuxARM64);
        model->setISOURL(QUrl::fromLocalFile(image));
        model->setLibvirtConnectionURI(LibvirtTestDaemon::uri());
        // The host's own cores and memory become the limits once read from it.
        QTRY_COMPARE_WITH_TIMEOUT(model->hostSize(), CreateVMModel::HostSize::known, 30000);
        const QString nodeInfo = LibvirtTestDaemon::virsh({QStringLiteral("nodeinfo")});
        // Reads one number from the "label: value unit" lines: "Memory size:   16316420 KiB" gives
        // 16316420. The label must begin the line, so "CPU(s)" does not match "CPU socket(s)". A
        // missing label or a value that is no number gives 0.
        const auto field = [&nodeInfo](const QString &label) {
            for (const QString &line : nodeInfo.split(QLatin1Char('\n'))) {
                if (line.startsWith(label)) {
                    return line.section(QLatin1Char(':'), 1).trimmed().section(QLatin1Char(' '), 0, 0).toULongLong();
                }
            }
            return 0ULL;
        };
        // nodeinfo reports memory in KiB, the model in bytes.
        const quint64 hostMemory = field(QStringLiteral("Memory size")) * 1024;
        // Rules out the 0 of a failed lookup, with which the comparisons below would say nothing
        // about the host.
        QVERIFY(hostMemory > 0);
        QCOMPARE(model->hardwareRanges().cpuCount.upper, qint64(field(QStringLiteral("CPU(s)"))));
        // The integer division rounds down to a whole step: with a step of 4 and a host of 10 the
        // limit is 10 / 4 * 4 = 8, so the sheet never offers more than the host has.
        QCOMPARE(model->hardwareRanges().memory.upper,
                 hostMemory / VMHardwareRanges::memoryStepBytes * VMHardwareRanges::memoryStepBytes);
        QVERIFY2(model->hostSizeNote().startsWith(QStringLiteral("Test daemon has %1 cores and ")
                                                      .arg(field(QStringLiteral("CPU(s)")))),
                 qPrintable(model->hostSizeNote()));
        model->setCPUCount(1);
        model->setMemoryBytes(512ull << 20);
        model->setDiskBytes(kGiB);
        model->setNetworkMode(VMNetworkMode::disconnected);
        model->setVMName(name);
        model->setStorageLocation(QUrl::fromLocalFile(library.fixture.root() + QLatin1Char('/')));
        // Created only: the guest is not booted here.
        model->setStartInstallationAfterCreate(false);
        // The values have to be set before this loop, which ends only once step() reaches 4.
        while (sheet.step() < 4) {
            QTest::mouseClick(sheet.continueButton(), Qt::LeftButton);
        }
        // The search goes through the row named "Host" so that the label found is that row's
        // value.
        QCOMPARE(sheet.findChild<QWidget *>(QStringLiteral("summaryStep"))
                     ->findChild<QWidget *>(QStringLiteral("Host"))
                     ->findChild<QLabel *>(QStringLiteral("summaryValue"))
                     ->text(),
                 QStringLiteral("Runs on Test daemon"));

        // Cancelled at once: the upload never finishes and nothing stays on either side.
        QSignalSpy finished(&sheet, &CreateVMView::creationFinished);
        // The spy exists before the click, so the signal cannot be missed. Nothing waits between
        // this click and the one on Cancel, so the creation is still under way when it is
        // cancelled.
        QTest::mouseClick(sheet.createButton(), Qt::LeftButton);
        QVERIFY(sheet.isCreating());
        QVERIFY(sheet.cancelButton()->isEnabled());
        QVERIFY(sheet.uploadBar()->isVisible());
        QTest::mouseClick(sheet.cancelButton(), Qt::LeftButton);
        QVERIFY(finished.wait(60000));
        // The signal also comes after a cancel, with false. That is not an error, so the sheet
        // stays open without an alert.
        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(sheet.isVisible());
        QVERIFY(!sheet.errorAlert());
        QVERIFY(!sheet.uploadBar()->isVisible());
        QCOMPARE(sheet.vmName(), name);
        QVERIFY(library.bundles().isEmpty());
        QCOMPARE(poolVolumes(), QStringList());
        QVERIFY(!domainExists(name));
        QVERIFY(library.manager()->library().virtualMachines().isEmpty());

        // Created: the sheet closes, the upload's bar full.
        finished.clear();
        QTest::mouseClick(sheet.createButton(), Qt::LeftButton);
        QVERIFY(finished.wait(120000));
        // The spy was emptied before the click; otherwise first() would still be the false of the
        // cancelled creation.
        QVERIFY2(finished.first().first().toBool(), qPrintable(sheet.errorMessage().value_or(QString())));
        QVERIFY(!sheet.isVisible());
        QCOMPARE(sheet.uploadBar()->value(), sheet.uploadBar()->maximum());
        QCOMPARE(library.manager()->library().virtualMachines().size(), 1);
        VirtualMachine *vm = library.manager()->library().virtualMachines().constFirst();
        QVERIFY(vm->configuration().libvirtDomainUUID);
        // virsh takes a UUID without the braces that QUuid writes by default.
        const QString domain = vm->configuration().libvirtDomainUUID->toString(QUuid::WithoutBraces);
        // Kept now because the VM is gone from the library by the time its bundle is looked for in
        // the Trash.
        const QString bundleName = QFileInfo(vm->configuration().storagePath()).fileName();
        QVERIFY(domainExists(domain));
        // The volume counts tell whose storage is touched: 2 after the creation, 3 with the copy,
        // 1 once the original is deleted and 0 after the copy is removed.
        QCOMPARE(poolVolumes().size(), 2);

        VMListView list(library.state.get(), &library.router);
        list.setVirtualMachines(library.manager()->library().virtualMachines());
        list.resize(900, 700);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        // The library holds one VM at this point, so the first card is the one just created.
        VMCardView *card = list.cards().constFirst();

        // Clone…: the name names the host; Cancel of the name changes nothing, Clone copies there.
        QTest::mouseClick(card->button(QStringLiteral("Clone…")), Qt::LeftButton);
        QInputDialog *ask = visibleDialog<QInputDialog>(&list, QStringLiteral("cloneNameDialog"));
        QVERIFY(ask);
        QCOMPARE(ask->labelText(), QStringLiteral("Name of the copy of “%1” on Test daemon:").arg(name));
        ask->reject();
        // Both clone dialogs carry the same object name. Waiting until the rejected one is gone
        // keeps the next lookup from finding it again.
        QTRY_VERIFY(!list.findChild<QInputDialog *>(QStringLiteral("cloneNameDialog")));
        QCOMPARE(library.manager()->library().virtualMachines().size(), 1);
        QCOMPARE(poolVolumes().size(), 2);
        QTest::mouseClick(card->button(QStringLiteral("Clone…")), Qt::LeftButton);
        ask = visibleDialog<QInputDialog>(&list, QStringLiteral("cloneNameDialog"));
        QVERIFY(ask);
        const QString copyName = name + QStringLiteral("-copy");
        ask->setTextValue(copyName);
        ask->accept();
        // accept() returns before the copy is made; the second VM in the library marks its end.
        QTRY_COMPARE_WITH_TIMEOUT(library.manager()->library().virtualMachines().size(), 2, 60000);
        QVERIFY(!library.state->errorMessage());
        // Relies on the library appending the copy after the original.
        VirtualMachine *copy = library.manager()->library().virtualMachines().constLast();
        QVERIFY(copy->configuration().libvirtDomainUUID);
        const QString copyDomain = copy->configuration().libvirtDomainUUID->toString(QUuid::WithoutBraces);
        QVERIFY(domainExists(copyDomain));
        QCOMPARE(poolVolumes().size(), 3);
        QTRY_VERIFY(!list.findChild<QProgressDialog *>(QStringLiteral("cloneProgress")));

        // Delete…: asked with the host's name; Cancel keeps the domain, Delete removes it.
        QTest::mouseClick(card->button(QStringLiteral("Delete…")), Qt::LeftButton);
        QMessageBox *question = visibleDialog<QMessageBox>(&list, QStringLiteral("deleteConfirmation"));
        QVERIFY(question);
        QCOMPARE(question->text(), QStringLiteral("Delete “%1” from Test daemon?").arg(name));
        QCOMPARE(question->informativeText(),
                 QStringLiteral("Delete removes its domain and disk volumes on that host, which cannot be undone. "
                                "Remove from Library moves only its files on this computer to the Trash and leaves "
                                "the virtual machine on the host, where it can be added again."));
        QTest::mouseClick(buttonWithText(question, QStringLiteral("Cancel")), Qt::LeftButton);
        QTRY_VERIFY(!list.findChild<QMessageBox *>(QStringLiteral("deleteConfirmation")));
        // Checked by UUID on the host, since the library alone would not show that the domain
        // survived the Cancel.
        QVERIFY(domainExists(domain));
        QCOMPARE(library.manager()->library().virtualMachines().size(), 2);

        QTest::mouseClick(card->button(QStringLiteral("Delete…")), Qt::LeftButton);
        question = visibleDialog<QMessageBox>(&list, QStringLiteral("deleteConfirmation"));
        QVERIFY(question);
        QTest::mouseClick(buttonWithText(question, QStringLiteral("Delete")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(library.manager()->library().virtualMachines().size(), 1, 60000);
        QVERIFY(!library.state->errorMessage());
        QVERIFY(!domainExists(domain));
        // Deleting the original must leave the copy's domain and its one volume alone.
        QVERIFY(domainExists(copyDomain));
        QCOMPARE(poolVolumes().size(), 1);
        // The local bundle is moved rather than erased: its config.json is found in the Trash
        // under this test's own data directory.
        QVERIFY(QFileInfo::exists(library.fixture.home.path() + QStringLiteral("/.local/share/Trash/files/")
                                  + bundleName + QStringLiteral("/config.json")));

        // Removed through the manager, without a dialog, so that the pool is empty again for the
        // tests that follow.
        auto removed = runAsync(library.manager()->bundleOperations().removeVirtualMachine(copy), 60000);
        QVERIFY2(removed.finished && !removed.error, removed.errorText().c_str());
        QCOMPARE(poolVolumes(), QStringList());
    }

    // A host that cannot be reached during a delete: the main window's alert says so in a sentence
    // naming the host, and the VM stays with that sentence as its last error.
    // A guest on a libvirt host runs in the host's daemon: quitting neither asks about it nor stops
    // it, and the next start of Calvora shows it running.
    void aGuestOnAHostKeepsRunningWhenCalvoraQuits()
    {
        // HostLibrary does not fit here, as it gives its manager to an AppState of its own, while
        // CalvoraApp has to receive the manager itself.
        LibraryFixture fixture;
        QByteArray previousDataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", (fixture.home.path() + QStringLiteral("/.local/share")).toLocal8Bit());
        // A failed check returns from the function at once; the guard puts the variable back on
        // that path too, and before the fixture declared above it is destroyed.
        const auto restoreDataHome = qScopeGuard([&] { qputenv("XDG_DATA_HOME", previousDataHome); });
        LibvirtConnectionList().add(QStringLiteral("Test daemon"), LibvirtTestDaemon::uri());
        const QString name = LibvirtTestDaemon::domainPrefix() + QStringLiteral("quit-")
            + QUuid::createUuid().toString(QUuid::Id128).left(6);
        VMConfiguration configuration = smallLibvirtGuest(name);
        configuration.diskSizeBytes = 1ull << 30; // the smallest disk the manager makes
        configuration.storageDirectory =
            VMConfiguration::bundleDirectoryURL(QUrl::fromLocalFile(fixture.root() + QLatin1Char('/')), name);
        configuration.backend = VMBackendType::libvirt;
        configuration.libvirtConnectionURI = LibvirtTestDaemon::uri();

        auto app = std::make_unique<CalvoraApp>(fixture.makeManager(false, true));
        app->show();
        VMManager *manager = app->appState()->vmManager();
        // The library loads asynchronously; the VM is created only after that has ended.
        QVERIFY(spinUntil([&] { return manager->library().hasLoadedLibrary(); }, 30000));
        auto created = runAsync(manager->bundleOperations().createVirtualMachine(configuration), 120000);
        QVERIFY2(created.finished && !created.error, created.errorText().c_str());
        // The value may be read only after the check above has ruled out a timeout and an error.
        VirtualMachine *vm = *created.value;
        const QString domain = vm->configuration().libvirtDomainUUID->toString(QUuid::WithoutBraces);
        // The guest outlives the application by design, so it has to be removed here even when a
        // later check fails. destroy comes first: undefining a running domain would leave it
        // running as a transient one.
        const auto removeDomain = qScopeGuard([&] {
            LibvirtTestDaemon::virsh({QStringLiteral("destroy"), domain});
            LibvirtTestDaemon::virsh({QStringLiteral("undefine"), domain, QStringLiteral("--nvram"),
                                      QStringLiteral("--remove-all-storage")});
        });
        auto started = runAsync(manager->lifecycle().start(vm), 120000);
        QVERIFY2(started.finished && !started.error, started.errorText().c_str());
        QCOMPARE(vm->state(), VMState::running);

        // Connected before the window closes, so that a signal sent during close() is counted as
        // well.
        QSignalSpy ready(app.get(), &CalvoraApp::readyToQuit);
        app->mainWindow()->close();
        QVERIFY(spinUntil([&] { return ready.size() == 1; }, 30000));
        QVERIFY(!app->quitConfirmation());
        // The application object is gone before the host is asked, so the running state is the
        // daemon's own and not something the window kept alive.
        app.reset();
        QCOMPARE(LibvirtTestDaemon::virsh({QStringLiteral("domstate"), domain}), QStringLiteral("running"));

        // Opened again, the library shows the guest running.
        auto again = std::make_unique<CalvoraApp>(fixture.makeManager(false, true));
        // The second application reads the same library directory, as its manager comes from the
        // same fixture.
        again->show();
        VMManager *reopened = again->appState()->vmManager();
        QVERIFY(spinUntil([&] { return reopened->library().hasLoadedLibrary() && reopened->library().virtualMachines().size() == 1; }, 30000));
        // Waited for separately, because the VM can be listed before its state has been read from
        // the host.
        QVERIFY(spinUntil([&] { return reopened->library().virtualMachines().constFirst()->state() == VMState::running; }, 30000));
    }

    void aRefusedDeleteReachesTheAlert()
    {
        HostLibrary library;
        VMConfiguration configuration = library.fixture.addBundle(LibvirtTestDaemon::domainPrefix() + QStringLiteral("unreachable"));
        configuration.backend = VMBackendType::libvirt;
        // libvirt has no driver for this scheme, so connecting fails without any network. The
        // domain's UUID can therefore be random: no host is ever asked about it.
        configuration.libvirtConnectionURI = QStringLiteral("calvora-none:///system");
        configuration.libvirtDomainUUID = QUuid::createUuid();
        // Saved before the load below, which reads the bundle from disk and would otherwise find
        // it without the libvirt settings.
        VMStorage(library.fixture.root()).save(configuration);
        LibraryFixture::load(library.manager());
        QCOMPARE(library.manager()->library().virtualMachines().size(), 1);

        VMListView list(library.state.get(), &library.router);
        list.setVirtualMachines(library.manager()->library().virtualMachines());
        list.resize(900, 700);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QTest::mouseClick(list.cards().constFirst()->button(QStringLiteral("Delete…")), Qt::LeftButton);
        QMessageBox *question = visibleDialog<QMessageBox>(&list, QStringLiteral("deleteConfirmation"));
        QVERIFY(question);
        // This URI is not in the connection list and has no host part, so the question says "this
        // computer" where a listed connection is called by its name.
        QCOMPARE(question->text(), QStringLiteral("Delete “%1” from this computer?").arg(configuration.name));
        QTest::mouseClick(buttonWithText(question, QStringLiteral("Delete")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(library.state->errorMessage().has_value(), 30000);
        const QString text = *library.state->errorMessage();
        // Only the beginning is compared, as the reason after the colon is not fixed by this test.
        QVERIFY2(text.startsWith(QStringLiteral("“%1” could not be deleted from this computer: ").arg(configuration.name)),
                 qPrintable(text));
        VirtualMachine *vm = library.manager()->library().virtualMachines().constFirst();
        QCOMPARE(vm->lastError(), std::optional<QString>(text));
        // A refused delete must leave the bundle in place, so its configuration is still there and
        // not in the Trash.
        QVERIFY(QFileInfo::exists(configuration.configFilePath()));
    }
};

// The moc include below is needed because a class with Q_OBJECT is defined in this .cpp rather
// than in a header.
CALVORA_TEST(LibvirtWindowsTest);
#include "tst_LibvirtWindows.moc"
