#include "TestRegistry.h"

#include "virtualization/LibvirtConnectionList.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>


using namespace calvora;

namespace {

QString refusal(LibvirtConnectionList &list, const QString &name, const QString &uri)
{
    try {
        list.add(name, uri);
    } catch (const LibvirtConnectionListError &error) {
        return error.description();
    }
    return {};
}

} // namespace

class LibvirtConnectionListTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void addressesAreCheckedWithASentence_data()
    {
        QTest::addColumn<QString>("uri");
        // Empty for an accepted address, else a part of the sentence.
        QTest::addColumn<QString>("problem");
        QTest::newRow("local system") << "qemu:///system" << "";
        QTest::newRow("local session") << "qemu:///session" << "";
        QTest::newRow("own socket") << "qemu+unix:///system?socket=/run/other/libvirt-sock" << "";
        QTest::newRow("ssh") << "qemu+ssh://admin@build.example/system" << "";
        QTest::newRow("ssh with port") << "qemu+ssh://admin@10.0.0.5:2222/system" << "";
        QTest::newRow("ssh ipv6") << "qemu+ssh://root@[::1]/system" << "";
        QTest::newRow("ssh no_verify=0") << "qemu+ssh://root@host/system?no_verify=0" << "";
        QTest::newRow("libssh with key file") << "qemu+libssh://root@host/system?keyfile=/home/u/.ssh/id_ed25519" << "";
        QTest::newRow("tls") << "qemu+tls://host.example/system" << "";
        QTest::newRow("empty") << "  " << "Enter the address";
        QTest::newRow("no scheme") << "build.example" << "is not a libvirt address";
        QTest::newRow("web address") << "https://build.example/system" << "is not a libvirt address";
        QTest::newRow("other driver") << "xen:///system" << "is not a libvirt address";
        QTest::newRow("unknown transport") << "qemu+carrier://host/system" << "is not a libvirt address";
        QTest::newRow("space") << "qemu+ssh://root@host/system extra" << "is not a libvirt address";
        QTest::newRow("tcp") << "qemu+tcp://host/system" << "unencrypted";
        QTest::newRow("ext") << "qemu+ext:///system?command=/bin/sh" << "outside command";
        QTest::newRow("ssh without host") << "qemu+ssh:///system" << "names no host";
        QTest::newRow("socket with host") << "qemu+unix://host/system" << "names no host. Remove the host";
        QTest::newRow("no daemon path") << "qemu+ssh://root@host" << "names no daemon";
        QTest::newRow("wrong daemon path") << "qemu:///systems" << "names no daemon";
        QTest::newRow("no_verify") << "qemu+ssh://root@host/system?no_verify=1" << "turns off the check";
        QTest::newRow("known_hosts ignore") << "qemu+libssh://root@host/system?known_hosts_verify=ignore" << "turns off the check";
        QTest::newRow("known_hosts auto") << "qemu+libssh://root@host/system?known_hosts_verify=auto" << "turns off the check";
        QTest::newRow("other ssh program") << "qemu+ssh://root@host/system?command=/tmp/x" << "replaces the ssh command";
    }

    void addressesAreCheckedWithASentence()
    {
        QFETCH(QString, uri);
        QFETCH(QString, problem);
        const QString sentence = LibvirtConnectionList::addressProblem(uri);
        if (problem.isEmpty()) {
            QVERIFY2(sentence.isEmpty(), qPrintable(sentence));
        } else {
            QVERIFY2(sentence.contains(problem), qPrintable(sentence));
            QVERIFY(sentence.endsWith(QLatin1Char('.')));
        }
    }

    void aPasswordIsRefusedWithoutRepeatingIt_data()
    {
        QTest::addColumn<QString>("uri");
        QTest::newRow("ssh") << "qemu+ssh://admin:Secret-42@build.example/system";
        QTest::newRow("empty password") << "qemu+ssh://admin:@build.example/system";
        QTest::newRow("tcp") << "qemu+tcp://admin:Secret-42@build.example/system";
        QTest::newRow("bad driver") << "xen+ssh://admin:Secret-42@build.example/system";
    }

    void aPasswordIsRefusedWithoutRepeatingIt()
    {
        QFETCH(QString, uri);
        QTemporaryDir dir;
        LibvirtConnectionList list(dir.filePath(QStringLiteral("settings.ini")));
        const QString sentence = refusal(list, QStringLiteral("Server"), uri);
        QVERIFY2(sentence.contains(QStringLiteral("does not store passwords")), qPrintable(sentence));
        QVERIFY(!sentence.contains(QStringLiteral("Secret")));
        QVERIFY(list.connections().isEmpty());
        QVERIFY(!QFile::exists(list.settingsPath()) || !QFile(list.settingsPath()).open(QIODevice::ReadOnly)
                || !QFile(list.settingsPath()).readAll().contains("Secret"));
    }

    void addRenameRemoveAreKeptAndFollowedByOtherLists()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config/settings.ini"));
        LibvirtConnectionList list(path);
        LibvirtConnectionList other(path);
        QSignalSpy changed(&list, &LibvirtConnectionList::connectionsChanged);
        QSignalSpy otherChanged(&other, &LibvirtConnectionList::connectionsChanged);

        list.add(QString(), QStringLiteral(" qemu:///system "));
        list.add(QStringLiteral("  Build Server "), QStringLiteral("qemu+ssh://admin@build.example/system"));
        list.add(QString(), QStringLiteral("qemu+ssh://root@lab.example:2222/system"));
        const QList<LibvirtConnectionEntry> expected{
            {QStringLiteral("This Computer"), QStringLiteral("qemu:///system")},
            {QStringLiteral("Build Server"), QStringLiteral("qemu+ssh://admin@build.example/system")},
            {QStringLiteral("lab.example"), QStringLiteral("qemu+ssh://root@lab.example:2222/system")},
        };
        QCOMPARE(list.connections(), expected);
        QCOMPARE(changed.count(), 3);
        QCOMPARE(otherChanged.count(), 3);
        QCOMPARE(other.connections(), expected);
        QCOMPARE(LibvirtConnectionList(path).connections(), expected);

        list.rename(QStringLiteral("qemu+ssh://root@lab.example:2222/system"), QStringLiteral("Home Lab"));
        QCOMPARE(other.find(QStringLiteral("qemu+ssh://root@lab.example:2222/system"))->name, QStringLiteral("Home Lab"));
        other.remove(QStringLiteral("qemu+ssh://admin@build.example/system"));
        QCOMPARE(list.connections().size(), 2);
        QVERIFY(!list.find(QStringLiteral("qemu+ssh://admin@build.example/system")));
        const QList<LibvirtConnectionEntry> reread = LibvirtConnectionList(path).connections();
        QCOMPARE(reread, list.connections());
        QCOMPARE(reread.last().name, QStringLiteral("Home Lab"));

        // Nothing to do is no change.
        const int before = changed.count();
        list.remove(QStringLiteral("qemu+ssh://nobody@nowhere.example/system"));
        list.rename(QStringLiteral("qemu:///system"), QStringLiteral("This Computer"));
        QCOMPARE(changed.count(), before);
    }

    void duplicatesAndEmptyNamesAreRefused()
    {
        QTemporaryDir dir;
        LibvirtConnectionList list(dir.filePath(QStringLiteral("settings.ini")));
        list.add(QStringLiteral("Server"), QStringLiteral("qemu+ssh://admin@build.example/system"));
        QVERIFY(refusal(list, QStringLiteral("Again"), QStringLiteral("qemu+ssh://admin@build.example/system"))
                    .contains(QStringLiteral("already in the list as “Server”")));
        QVERIFY(refusal(list, QStringLiteral("server"), QStringLiteral("qemu:///system"))
                    .contains(QStringLiteral("named “server” already exists")));
        list.add(QStringLiteral("Local"), QStringLiteral("qemu:///system"));
        QVERIFY_THROWS_EXCEPTION(LibvirtConnectionListError, list.rename(QStringLiteral("qemu:///system"), QStringLiteral("SERVER")));
        QVERIFY_THROWS_EXCEPTION(LibvirtConnectionListError, list.rename(QStringLiteral("qemu:///system"), QStringLiteral("  ")));
        QVERIFY_THROWS_EXCEPTION(LibvirtConnectionListError, list.rename(QStringLiteral("qemu:///session"), QStringLiteral("X")));
        QCOMPARE(list.connections().size(), 2);
        QCOMPARE(list.find(QStringLiteral("qemu:///system"))->name, QStringLiteral("Local"));
    }

    void aFailedWriteChangesNothing()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.ini"));
        LibvirtConnectionList list(path);
        list.add(QStringLiteral("Server"), QStringLiteral("qemu+ssh://admin@build.example/system"));
        // A folder where the file was cannot be written, also by root.
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkpath(path + QStringLiteral("/blocked")));
        QSignalSpy changed(&list, &LibvirtConnectionList::connectionsChanged);
        const QString sentence = refusal(list, QStringLiteral("Local"), QStringLiteral("qemu:///system"));
        QVERIFY2(sentence.contains(QStringLiteral("Could not save")), qPrintable(sentence));
        QVERIFY_THROWS_EXCEPTION(LibvirtConnectionListError, list.rename(QStringLiteral("qemu+ssh://admin@build.example/system"), QStringLiteral("Other")));
        QVERIFY_THROWS_EXCEPTION(LibvirtConnectionListError, list.remove(QStringLiteral("qemu+ssh://admin@build.example/system")));
        const QList<LibvirtConnectionEntry> expected{
            {QStringLiteral("Server"), QStringLiteral("qemu+ssh://admin@build.example/system")}};
        QCOMPARE(list.connections(), expected);
        QCOMPARE(changed.count(), 0);
    }

    void entriesEditedByHandAreCheckedOnReading()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.ini"));
        {
            QSettings settings(path, QSettings::IniFormat);
            settings.beginGroup(QStringLiteral("libvirt"));
            settings.beginWriteArray(QStringLiteral("connections"));
            const QStringList uris{QStringLiteral("qemu+ssh://admin:Secret@build.example/system"),
                                   QStringLiteral("qemu+ssh://admin@build.example/system"), QStringLiteral("nonsense"),
                                   QStringLiteral("qemu+ssh://admin@build.example/system"), QStringLiteral("qemu:///system")};
            for (int index = 0; index < uris.size(); ++index) {
                settings.setArrayIndex(index);
                settings.setValue(QStringLiteral("name"), index == 4 ? QString() : QStringLiteral("Entry %1").arg(index));
                settings.setValue(QStringLiteral("uri"), uris.at(index));
            }
            settings.endArray();
        }
        LibvirtConnectionList list(path);
        const QList<LibvirtConnectionEntry> expected{
            {QStringLiteral("Entry 1"), QStringLiteral("qemu+ssh://admin@build.example/system")},
            {QStringLiteral("This Computer"), QStringLiteral("qemu:///system")},
        };
        QCOMPARE(list.connections(), expected);
    }
};

CALVORA_TEST(LibvirtConnectionListTest);
#include "tst_LibvirtConnectionList.moc"
