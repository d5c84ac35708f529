#include "TestRegistry.h"

#include "virtualization/FirmwareVariablesReset.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

using namespace calvora;

// A VM's firmware variables across a save of a new Secure Boot setting: gone once the save succeeded,
// untouched when it failed.
class FirmwareVariablesResetTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void saveResetting_data()
    {
        QTest::addColumn<bool>("variablesPresent");
        QTest::addColumn<bool>("saveFails");
        QTest::newRow("saved: the variables go") << true << false;
        QTest::newRow("save failed: the variables stay") << true << true;
        QTest::newRow("no variables yet, saved") << false << false;
        QTest::newRow("no variables yet, save failed") << false << true;
    }

    void saveResetting()
    {
        QFETCH(bool, variablesPresent);
        QFETCH(bool, saveFails);
        QTemporaryDir bundle;
        VMConfiguration configuration;
        configuration.name = QStringLiteral("Switch");
        configuration.storageDirectory = QUrl::fromLocalFile(bundle.path());
        const QString variables = configuration.uefiVarsPath();
        const QByteArray bootEntries("variables with the guest's boot entries");
        if (variablesPresent) {
            QFile file(variables);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bootEntries) == bootEntries.size());
        }

        // During the save the variables are out of the way, so nothing else can read them as current.
        bool variablesDuringSave = true;
        bool threw = false;
        try {
            FirmwareVariablesReset::saveResetting(configuration, [&] {
                variablesDuringSave = QFileInfo::exists(variables);
                if (saveFails) {
                    throw std::runtime_error("disk full");
                }
            });
        } catch (const std::runtime_error &error) {
            threw = QString::fromUtf8(error.what()) == QStringLiteral("disk full");
        }
        QCOMPARE(threw, saveFails);
        QVERIFY(!variablesDuringSave);
        QVERIFY(!QFileInfo::exists(FirmwareVariablesReset::setAsidePath(configuration)));
        const bool kept = variablesPresent && saveFails;
        QCOMPARE(QFileInfo::exists(variables), kept);
        if (kept) {
            QFile file(variables);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), bootEntries);
        }
    }
};

CALVORA_TEST(FirmwareVariablesResetTest);
#include "tst_FirmwareVariablesReset.moc"
