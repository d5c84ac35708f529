// Renders Calvora's main windows offscreen and writes them as PNG files. Each scene gets a HOME and a
// library of its own inside a temporary directory, so nothing of the user's is read or changed.

#include "app/AppState.h"
#include "app/CalvoraApp.h"
#include "models/VMConfiguration.h"
#include "models/VMStorage.h"
#include "models/VirtualMachine.h"
#include "ui/ContentView.h"
#include "virtualization/VMManager.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

using namespace calvora;

namespace {

QString outputDirectory;
QString baseHome;

void spin(int milliseconds = 200)
{
    QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

bool spinUntil(const std::function<bool()> &predicate, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!predicate() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return predicate();
}

void save(QWidget *widget, const QString &name)
{
    spin();
    const QString path = outputDirectory + QLatin1Char('/') + name;
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        std::exit(1);
    }
    std::printf("%s\n", qPrintable(path));
}

// A fresh HOME for one scene; the storage root lives inside it.
QString useHome(const QString &scene)
{
    const QString home = baseHome + QLatin1Char('/') + scene;
    QDir().mkpath(home);
    qputenv("HOME", QFile::encodeName(home));
    return VMConfiguration::defaultStoragePath();
}

VMConfiguration addBundle(const QString &root, const QString &name, GuestOperatingSystem guest, qint64 cpus,
                          quint64 memory, quint64 disk)
{
    VMConfiguration configuration = VMConfiguration::defaultConfiguration(name, guest);
    configuration.storageDirectory = VMConfiguration::bundleDirectoryURL(QUrl::fromLocalFile(root + "/"), name);
    configuration.cpuCount = cpus;
    configuration.memorySizeBytes = memory;
    configuration.diskSizeBytes = disk;
    VMStorage(root).save(configuration);
    QFile image(configuration.diskPath());
    if (image.open(QIODevice::WriteOnly)) {
        image.resize(qint64(disk));
    }
    return configuration;
}

void showMainWindow(CalvoraApp &app, int expectedVMs)
{
    app.mainWindow()->resize(1280, 820);
    app.show();
    spinUntil([&] { return app.appState()->vmManager()->virtualMachines().size() == expectedVMs; });
}

void emptyLibrary()
{
    useHome(QStringLiteral("empty"));
    CalvoraApp app;
    showMainWindow(app, 0);
    save(app.mainWindow(), QStringLiteral("library-empty.png"));
}

void library()
{
    const QString root = useHome(QStringLiteral("library"));
    addBundle(root, QStringLiteral("Windows 11"), GuestOperatingSystem::windows11ARM64, 4, 8 * kGiB, 128 * kGiB);
    VMConfiguration ubuntu =
        addBundle(root, QStringLiteral("Ubuntu 24.04"), GuestOperatingSystem::linuxARM64, 4, 4 * kGiB, 64 * kGiB);
    VMConfiguration debian =
        addBundle(root, QStringLiteral("Debian 12"), GuestOperatingSystem::linuxARM64, 2, 4 * kGiB, 32 * kGiB);
    debian.installationMediaPath = root + QStringLiteral("/debian-12-arm64-netinst.iso");
    debian.installationMediaType = InstallationMediaType::iso;
    VMStorage(root).save(debian);
    Q_UNUSED(ubuntu);

    CalvoraApp app;
    showMainWindow(app, 3);
    AppState *state = app.appState();
    VMManager *manager = state->vmManager();
    // Sorted by name: Debian 12, Ubuntu 24.04, Windows 11. The states are staged for the picture.
    VirtualMachine *debianVM = manager->virtualMachines().at(0);
    VirtualMachine *ubuntuVM = manager->virtualMachines().at(1);
    VirtualMachine *windowsVM = manager->virtualMachines().at(2);
    debianVM->setInstallationState(VMInstallationState::ready);
    debianVM->setActualDiskUsageBytes(std::nullopt);
    ubuntuVM->setInstallationState(VMInstallationState::completed);
    ubuntuVM->setState(VMState::paused);
    ubuntuVM->setActualDiskUsageBytes(9'630'000'000ULL);
    windowsVM->setInstallationState(VMInstallationState::completed);
    windowsVM->setState(VMState::running);
    windowsVM->setActualDiskUsageBytes(31'400'000'000ULL);
    state->setSelectedVMID(windowsVM->id());
    save(app.mainWindow(), QStringLiteral("library.png"));

    // The settings form of a powered-off VM.
    ubuntuVM->setState(VMState::poweredOff);
    state->setSelectedVMID(ubuntuVM->id());
    state->setSelectedSection(SidebarSection::settings);
    app.mainWindow()->resize(1280, 920);
    save(app.mainWindow(), QStringLiteral("vm-settings.png"));

    // The application settings window.
    app.openAppSettings();
    app.appSettingsWindow()->resize(720, 1000);
    save(app.appSettingsWindow(), QStringLiteral("app-settings.png"));

    for (VirtualMachine *vm : manager->virtualMachines()) {
        vm->setState(VMState::poweredOff);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Calvora"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: calvora-screenshots <output directory>\n");
        return 2;
    }
    outputDirectory = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outputDirectory);
    QTemporaryDir homes;
    if (!homes.isValid()) {
        std::fprintf(stderr, "could not create a temporary directory\n");
        return 1;
    }
    baseHome = homes.path();

    emptyLibrary();
    library();
    return 0;
}
