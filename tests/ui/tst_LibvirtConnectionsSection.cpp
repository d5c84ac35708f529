#include "DialogFinder.h"
#include "TestRegistry.h"
#include "TestSupport.h"

#include "ui/AppSettingsView.h"
#include "ui/LibvirtConnectionsSection.h"
#include "virtualization/LibvirtConnectionList.h"

#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using namespace calvora;
using calvora::test::ScopedHome;
using calvora::test::visibleDialog;

namespace {

// The application settings in a window of their own, in a temporary HOME.
struct SettingsWindow {
    ScopedHome home;
    AppSettingsView view{nullptr};
    SettingsWindow()
    {
        view.resize(900, 1200);
        view.show();
    }
    LibvirtConnectionsSection *section() const { return view.connectionsSection(); }
    QString status(const QString &uri) const
    {
        QLabel *label = section()->statusLabel(uri);
        return label ? label->text() : QStringLiteral("(no row)");
    }
};

QString deadSocketURI(const QString &folder)
{
    return QStringLiteral("qemu+unix:///system?socket=") + folder + QStringLiteral("/gone/libvirt-sock");
}

} // namespace

class LibvirtConnectionsSectionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The settings file follows the test's HOME.
        qunsetenv("XDG_CONFIG_HOME");
    }

    void addRefusesABadAddressWithItsSentenceAndKeepsTheDialog()
    {
        SettingsWindow window;
        QVERIFY(window.section()->findChild<QLabel *>(QStringLiteral("noConnections"))->isVisible());
        QTest::mouseClick(window.section()->addButton(), Qt::LeftButton);
        auto *dialog = visibleDialog<QDialog>(&window.view, QStringLiteral("addConnectionDialog"));
        QVERIFY(dialog);
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("connectionNameField"));
        auto *address = dialog->findChild<QLineEdit *>(QStringLiteral("connectionAddressField"));
        auto *error = dialog->findChild<QLabel *>(QStringLiteral("connectionError"));
        auto *add = dialog->findChild<QPushButton *>(QStringLiteral("confirmAddConnection"));
        QVERIFY(!error->isVisible());

        QTest::keyClicks(name, QStringLiteral("Server"));
        QTest::keyClicks(address, QStringLiteral("qemu+ssh://admin:Hunter2@build.example/system"));
        QTest::mouseClick(add, Qt::LeftButton);
        QVERIFY(error->isVisible());
        QVERIFY2(error->text().contains(QStringLiteral("does not store passwords")), qPrintable(error->text()));
        QVERIFY(!error->text().contains(QStringLiteral("Hunter2")));
        QVERIFY(dialog->isVisible());

        address->clear();
        QTest::keyClicks(address, QStringLiteral("build.example"));
        QTest::mouseClick(add, Qt::LeftButton);
        QVERIFY2(error->text().contains(QStringLiteral("is not a libvirt address")), qPrintable(error->text()));
        QVERIFY(window.section()->connections()->connections().isEmpty());
        QCOMPARE(address->text(), QStringLiteral("build.example"));

        // Put right, it is added and checked at once.
        address->clear();
        const QString uri = deadSocketURI(window.home.path());
        QTest::keyClicks(address, uri);
        QTest::mouseClick(add, Qt::LeftButton);
        QTRY_VERIFY(!dialog || !dialog->isVisible());
        QCOMPARE(window.section()->connections()->find(uri)->name, QStringLiteral("Server"));
        QVERIFY(!window.section()->findChild<QLabel *>(QStringLiteral("noConnections"))->isVisible());
        QTRY_COMPARE(window.status(uri), QStringLiteral("The libvirt daemon on this computer is not running."));
        // Kept in the settings file.
        QCOMPARE(LibvirtConnectionList().connections().size(), 1);
    }

    void removeAsksFirstAndCancelKeepsTheConnection()
    {
        SettingsWindow window;
        LibvirtConnectionList *list = window.section()->connections();
        const QString uri = QStringLiteral("qemu+ssh://admin@build.example/system");
        list->add(QStringLiteral("Build Server"), uri);
        list->add(QString(), QStringLiteral("qemu+ssh://root@lab.example/system"));

        QTest::mouseClick(window.section()->removeButton(uri), Qt::LeftButton);
        auto *sheet = visibleDialog<QMessageBox>(&window.view, QStringLiteral("removeConnectionConfirmation"));
        QVERIFY(sheet);
        QVERIFY(sheet->text().contains(QStringLiteral("“Build Server”")));
        QTest::mouseClick(sheet->button(QMessageBox::Cancel), Qt::LeftButton);
        QTRY_VERIFY(!window.view.findChild<QMessageBox *>(QStringLiteral("removeConnectionConfirmation")));
        QVERIFY(list->find(uri));

        QTest::mouseClick(window.section()->removeButton(uri), Qt::LeftButton);
        sheet = visibleDialog<QMessageBox>(&window.view, QStringLiteral("removeConnectionConfirmation"));
        QVERIFY(sheet);
        QTest::mouseClick(sheet->findChild<QPushButton *>(QStringLiteral("confirmRemoveConnection")), Qt::LeftButton);
        QTRY_VERIFY(!window.section()->removeButton(uri));
        QVERIFY(!list->find(uri));
        QVERIFY(!LibvirtConnectionList().find(uri));
        QVERIFY(window.section()->removeButton(QStringLiteral("qemu+ssh://root@lab.example/system")));
    }
};

CALVORA_TEST(LibvirtConnectionsSectionTest);

#include "tst_LibvirtConnectionsSection.moc"
