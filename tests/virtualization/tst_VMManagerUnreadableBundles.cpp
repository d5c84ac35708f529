#include "TestFiles.h"
#include "AsyncTest.h"
#include "TestRegistry.h"
#include "VMManagerTestSupport.h"

#include "base/DiagnosticLogger.h"
#include "virtualization/VMManager.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace calvora;
using namespace calvora::test;

namespace {

struct Library {
    QTemporaryDir dir;
    QString root() const { return dir.filePath("Virtual Machines"); }
    std::unique_ptr<VMManager> manager() const { return std::make_unique<VMManager>(managerDependencies(root())); }
    // A good bundle on disk, as Calvora writes it.
    VMConfiguration addBundle(const QString &name) const
    {
        const VMConfiguration configuration = smallConfiguration(root(), name, GuestOperatingSystem::linuxARM64);
        VMStorage(root()).save(configuration);
        return configuration;
    }
};

void load(VMManager &manager) { QVERIFY(runAsync(manager.library().loadVirtualMachines()).finished); }

QStringList paths(const QList<UnreadableBundle> &bundles)
{
    QStringList list;
    for (const UnreadableBundle &bundle : bundles) {
        list << bundle.path;
    }
    return list;
}

QStringList names(const QList<VirtualMachine *> &vms)
{
    QStringList list;
    for (const VirtualMachine *vm : vms) {
        list << vm->name();
    }
    return list;
}

// Ways a config.json can be damaged: each takes the good file's object and writes the bundle's
// config.json (or what stands in its place).
using Damage = std::function<void(const QString &configPath, QJsonObject good)>;

void writeObject(const QString &path, const QJsonObject &object)
{
    QVERIFY(writeBytes(path, QJsonDocument(object).toJson()));
}

} // namespace

Q_DECLARE_METATYPE(Damage)

class VMManagerUnreadableBundlesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { DiagnosticLogger::shared().clearForTesting(); }

    void bundlesThatCannotBeOpenedAreListedWithTheirReason_data()
    {
        QTest::addColumn<Damage>("damage");
        QTest::addColumn<QString>("reason"); // a regular expression the reason matches whole

        QTest::newRow("truncated JSON") << Damage([](const QString &path, QJsonObject good) {
            const QByteArray bytes = QJsonDocument(good).toJson();
            QVERIFY(writeBytes(path, bytes.left(bytes.size() / 2)));
        }) << R"(config\.json is not valid JSON \(.+ at offset \d+\)\.)";
        QTest::newRow("wrong type") << Damage([](const QString &path, QJsonObject good) {
            good["cpuCount"] = "four";
            writeObject(path, good);
        }) << R"(config\.json cannot be read: .*"cpuCount".* an integer.*)";
        QTest::newRow("unknown back end") << Damage([](const QString &path, QJsonObject good) {
            good["backend"] = "Hyper-V";
            writeObject(path, good);
        }) << R"(config\.json cannot be read: "Hyper-V" is not a valid back end for "backend"\.)";
        QTest::newRow("date out of range") << Damage([](const QString &path, QJsonObject good) {
            good["createdAt"] = "9999-12-31T23:59:59-05:00";
            writeObject(path, good);
        }) << R"(config\.json cannot be read: .*"createdAt".*0001 to 9999\.)";
        QTest::newRow("negative size") << Damage([](const QString &path, QJsonObject good) {
            good["memorySizeBytes"] = -1;
            writeObject(path, good);
        }) << R"(config\.json cannot be read: .*"memorySizeBytes".*non-negative integer.*)";
        QTest::newRow("missing key") << Damage([](const QString &path, QJsonObject good) {
            good.remove("name");
            writeObject(path, good);
        }) << R"(config\.json cannot be read: the key "name" is missing\.)";
        QTest::newRow("not an object") << Damage([](const QString &path, QJsonObject) {
            QVERIFY(writeBytes(path, "[1, 2, 3]"));
        }) << R"(config\.json does not hold a JSON object\.)";
        // Tests run as root, who reads any mode: a directory in its place cannot be read by anyone.
        QTest::newRow("unreadable") << Damage([](const QString &path, QJsonObject) {
            QVERIFY(QFile::remove(path));
            QVERIFY(QDir().mkpath(path + "/inside"));
        }) << R"(config\.json cannot be read: is a directory\.)";
        QTest::newRow("missing config.json") << Damage([](const QString &path, QJsonObject) {
            QVERIFY(QFile::remove(path));
        }) << R"(The folder holds no config\.json\.)";
    }

    // Each damaged bundle stays in the library as an entry of its own with its path and reason; the
    // good bundles load as before, and nothing in the damaged one is written, moved or locked by a
    // scan, a second scan or the manager's end. Mending the file and loading again makes it a VM.
    void bundlesThatCannotBeOpenedAreListedWithTheirReason()
    {
        QFETCH(Damage, damage);
        QFETCH(QString, reason);
        Library library;
        library.addBundle("Alpha");
        const VMConfiguration broken = library.addBundle("Broken");
        library.addBundle("Zulu");
        const QByteArray goodBytes = readBytes(broken.configFilePath());
        damage(broken.configFilePath(), readJsonFile(broken.configFilePath()));
        if (QTest::currentTestFailed()) {
            return;
        }
        const QStringList before = directorySnapshot(broken.storagePath());

        {
            auto manager = library.manager();
            QSignalSpy unreadableChanged(&manager.get()->library(), &VMLibrary::unreadableBundlesChanged);
            load(*manager);
            QCOMPARE(names(manager->library().virtualMachines()), (QStringList{"Alpha", "Zulu"}));
            QCOMPARE(manager->library().unreadableBundles().size(), 1);
            const UnreadableBundle &entry = manager->library().unreadableBundles().constFirst();
            QCOMPARE(entry.path, broken.storagePath());
            QCOMPARE(entry.folderName(), QString("Broken.vm"));
            QVERIFY2(QRegularExpression("^" + reason + "$").match(entry.reason).hasMatch(), qPrintable(entry.reason));
            QCOMPARE(unreadableChanged.size(), 1);
            // Its id is stable across scans and no VM's.
            const QUuid id = entry.id();
            QVERIFY(!manager->library().virtualMachine(id));
            load(*manager);
            QCOMPARE(unreadableChanged.size(), 1); // the same list: no change reported
            QCOMPARE(manager->library().unreadableBundles().constFirst().id(), id);
            QCOMPARE(directorySnapshot(broken.storagePath()), before);
        }
        // The manager is gone (as at quit): still nothing written.
        QCOMPARE(directorySnapshot(broken.storagePath()), before);

        // Mended by the user: a reload turns the entry into a VM.
        auto manager = library.manager();
        load(*manager);
        QCOMPARE(manager->library().unreadableBundles().size(), 1);
        if (QFileInfo(broken.configFilePath()).isDir()) {
            QVERIFY(QDir(broken.configFilePath()).removeRecursively());
        }
        QVERIFY(writeBytes(broken.configFilePath(), goodBytes));
        QSignalSpy unreadableChanged(&manager.get()->library(), &VMLibrary::unreadableBundlesChanged);
        load(*manager);
        QCOMPARE(names(manager->library().virtualMachines()), (QStringList{"Alpha", "Broken", "Zulu"}));
        QVERIFY(manager->library().unreadableBundles().isEmpty());
        QCOMPARE(unreadableChanged.size(), 1);
    }

    // A VM whose config.json is damaged while the library is open leaves it as a VM and comes back
    // as an entry that cannot be opened (and back again once mended); several are sorted by folder.
    void reloadMovesBundlesBetweenVMsAndUnreadableEntries()
    {
        Library library;
        const VMConfiguration beta = library.addBundle("beta");
        const VMConfiguration alpha = library.addBundle("Alpha");
        auto manager = library.manager();
        load(*manager);
        QCOMPARE(manager->library().virtualMachines().size(), 2);
        QPointer<VirtualMachine> betaVM = manager->library().virtualMachines().at(1);
        const QByteArray betaBytes = readBytes(beta.configFilePath());

        QVERIFY(writeBytes(beta.configFilePath(), "{"));
        QVERIFY(writeBytes(alpha.configFilePath(), "{"));
        QVERIFY(QDir().mkpath(library.root() + "/Charlie.vm"));
        load(*manager);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(manager->library().virtualMachines().isEmpty());
        QVERIFY(!betaVM);
        QCOMPARE(paths(manager->library().unreadableBundles()),
                 (QStringList{alpha.storagePath(), beta.storagePath(), library.root() + "/Charlie.vm"}));

        QVERIFY(writeBytes(beta.configFilePath(), betaBytes));
        load(*manager);
        QCOMPARE(names(manager->library().virtualMachines()), QStringList{"beta"});
        QCOMPARE(paths(manager->library().unreadableBundles()), (QStringList{alpha.storagePath(), library.root() + "/Charlie.vm"}));
    }

    // A copy of a bundle made in a file manager holds the same id: it is not opened as a second VM,
    // and it does not vanish either; its reason names the folder of the VM that holds the id.
    void aCopyWithTheSameIDIsListedAsUnreadable()
    {
        Library library;
        const VMConfiguration original = library.addBundle("Original");
        const QString copy = library.root() + "/Original copy.vm";
        QVERIFY(QDir().mkpath(copy));
        QVERIFY(QFile::copy(original.configFilePath(), copy + "/config.json"));
        auto manager = library.manager();
        load(*manager);
        QCOMPARE(manager->library().virtualMachines().size(), 1);
        QCOMPARE(manager->library().unreadableBundles().size(), 1);
        const QString opened = manager->library().virtualMachines().constFirst()->configuration().storagePath();
        const UnreadableBundle &entry = manager->library().unreadableBundles().constFirst();
        QCOMPARE(QSet<QString>({opened, entry.path}), QSet<QString>({original.storagePath(), copy}));
        QVERIFY2(entry.reason.contains("“" + QFileInfo(opened).fileName() + "”"), qPrintable(entry.reason));
    }

    void damagedMetadataIsKeptNotOverwritten_data()
    {
        QTest::addColumn<QByteArray>("damaged");
        QTest::newRow("not JSON") << QByteArray("{ \"installationState\": \"compl");
        QTest::newRow("wrong type") << QByteArray(R"({"version": 2, "installationState": 7})");
        QTest::newRow("unknown state") << QByteArray(R"({"version": 2, "installationState": "halfway"})");
        QTest::newRow("empty") << QByteArray();
    }

    // config.json is fine and metadata.json is not: the VM opens with fresh metadata and says so; the
    // damaged bytes stay in metadata.json through loads and the manager's end, and are renamed to
    // metadata.json.damaged (…-2 for a second one) before a new metadata.json is written.
    void damagedMetadataIsKeptNotOverwritten()
    {
        QFETCH(QByteArray, damaged);
        Library library;
        const VMConfiguration configuration = library.addBundle("Kept");
        const QString metadataPath = configuration.metadataFilePath();
        QVERIFY(writeBytes(metadataPath, damaged));
        const QStringList before = directorySnapshot(configuration.storagePath());
        {
            auto manager = library.manager();
            QSignalSpy problemsChanged(&manager.get()->library(), &VMLibrary::metadataProblemsChanged);
            load(*manager);
            load(*manager);
            QCOMPARE(manager->library().virtualMachines().size(), 1);
            QVERIFY(manager->library().unreadableBundles().isEmpty());
            VirtualMachine *vm = manager->library().virtualMachines().constFirst();
            QCOMPARE(vm->installationState(), VMInstallationState::notStarted);
            const std::optional<QString> problem = manager->library().metadataProblem(vm->id());
            QVERIFY(problem.has_value());
            QVERIFY2(problem->startsWith("metadata.json cannot be read") && problem->contains("kept"), qPrintable(*problem));
            QCOMPARE(problemsChanged.size(), 1);
            QCOMPARE(directorySnapshot(configuration.storagePath()), before);
        }
        QCOMPARE(directorySnapshot(configuration.storagePath()), before);

        auto manager = library.manager();
        load(*manager);
        VirtualMachine *vm = manager->library().virtualMachines().constFirst();
        manager->lifecycle().completeInstallation(vm);
        QVERIFY(QFileInfo(metadataPath + ".damaged").isFile());
        QCOMPARE(readBytes(metadataPath + ".damaged"), damaged);
        QCOMPARE(readJsonFile(metadataPath).value("installationState").toString(), QString("completed"));
        const QStringList log = DiagnosticLogger::shared().entries();
        QVERIFY(std::any_of(log.begin(), log.end(), [&configuration](const QString &line) {
            return line.contains("Kept the damaged metadata.json of " + configuration.storagePath()
                                 + " as metadata.json.damaged: ");
        }));

        // Damaged again: a save of the configuration keeps that one too, beside the first.
        const QByteArray second = damaged + "second";
        QVERIFY(writeBytes(metadataPath, second));
        manager->library().saveConfiguration(vm);
        QCOMPARE(readBytes(metadataPath + ".damaged"), damaged);
        QCOMPARE(readBytes(metadataPath + ".damaged-2"), second);
        QVERIFY(readJsonFile(metadataPath).contains("installationState"));

        // The next load finds good metadata: no more warning.
        QSignalSpy problemsChanged(&manager.get()->library(), &VMLibrary::metadataProblemsChanged);
        load(*manager);
        QCOMPARE(manager->library().metadataProblem(vm->id()), std::nullopt);
        QCOMPARE(problemsChanged.size(), 1);
    }
};

CALVORA_TEST(VMManagerUnreadableBundlesTest);
#include "tst_VMManagerUnreadableBundles.moc"
