/*
 * Checks which commands on a VM are enabled in which situation, and that the menu, the card and
 * the console agree about it. A table of states, busy flags and installation states fixes the
 * expected sets for the shared action object; a later test only compares the places with each
 * other, so it leans on that table for what is right. The tests change the VM after the actions or
 * views were attached to it, which means that these have to follow its changes by themselves.
 * Commands that only open something are checked through the router's signals and the application
 * state.
 */
#include "LibraryFixture.h"
#include "TestRegistry.h"

#include "app/MainMenu.h"
#include "models/VirtualMachine.h"
#include "ui/AppState.h"
#include "ui/VMActions.h"
#include "ui/VMConsoleView.h"
#include "ui/WindowRouter.h"
#include "ui/VMCardView.h"

#include <QAction>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace calvora;
using namespace calvora::test;

namespace {

// A library with one VM, "Alpha".
struct Library : LoadedLibrary {
    Library() : LoadedLibrary({"Alpha"}) {}
    // Hides the inherited function that takes an index, which is why the call names the base.
    VirtualMachine *vm() const { return LoadedLibrary::vm(0); }
};

QString nameOf(VMAction action)
{
    static const QMap<VMAction, QString> names{
        {VMAction::install, "install"},     {VMAction::start, "start"},
        {VMAction::shutDown, "shutDown"},   {VMAction::restart, "restart"},
        {VMAction::forceStop, "forceStop"}, {VMAction::pause, "pause"},
        {VMAction::resume, "resume"},       {VMAction::finishInstall, "finishInstall"},
        {VMAction::console, "console"},     {VMAction::settings, "settings"},
        {VMAction::snapshots, "snapshots"}, {VMAction::clone, "clone"},
        {VMAction::deleteVM, "deleteVM"}};
    // An action absent from the map gives an empty name. If it were enabled, that empty entry
    // would make the comparison of the lists fail.
    return names.value(action);
}

// The names of the enabled actions, in declaration order.
QStringList enabledActions(const VMActions &actions)
{
    QStringList enabled;
    // The order of this loop decides the order of the result, and string lists compare in order,
    // so expected lists have to be written the same way.
    for (VMAction action : VMActions::allActions()) {
        if (actions.action(action)->isEnabled()) {
            enabled << nameOf(action);
        }
    }
    return enabled;
}

// Sets the values one after another, so observers pass through mixtures of the old and the new
// situation. Only what they show at the end is checked.
void putInState(VirtualMachine *vm, VMState state, bool busy, VMInstallationState installation)
{
    // A VM that is not fully installed gets an installation medium first. The path is not taken
    // away again when a later call asks for a completed installation.
    if (installation != VMInstallationState::completed) {
        VMConfiguration configuration = vm->configuration();
        configuration.installationMediaPath = QStringLiteral("/media/install.iso");
        vm->setConfiguration(configuration);
    }
    vm->setInstallationState(installation);
    vm->setState(state);
    vm->setOperationInProgress(busy);
}

} // namespace

// The one set of commands on a VM, and the three places that offer it.
class VMActionsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void enablingFollowsTheStateTheBusyFlagAndTheInstallation_data()
    {
        // The enums travel as plain integers and are cast back in the test, so they need no
        // registration as column types.
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<int>("installation");
        QTest::addColumn<QStringList>("enabled");
        const int installed = int(VMInstallationState::completed);
        // Enabled in each row of the table, busy or not, since these only open something.
        const QStringList viewing{"console", "settings", "snapshots"};
        // Expected only when the VM is not busy and is either powered off or failed.
        const QStringList bundle{"clone", "deleteVM"};
        // Joined in declaration order: start, console, settings, snapshots, clone, deleteVM.
        QTest::newRow("powered off") << int(VMState::poweredOff) << false << installed
                                     << QStringList{"start"} + viewing + bundle;
        QTest::newRow("starting") << int(VMState::starting) << false << installed << viewing;
        QTest::newRow("running") << int(VMState::running) << false << installed
                                 << QStringList{"shutDown", "restart", "forceStop", "pause"} + viewing;
        QTest::newRow("paused") << int(VMState::paused) << false << installed
                                << QStringList{"forceStop", "resume"} + viewing;
        // A guest that was asked to shut down and has not gone yet can still be stopped at once.
        QTest::newRow("stopping") << int(VMState::stopping) << false << installed
                                  << QStringList{"forceStop"} + viewing;
        // A suspended VM can be started like one that is off, but it can be neither cloned nor
        // deleted.
        QTest::newRow("suspended") << int(VMState::suspended) << false << installed << QStringList{"start"} + viewing;
        QTest::newRow("failed") << int(VMState::error) << false << installed << QStringList{"start"} + viewing + bundle;
        for (const VMState state : allCases<VMState>()) {
            // One row per state. The busy flag outweighs the state: a running VM loses its four
            // power commands and keeps the three viewing ones.
            QTest::addRow("busy while %s", qPrintable(rawValue(state))) << int(state) << true << installed << viewing;
        }
        QTest::newRow("ready to install") << int(VMState::poweredOff) << false << int(VMInstallationState::ready)
                                          << QStringList{"install"} + viewing + bundle;
        // Finishing by hand is offered only while the guest is off, and the installation can also
        // be started again.
        QTest::newRow("installing, guest off")
            << int(VMState::poweredOff) << false << int(VMInstallationState::inProgress)
            << QStringList{"install", "finishInstall"} + viewing + bundle;
        // The same set as for an installed VM that is running: once the guest runs, the unfinished
        // installation makes no difference.
        QTest::newRow("installing, guest running")
            << int(VMState::running) << false << int(VMInstallationState::inProgress)
            << QStringList{"shutDown", "restart", "forceStop", "pause"} + viewing;
        QTest::newRow("installing, busy") << int(VMState::poweredOff) << true << int(VMInstallationState::inProgress)
                                          << viewing;
    }
    void enablingFollowsTheStateTheBusyFlagAndTheInstallation()
    {
        QFETCH(int, state);
        QFETCH(bool, busy);
        QFETCH(int, installation);
        QFETCH(QStringList, enabled);
        // A fresh library for each row, so no state is left over from the row before.
        Library library;
        VMActions actions(library.state.get(), &library.router, nullptr);
        actions.setVirtualMachine(library.vm());
        // Changes after the VM was given are followed.
        putInState(library.vm(), VMState(state), busy, VMInstallationState(installation));
        QCOMPARE(enabledActions(actions), enabled);
    }

    void withoutAVMOrWhileWindingDownNothingIsEnabled()
    {
        Library library;
        VMActions actions(library.state.get(), &library.router, nullptr);
        // Before a VM is given, even the viewing actions are disabled.
        QCOMPARE(enabledActions(actions), QStringList());
        actions.setVirtualMachine(library.vm());
        // Proves that something was enabled, so the empty list after the next call means
        // something.
        QVERIFY(actions.action(VMAction::start)->isEnabled());
        actions.disableAll();
        QCOMPARE(enabledActions(actions), QStringList());
        // For good: a later change of the VM enables nothing again.
        library.vm()->setState(VMState::running);
        // Powered off is the state in which start was enabled above, so actions that still
        // followed the VM would show up in the list.
        library.vm()->setState(VMState::poweredOff);
        QCOMPARE(enabledActions(actions), QStringList());
    }

    void viewingActionsAskTheRouter()
    {
        Library library;
        VMActions actions(library.state.get(), &library.router, nullptr);
        actions.setVirtualMachine(library.vm());
        // The spies have to exist before the actions are triggered, as they record only what is
        // emitted after they were made.
        QSignalSpy consoles(&library.router, &WindowRouter::consoleRequested);
        QSignalSpy snapshots(&library.router, &WindowRouter::snapshotsRequested);
        QSignalSpy mainWindow(&library.router, &WindowRouter::mainWindowRequested);
        actions.action(VMAction::console)->trigger();
        actions.action(VMAction::snapshots)->trigger();
        QCOMPARE(consoles.size(), 1);
        // The signal carries the VM's id, from which the receiver has to find the VM.
        QCOMPARE(consoles.first().first().toUuid(), library.vm()->id());
        QCOMPARE(snapshots.size(), 1);
        actions.action(VMAction::settings)->trigger();
        // Settings takes another way than the console: it selects the VM and the settings section
        // in the state, then asks for the main window.
        QCOMPARE(library.state->selectedVMID(), std::optional<QUuid>(library.vm()->id()));
        QCOMPARE(library.state->selectedSection(), SidebarSection::settings);
        // Exactly one request, although the spy also watched the two triggers before; the console
        // and the snapshots do not ask for the main window.
        QCOMPARE(mainWindow.size(), 1);
    }

    // The menu (for the selected VM), the VM's card and its console show the same commands enabled,
    // state after state.
    void menuCardAndConsoleOfferTheSameActions()
    {
        Library library;
        VirtualMachine *vm = library.vm();
        QMainWindow window;
        MainMenu menu(library.state.get(), &library.router, &window);
        // The menu acts on the selected VM, so without this it would have none to follow. The card
        // is given the VM itself and the console its id.
        library.state->setSelectedVMID(vm->id());
        VMCardView card(vm, library.state.get(), &library.router);
        // Card and console have to be shown, since the checks at the end use isVisible, which is
        // false for a button in a window that is not.
        card.show();
        VMConsoleView console(vm->id(), library.state.get());
        console.show();
        using Command = MainMenu::Command;
        // One command as each place knows it. The names differ in part: forceStop is stop in the
        // menu and "Force Stop" on the card.
        struct Place {
            VMAction action;
            Command command;
            QPushButton *card;
            QPushButton *console;
        };
        // The buttons are looked up once and used for all the situations, so the views must keep
        // them and change only how they are shown.
        const QList<Place> places{
            {VMAction::install, Command::install, card.button("Install"), console.installButton()},
            {VMAction::start, Command::start, card.button("Start"), console.startButton()},
            {VMAction::shutDown, Command::shutDown, card.button("Shut Down"), console.shutDownButton()},
            {VMAction::restart, Command::restart, card.button("Restart"), console.restartButton()},
            {VMAction::forceStop, Command::stop, card.button("Force Stop"), console.stopButton()},
            {VMAction::pause, Command::pause, card.button("Pause"), console.pauseButton()},
            {VMAction::resume, Command::resume, card.button("Resume"), console.resumeButton()},
            {VMAction::clone, Command::cloneVM, card.button("Clone…"), console.cloneButton()},
            {VMAction::deleteVM, Command::deleteVM, card.button("Delete…"), console.deleteButton()},
        };
        // All are applied in turn to the same VM, so each one also tests the change from the one
        // before, such as the busy flag being cleared between the fifth and the sixth. The
        // unfinished installation comes last because its medium stays in the configuration.
        const QList<std::tuple<VMState, bool, VMInstallationState>> situations{
            {VMState::poweredOff, false, VMInstallationState::completed},
            {VMState::running, false, VMInstallationState::completed},
            {VMState::paused, false, VMInstallationState::completed},
            {VMState::stopping, false, VMInstallationState::completed},
            {VMState::running, true, VMInstallationState::completed},
            {VMState::error, false, VMInstallationState::completed},
            {VMState::poweredOff, false, VMInstallationState::ready},
        };
        for (const auto &[state, busy, installation] : situations) {
            putInState(vm, state, busy, installation);
            const QString situation = rawValue(state) + (busy ? " busy" : "") + " " + displayName(installation);
            for (const Place &place : places) {
                // The menu serves as the measure for the others. This proves agreement only: if
                // all were wrong in the same way, the table above would have to catch it.
                const bool menuEnabled = menu.action(place.command)->isEnabled();
                const QString what = situation + ": " + nameOf(place.action);
                // Comes before the buttons are used, so a missing one fails with the situation and
                // the command in the message.
                QVERIFY2(place.card && place.console, qPrintable(what));
                QVERIFY2(place.card->isEnabled() == menuEnabled, qPrintable(what + " (card)"));
                QVERIFY2(place.console->isEnabled() == menuEnabled, qPrintable(what + " (console)"));
                QVERIFY2(menu.vmActions()->action(place.action)->isEnabled() == menuEnabled, qPrintable(what));
            }
            // Install is offered (shown) only where it applies.
            QCOMPARE(card.button("Install")->isVisible(), menu.action(Command::install)->isEnabled());
            QCOMPARE(console.installButton()->isVisible(), menu.action(Command::install)->isEnabled());
        }
    }
};

CALVORA_TEST(VMActionsTest);
#include "tst_VMActions.moc"
