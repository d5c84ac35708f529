#include "DialogFinder.h"
#include "TestFiles.h"
#include "TestRegistry.h"
#include "LibraryFixture.h"
#include "LibvirtTestDaemon.h"

#include "ui/AppState.h"
#include "models/VMStorage.h"
#include "ui/AppSettingsView.h"
#include "ui/ContentView.h"
#include "ui/LibvirtConnectionsSection.h"
#include "ui/LibvirtHostDomainsView.h"
#include "ui/VMListView.h"
#include "ui/WindowRouter.h"
#include "ui/VMCardView.h"
#include "virtualization/LibvirtConnectionList.h"
#include "virtualization/backend/LibvirtController.h"

#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryFile>
#include <QTest>

#include <csignal>

using namespace calvora;
using namespace calvora::test;

namespace {

// The status text of a connection in the settings section.
QString status(const LibvirtConnectionsSection *section, const QString &uri)
{
    QLabel *label = section->statusLabel(uri);
    return label ? label->text() : QStringLiteral("(no row)");
}

QString deadSocketURI(const QString &folder)
{
    return QStringLiteral("qemu+unix:///system?socket=") + folder + QStringLiteral("/gone/libvirt-sock");
}

// The main window's content over a loaded library with real controllers.
struct LibraryWindow {
    AppState state;
    WindowRouter router;
    std::unique_ptr<ContentView> content;

    explicit LibraryWindow(LibraryFixture &fixture) : state(fixture.makeManager(false, true))
    {
        LibraryFixture::load(state.vmManager());
        content = std::make_unique<ContentView>(&state, &router);
        content->resize(1200, 900);
        content->show();
    }
    VMListView *list() const { return qobject_cast<VMListView *>(content->detailView()); }
};

} // namespace

// The Connections settings and the library's "On <host>" sections against the libvirt daemon of the
// tests (started once for the class, as it is shared in turns with the other libvirt tests).
class LibvirtLibraryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        const QString problem = m_daemon.startForWindows();
        if (!problem.isEmpty()) {
            QFAIL(qPrintable(problem));
        }
    }

    void cleanupTestCase() { m_daemon.stop(); }

    void checkShowsConnectedOrTheFailure()
    {
        ScopedHome home;
        AppSettingsView view(nullptr);
        view.show();
        LibvirtConnectionsSection *section = view.connectionsSection();
        LibvirtConnectionList *list = section->connections();
        const QString dead = deadSocketURI(home.path());
        list->add(QStringLiteral("Here"), LibvirtTestDaemon::uri());
        list->add(QStringLiteral("Gone"), dead);
        QCOMPARE(status(section, LibvirtTestDaemon::uri()), QStringLiteral("Not checked"));

        QPushButton *check = section->checkButton(LibvirtTestDaemon::uri());
        QTest::mouseClick(check, Qt::LeftButton);
        // The click returns before the daemon answers: the connection opens off the window's thread.
        QCOMPARE(status(section, LibvirtTestDaemon::uri()), QStringLiteral("Checking…"));
        QVERIFY(!check->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(status(section, LibvirtTestDaemon::uri()), QStringLiteral("Connected"), 30000);
        QVERIFY(check->isEnabled());

        QTest::mouseClick(section->checkButton(dead), Qt::LeftButton);
        QTRY_COMPARE(status(section, dead), QStringLiteral("The libvirt daemon on this computer is not running."));

        // A rename rebuilds the rows; what the checks found stays.
        list->rename(dead, QStringLiteral("Old"));
        QCOMPARE(status(section, LibvirtTestDaemon::uri()), QStringLiteral("Connected"));
        QCOMPARE(status(section, dead), QStringLiteral("The libvirt daemon on this computer is not running."));
    }

    void thisComputersDaemonIsOfferedWhenItAnswersAndIsNotListed()
    {
        ScopedHome home;
        AppSettingsView view(nullptr);
        view.show();
        LibvirtConnectionsSection *section = view.connectionsSection();
        QTRY_VERIFY_WITH_TIMEOUT(section->localProbeFinished(), 30000);
        QPushButton *offer = section->addLocalButton();
        QVERIFY(offer->isVisible());
        QTest::mouseClick(offer, Qt::LeftButton);
        QVERIFY(!offer->isVisible());
        const auto entry = section->connections()->find(LibvirtTestDaemon::uri());
        QVERIFY(entry);
        QCOMPARE(entry->name, QStringLiteral("This Computer"));
        QTRY_COMPARE_WITH_TIMEOUT(status(section, LibvirtTestDaemon::uri()), QStringLiteral("Connected"), 30000);
        // Removed again, it is offered again.
        section->connections()->remove(LibvirtTestDaemon::uri());
        QVERIFY(offer->isVisible());
    }

    void addToLibraryWritesTheBundleAndAReloadKeepsIt()
    {
        LibraryFixture fixture;
        LibvirtConnectionList().add(QStringLiteral("Test Host"), LibvirtTestDaemon::uri());
        const QString uri = LibvirtTestDaemon::uri();
        const QUuid domain = define(QStringLiteral("Library Guest"));
        QVERIFY(!domain.isNull());

        LibraryWindow window(fixture);
        AppState &state = window.state;
        WindowRouter &router = window.router;
        VMListView *list = window.list();
        QVERIFY(list);
        LibvirtHostDomainsView *hosts = list->hostDomainsView();
        QVERIFY(hosts->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(hosts->addButton(uri, domain), 30000);
        QGroupBox *section = hosts->hostSection(uri);
        QCOMPARE(section->title(), QStringLiteral("On Test Host"));
        QStringList texts;
        for (const QLabel *label : section->findChildren<QLabel *>()) {
            texts << label->text();
        }
        QVERIFY2(texts.contains(QStringLiteral("Library Guest")) && texts.contains(QStringLiteral("Powered Off")),
                 qPrintable(texts.join(QLatin1Char('|'))));

        QTest::mouseClick(hosts->addButton(uri, domain), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(state.vmManager()->library().virtualMachines().size(), qsizetype(1), 30000);
        VirtualMachine *vm = state.vmManager()->library().virtualMachines().first();
        QCOMPARE(vm->name(), QStringLiteral("Library Guest"));
        QCOMPARE(state.selectedVMID(), std::optional<QUuid>(vm->id()));
        QTRY_COMPARE(list->cards().size(), qsizetype(1));
        QTRY_VERIFY(!hosts->addButton(uri, domain));
        QVERIFY(!state.errorMessage());

        const VMConfiguration &configuration = vm->configuration();
        const QJsonObject config = readJsonFile(configuration.configFilePath());
        QCOMPARE(config.value(QStringLiteral("backend")).toString(), QStringLiteral("libvirt"));
        QCOMPARE(config.value(QStringLiteral("libvirtConnectionURI")).toString(), uri);
        QCOMPARE(config.value(QStringLiteral("libvirtDomainUUID")).toString(),
                 domain.toString(QUuid::WithoutBraces).toUpper());
        QCOMPARE(config.value(QStringLiteral("cpuCount")).toInteger(), 2);
        QCOMPARE(qint64(configuration.memorySizeBytes), qint64(384) << 20);
        QCOMPARE(configuration.displayWidth, 1280);
        QCOMPARE(configuration.displayHeight, 800);
        QCOMPARE(configuration.networkMode, VMNetworkMode::disconnected);
        QCOMPARE(configuration.guestOS, GuestOperatingSystem::linuxARM64);
        QCOMPARE(readJsonFile(configuration.metadataFilePath()).value(QStringLiteral("installationState")).toString(),
                 QStringLiteral("completed"));
        QVERIFY(!QFile::exists(configuration.diskPath()));

        // It starts through the libvirt back end, on that domain.
        auto *controller = qobject_cast<LibvirtController *>(state.vmManager()->lifecycle().ensureController(vm));
        QVERIFY(controller);
        controller->configure(configuration, VMBuildMode::normalBoot, std::nullopt);
        QCOMPARE(controller->domainUUID(), std::optional<QUuid>(domain));
        QCOMPARE(controller->uri(), uri);

        // Twice is refused.
        LibvirtDomainSummary summary{domain, QStringLiteral("ignored"), QStringLiteral("Library Guest"), QStringLiteral("aarch64")};
        const auto again = runAsync(state.vmManager()->hostOperations().addLibvirtDomain(uri, summary));
        QVERIFY2(again.errorText().find("already in the library") != std::string::npos, again.errorText().c_str());
        QCOMPARE(state.vmManager()->library().virtualMachines().size(), qsizetype(1));

        // A reload keeps it, and the host's section no longer offers it.
        AppState reloaded(fixture.makeManager(false, true));
        LibraryFixture::load(reloaded.vmManager());
        QCOMPARE(reloaded.vmManager()->library().virtualMachines().size(), qsizetype(1));
        QCOMPARE(reloaded.vmManager()->library().virtualMachines().first()->configuration(), configuration);
        VMListView second(&reloaded, &router);
        second.show();
        QTRY_VERIFY_WITH_TIMEOUT(second.hostDomainsView()->hasRead(uri), 30000);
        QTRY_VERIFY(second.hostDomainsView()->hostSection(uri)
                    && second.hostDomainsView()->hostSection(uri)->findChild<QLabel *>(QStringLiteral("hostEmpty")));
        QVERIFY(!second.hostDomainsView()->addButton(uri, domain));

        // A domain defined meanwhile by another program shows up by itself; one of the same name
        // gets a name of its own in the library.
        const QUuid other = define(QStringLiteral("Library Guest"));
        QTRY_VERIFY_WITH_TIMEOUT(hosts->addButton(uri, other), 30000);
        QTest::mouseClick(hosts->addButton(uri, other), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(state.vmManager()->library().virtualMachines().size(), qsizetype(2), 30000);
        QCOMPARE(state.vmManager()->library().virtualMachines().last()->name(), QStringLiteral("Library Guest 2"));
    }

    // Delete… of a VM added from a host asks naming the host, Cancel by default, with two ways on:
    // Remove from Library takes the bundle to the Trash and leaves the domain, which the host's
    // section offers again; Delete removes the domain from the host too.
    void deleteOffersRemovingFromTheLibraryOnly()
    {
        LibraryFixture fixture;
        // The desktop's trash inside the test's HOME.
        const QByteArray previousDataHome = qgetenv("XDG_DATA_HOME");
        const bool hadDataHome = qEnvironmentVariableIsSet("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", (fixture.home.path() + QStringLiteral("/.local/share")).toLocal8Bit());
        const std::shared_ptr<void> restoreDataHome(nullptr, [previousDataHome, hadDataHome](void *) {
            if (hadDataHome) {
                qputenv("XDG_DATA_HOME", previousDataHome);
            } else {
                qunsetenv("XDG_DATA_HOME");
            }
        });
        LibvirtConnectionList().add(QStringLiteral("Test Host"), LibvirtTestDaemon::uri());
        const QString uri = LibvirtTestDaemon::uri();
        const QUuid domain = define(QStringLiteral("Kept Guest"));
        QVERIFY(!domain.isNull());
        LibraryWindow window(fixture);
        AppState &state = window.state;
        VMListView *list = window.list();
        QVERIFY(list);
        LibvirtHostDomainsView *hosts = list->hostDomainsView();
        const auto addFromHost = [&] {
            // Shown, laid out and no longer "Adding…" from before, as a user finds it.
            const bool offered = QTest::qWaitFor(
                [&] {
                    const QPushButton *add = hosts->addButton(uri, domain);
                    return add && add->isVisible() && add->isEnabled() && !add->size().isEmpty();
                },
                30000);
            if (!offered) {
                return false;
            }
            QTest::mouseClick(hosts->addButton(uri, domain), Qt::LeftButton);
            return QTest::qWaitFor([&] { return list->cards().size() == 1; }, 30000);
        };
        const auto askToDelete = [&]() -> QMessageBox * {
            QPushButton *remove = list->cards().constFirst()->button(QStringLiteral("Delete…"));
            if (!remove || !remove->isEnabled()) {
                return nullptr;
            }
            QTest::mouseClick(remove, Qt::LeftButton);
            return visibleDialog<QMessageBox>(window.content.get(), QStringLiteral("deleteConfirmation"));
        };
        const auto exists = [&domain] {
            int code = 0;
            LibvirtTestDaemon::virsh({QStringLiteral("dominfo"), domain.toString(QUuid::WithoutBraces)}, &code);
            return code == 0;
        };

        QVERIFY(addFromHost());
        const VMConfiguration added = state.vmManager()->library().virtualMachines().constFirst()->configuration();
        QMessageBox *sheet = askToDelete();
        QVERIFY(sheet);
        QCOMPARE(sheet->text(), QStringLiteral("Delete “Kept Guest” from Test Host?"));
        QCOMPARE(sheet->defaultButton()->text(), sheet->button(QMessageBox::Cancel)->text());
        QCOMPARE(sheet->escapeButton(), sheet->button(QMessageBox::Cancel));
        auto *keepOnHost = sheet->findChild<QPushButton *>(QStringLiteral("removeFromLibrary"));
        QVERIFY(keepOnHost);
        QCOMPARE(keepOnHost->text(), QStringLiteral("Remove from Library"));
        QCOMPARE(sheet->findChild<QPushButton *>(QStringLiteral("confirmDelete"))->text(), QStringLiteral("Delete"));
        QTest::mouseClick(keepOnHost, Qt::LeftButton);
        QTRY_VERIFY(state.vmManager()->library().virtualMachines().isEmpty());
        QVERIFY(!state.errorMessage());
        QVERIFY(!QFile::exists(added.configFilePath()));
        QVERIFY(QFile::exists(fixture.home.path() + QStringLiteral("/.local/share/Trash/files/")
                              + QFileInfo(added.storagePath()).fileName() + QStringLiteral("/config.json")));
        QVERIFY(exists());

        // Offered again, added again, then deleted from the host.
        QVERIFY(addFromHost());
        sheet = askToDelete();
        QVERIFY(sheet);
        QTest::mouseClick(sheet->findChild<QPushButton *>(QStringLiteral("confirmDelete")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(state.vmManager()->library().virtualMachines().isEmpty(), 30000);
        QVERIFY2(!state.errorMessage(), qPrintable(state.errorMessage().value_or(QString())));
        QVERIFY(!exists());
        QTRY_VERIFY(!hosts->addButton(uri, domain));
    }

    // Hosts are first read once the library has been loaded, so libvirt is not loaded while the first
    // window is built; until then each host shows as being looked at.
    void hostsAreReadOnceTheLibraryIsLoaded()
    {
        LibraryFixture fixture;
        const QString dead = deadSocketURI(fixture.home.path());
        LibvirtConnectionList().add(QStringLiteral("Gone"), dead);
        AppState state(fixture.makeManager());
        VMListView list(&state, nullptr);
        list.show();
        LibvirtHostDomainsView *hosts = list.hostDomainsView();
        QVERIFY(hosts->isVisible());
        QTRY_VERIFY(hosts->hostSection(dead) && hosts->hostSection(dead)->findChild<QLabel *>(QStringLiteral("hostReading")));
        QVERIFY(!hosts->isReading(dead));
        QVERIFY(!hosts->hasRead(dead));
        LibraryFixture::load(state.vmManager());
        QTRY_VERIFY_WITH_TIMEOUT(hosts->hasRead(dead), 30000);
        QTRY_VERIFY(hosts->hostSection(dead) && hosts->hostSection(dead)->findChild<QLabel *>(QStringLiteral("hostFailure")));
    }

    void aHostThatCannotBeReachedSaysWhyAndTriesAgain()
    {
        LibraryFixture fixture;
        const QString dead = deadSocketURI(fixture.home.path());
        LibvirtConnectionList().add(QStringLiteral("Gone"), dead);
        AppState state(fixture.makeManager());
        LibraryFixture::load(state.vmManager());
        VMListView list(&state, nullptr);
        list.show();
        LibvirtHostDomainsView *hosts = list.hostDomainsView();
        QTRY_VERIFY_WITH_TIMEOUT(hosts->hasRead(dead), 30000);
        QTRY_VERIFY(hosts->hostSection(dead) && hosts->hostSection(dead)->findChild<QLabel *>(QStringLiteral("hostFailure")));
        QCOMPARE(hosts->hostSection(dead)->findChild<QLabel *>(QStringLiteral("hostFailure"))->text(),
                 QStringLiteral("The libvirt daemon on this computer is not running."));
        QTest::mouseClick(hosts->hostSection(dead)->findChild<QPushButton *>(QStringLiteral("readHostAgain")), Qt::LeftButton);
        QVERIFY(!hosts->hasRead(dead));
        QTRY_VERIFY_WITH_TIMEOUT(hosts->hasRead(dead), 30000);

        // Only the library's own section shows hosts; no connections, no section.
        state.setSelectedSection(SidebarSection::running);
        QVERIFY(!hosts->isVisible());
        state.setSelectedSection(SidebarSection::virtualMachines);
        QVERIFY(hosts->isVisible());
        hosts->connections()->remove(dead);
        QVERIFY(!hosts->isVisible());
    }

private:
    // Defines a small powered-off ARM64 domain with this title; returns its UUID.
    static QUuid define(const QString &title)
    {
        const QUuid uuid = QUuid::createUuid();
        QTemporaryFile file;
        if (!file.open()) {
            return {};
        }
        const QString xml =
            QStringLiteral("<domain type='qemu'><name>%1</name><uuid>%2</uuid><title>%3</title>"
                           "<memory unit='MiB'>384</memory><vcpu>2</vcpu>"
                           "<os><type arch='aarch64' machine='virt'>hvm</type></os>"
                           "<devices><video><model type='virtio' heads='1'><resolution x='1280' y='800'/></model>"
                           "</video></devices></domain>")
                .arg(LibvirtTestDaemon::domainPrefix() + uuid.toString(QUuid::Id128).left(8),
                     uuid.toString(QUuid::WithoutBraces), title);
        file.write(xml.toUtf8());
        file.flush();
        int code = 0;
        const QString out = LibvirtTestDaemon::virsh({QStringLiteral("define"), file.fileName()}, &code);
        if (code != 0) {
            qWarning("virsh define failed: %s", qPrintable(out));
            return {};
        }
        return uuid;
    }

    LibvirtTestDaemon m_daemon;
};

CALVORA_TEST(LibvirtLibraryTest);
#include "tst_LibvirtLibrary.moc"
