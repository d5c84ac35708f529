/*
 * Checks what the user sees when VM bundles on disk are damaged: which cards appear, in what
 * order, which menu commands apply and what a reload changes. Each test builds its own library,
 * whose files are broken before the first load, then reaches the cards through a list view or the
 * whole content view. Views, menu and manager meet in one application state, so a click on a card
 * shows up as a selection there and in the menu. To change the outcome a test writes the files
 * again and then loads, since the expectations are about what the load finds.
 */
#include "TestFiles.h"
#include "LibraryFixture.h"
#include "TestRegistry.h"

#include "ui/AppState.h"
#include "app/MainMenu.h"
#include "base/DiagnosticLogger.h"
#include "models/VirtualMachine.h"
#include "ui/ContentView.h"
#include "ui/VMListModel.h"
#include "ui/VMListView.h"
#include "ui/WindowRouter.h"
#include "ui/VMCardView.h"
#include "ui/VMGridView.h"

#include <QAction>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

using namespace calvora;
using namespace calvora::test;

namespace {

QString labelText(const QWidget *card, const char *name)
{
    // A label that does not exist yields a text such as "<no reasonLabel>", so the comparison
    // fails and names the label instead of following a null pointer.
    const auto *label = card->findChild<QLabel *>(name);
    return label ? label->text() : QString("<no %1>").arg(name);
}

// Records the folders the cards ask to show, and puts the desktop's opener back at the end.
struct FolderOpenerStub {
    QList<QUrl> opened;
    bool succeeds = true;
    FolderOpenerStub()
    {
        // The opener is set for the class, not for one card, and it captures this stub's address.
        // The stub must therefore stay where it is until its destructor takes the opener out
        // again.
        VMCardView::setFolderOpener([this](const QUrl &folder) {
            opened << folder;
            // Read at the time of the click, so a test can switch to failure after the cards were
            // made.
            return succeeds;
        });
    }
    ~FolderOpenerStub() { VMCardView::setFolderOpener({}); }
};

// "Alpha" (a good VM), "Broken.vm" (config.json not JSON), "Empty.vm" (no config.json) and "Meta"
// (a good config.json beside a damaged metadata.json).
struct Library {
    // Declared first and so destroyed last: the folders outlive the state and its manager.
    LibraryFixture fixture;
    std::unique_ptr<AppState> state;
    WindowRouter router;
    VMConfiguration broken;
    VMConfiguration meta;
    // The content of Broken's config.json before it was damaged; writing it back mends the bundle.
    QByteArray brokenGoodBytes;

    Library()
    {
        fixture.addBundle("Alpha");
        broken = fixture.addBundle("Broken");
        // Must come before the next write, which replaces these bytes with an object that breaks
        // off after its first key.
        brokenGoodBytes = readBytes(broken.configFilePath());
        writeBytes(broken.configFilePath(), "{\"name\": ");
        // A folder with nothing in it, which gives the second kind of unreadable bundle: the file
        // is absent, not malformed.
        QDir().mkpath(fixture.root() + "/Empty.vm");
        meta = fixture.addBundle("Meta");
        // Only the metadata is damaged. The config.json stays good, so this bundle still counts as
        // a VM.
        writeBytes(meta.metadataFilePath(), "not json");
        state = std::make_unique<AppState>(fixture.makeManager());
        // The first load comes after all the damage, so no test starts from a library that once
        // saw Broken as a good VM.
        LibraryFixture::load(state->vmManager());
    }
    VMManager *manager() const { return state->vmManager(); }
};

// Returns false when the window is not exposed in time; callers verify this before they click or
// send keys.
bool showList(VMListView &list, AppState *state)
{
    list.setVirtualMachines(state->filteredVirtualMachines());
    list.resize(1100, 900);
    list.show();
    return QTest::qWaitForWindowExposed(&list);
}

} // namespace

class UnreadableBundleCardsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this before each test function. The logger is shared by the process, so entries
    // would otherwise carry over from one test to the next.
    void init() { DiagnosticLogger::shared().clearForTesting(); }

    // The grid shows a disabled card per bundle that cannot be opened, after the VMs: folder name,
    // "Cannot be opened", the reason and the path, with Show in File Manager as its only action.
    void unreadableBundlesShowAsDisabledCards()
    {
        Library library;
        FolderOpenerStub opener;
        VMListView list(library.state.get(), &library.router);
        QVERIFY(showList(list, library.state.get()));
        const QList<VMCardView *> cards = list.cards();
        // Two VMs, Alpha and Meta, take places 0 and 1; the two unreadable bundles follow at 2 and
        // 3.
        QCOMPARE(cards.size(), 4);
        QCOMPARE(cards.at(0)->vm()->name(), QString("Alpha"));
        QCOMPARE(cards.at(1)->vm()->name(), QString("Meta"));

        const QList<UnreadableBundle> &entries = library.manager()->library().unreadableBundles();
        QCOMPARE(entries.size(), 2);
        for (int i = 0; i < 2; ++i) {
            // Entry 0 (Broken.vm) belongs to card 2 and entry 1 (Empty.vm) to card 3, so cards
            // keep the order of the library's list.
            VMCardView *card = cards.at(2 + i);
            const UnreadableBundle &entry = entries.at(i);
            QVERIFY(!card->vm());
            QCOMPARE(card->unreadableBundle(), std::optional<UnreadableBundle>(entry));
            QCOMPARE(labelText(card, "nameLabel"), entry.folderName());
            QCOMPARE(labelText(card, "guestLabel"), QString("Cannot be opened"));
            QCOMPARE(labelText(card, "reasonLabel"), entry.reason);
            QCOMPARE(labelText(card, "pathLabel"), entry.path);
            QCOMPARE(card->accessibleName(), entry.folderName());
            for (const char *text : {"Install", "Start", "Shut Down", "Restart", "Force Stop", "Pause", "Console",
                                        "Settings", "Finish Install", "Clone…", "Delete…"}) {
                // A hidden button must still exist, as the pointer is used unchecked. Asking for
                // visibility relative to the card leaves the state of the windows around it out of
                // the answer.
                QVERIFY2(!card->button(QString::fromUtf8(text))->isVisibleTo(card), text);
            }
            QPushButton *show = card->button("Show in File Manager");
            QVERIFY(show && show->isVisibleTo(card) && show->isEnabled());
            QTest::mouseClick(show, Qt::LeftButton);
            // The last recorded folder is the one from this click, since the list grows over both
            // rounds of the loop.
            QCOMPARE(opener.opened.constLast(), QUrl::fromLocalFile(entry.path));
        }
        // The loop only compares cards with the library's entries; these lines fix the wording
        // itself. For broken JSON just the beginning is compared, which leaves room for details
        // after it.
        QCOMPARE(labelText(cards.at(2), "nameLabel"), QString("Broken.vm"));
        QVERIFY(labelText(cards.at(2), "reasonLabel").startsWith("config.json is not valid JSON"));
        QCOMPARE(labelText(cards.at(3), "reasonLabel"), QString("The folder holds no config.json."));
        // A VM's card shows none of the bundle lines.
        QVERIFY(!cards.at(0)->findChild<QLabel *>("reasonLabel")->isVisibleTo(cards.at(0)));
        QVERIFY(!cards.at(0)->button("Show in File Manager")->isVisibleTo(cards.at(0)));
        QVERIFY(cards.at(0)->button("Start")->isVisibleTo(cards.at(0)));

        // A file manager that cannot be started says so.
        opener.succeeds = false;
        QTest::mouseClick(cards.at(2)->button("Show in File Manager"), Qt::LeftButton);
        // Without a message the fallback is an empty text, which cannot contain the path, so the
        // check fails cleanly.
        QVERIFY(library.state->errorMessage().value_or(QString()).contains(entries.at(0).path));
    }

    // Selected by a click or the keys like any card; no VM command applies to it.
    void unreadableCardsTakePartInSelectionWithTheMenusDisabled()
    {
        Library library;
        QMainWindow window;
        MainMenu menu(library.state.get(), &library.router, &window);
        VMListView list(library.state.get(), &library.router);
        QVERIFY(showList(list, library.state.get()));
        VMGridView *grid = list.gridView();
        // A copy, so it stays usable whatever happens to the library's list.
        const UnreadableBundle broken = library.manager()->library().unreadableBundles().at(0);

        VMCardView *alpha = grid->card(0);
        // Clicks 20 pixels in from the top right corner; a card 300 wide is hit at (280, 20).
        // Without a position the click would go to the centre, where a button could take it.
        QTest::mouseClick(alpha, Qt::LeftButton, {}, QPoint(alpha->width() - 20, 20));
        // Shows that the commands do work for a VM, so finding them disabled below is due to the
        // unreadable card.
        QVERIFY(menu.action(MainMenu::Command::vmSettings)->isEnabled());
        QVERIFY(menu.action(MainMenu::Command::deleteVM)->isEnabled());

        VMCardView *card = grid->card(2);
        QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(card->width() - 20, 20));
        // The selection holds the bundle's id just as it would a VM's, but looking up the selected
        // VM gives null. Code that has an id must not assume that there is a VM behind it.
        QCOMPARE(library.state->selectedVMID(), std::optional<QUuid>(broken.id()));
        QVERIFY(card->isSelected() && !alpha->isSelected());
        QCOMPARE(library.state->selectedVM(), nullptr);
        for (MainMenu::Command command :
             {MainMenu::Command::install, MainMenu::Command::start, MainMenu::Command::shutDown, MainMenu::Command::restart,
              MainMenu::Command::stop, MainMenu::Command::pause, MainMenu::Command::resume, MainMenu::Command::vmSettings,
              MainMenu::Command::snapshots, MainMenu::Command::cloneVM, MainMenu::Command::deleteVM}) {
            QVERIFY2(!menu.action(command)->isEnabled(), qPrintable(menu.action(command)->text()));
        }
        // Rows count both kinds of card: Alpha 0, Meta 1, Broken.vm 2, Empty.vm 3.
        QCOMPARE(grid->currentRow(), 2);

        // The keys move over it in both directions.
        grid->setFocus();
        // From row 2, Right leads to 3, Home to 0, End to 3 and Left back to 2.
        QTest::keyClick(grid, Qt::Key_Right);
        QCOMPARE(library.state->selectedVMID(), std::optional<QUuid>(library.manager()->library().unreadableBundles().at(1).id()));
        QTest::keyClick(grid, Qt::Key_Home);
        QCOMPARE(library.state->selectedVMID(), std::optional<QUuid>(library.manager()->library().virtualMachines().at(0)->id()));
        QTest::keyClick(grid, Qt::Key_End);
        QVERIFY(grid->card(3)->isSelected());
        QTest::keyClick(grid, Qt::Key_Left);
        QVERIFY(grid->card(2)->isSelected());
        QCOMPARE(grid->currentRow(), 2);
        // The keys passed over Alpha on the way, so the commands have to be disabled anew, not
        // just left disabled.
        QVERIFY(!menu.action(MainMenu::Command::deleteVM)->isEnabled());
    }

    // Mending the file and reloading turns the card into a VM's, breaking a VM's file the other way;
    // the bundles' files stay as they were through loads and the views' end. The Running section
    // lists only VMs.
    void reloadTurnsCardsIntoVMsAndBack()
    {
        Library library;
        // Taken before the views exist and compared before the test itself writes anything, so a
        // difference would come from loading or from the views.
        const QStringList before = directorySnapshot(library.fixture.root());
        ContentView content(library.state.get(), &library.router);
        content.resize(1200, 900);
        content.show();
        QVERIFY(QTest::qWaitForWindowExposed(&content));
        auto *list = qobject_cast<VMListView *>(content.detailView());
        QVERIFY(list);
        QCOMPARE(list->cards().size(), 4);
        LibraryFixture::load(library.manager());
        // Loading again with nothing changed must replace the entries, not add to them: 4 cards,
        // not 6.
        QCOMPARE(list->cards().size(), 4);

        content.sidebar()->setCurrentRow(1);
        // Fetched again after each change of section, because the earlier pointer need not be the
        // view now shown.
        list = qobject_cast<VMListView *>(content.detailView());
        // Nothing runs, so the section is empty even though the library holds two unreadable
        // bundles.
        QVERIFY(list && list->isShowingEmptyState());
        content.sidebar()->setCurrentRow(0);
        list = qobject_cast<VMListView *>(content.detailView());
        QCOMPARE(list->cards().size(), 4);
        QCOMPARE(directorySnapshot(library.fixture.root()), before);

        QVERIFY(writeBytes(library.broken.configFilePath(), library.brokenGoodBytes));
        const VirtualMachine *alpha = library.manager()->library().virtualMachines().at(0);
        // Valid JSON, but an array. This leads to a different reason than the syntax error in
        // Broken did.
        QVERIFY(writeBytes(alpha->configuration().configFilePath(), "[]"));
        LibraryFixture::load(library.manager());
        // Widgets released with deleteLater go only when this event is delivered, and the test has
        // not returned to the event loop. Delivering it here removes them before the cards are
        // looked at.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        list = qobject_cast<VMListView *>(content.detailView());
        const QList<VMCardView *> cards = list->cards();
        QCOMPARE(cards.size(), 4);
        // Broken and Alpha have changed places: the VMs are now Broken and Meta, followed by
        // Alpha.vm and Empty.vm.
        QCOMPARE(cards.at(0)->vm()->name(), QString("Broken"));
        QVERIFY(cards.at(0)->button("Start")->isVisibleTo(cards.at(0)));
        QCOMPARE(cards.at(1)->vm()->name(), QString("Meta"));
        QCOMPARE(labelText(cards.at(2), "nameLabel"), QString("Alpha.vm"));
        QCOMPARE(labelText(cards.at(2), "reasonLabel"), QString("config.json does not hold a JSON object."));
        QCOMPARE(labelText(cards.at(3), "nameLabel"), QString("Empty.vm"));
    }

    // A running VM whose config.json is damaged meanwhile stays the VM it is (so it can be stopped),
    // with no second entry for its bundle; once stopped, a reload shows the bundle as unreadable.
    void aVMInUseStaysWhenItsFileBreaks()
    {
        Library library;
        VMManager *manager = library.manager();
        VirtualMachine *alpha = manager->library().virtualMachines().at(0);
        QVERIFY(runAsync(manager->lifecycle().start(alpha)).error == nullptr);
        QCOMPARE(alpha->state(), VMState::running);
        // Kept as a string because the last check needs it after a reload that drops the VM.
        const QString bundle = alpha->configuration().storagePath();
        QVERIFY(writeBytes(alpha->configuration().configFilePath(), "{"));
        LibraryFixture::load(manager);
        // Compares pointers, so the very same object has to survive the load, not a new one for
        // the same bundle.
        QVERIFY(manager->library().virtualMachines().contains(alpha));
        QCOMPARE(manager->library().unreadableBundles().size(), 2);
        for (const UnreadableBundle &entry : manager->library().unreadableBundles()) {
            QVERIFY(entry.path != bundle);
        }
        QVERIFY(runAsync(manager->lifecycle().stop(alpha)).error == nullptr);
        LibraryFixture::load(manager);
        // Alpha.vm joins Broken.vm and Empty.vm and sorts first.
        QCOMPARE(manager->library().unreadableBundles().size(), 3);
        QCOMPARE(manager->library().unreadableBundles().at(0).path, bundle);
    }

    // A VM whose metadata.json is damaged opens, and its card says that the file is kept.
    void damagedMetadataShowsAWarningOnTheCard()
    {
        Library library;
        // Read before anything can write new metadata, for the byte comparison at the end.
        const QByteArray damaged = readBytes(library.meta.metadataFilePath());
        VMListView list(library.state.get(), &library.router);
        QVERIFY(showList(list, library.state.get()));
        VMCardView *meta = list.gridView()->card(1);
        QCOMPARE(meta->vm()->name(), QString("Meta"));
        auto *problem = meta->findChild<QLabel *>("problemLabel");
        QVERIFY(problem->isVisibleTo(meta));
        QCOMPARE(problem->text(), QString("metadata.json is damaged and kept; the VM uses fresh metadata."));
        // If the library reported no problem, two empty texts would be equal here; the check of
        // the beginning that follows rules that out.
        QCOMPARE(problem->toolTip(), library.manager()->library().metadataProblem(meta->vm()->id()).value_or(QString()));
        QVERIFY2(problem->toolTip().startsWith("metadata.json cannot be read: the file is not valid JSON ("),
                 qPrintable(problem->toolTip()));
        // A failure of the VM itself comes first.
        meta->vm()->setLastError(QString("Something failed."));
        // The label follows the VM's error at once, with no reload. Clearing the error brings the
        // metadata warning back, so the error covers the warning without removing it.
        QCOMPARE(problem->text(), QString("Something failed."));
        meta->vm()->setLastError(std::nullopt);
        QVERIFY(problem->text().startsWith("metadata.json is damaged"));
        VMCardView *alpha = list.gridView()->card(0);
        QVERIFY(!alpha->findChild<QLabel *>("problemLabel")->isVisibleTo(alpha));

        // Recording something keeps the damaged bytes beside the new file; a reload clears the warning.
        library.manager()->lifecycle().completeInstallation(meta->vm());
        QCOMPARE(readBytes(library.meta.metadataFilePath() + ".damaged"), damaged);
        LibraryFixture::load(library.manager());
        // The label found before the reload is used again, so this also relies on Meta keeping its
        // card when the library is loaded.
        QVERIFY(!problem->isVisibleTo(meta));
    }
};

CALVORA_TEST(UnreadableBundleCardsTest);
#include "tst_UnreadableBundleCards.moc"
