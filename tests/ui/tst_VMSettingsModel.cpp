/*
 * Drives the settings form and its model against a virtual machine from a fixture library. The
 * first test makes one edit per data row through a widget, expects only the draft to change, then
 * saves and compares with a second form. The second puts the machine into each state, idle and
 * busy, and compares the widgets with the model's answers. The last uses the model without a form
 * and reads the stored file back to see what a refused or confirmed save wrote.
 */
#include "LibraryFixture.h"
#include "TestRegistry.h"

#include "models/VirtualMachine.h"
#include "ui/AppState.h"
#include "ui/SizePicker.h"
#include "ui/VMSettingsModel.h"
#include "ui/VMSettingsView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <functional>

using namespace calvora;
using namespace calvora::test;

namespace {

// Reads from disk, not from the object in memory, so it shows what was really written. A file that
// can't be opened or parsed gives an empty object, in which contains() is false and toInt() gives
// 0.
QJsonObject storedConfiguration(const VirtualMachine *vm)
{
    QFile file(vm->configuration().configFilePath());
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

using FormEdit = std::function<void(VMSettingsView &)>;
using DraftCheck = std::function<bool(const VMSettingsDraft &)>;

} // namespace

// Lets the two function types travel through QVariant as test data columns. The macro specializes
// a Qt template, so it has to stand outside any namespace.
Q_DECLARE_METATYPE(FormEdit)
Q_DECLARE_METATYPE(DraftCheck)

// The settings form over its model: the widgets edit the model's draft, the model says what may be
// edited, and saves.
class VMSettingsModelTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A row pairs one edit with the check that it reached its draft field. The value must differ
    // from the loaded one, since the test also requires the draft to have changed.
    void eachControlEditsTheDraftOnly_data()
    {
        QTest::addColumn<FormEdit>("edit");
        QTest::addColumn<DraftCheck>("check");
        // Typing goes in at the cursor, so the old name is selected first; otherwise "Renamed"
        // would be added to "Alpha".
        QTest::newRow("name") << FormEdit([](VMSettingsView &form) {
            form.nameField()->selectAll();
            QTest::keyClicks(form.nameField(), "Renamed");
        }) << DraftCheck([](const VMSettingsDraft &draft) { return draft.name == "Renamed"; });
        QTest::newRow("cores") << FormEdit([](VMSettingsView &form) { form.cpuStepper()->setValue(2); })
                               << DraftCheck([](const VMSettingsDraft &draft) { return draft.cpuCount == 2; });
        QTest::newRow("memory") << FormEdit([](VMSettingsView &form) { form.memoryPicker()->setBytes(4 * kGiB); })
                                << DraftCheck([](const VMSettingsDraft &draft) { return draft.memoryBytes == 4 * kGiB; });
        // Chosen by its visible text, so renaming the entry breaks this row: findText() would
        // return -1, which clears the selection.
        QTest::newRow("network") << FormEdit([](VMSettingsView &form) {
            form.networkPicker()->setCurrentIndex(form.networkPicker()->findText("Disconnected"));
        }) << DraftCheck([](const VMSettingsDraft &draft) { return draft.networkMode == VMNetworkMode::disconnected; });
        QTest::newRow("display width") << FormEdit([](VMSettingsView &form) { form.widthStepper()->setValue(1024); })
                                       << DraftCheck([](const VMSettingsDraft &draft) { return draft.displayWidth == 1024; });
        QTest::newRow("display height") << FormEdit([](VMSettingsView &form) { form.heightStepper()->setValue(768); })
                                        << DraftCheck([](const VMSettingsDraft &draft) { return draft.displayHeight == 768; });
        // 1.25 has an exact binary form, so comparing with == holds here.
        QTest::newRow("scaling") << FormEdit([](VMSettingsView &form) { form.setDisplayScaling(1.25); })
                                 << DraftCheck([](const VMSettingsDraft &draft) { return draft.displayScaling == 1.25; });
    }
    void eachControlEditsTheDraftOnly()
    {
        QFETCH(FormEdit, edit);
        QFETCH(DraftCheck, check);
        LoadedLibrary library({"Alpha"});
        VirtualMachine *vm = library.vm(0);
        // A copy, so that later changes to the machine can't alter what it is compared with.
        const VMConfiguration before = vm->configuration();
        VMSettingsView form(vm, library.state.get());
        form.show();
        const VMSettingsDraft loaded = form.model()->draft();
        QCOMPARE(loaded.name, QString("Alpha"));
        QCOMPARE(loaded.cpuCount, before.cpuCount);
        edit(form);
        QVERIFY(check(form.model()->draft()));
        QVERIFY(form.model()->draft() != loaded);
        // Until Save is clicked, the edit lives in the draft alone.
        QCOMPARE(vm->configuration(), before);

        QTest::mouseClick(form.saveButton(), Qt::LeftButton);
        QCOMPARE(form.saveMessage(), std::optional<QString>("Saved."));
        // What is saved is the draft; a form opened afresh shows it.
        VMSettingsView reopened(vm, library.state.get());
        reopened.show();
        QCOMPARE(reopened.model()->draft(), form.model()->draft());
    }

    // The form's controls are enabled exactly as the model says, in every state.
    void controlsFollowWhatTheModelAllows()
    {
        LoadedLibrary library({"Alpha"});
        VirtualMachine *vm = library.vm(0);
        VMSettingsView form(vm, library.state.get());
        form.show();
        VMSettingsModel *model = form.model();
        for (const VMState state : allCases<VMState>()) {
            for (const bool busy : {false, true}) {
                vm->setState(state);
                vm->setOperationInProgress(busy);
                // Names the failing combination, as one test function covers them all.
                const QString what = rawValue(state) + (busy ? " busy" : "");
                // Worked out here from the state alone, so busy must not affect isEditable(): a
                // powered-off, busy machine stays editable though its disk can't grow.
                const bool running = state == VMState::running || state == VMState::starting || state == VMState::paused;
                QVERIFY2(model->isEditable() == !running, qPrintable(what));
                QVERIFY2(form.nameField()->isEnabled() == model->isEditable(), qPrintable(what));
                QVERIFY2(form.cpuStepper()->isEnabled() == model->canEditHostSettings(), qPrintable(what));
                QVERIFY2(form.saveButton()->isEnabled() == model->canSave(), qPrintable(what));
                // isVisibleTo() asks whether the hint would show along with the form, whatever the
                // window itself is doing.
                QVERIFY2(form.runningHint()->isVisibleTo(&form) == running, qPrintable(what));
                // The disk grows only while its files may change: off or failed, nothing under way.
                const bool filesFree = !busy && (state == VMState::poweredOff || state == VMState::error);
                QVERIFY2(model->canGrowDisk() == filesFree, qPrintable(what));
                QVERIFY2(form.diskSizePicker()->isEnabled() == filesFree, qPrintable(what));
            }
        }
    }

    // The model alone: a changed Secure Boot setting is saved only once confirmed.
    void secureBootChangeWaitsForConfirmation()
    {
        LibraryFixture fixture;
        const VMConfiguration windows = fixture.addBundle("Win", GuestOperatingSystem::windows11ARM64);
        AppState state(fixture.makeManager(true));
        LibraryFixture::load(state.vmManager());
        VirtualMachine *vm = state.vmManager()->library().virtualMachine(windows.id);
        VMSettingsModel model(vm, &state);
        // Sets the starting point for changesSecureBoot(), which must be false before any edit.
        model.load();
        QVERIFY(!model.changesSecureBoot());
        model.setSecureBoot(false);
        model.setCPUCount(2);
        QVERIFY(model.changesSecureBoot());
        // Without confirmation the whole save is refused: the core count changed alongside also
        // stays at 4 on disk. That 4 also proves the file was readable, so the missing key means
        // something.
        QVERIFY(!model.save(false));
        QVERIFY(!storedConfiguration(vm).contains("secureBoot"));
        QCOMPARE(storedConfiguration(vm).value("cpuCount").toInt(), 4);
        QVERIFY(model.save(true));
        // Compared as a JSON value because toBool() would give false for a missing key too.
        QCOMPARE(storedConfiguration(vm).value("secureBoot"), QJsonValue(false));
        QCOMPARE(storedConfiguration(vm).value("cpuCount").toInt(), 2);
        QVERIFY(!model.changesSecureBoot());

        // A bad name is refused with the reason, whatever else changed.
        model.setName(QString());
        QCOMPARE(model.saveMessage(), std::optional<QString>("Enter a name for the virtual machine."));
        QVERIFY(!model.canSave());
        // Confirming covers Secure Boot only; it doesn't get an empty name past the check.
        QVERIFY(!model.save(true));
        QCOMPARE(vm->name(), QString("Win"));
    }
};

// The .moc include after this is needed because a Q_OBJECT class is defined in a source file.
CALVORA_TEST(VMSettingsModelTest);
#include "tst_VMSettingsModel.moc"
