#include "TestRegistry.h"
#include "LibraryFixture.h"

#include "ui/AppState.h"
#include "app/CalvoraApp.h"
#include "models/VirtualMachine.h"
#include "ui/VMCardView.h"
#include "ui/components/VMStateBadge.h"

#include <QAction>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTest>

using namespace calvora;
using namespace calvora::test;

namespace {

// A back end whose guest can power itself off.
class SelfEndingController : public FakeController {
public:
    void powerOffByItself() { guestEnded(std::nullopt); }
};

} // namespace

// A guest that ends without any request is shown at once by the library card and the menus.
class LibraryFollowsTheGuestTest : public QObject {
    Q_OBJECT
    using Command = CalvoraApp::Command;

private Q_SLOTS:
    void controllerSideStopShowsPoweredOffOnTheCardAndInTheMenu()
    {
        LibraryFixture fixture;
        fixture.addBundle("Alpha");
        QPointer<SelfEndingController> controller;
        fixture.controllerFactory = [&controller](VMBackendType) -> VMBackendController * {
            controller = new SelfEndingController;
            return controller.data();
        };
        CalvoraApp app(fixture.makeManager());
        app.show();
        VMManager *manager = app.appState()->vmManager();
        QVERIFY(spinUntil([&] { return manager->library().virtualMachines().size() == 1; }));
        VirtualMachine *vm = manager->library().virtualMachines().constFirst();
        app.appState()->setSelectedVMID(vm->id());
        QVERIFY(runAsync(manager->lifecycle().start(vm)).finished);
        QVERIFY(controller);

        // The card the grid shows for this VM (it makes cards for the rows on screen).
        VMCardView *card = nullptr;
        QVERIFY(spinUntil([&] {
            for (VMCardView *candidate : app.mainWindow()->findChildren<VMCardView *>()) {
                if (candidate->vm() == vm && candidate->isVisible()) {
                    card = candidate;
                }
            }
            return card != nullptr;
        }));
        const auto *badge = card->findChild<VMStateBadge *>();
        // Badge, Start Stop Pause on the card, then Start Stop Pause Resume in the menu.
        const auto shown = [&] {
            QString flags;
            for (const char *name : {"Start", "Force Stop", "Pause"}) {
                flags += card->button(name)->isEnabled() ? '1' : '0';
            }
            flags += ' ';
            for (Command command : {Command::start, Command::stop, Command::pause, Command::resume}) {
                flags += app.action(command)->isEnabled() ? '1' : '0';
            }
            return badge->text() + ' ' + flags;
        };
        QCOMPARE(shown(), QString("Running 011 0110"));

        controller->powerOffByItself();
        QCOMPARE(shown(), QString("Powered Off 100 1000"));
    }
};

CALVORA_TEST(LibraryFollowsTheGuestTest);
#include "tst_LibraryFollowsTheGuest.moc"
