#include "TestRegistry.h"

#include "libvirt/LibvirtApi.h"
#include "libvirt/LibvirtError.h"

#include <QTest>

using namespace calvora;

class LibvirtApiTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A library that cannot be used leaves the table empty and says why, in a sentence for the user
    // and the loader's cause for the log.
    void anUnusableLibraryIsRefusedWithAReason_data()
    {
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<QString>("cause");

        QTest::newRow("not installed")
            << QStringLiteral("libcalvora-no-such-library.so.0")
            << QStringLiteral("libvirt is not installed on this computer (package libvirt0), so libvirt hosts "
                              "cannot be used.")
            << QStringLiteral("libcalvora-no-such-library.so.0");
        // zlib is on every system Calvora runs on, and has none of libvirt's functions.
        QTest::newRow("lacks the functions")
            << QStringLiteral("libz.so.1")
            << QStringLiteral("The libvirt library on this computer is too old for Calvora; update the libvirt0 "
                              "package.")
            << QStringLiteral("virConnectOpenAuth");
    }
    void anUnusableLibraryIsRefusedWithAReason()
    {
        QFETCH(QString, library);
        QFETCH(QString, sentence);
        QFETCH(QString, cause);
        detail::LibvirtApiLoad load = detail::loadLibvirtApi(library.toLocal8Bit().constData());
        QCOMPARE(load.failure, sentence);
        QVERIFY2(load.cause.contains(cause), qPrintable(load.cause));
        int resolved = 0;
        detail::forEachLibvirtFunction(load.api, [&resolved](auto entry, const char *) { resolved += entry != nullptr; });
        QCOMPARE(resolved, 0);

        const LibvirtError error = LibvirtError::libraryMissing(load.failure, load.cause);
        QCOMPARE(error.kind(), LibvirtError::Kind::libraryMissing);
        QCOMPARE(error.description(), sentence);
        QCOMPARE(error.libvirtMessage(), load.cause);
    }

    // The installed libvirt has every function of the table.
    void theInstalledLibraryResolvesEveryFunction()
    {
        detail::LibvirtApiLoad load = detail::loadLibvirtApi("libvirt.so.0");
        QCOMPARE(load.failure, QString());
        QStringList unresolved;
        int entries = 0;
        detail::forEachLibvirtFunction(load.api, [&](auto entry, const char *name) {
            ++entries;
            if (!entry) {
                unresolved.append(QString::fromLatin1(name));
            }
        });
        QVERIFY(entries > 40);
        QCOMPARE(unresolved, QStringList());
        // The names call the library's own functions through the process's table.
        QCOMPARE(virInitialize(), 0);
        QVERIFY(isLibvirtLoaded());
        QList<const void *> table;
        QList<const void *> loaded;
        detail::forEachLibvirtFunction(libvirtApi(), [&table](auto entry, const char *) { table.append(reinterpret_cast<const void *>(entry)); });
        detail::forEachLibvirtFunction(load.api,
                                       [&loaded](auto entry, const char *) { loaded.append(reinterpret_cast<const void *>(entry)); });
        QCOMPARE(table, loaded);
    }
};

CALVORA_TEST(LibvirtApiTest);
#include "tst_LibvirtApi.moc"
