#include "TestFiles.h"
#include "LibraryFixture.h"
#include "TestRegistry.h"

#include "AsyncTest.h"
#include "FakeQMPServer.h"
#include "QEMUTestSupport.h"

#include "ui/AppState.h"
#include "models/VirtualMachine.h"
#include "qemu/FirmwareBootProblem.h"
#include "ui/VMConsoleView.h"
#include "ui/VMSettingsView.h"
#include "virtualization/backend/QEMUBackendController.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

using namespace calvora;
using namespace calvora::test;

namespace {

// A library with a Windows VM (QEMU back end) and a Linux VM, over fake controllers.
struct SettingsLibrary {
    LibraryFixture fixture;
    std::unique_ptr<AppState> state;
    VirtualMachine *windows = nullptr;
    VirtualMachine *linux = nullptr;

    SettingsLibrary()
    {
        const VMConfiguration win = fixture.addBundle("Win", GuestOperatingSystem::windows11ARM64);
        const VMConfiguration tux = fixture.addBundle("Tux");
        // QEMU as installed here, so the manager lets a Windows VM start (on a fake controller).
        state = std::make_unique<AppState>(fixture.makeManager(true));
        LibraryFixture::load(state->vmManager());
        windows = state->vmManager()->library().virtualMachine(win.id);
        linux = state->vmManager()->library().virtualMachine(tux.id);
    }

    // config.json of the VM as it is on disk.
    QJsonObject storedConfiguration(const VirtualMachine *vm) const
    {
        return QJsonDocument::fromJson(readBytes(vm->configuration().configFilePath())).object();
    }
};

// Clicks the button named `text` of the open question; false when there is none.
bool answer(QMessageBox *box, const QString &text)
{
    if (!box) {
        return false;
    }
    for (QAbstractButton *button : box->buttons()) {
        if (button->text() == text) {
            button->click();
            return true;
        }
    }
    return false;
}

} // namespace

// The Secure Boot setting in a VM's settings, and the console's sentence when the firmware refuses
// to start a system.
class SecureBootViewsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void checkboxOnlyWhilePoweredOff()
    {
        SettingsLibrary library;
        VMSettingsView windows(library.windows, library.state.get());
        windows.show();
        QVERIFY(windows.secureBootCheckBox()->isVisible());
        QCOMPARE(windows.secureBootCheckBox()->text(), QString("Secure Boot"));
        QVERIFY(windows.secureBootCheckBox()->isChecked()); // a bundle without the key: on, as before
        QVERIFY(windows.secureBootCheckBox()->isEnabled());
        QVERIFY(windows.secureBootNote()->isVisible());
        QVERIFY(windows.secureBootNote()->text().contains("not signed"));

        VMSettingsView linux(library.linux, library.state.get());
        linux.show();
        QVERIFY(linux.secureBootCheckBox()->isVisible());
        QVERIFY(!linux.secureBootCheckBox()->isChecked()); // the hypervisor layer's bundles: off, as before

        // Disabled in every state but powered off (or failed), and while anything else is under way.
        for (const VMState state : {VMState::starting, VMState::running, VMState::paused, VMState::stopping}) {
            library.windows->setState(state);
            QVERIFY2(!windows.secureBootCheckBox()->isEnabled(), qPrintable(displayName(state)));
        }
        library.windows->setState(VMState::error);
        QVERIFY(windows.secureBootCheckBox()->isEnabled());
        library.windows->setOperationInProgress(true);
        QVERIFY(!windows.secureBootCheckBox()->isEnabled());
        library.windows->setOperationInProgress(false);
        library.windows->setState(VMState::poweredOff);
        QVERIFY(windows.secureBootCheckBox()->isEnabled());

        // A VM started through the manager (its controller running) turns it off as well.
        if (!QEMUDependencyService().status().isReady()) {
            QSKIP("QEMU is not installed, so a Windows VM cannot start");
        }
        runAsync(library.state->vmManager()->lifecycle().start(library.windows));
        QCOMPARE(library.windows->state(), VMState::running);
        QVERIFY(!windows.secureBootCheckBox()->isEnabled());
        runAsync(library.state->vmManager()->lifecycle().stop(library.windows));
        QVERIFY(windows.secureBootCheckBox()->isEnabled());
    }

    void changingSecureBootAsksAndMakesFreshFirmwareSettings()
    {
        SettingsLibrary library;
        VirtualMachine *vm = library.windows;
        const QString uefiVars = vm->configuration().uefiVarsPath();
        QVERIFY(writeBytes(uefiVars, "variables with enrolled keys and boot entries"));
        VMSettingsView form(vm, library.state.get());
        form.show();

        // Cancel: nothing saved, nothing removed, the form keeps its edits.
        form.secureBootCheckBox()->click();
        QVERIFY(!form.secureBootCheckBox()->isChecked());
        form.cpuStepper()->setValue(2);
        QTest::mouseClick(form.saveButton(), Qt::LeftButton);
        QMessageBox *question = form.secureBootConfirmation();
        QVERIFY(question && question->isVisible());
        QCOMPARE(question->text(), QString("Turn off Secure Boot for “Win”?"));
        QVERIFY(question->informativeText().contains("boot entries"));
        QVERIFY(answer(question, "Cancel"));
        QVERIFY(spinUntil([&] { return !form.secureBootConfirmation(); }));
        QVERIFY(!library.storedConfiguration(vm).contains("secureBoot"));
        QCOMPARE(library.storedConfiguration(vm).value("cpuCount").toInt(), 4);
        QVERIFY(vm->configuration().secureBootEnabled());
        QCOMPARE(readBytes(uefiVars), QByteArray("variables with enrolled keys and boot entries"));
        QVERIFY(!form.secureBootCheckBox()->isChecked());
        QCOMPARE(form.cpuStepper()->value(), 2);

        // Turn Off: the choice and the other edits are saved; the variables go, so the next start
        // makes them from the template of the firmware without Secure Boot.
        QTest::mouseClick(form.saveButton(), Qt::LeftButton);
        QVERIFY(answer(form.secureBootConfirmation(), "Turn Off"));
        QVERIFY(spinUntil([&] { return !form.secureBootConfirmation(); }));
        QCOMPARE(library.storedConfiguration(vm).value("secureBoot"), QJsonValue(false));
        QCOMPARE(library.storedConfiguration(vm).value("cpuCount").toInt(), 2);
        QCOMPARE(vm->configuration().secureBoot, std::optional<bool>(false));
        QVERIFY(!QFileInfo::exists(uefiVars));
        QCOMPARE(form.saveMessage(), std::optional<QString>("Saved."));

        // Saving again without a change asks nothing.
        QVERIFY(writeBytes(uefiVars, "variables without keys"));
        QTest::mouseClick(form.saveButton(), Qt::LeftButton);
        QVERIFY(!form.secureBootConfirmation());
        QCOMPARE(readBytes(uefiVars), QByteArray("variables without keys"));

        // On again, asked the other way round.
        form.secureBootCheckBox()->click();
        QTest::mouseClick(form.saveButton(), Qt::LeftButton);
        QCOMPARE(form.secureBootConfirmation()->text(), QString("Turn on Secure Boot for “Win”?"));
        QVERIFY(answer(form.secureBootConfirmation(), "Turn On"));
        QVERIFY(spinUntil([&] { return !form.secureBootConfirmation(); }));
        QCOMPARE(library.storedConfiguration(vm).value("secureBoot"), QJsonValue(true));
        QVERIFY(!QFileInfo::exists(uefiVars));
    }

    // A save that fails (here config.json cannot be replaced) changes nothing: the setting stays and
    // so do the variables with the guest's boot entries; once the save can succeed they go.
    void aFailedSaveKeepsTheFirmwareVariables()
    {
        SettingsLibrary library;
        VirtualMachine *vm = library.windows;
        const QString uefiVars = vm->configuration().uefiVarsPath();
        const QString config = vm->configuration().configFilePath();
        QVERIFY(writeBytes(uefiVars, "variables with enrolled keys and boot entries"));
        const QByteArray stored = readBytes(config);
        QVERIFY(QFile::remove(config) && QDir().mkdir(config));
        VMSettingsView form(vm, library.state.get());
        form.show();
        form.secureBootCheckBox()->click();
        QTest::mouseClick(form.saveButton(), Qt::LeftButton);
        QVERIFY(answer(form.secureBootConfirmation(), "Turn Off"));
        QVERIFY(spinUntil([&] { return library.state->errorMessage().has_value(); }));
        QCOMPARE(readBytes(uefiVars), QByteArray("variables with enrolled keys and boot entries"));
        QVERIFY(vm->configuration().secureBootEnabled());
        QCOMPARE(form.saveMessage(), std::nullopt);
        QVERIFY(!form.secureBootCheckBox()->isChecked()); // the edit waits for another try

        library.state->setErrorMessage(std::nullopt);
        QVERIFY(QDir().rmdir(config) && writeBytes(config, stored));
        QTest::mouseClick(form.saveButton(), Qt::LeftButton);
        QVERIFY(answer(form.secureBootConfirmation(), "Turn Off"));
        QVERIFY(spinUntil([&] { return form.saveMessage().has_value(); }));
        QCOMPARE(library.storedConfiguration(vm).value("secureBoot"), QJsonValue(false));
        QVERIFY(!QFileInfo::exists(uefiVars));
    }

    void aVMThatStartedWhileAskedKeepsItsSettings()
    {
        SettingsLibrary library;
        VirtualMachine *vm = library.windows;
        const QString uefiVars = vm->configuration().uefiVarsPath();
        QVERIFY(writeBytes(uefiVars, "in use"));
        VMSettingsView form(vm, library.state.get());
        form.show();
        form.secureBootCheckBox()->click();
        QTest::mouseClick(form.saveButton(), Qt::LeftButton);
        QVERIFY(form.secureBootConfirmation());
        if (!QEMUDependencyService().status().isReady()) {
            QSKIP("QEMU is not installed, so a Windows VM cannot start");
        }
        runAsync(library.state->vmManager()->lifecycle().start(vm));
        QCOMPARE(vm->state(), VMState::running);
        QVERIFY(answer(form.secureBootConfirmation(), "Turn Off"));
        QVERIFY(spinUntil([&] { return !form.secureBootConfirmation(); }));
        QCOMPARE(library.state->errorMessage(),
                 std::optional<QString>("Shut down “Win” before changing its Secure Boot setting."));
        QVERIFY(!library.storedConfiguration(vm).contains("secureBoot"));
        QCOMPARE(readBytes(uefiVars), QByteArray("in use"));
        runAsync(library.state->vmManager()->lifecycle().stop(vm));
    }

    // The console of a QEMU VM: what the firmware writes to the serial log (here written by the test
    // while a stand-in QEMU runs) appears under the control bar as a sentence pointing to the setting.
    void consoleSaysWhyTheFirmwareStartedNothing()
    {
        LibraryFixture fixture;
        FakeQEMUInstallation tools(fixture.home.path() + "/root", fakeQEMUScript("exec sleep 120\n"));
        if (!tools.isReady()) {
            QSKIP("QEMU, swtpm or the UEFI firmware is not installed");
        }
        const QString marker = fixture.home.path();
        ChildReaper reaper(marker);
        VMConfiguration configuration = fixture.addBundle("Win", GuestOperatingSystem::windows11ARM64);
        configuration.vncPort = freeLoopbackPort();
        VMStorage(fixture.root()).save(configuration);
        const QEMUDependencyService service = tools.service();
        fixture.controllerFactory = [service](VMBackendType) -> VMBackendController * {
            return new QEMUBackendController(service);
        };
        AppState state(fixture.makeManager(true));
        LibraryFixture::load(state.vmManager());
        VirtualMachine *vm = state.vmManager()->library().virtualMachine(configuration.id);
        QVERIFY(vm);
        VMConsoleView console(vm->id(), &state);
        console.resize(1000, 700);
        console.show();
        QVERIFY(QTest::qWaitForWindowExposed(&console));
        QVERIFY(!console.noticeLabel()->isVisible());

        auto *controller = qobject_cast<QEMUBackendController *>(state.vmManager()->lifecycle().ensureController(vm));
        QVERIFY(controller);
        controller->configure(vm->configuration(), VMBuildMode::normalBoot, std::nullopt);
        controller->run().quitWaitMs = 200;
        StandInRunServer server(controller->run());
        const auto started = runAsync(controller->start(), 30000);
        QCOMPARE(QString::fromStdString(started.errorText()), QString());
        QCOMPARE(vm->state(), VMState::running);
        QVERIFY(!console.noticeLabel()->isVisible());

        QVERIFY(writeBytes(configuration.serialLogPath(),
                          "BdsDxe: failed to load Boot0001 \"UEFI QEMU QEMU USB HARDDRIVE 1-0000:00:01.0-1\" from "
                          "PciRoot(0x0)/Pci(0x1,0x0)/USB(0x0,0x0): Access Denied\r\n"
                          "BdsDxe: No bootable option or device was found.\r\n"));
        QVERIFY(spinUntil([&] { return console.noticeLabel()->isVisible(); }, 10000));
        QCOMPARE(console.noticeLabel()->text(),
                 QString("The firmware refused to start the installation image because it is not signed for Secure "
                         "Boot. Turn off Secure Boot in the VM's settings to start it."));
        // Full screen shows the guest alone; the sentence comes back with the bar.
        console.setFullScreenMode(true);
        QVERIFY(!console.noticeLabel()->isVisible());
        console.setFullScreenMode(false);
        QVERIFY(console.noticeLabel()->isVisible());

        // Still said once the VM is off, where the user goes to the settings.
        runAsync(state.vmManager()->lifecycle().stop(vm), 30000);
        QCOMPARE(vm->state(), VMState::poweredOff);
        QVERIFY(console.noticeLabel()->isVisible());
        // The next start begins without it.
        QVERIFY(QFile::remove(configuration.serialLogPath()));
        controller->configure(vm->configuration(), VMBuildMode::normalBoot, std::nullopt);
        QCOMPARE(QString::fromStdString(runAsync(controller->start(), 30000).errorText()), QString());
        QVERIFY(!console.noticeLabel()->isVisible());
        runAsync(state.vmManager()->lifecycle().stop(vm), 30000);
    }
};

CALVORA_TEST(SecureBootViewsTest);
#include "tst_SecureBootViews.moc"
