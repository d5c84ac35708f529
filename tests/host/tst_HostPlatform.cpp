#include "TestRegistry.h"

#include "host/HostPlatform.h"
#include "models/VMConfiguration.h"

#include <QTest>

using namespace calvora;

Q_DECLARE_METATYPE(VMBackendType)

// The back ends' shown names come from the host's table, by what the host runs the guest on.
class HostPlatformTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void backendNamesSayWhatTheHostUses_data()
    {
        QTest::addColumn<VMBackendType>("backend");
        QTest::addColumn<bool>("accelerated");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("symbol");
        QTest::newRow("QEMU on KVM") << VMBackendType::qemu << true << "QEMU (KVM)" << "terminal";
        QTest::newRow("QEMU emulated") << VMBackendType::qemu << false << "QEMU (software emulation)" << "terminal";
        QTest::newRow("hypervisor on KVM") << VMBackendType::hypervisorLayer << true << "Hypervisor (KVM)"
                                           << "square.3.layers.3d";
        QTest::newRow("hypervisor emulated") << VMBackendType::hypervisorLayer << false
                                             << "Hypervisor (software emulation)" << "square.3.layers.3d";
    }
    void backendNamesSayWhatTheHostUses()
    {
        QFETCH(VMBackendType, backend);
        QFETCH(bool, accelerated);
        QFETCH(QString, name);
        QFETCH(QString, symbol);
        QCOMPARE(HostPlatform::backendName(backend, accelerated), name);
        QCOMPARE(HostPlatform::backendSymbol(backend), symbol);
        // Without a choice given, the name follows the accelerator the back ends start QEMU with.
        if (accelerated == (HostPlatform::qemuAccelerator() == QLatin1String("kvm"))) {
            QCOMPARE(HostPlatform::backendName(backend), name);
        } else {
            QVERIFY(HostPlatform::backendName(backend) != name);
        }
        // The stored raw values stay what they were, so bundles open on any build.
        QVERIFY(rawValue(backend) != name);
        QCOMPARE(fromRawValue<VMBackendType>(rawValue(backend)), std::optional<VMBackendType>(backend));
    }

    void otherPlatformTableKeepsItsOwnNames()
    {
        const HostPlatformTable &mac = HostPlatform::macTable();
        QCOMPARE(mac.qemuBackendAccelerated, rawValue(VMBackendType::qemu));
        QCOMPARE(mac.hypervisorBackendAccelerated, rawValue(VMBackendType::hypervisorLayer));
        QCOMPARE(mac.hypervisorBackendSymbol, QString("apple.logo"));
        // The two back ends are never shown under one name.
        for (const HostPlatformTable *table : {&HostPlatform::linuxTable(), &mac}) {
            QVERIFY(table->qemuBackendAccelerated != table->hypervisorBackendAccelerated);
            QVERIFY(table->qemuBackendEmulated != table->hypervisorBackendEmulated);
        }
    }
};

CALVORA_TEST(HostPlatformTest);
#include "tst_HostPlatform.moc"
