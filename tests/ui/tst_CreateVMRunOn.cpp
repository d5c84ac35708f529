#include "WizardFixture.h"
#include "TestRegistry.h"

#include "ui/AppState.h"
#include "ui/CreateVMModel.h"
#include "ui/CreateVMView.h"
#include "ui/SizePicker.h"
#include "ui/WindowRouter.h"
#include "virtualization/LibvirtConnectionList.h"

#include <QComboBox>
#include <QPushButton>
#include <QLabel>
#include <QStackedWidget>
#include <QTest>

using namespace calvora;
using namespace calvora::test;

namespace {

// Hosts that turn the connection away at once (nothing listens on these ports).
const QString kServerURI = QStringLiteral("qemu+ssh://admin@127.0.0.1:1/system");
const QString kLabURI = QStringLiteral("qemu+ssh://admin@127.0.0.1:2/system");

// The create sheet with the given libvirt connections, on its hardware step (past the media step
// with an existing disk).
struct RunOnWizard : Wizard {
    explicit RunOnWizard(const QList<LibvirtConnectionEntry> &connections) : Wizard(connections)
    {
        sheet->model()->setMediaType(InstallationMediaType::existingDisk);
        while (sheet->step() < 2) {
            next();
        }
    }

    QComboBox *picker() const { return sheet->findChild<QComboBox *>(QStringLiteral("runOnPicker")); }
    QLabel *label(const QString &name) const { return sheet->findChild<QLabel *>(name); }
    SizePicker *memoryPicker() const
    {
        return sheet->findChild<QWidget *>(QStringLiteral("hardwareStep"))->findChildren<SizePicker *>().value(0);
    }
    QStringList entries() const
    {
        QStringList texts;
        for (int i = 0; i < picker()->count(); ++i) {
            texts << picker()->itemText(i);
        }
        return texts;
    }
};

} // namespace

class CreateVMRunOnTest : public QObject {
    Q_OBJECT
private slots:
    // The hardware step offers this computer and each libvirt connection; choosing one makes a
    // libvirt VM on that host with that host's (unknown, so generous) limits, said in a note and in
    // the summary; choosing this computer again brings the sizes back inside its own.
    void runOnChoosesTheHostAndItsLimits()
    {
        RunOnWizard wizard({{QStringLiteral("Build server"), kServerURI}});
        QVERIFY(wizard.picker());
        QCOMPARE(wizard.entries(), (QStringList{QStringLiteral("This computer"), QStringLiteral("Build server")}));
        QCOMPARE(wizard.picker()->currentIndex(), 0);
        QVERIFY(wizard.picker()->isEnabled());
        QCOMPARE(wizard.memoryPicker()->maximumBytes(), 16 * kGiB);
        QCOMPARE(wizard.sheet->buildConfiguration().backend, recommendedBackend(wizard.sheet->guestOS()));
        QCOMPARE(wizard.sheet->buildConfiguration().libvirtConnectionURI, std::nullopt);

        wizard.picker()->setCurrentIndex(1);
        QCOMPARE(wizard.sheet->model()->libvirtConnectionURI(), std::optional<QString>(kServerURI));
        const VMConfiguration onServer = wizard.sheet->buildConfiguration();
        QCOMPARE(onServer.backend, VMBackendType::libvirt);
        QCOMPARE(onServer.libvirtConnectionURI, std::optional<QString>(kServerURI));
        QCOMPARE(onServer.libvirtDomainUUID, std::nullopt);
        // Another computer's memory is not this one's; this host's size cannot be read, so the
        // sizes are what a libvirt VM may have, with a note that says why.
        QCOMPARE(wizard.memoryPicker()->maximumBytes(), VMConfigurationValidator::libvirtMaximumMemoryBytes);
        QVERIFY(wizard.label(QStringLiteral("runOnNote"))->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(wizard.sheet->model()->hostSize(), CreateVMModel::HostSize::unknown, 30000);
        const QString note = wizard.label(QStringLiteral("runOnNote"))->text();
        QVERIFY2(note.startsWith(QStringLiteral("How many cores and how much memory Build server has is not known here: ")),
                 qPrintable(note));
        QVERIFY2(note.endsWith(QStringLiteral(" A virtual machine larger than the host can give fails when it starts.")),
                 qPrintable(note));
        QCOMPARE(wizard.memoryPicker()->maximumBytes(), VMConfigurationValidator::libvirtMaximumMemoryBytes);
        QCOMPARE(wizard.label(QStringLiteral("diskNote"))->text(),
                 QStringLiteral("A volume in the default storage pool of Build server. It takes space there only as "
                                "the guest writes to it."));
        wizard.sheet->model()->setMemoryBytes(64 * kGiB);
        wizard.sheet->model()->setDiskBytes(2048 * kGiB);
        QCOMPARE(wizard.sheet->memoryBytes(), 64 * kGiB);
        QCOMPARE(wizard.sheet->model()->diskSpaceWarning(), std::nullopt);

        // The summary says where it runs.
        while (wizard.sheet->step() < 4) {
            QTest::mouseClick(wizard.sheet->continueButton(), Qt::LeftButton);
        }
        QCOMPARE(wizard.summaryValue(QStringLiteral("Host")), QStringLiteral("Runs on Build server"));
        QCOMPARE(wizard.summaryValue(QStringLiteral("Backend")), QStringLiteral("libvirt"));

        // Back on this computer, the sizes are this computer's again.
        while (wizard.sheet->step() > 2) {
            QTest::mouseClick(wizard.sheet->backButton(), Qt::LeftButton);
        }
        wizard.picker()->setCurrentIndex(0);
        QCOMPARE(wizard.sheet->model()->libvirtConnectionURI(), std::nullopt);
        QCOMPARE(wizard.sheet->memoryBytes(), 16 * kGiB);
        QVERIFY(wizard.sheet->diskBytes() <= wizard.sheet->model()->maximumDiskBytes());
        QCOMPARE(wizard.sheet->buildConfiguration().libvirtConnectionURI, std::nullopt);
        QVERIFY(!wizard.label(QStringLiteral("runOnNote"))->isVisible());
    }

    // A host taken out of the list in the settings meanwhile is no longer offered, nor chosen.
    void aConnectionRemovedMeanwhileIsNoLongerChosen()
    {
        RunOnWizard wizard({{QStringLiteral("Build server"), kServerURI},
                            {QStringLiteral("Lab"), kLabURI}});
        QCOMPARE(wizard.entries().size(), 3);
        wizard.picker()->setCurrentIndex(1);
        QVERIFY(wizard.sheet->model()->runsOnLibvirtHost());

        LibvirtConnectionList().remove(kServerURI);
        QTRY_COMPARE(wizard.entries(), (QStringList{QStringLiteral("This computer"), QStringLiteral("Lab")}));
        QCOMPARE(wizard.sheet->model()->libvirtConnectionURI(), std::nullopt);
        QCOMPARE(wizard.picker()->currentIndex(), 0);
        QCOMPARE(wizard.sheet->buildConfiguration().libvirtConnectionURI, std::nullopt);
    }

    // Without connections there is nothing to choose, and the note says where hosts are added.
    void withoutConnectionsOnlyThisComputerIsOffered()
    {
        RunOnWizard wizard({});
        QCOMPARE(wizard.entries(), QStringList{QStringLiteral("This computer")});
        QVERIFY(!wizard.picker()->isEnabled());
        QCOMPARE(wizard.label(QStringLiteral("runOnNote"))->text(),
                 QStringLiteral("Add a libvirt host in the settings to run the virtual machine there."));
        QCOMPARE(wizard.sheet->buildConfiguration().libvirtConnectionURI, std::nullopt);
    }
};

CALVORA_TEST(CreateVMRunOnTest);
#include "tst_CreateVMRunOn.moc"
