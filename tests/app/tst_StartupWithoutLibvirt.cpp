#include "TestRegistry.h"
#include "TestSupport.h"
#include "LibraryFixture.h"

#include "ui/AppState.h"
#include "app/CalvoraApp.h"
#include "libvirt/LibvirtApi.h"
#include "models/VirtualMachine.h"
#include "virtualization/VMManager.h"

#include <QFile>
#include <QTest>

using namespace calvora;
using namespace calvora::test;

namespace {

// The shared libraries mapped into this process whose file name contains `name`.
QStringList mappedLibraries(const QString &name)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) {
        return {QStringLiteral("(/proc/self/maps unreadable)")};
    }
    QStringList found;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QString path = QString::fromLocal8Bit(line.mid(line.indexOf('/')));
        if (line.contains('/') && path.section(QLatin1Char('/'), -1).contains(name) && !found.contains(path)) {
            found.append(path);
        }
    }
    return found;
}

} // namespace

class StartupWithoutLibvirtTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Opening the window over a library that holds a VM of a libvirt host scans and shows that VM
    // without loading libvirt: the library is loaded only when a connection is opened.
    void startingWithALibvirtVMLeavesLibvirtUnloaded()
    {
        if (!isRunningAlone()) {
            // In a process of its own, so no earlier test of this executable has loaded libvirt.
            const QByteArray failure =
                runAlone("StartupWithoutLibvirtTest", "startingWithALibvirtVMLeavesLibvirtUnloaded");
            QVERIFY2(failure.isEmpty(), failure.constData());
            return;
        }

        QVERIFY2(mappedLibraries(QStringLiteral("libvirt")).isEmpty(),
                 qPrintable(mappedLibraries(QStringLiteral("libvirt")).join(QLatin1Char(' '))));
        LibraryFixture fixture;
        fixture.addBundle(QStringLiteral("Here"));
        VMConfiguration remote = fixture.addBundle(QStringLiteral("On the server"));
        remote.backend = VMBackendType::libvirt;
        remote.libvirtConnectionURI = QStringLiteral("qemu+ssh://admin@build.example/system");
        remote.libvirtDomainUUID = QUuid::createUuid();
        VMStorage(fixture.root()).save(remote);

        CalvoraApp app(fixture.makeManager(false, true));
        app.show();
        VMManager *manager = app.appState()->vmManager();
        QVERIFY(spinUntil([&] { return manager->library().hasLoadedLibrary() && manager->library().virtualMachines().size() == 2; }));
        QVERIFY(std::any_of(manager->library().virtualMachines().cbegin(), manager->library().virtualMachines().cend(),
                            [](VirtualMachine *vm) { return vm->configuration().backend == VMBackendType::libvirt; }));
        // Whatever the window does once the library has loaded has run too.
        deliverQueuedEvents();

        QVERIFY(!isLibvirtLoaded());
        const QStringList mapped = mappedLibraries(QStringLiteral("libvirt"));
        QVERIFY2(mapped.isEmpty(), qPrintable(mapped.join(QLatin1Char(' '))));
    }
};

CALVORA_TEST(StartupWithoutLibvirtTest);
#include "tst_StartupWithoutLibvirt.moc"
