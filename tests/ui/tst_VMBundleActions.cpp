/*
 * Drives cloning, deleting and renaming of virtual machines through the widgets a user would
 * touch, and checks the outcome in the loaded library, in the bundle folders and in a temporary
 * trash. Each test builds its own Library, which redirects XDG_DATA_HOME into a temporary home,
 * writes the bundles and then loads them through an AppState. Dialogs are found by object name
 * under the window that opened them, and a cancelled one must be gone before the next step opens
 * another. Operations that run as tasks are awaited before their result is read.
 */
#include "DialogFinder.h"
#include "LibraryFixture.h"
#include "TestRegistry.h"
#include "VMManagerTestSupport.h"

#include "ui/AppState.h"
#include "app/MainMenu.h"
#include "models/VirtualMachine.h"
#include "ui/VMConsoleView.h"
#include "ui/VMListView.h"
#include "ui/VMSettingsView.h"
#include "ui/WindowRouter.h"
#include "ui/VMCardView.h"

#include <QAction>
#include <QDir>
#include <QInputDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>

using namespace calvora;
using namespace calvora::test;

namespace {

// A library in a temporary HOME whose desktop trash is inside that HOME.
struct Library {
    // Members are destroyed in reverse order, so the temporary home has to stay first: the
    // application state that works on its folders must go before it.
    LibraryFixture fixture;
    // This value and the flag below are filled by member initialisers, which run before the
    // constructor body replaces the variable. The flag is needed because qgetenv gives an empty
    // array for an unset variable as well as for an empty one.
    QByteArray previousDataHome = qgetenv("XDG_DATA_HOME");
    bool hadDataHome = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    std::unique_ptr<AppState> state;
    WindowRouter router;

    explicit Library(const QStringList &names)
    {
        // The desktop trash is located through this variable, so it is redirected before a manager
        // exists that could move a bundle there.
        qputenv("XDG_DATA_HOME", (fixture.home.path() + "/.local/share").toLocal8Bit());
        for (const QString &name : names) {
            fixture.addBundle(name);
        }
        // The bundles are on disk before the load, because loading is what turns them into library
        // entries and the tests read the library right after construction.
        state = std::make_unique<AppState>(fixture.makeManager());
        LibraryFixture::load(state->vmManager());
    }
    ~Library()
    {
        // A variable that was unset is removed again rather than left empty, so the next test in
        // the process finds the environment as it was.
        if (hadDataHome) {
            qputenv("XDG_DATA_HOME", previousDataHome);
        } else {
            qunsetenv("XDG_DATA_HOME");
        }
    }
    VMManager *manager() const { return state->vmManager(); }
    // Paths inside a bundle work too: "Alpha.vm/disk.img" gives
    // .local/share/Trash/files/Alpha.vm/disk.img under the home. This counts on the bundle keeping
    // its name in the trash, which a fresh home allows.
    QString trashed(const QString &bundle) const { return fixture.home.path() + "/.local/share/Trash/files/" + bundle; }
    // Hidden folders are listed as well, so a leftover under a dotted name would fail the
    // comparisons. QDir sorts by name unless told otherwise, which lets the tests compare against
    // a list in fixed order.
    QStringList bundles() const { return QDir(fixture.root()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot); }
};


} // namespace

class VMBundleActionsTest : public QObject {
    Q_OBJECT
private slots:
    void cardDeleteAsksByNameAndCancelKeepsEverything()
    {
        Library library({"Alpha", "Beta"});
        VMListView list(library.state.get(), &library.router);
        list.setVirtualMachines(library.manager()->library().virtualMachines());
        list.resize(900, 700);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QCOMPARE(list.cards().size(), 2);
        VMCardView *card = list.cards().constFirst();
        QCOMPARE(card->vm()->name(), QString("Alpha"));
        QPushButton *remove = card->button("Delete…");
        QVERIFY(remove && remove->isEnabled());

        QTest::mouseClick(remove, Qt::LeftButton);
        // The click has returned while the sheet is still open, so the confirmation does not block
        // its caller; the test can look it up and answer it from outside.
        QMessageBox *sheet = visibleDialog<QMessageBox>(&list, "deleteConfirmation");
        QVERIFY(sheet);
        QCOMPARE(sheet->text(), QString("Move “Alpha” to the Trash?"));
        QTest::mouseClick(buttonWithText(sheet, "Cancel"), Qt::LeftButton);
        QVERIFY(dialogGone(&list, "deleteConfirmation"));
        QCOMPARE(library.manager()->library().virtualMachines().size(), 2);
        QCOMPARE(library.bundles(), (QStringList{"Alpha.vm", "Beta.vm"}));

        QTest::mouseClick(remove, Qt::LeftButton);
        sheet = visibleDialog<QMessageBox>(&list, "deleteConfirmation");
        QVERIFY(sheet);
        QTest::mouseClick(buttonWithText(sheet, "Move to Trash"), Qt::LeftButton);
        // Compared without waiting: the entry has to be out of the library by the time the click
        // returns.
        QCOMPARE(library.manager()->library().virtualMachines().size(), 1);
        // The test hands the shortened library to the list itself. The old cards may need a turn
        // of the event loop to go, hence the retry below.
        list.setVirtualMachines(library.manager()->library().virtualMachines());
        QTRY_COMPARE(list.cards().size(), 1);
        QCOMPARE(list.cards().constFirst()->vm()->name(), QString("Beta"));
        QCOMPARE(library.bundles(), QStringList{"Beta.vm"});
        // Looking for a file within the bundle shows that its contents went to the trash along
        // with the folder.
        QVERIFY(QFileInfo::exists(library.trashed("Alpha.vm/disk.img")));
        QVERIFY(!library.state->errorMessage().has_value());
    }

    // The same button goes through three rounds: refusing the name, stopping the copy, and letting
    // a copy finish. The first two must leave one machine, so a count of two in the third means
    // exactly one clone.
    void cardCloneAsksForTheNameAndCancelOfNameOrCopyLeavesNothing()
    {
        Library library({"Alpha"});
        VMListView list(library.state.get(), &library.router);
        list.setVirtualMachines(library.manager()->library().virtualMachines());
        list.resize(900, 700);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QPushButton *clone = list.cards().constFirst()->button("Clone…");
        QVERIFY(clone && clone->isEnabled());

        // Cancel of the name.
        QTest::mouseClick(clone, Qt::LeftButton);
        QInputDialog *ask = visibleDialog<QInputDialog>(&list, "cloneNameDialog");
        QVERIFY(ask);
        QCOMPARE(ask->textValue(), QString("Alpha copy"));
        ask->reject();
        QVERIFY(dialogGone(&list, "cloneNameDialog"));
        QCOMPARE(library.manager()->library().virtualMachines().size(), 1);

        // Cancel of the copy under way.
        QTest::mouseClick(clone, Qt::LeftButton);
        ask = visibleDialog<QInputDialog>(&list, "cloneNameDialog");
        QVERIFY(ask);
        ask->accept();
        auto *progress = list.findChild<QProgressDialog *>("cloneProgress");
        QVERIFY(progress);
        // The dialog shows only after a moment; its Cancel works from the start.
        QPushButton *stop = progress->findChild<QPushButton *>();
        QVERIFY(stop);
        // findChild returns whichever push button it meets first, so the text is checked before
        // the button is used. click() then works even on a button that is not on screen yet.
        QCOMPARE(stop->text(), QString("Cancel"));
        stop->click();
        // The dialog's disappearance marks the end of the cancelled copy. Comparing folders
        // earlier could catch a partial copy that is still being removed.
        QTRY_VERIFY(!list.findChild<QProgressDialog *>("cloneProgress"));
        QCOMPARE(library.manager()->library().virtualMachines().size(), 1);
        QCOMPARE(library.bundles(), QStringList{"Alpha.vm"});
        QVERIFY(!library.state->errorMessage().has_value());

        // A copy under a name of the user's.
        QTest::mouseClick(clone, Qt::LeftButton);
        ask = visibleDialog<QInputDialog>(&list, "cloneNameDialog");
        QVERIFY(ask);
        ask->setTextValue("Second");
        ask->accept();
        QTRY_COMPARE(library.manager()->library().virtualMachines().size(), 2);
        VirtualMachine *copy = library.manager()->library().virtualMachines().constLast();
        QCOMPARE(copy->name(), QString("Second"));
        // A finished clone becomes the selected machine, so later menu commands apply to it and
        // not to its source.
        QCOMPARE(library.state->selectedVMID(), std::optional<QUuid>(copy->id()));
        QCOMPARE(library.bundles(), (QStringList{"Alpha.vm", "Second.vm"}));
        // Waiting here lets the clone finish its last steps before the list and the library are
        // destroyed at the end of the scope.
        QTRY_VERIFY(!list.findChild<QProgressDialog *>("cloneProgress"));
    }

    void consoleButtonsFollowTheStateAndDelete()
    {
        Library library({"Alpha"});
        VirtualMachine *vm = library.manager()->library().virtualMachines().constFirst();
        VMConsoleView console(vm->id(), library.state.get());
        console.resize(900, 600);
        console.show();
        QVERIFY(QTest::qWaitForWindowExposed(&console));
        VMConsoleView *buttons = &console;
        QVERIFY(buttons->cloneButton()->isEnabled() && buttons->deleteButton()->isEnabled());

        // runAsync returns after the task has ended, so the buttons can be read at once. A running
        // machine may be neither cloned nor deleted.
        QVERIFY(runAsync(library.manager()->lifecycle().start(vm)).error == nullptr);
        QVERIFY(!buttons->cloneButton()->isEnabled());
        QVERIFY(!buttons->deleteButton()->isEnabled());
        // The menu's keys are the buttons' here too, and do nothing while the buttons are disabled.
        QCOMPARE(buttons->cloneButton()->toolTip(), QString("Clone (Ctrl+D)"));
        QCOMPARE(buttons->deleteButton()->toolTip(), QString("Delete (Del)"));
        // Window shortcuts reach only the active window; without this step the missing dialogs
        // below would prove nothing.
        console.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&console));
        QTest::keyClick(&console, Qt::Key_Delete);
        QTest::keyClick(&console, Qt::Key_D, Qt::ControlModifier);
        // A dialog opened through a queued call would appear only now, so the queue is emptied
        // before the test claims there is none.
        deliverQueuedEvents();
        QVERIFY(!console.findChild<QMessageBox *>("deleteConfirmation"));
        QVERIFY(!console.findChild<QInputDialog *>("cloneNameDialog"));
        QVERIFY(runAsync(library.manager()->lifecycle().stop(vm)).error == nullptr);
        QVERIFY(buttons->deleteButton()->isEnabled());

        QTest::keyClick(&console, Qt::Key_D, Qt::ControlModifier);
        QInputDialog *ask = visibleDialog<QInputDialog>(&console, "cloneNameDialog");
        QVERIFY(ask);
        ask->reject();
        QVERIFY(dialogGone(&console, "cloneNameDialog"));
        QCOMPARE(library.manager()->library().virtualMachines().size(), 1);

        console.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&console));
        QTest::keyClick(&console, Qt::Key_Delete);
        QMessageBox *sheet = visibleDialog<QMessageBox>(&console, "deleteConfirmation");
        QVERIFY(sheet);
        QTest::mouseClick(buttonWithText(sheet, "Cancel"), Qt::LeftButton);
        QVERIFY(dialogGone(&console, "deleteConfirmation"));
        QCOMPARE(library.manager()->library().virtualMachines().size(), 1);

        QTest::mouseClick(buttons->deleteButton(), Qt::LeftButton);
        sheet = visibleDialog<QMessageBox>(&console, "deleteConfirmation");
        QVERIFY(sheet);
        QTest::mouseClick(buttonWithText(sheet, "Move to Trash"), Qt::LeftButton);
        // From here on `vm` is not used again, since its entry has left the library. The console
        // stays open without a machine and must keep Delete disabled.
        QVERIFY(library.manager()->library().virtualMachines().isEmpty());
        QVERIFY(!buttons->deleteButton()->isEnabled());
        QVERIFY(QFileInfo::exists(library.trashed("Alpha.vm/config.json")));
    }

    void menuCommandsActOnTheSelectedVM()
    {
        Library library({"Alpha"});
        VirtualMachine *vm = library.manager()->library().virtualMachines().constFirst();
        QMainWindow window;
        MainMenu menu(library.state.get(), &library.router, &window);
        window.resize(800, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QAction *clone = menu.action(MainMenu::Command::cloneVM);
        QAction *remove = menu.action(MainMenu::Command::deleteVM);
        QCOMPARE(clone->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_D));
        QCOMPARE(remove->shortcut(), QKeySequence(QKeySequence::Delete));
        // Nothing is selected yet, so both commands are off even though the library holds a
        // stopped machine.
        QVERIFY(!clone->isEnabled() && !remove->isEnabled());
        library.state->setSelectedVMID(vm->id());
        QVERIFY(clone->isEnabled() && remove->isEnabled());
        QVERIFY(runAsync(library.manager()->lifecycle().start(vm)).error == nullptr);
        QVERIFY(!clone->isEnabled() && !remove->isEnabled());
        QVERIFY(runAsync(library.manager()->lifecycle().stop(vm)).error == nullptr);
        QVERIFY(clone->isEnabled());

        clone->trigger();
        QInputDialog *ask = visibleDialog<QInputDialog>(&window, "cloneNameDialog");
        QVERIFY(ask);
        ask->accept();
        QTRY_COMPARE(library.manager()->library().virtualMachines().size(), 2);
        QCOMPARE(library.manager()->library().virtualMachines().constLast()->name(), QString("Alpha copy"));
        QTRY_VERIFY(!window.findChild<QProgressDialog *>("cloneProgress"));

        // The copy is selected now; Delete… asks about it by name.
        remove->trigger();
        QMessageBox *sheet = visibleDialog<QMessageBox>(&window, "deleteConfirmation");
        QVERIFY(sheet);
        QCOMPARE(sheet->text(), QString("Move “Alpha copy” to the Trash?"));
        QTest::mouseClick(buttonWithText(sheet, "Cancel"), Qt::LeftButton);
        QVERIFY(dialogGone(&window, "deleteConfirmation"));
        QCOMPARE(library.manager()->library().virtualMachines().size(), 2);
        remove->trigger();
        sheet = visibleDialog<QMessageBox>(&window, "deleteConfirmation");
        QVERIFY(sheet);
        QTest::mouseClick(buttonWithText(sheet, "Move to Trash"), Qt::LeftButton);
        // Pointers are compared, so the survivor has to be the very object the test started with
        // and not its clone.
        QCOMPARE(library.manager()->library().virtualMachines(), QList<VirtualMachine *>{vm});
        QCOMPARE(library.bundles(), QStringList{"Alpha.vm"});
    }

    void settingsRenameMovesTheBundleOrSaysWhyNot()
    {
        Library library({"Alpha", "Beta"});
        VirtualMachine *vm = library.manager()->library().virtualMachines().constFirst();
        VMSettingsView settings(vm, library.state.get());
        settings.show();
        QVERIFY(QTest::qWaitForWindowExposed(&settings));

        // Without the selection the typed text would join the old name instead of replacing it,
        // and the clash with "Beta" would not arise.
        settings.nameField()->selectAll();
        QTest::keyClicks(settings.nameField(), "beta");
        QTest::mouseClick(settings.saveButton(), Qt::LeftButton);
        // Names clash without regard to case: "beta" is refused because of "Beta". The refusal
        // leaves the machine and its folder alone, but keeps the typed text in the field for
        // correction.
        QCOMPARE(library.state->errorMessage(), std::optional<QString>("A virtual machine named “beta” already exists."));
        QCOMPARE(vm->name(), QString("Alpha"));
        QCOMPARE(settings.nameField()->text(), QString("beta"));
        QCOMPARE(library.bundles(), (QStringList{"Alpha.vm", "Beta.vm"}));

        // Cleared by hand so that the check after the second save can only see an error which that
        // save raised.
        library.state->setErrorMessage(std::nullopt);
        settings.nameField()->selectAll();
        QTest::keyClicks(settings.nameField(), "Gamma: one");
        QTest::mouseClick(settings.saveButton(), Qt::LeftButton);
        QVERIFY(!library.state->errorMessage().has_value());
        QCOMPARE(vm->name(), QString("Gamma: one"));
        // The folder name replaces the colon with a dash while the machine's name keeps it:
        // "Gamma: one" lives in "Gamma- one.vm".
        QCOMPARE(library.bundles(), (QStringList{"Beta.vm", "Gamma- one.vm"}));
        // The path is asked of the machine again after the rename, so this also shows that its
        // configuration points into the moved folder.
        QCOMPARE(readJsonFile(vm->configuration().configFilePath()).value("name").toString(), QString("Gamma: one"));
    }
};

CALVORA_TEST(VMBundleActionsTest);
#include "tst_VMBundleActions.moc"
