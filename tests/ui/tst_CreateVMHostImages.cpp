#include "WizardFixture.h"
#include "TestRegistry.h"
#include "LibvirtTestDaemon.h"

#include "ui/AppState.h"
#include "ui/ByteFormat.h"
#include "ui/CreateVMModel.h"
#include "ui/CreateVMView.h"
#include "ui/WindowRouter.h"
#include "virtualization/LibvirtConnectionList.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <csignal>

using namespace calvora;
using namespace calvora::test;

namespace {

// A host that turns the connection away at once (nothing listens on this port).
const QString kUnreachableURI = QStringLiteral("qemu+ssh://admin@127.0.0.1:1/system");

// The create sheet with the given libvirt hosts, on its media step.
struct HostImagesWizard : Wizard {
    explicit HostImagesWizard(const QList<LibvirtConnectionEntry> &connections) : Wizard(connections)
    {
        next();
        QCOMPARE(sheet->step(), 1);
    }

    // "Run on" the host of that entry in the hardware step, and back to the media step.
    void runOn(int entry)
    {
        sheet->model()->setMediaType(InstallationMediaType::existingDisk);
        QTest::mouseClick(sheet->continueButton(), Qt::LeftButton);
        QCOMPARE(sheet->step(), 2);
        picker()->setCurrentIndex(entry);
        QTest::mouseClick(sheet->backButton(), Qt::LeftButton);
        QCOMPARE(sheet->step(), 1);
        sheet->model()->setMediaType(InstallationMediaType::iso);
    }

    QComboBox *picker() const { return sheet->findChild<QComboBox *>(QStringLiteral("runOnPicker")); }
    QWidget *section() const { return sheet->findChild<QWidget *>(QStringLiteral("hostImagesSection")); }
    QTreeWidget *list() const { return sheet->findChild<QTreeWidget *>(QStringLiteral("hostImageList")); }
    QString status() const { return sheet->findChild<QLabel *>(QStringLiteral("hostImagesStatus"))->text(); }
    QTreeWidgetItem *row(const QString &name) const
    {
        const QList<QTreeWidgetItem *> found = list()->findItems(name, Qt::MatchExactly, 0);
        return found.isEmpty() ? nullptr : found.first();
    }
};

} // namespace

// The media step's list of the installation images already on a libvirt host, against the
// daemon of the tests.
class CreateVMHostImagesTest : public QObject {
    Q_OBJECT

    LibvirtTestDaemon m_daemon;

private Q_SLOTS:
    void initTestCase()
    {
        const QString problem = m_daemon.startForWindows();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void cleanupTestCase() { m_daemon.stop(); }

    // On this computer the list is not shown, only how to get it. On the host, the image in its pool
    // is listed with its pool and size; choosing it is the VM's installation medium (in the
    // configuration and the summary), a local ISO replaces it, and another host drops it with a
    // note that keeps the hardware step from going on.
    void theHostsImagesAreListedAndOneCanBeChosen()
    {
        const LibvirtTestImage image(QStringLiteral("listed"));
        QVERIFY(image.created());
        HostImagesWizard wizard({{QStringLiteral("Here"), LibvirtTestDaemon::uri()}});
        QVERIFY(!wizard.section()->isVisible());
        QVERIFY(wizard.sheet->findChild<QLabel *>(QStringLiteral("hostImagesHint"))->isVisible());

        wizard.runOn(1);
        QVERIFY(wizard.section()->isVisible());
        QVERIFY(!wizard.sheet->findChild<QLabel *>(QStringLiteral("hostImagesHint"))->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(wizard.row(image.name()), 60000);
        QTreeWidgetItem *row = wizard.row(image.name());
        QCOMPARE(row->text(1), LibvirtTestDaemon::pool());
        QCOMPARE(row->text(2), ByteFormat::fileSize(1 << 20));
        QCOMPARE(row->toolTip(0), image.path());
        QVERIFY(!wizard.sheet->continueButton()->isEnabled());

        // An image copied there meanwhile shows after a refresh.
        const LibvirtTestImage later(QStringLiteral("later"));
        QVERIFY(later.created());
        QVERIFY(!wizard.row(later.name()));
        QTest::mouseClick(wizard.sheet->findChild<QPushButton *>(QStringLiteral("refreshHostImages")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(wizard.row(later.name()), 60000);
        row = wizard.row(image.name());
        QVERIFY(row);

        wizard.list()->setCurrentItem(row);
        QVERIFY(wizard.sheet->continueButton()->isEnabled());
        QVERIFY2(wizard.status().startsWith(QStringLiteral("“%1” is used where it is").arg(image.name())),
                 qPrintable(wizard.status()));
        VMConfiguration configuration = wizard.sheet->buildConfiguration();
        QCOMPARE(configuration.libvirtInstallationVolume,
                 std::optional<LibvirtVolumeName>(LibvirtVolumeName{LibvirtTestDaemon::pool(), image.name()}));
        QCOMPARE(configuration.installationMediaPath, std::nullopt);
        QVERIFY(wizard.sheet->model()->startsInstallation());

        while (wizard.sheet->step() < 4) {
            QTest::mouseClick(wizard.sheet->continueButton(), Qt::LeftButton);
        }
        QCOMPARE(wizard.summaryValue(QStringLiteral("Installation ISO")),
                 QStringLiteral("Uses “%1” in the pool “default” on Here").arg(image.name()));
        QVERIFY(!wizard.sheet->findChild<QLabel *>(QStringLiteral("summaryNote"))->isVisible());
        QVERIFY(wizard.sheet->findChild<QWidget *>(QStringLiteral("startInstallationToggle"))->isVisible());

        // A file of this computer replaces the host's image.
        while (wizard.sheet->step() > 1) {
            QTest::mouseClick(wizard.sheet->backButton(), Qt::LeftButton);
        }
        wizard.sheet->model()->setISOURL(QUrl::fromLocalFile(QStringLiteral("/isos/debian.iso")));
        QVERIFY(wizard.list()->selectedItems().isEmpty());
        configuration = wizard.sheet->buildConfiguration();
        QCOMPARE(configuration.libvirtInstallationVolume, std::nullopt);
        QCOMPARE(configuration.installationMediaPath, std::optional<QString>(QStringLiteral("/isos/debian.iso")));

        // Another host (here: this computer) cannot attach the host's image.
        wizard.list()->setCurrentItem(wizard.row(image.name()));
        QTest::mouseClick(wizard.sheet->continueButton(), Qt::LeftButton);
        wizard.picker()->setCurrentIndex(0);
        QCOMPARE(wizard.sheet->model()->hostImage(), std::nullopt);
        QCOMPARE(wizard.sheet->findChild<QLabel *>(QStringLiteral("runOnNote"))->text(),
                 QStringLiteral("“%1” is on Here. Go back to Installation Media and choose the installation image "
                                "again.")
                     .arg(image.name()));
        QVERIFY(!wizard.sheet->continueButton()->isEnabled());
        QCOMPARE(wizard.sheet->buildConfiguration().libvirtInstallationVolume, std::nullopt);
    }

    // A host that cannot list its images says why; a file of this computer can still be chosen.
    void aHostThatCannotListSaysWhy()
    {
        HostImagesWizard wizard({{QStringLiteral("Build server"), kUnreachableURI}});
        wizard.runOn(1);
        QTRY_COMPARE_WITH_TIMEOUT(wizard.sheet->model()->hostImagesState(), CreateVMModel::HostImages::unavailable,
                                  60000);
        QVERIFY(!wizard.list()->isVisible());
        QVERIFY2(wizard.status().startsWith(QStringLiteral("The images on Build server cannot be listed: ")),
                 qPrintable(wizard.status()));
        QVERIFY2(wizard.status().endsWith(QStringLiteral(" You can still choose an ISO on this computer; it is uploaded "
                                                         "when the virtual machine is created.")),
                 qPrintable(wizard.status()));
        QVERIFY(wizard.sheet->findChild<QPushButton *>(QStringLiteral("Choose ISO…"))->isEnabled());
        wizard.sheet->model()->setISOURL(QUrl::fromLocalFile(QStringLiteral("/isos/debian.iso")));
        QVERIFY(wizard.sheet->continueButton()->isEnabled());
    }
};

CALVORA_TEST(CreateVMHostImagesTest);
#include "tst_CreateVMHostImages.moc"
