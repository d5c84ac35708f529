#pragma once

#include <QPointer>
#include <QTimer>
#include <QAbstractButton>
#include <QMessageBox>
#include "ui/components/ForceStopConfirmation.h"

#include "AsyncTest.h"
#include "TestSupport.h"

#include "models/VMConfiguration.h"
#include "models/VMStorage.h"
#include "host/HypervisorCapabilities.h"
#include "host/QEMUDependencyService.h"
#include "host/SystemInfoService.h"
#include "host/CalvoraError.h"
#include "ui/AppState.h"
#include "ui/WindowRouter.h"
#include "virtualization/VMManager.h"
#include "virtualization/backend/VMBackendController.h"
#include "base/AsyncWait.h"

#include <QFile>
#include <QTemporaryDir>

#include <memory>

// A library on disk in a temporary HOME, and a manager over it, for the window tests.
namespace calvora::test {

// A back end whose operations succeed at once, unless `stopFailure` is set: then stop() fails with it.
class FakeController : public VMBackendController {
public:
    VMBackendType backendType() const override { return VMBackendType::qemu; }
    QCoro::Task<VMDisplaySocket> openDisplaySocket() override
    {
        throw CalvoraError::internalError(QStringLiteral("This back end shows no display."));
        co_return {};
    }
    void configure(const VMConfiguration &, VMBuildMode, std::optional<QUrl>) override {}
    QCoro::Task<> start() override { co_await performLifecycleOperation(VMState::running, [] { return waitWhileHeld(); }); }
    QCoro::Task<> stop() override
    {
        if (stopFailure) {
            throw CalvoraError::internalError(*stopFailure);
        }
        co_await performLifecycleOperation(VMState::poweredOff, [] { return succeed(); });
    }
    QCoro::Task<> pause() override { co_await performPause(true, [] { return succeed(); }); }
    QCoro::Task<> resume() override { co_await performResume(true, [] { return succeed(); }); }

    inline static std::optional<QString> stopFailure;
    // While true, a start stays under way.
    inline static bool holdStarts = false;

    // The guest's answer to the power key: it powers off at once, unless ignoring it. Counts resets.
    inline static bool ignorePowerKey = false;
    inline static int resets = 0;

protected:
    QCoro::Task<> cleanUpAfterFailure() override { co_return; }
    QString lifecycleErrorPrefix() const override { return QStringLiteral("VM lifecycle error: "); }
    QCoro::Task<> requestGuestPowerOff() override
    {
        if (!ignorePowerKey) {
            QPointer<FakeController> self(this);
            QTimer::singleShot(0, this, [self] {
                if (self) {
                    self->guestEnded(std::nullopt);
                }
            });
        }
        co_return;
    }
    QCoro::Task<> requestGuestReset() override
    {
        ++resets;
        co_return;
    }

private:
    static QCoro::Task<> succeed() { co_return; }
    static QCoro::Task<> waitWhileHeld()
    {
        while (holdStarts) {
            co_await delay(20);
        }
    }
};

// Answers the Force Stop question open over `parent` with the button named `choice` ("Force Stop" or
// "Cancel"), once it shows. False when no question showed.
inline bool answerForceStop(QWidget *parent, const QString &choice)
{
    QMessageBox *question = nullptr;
    if (!spinUntil([&] { return (question = ForceStopConfirmation::openQuestion(parent)) != nullptr; }, 5000)) {
        return false;
    }
    for (QAbstractButton *button : question->buttons()) {
        if (button->text() == choice) {
            button->click();
            return spinUntil([&] { return !ForceStopConfirmation::openQuestion(parent); }, 5000);
        }
    }
    return false;
}

struct LibraryFixture {
    ScopedHome home;
    QTemporaryDir emptyPrefix;

    // Makes the controllers of makeManager() when set (and realControllers is false).
    VMBackendFactory::Maker controllerFactory;
    // The host makeManager() describes: 1 … 8 CPUs, 128 MiB … 16 GiB unless set.
    std::shared_ptr<const hypervisor::HypervisorCapabilities> capabilities;

    QString root() const { return home.storageRoot(); }

    // A manager over root(): 1 … 8 CPUs, 128 MiB … 16 GiB (or `capabilities`); QEMU found as installed on the host or, with
    // qemuFound false, looked for where nothing is; fake controllers (or controllerFactory's) unless
    // realControllers.
    std::unique_ptr<VMManager> makeManager(bool qemuFound = false, bool realControllers = false)
    {
        VMManager::Dependencies deps;
        deps.storage = VMStorage(root());
        deps.hypervisorCapabilities =
            capabilities ? capabilities
                         : std::make_shared<hypervisor::FixedHypervisorCapabilities>(true, 1, 8, 128ULL << 20, 16 * kGiB);
        deps.systemInfoService = SystemInfoService(deps.hypervisorCapabilities);
        deps.qemuDependencyService =
            qemuFound ? QEMUDependencyService() : QEMUDependencyService(QStringList{QStringLiteral("/nowhere")}, emptyPrefix.path());
        if (!realControllers) {
            deps.controllerFactory = controllerFactory ? controllerFactory
                                                       : [](VMBackendType) -> VMBackendController * { return new FakeController; };
        }
        return std::make_unique<VMManager>(std::move(deps));
    }

    // Writes a bundle named `name` under root() and returns its record.
    VMConfiguration addBundle(const QString &name, GuestOperatingSystem guest = GuestOperatingSystem::linuxARM64,
                              quint64 memory = 8 * kGiB, quint64 disk = 64 * kGiB, qint64 cpus = 4)
    {
        VMConfiguration configuration = VMConfiguration::defaultConfiguration(name, guest);
        configuration.storageDirectory = VMConfiguration::bundleDirectoryURL(QUrl::fromLocalFile(root() + "/"), name);
        configuration.memorySizeBytes = memory;
        configuration.diskSizeBytes = disk;
        configuration.cpuCount = cpus;
        VMStorage(root()).save(configuration);
        // A small disk image, so its usage can be measured.
        QFile image(configuration.diskPath());
        if (image.open(QIODevice::WriteOnly)) {
            image.write(QByteArray(64 * 1024, 'x'));
        }
        return configuration;
    }

    // Loads the library of root() into the manager.
    static void load(VMManager *manager) { runAsync(manager->library().loadVirtualMachines()); }
};

// A loaded library of bundles with these names, with the application state over it and a router,
// for the window tests.
struct LoadedLibrary {
    LibraryFixture fixture;
    std::unique_ptr<AppState> state;
    WindowRouter router;

    explicit LoadedLibrary(const QStringList &names = {}, bool qemuFound = false)
    {
        for (const QString &name : names) {
            fixture.addBundle(name);
        }
        state = std::make_unique<AppState>(fixture.makeManager(qemuFound));
        LibraryFixture::load(state->vmManager());
    }
    VirtualMachine *vm(int index) const { return state->vmManager()->library().virtualMachines().at(index); }
};

} // namespace calvora::test
