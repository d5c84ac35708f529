/*
 * Runs whole virtual machines through their controllers and checks the result from several sides:
 * the controller's state, QEMU's own answers, the guest's serial log, the diagnostic log and the
 * host's processes and files. Each test builds a guest that owns a record, a matching controller
 * and a prepared disk, then starts it, which configures the controller first. The cases wait by
 * spinning until a condition holds or a time limit passes. The sandbox has to exist before a guest
 * is built and outlives it, because the guest is a local of the test function.
 */
#include "TestFiles.h"
#include "AsyncTest.h"
#include "TestGuest.h"
#include "TestRegistry.h"
#include "TestSupport.h"
#include "QEMUTestSupport.h"

#include "base/DiagnosticLogger.h"
#include "display/VNCClient.h"
#include "virtualization/backend/HypervisorController.h"
#include "virtualization/backend/QEMUBackendController.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <csignal>
#include <memory>

using namespace calvora;
using namespace calvora::test;

namespace {

// One VM of the named back end in the sandbox's HOME, on the test guest's disk (it boots through
// UEFI, says READY on its serial console and powers off on the power key), with its controller.
struct LocalGuest {
    // Failure to prepare the disk is only noted in installed, so a test that depends on it has to
    // check that flag itself.
    LocalGuest(const QString &backEnd, const QString &name = QStringLiteral("Local Guest"),
               const QString &storageRoot = QString())
    {
        // Any name other than "qemu" takes the other branch, so a misspelt row would quietly run
        // on the hypervisor layer.
        if (backEnd == QLatin1String("qemu")) {
            record = makeQEMUConfiguration(name, freeLoopbackPort());
            controller = std::make_unique<QEMUBackendController>();
        } else {
            record = VMConfiguration::defaultConfiguration(name, GuestOperatingSystem::linuxARM64);
            record.backend = VMBackendType::hypervisorLayer;
            record.cpuCount = 1;
            // 512 shifted left by 20 bits is 536,870,912 bytes, that is 512 MiB.
            record.memorySizeBytes = quint64(512) << 20;
            record.diskSizeBytes = kGiB;
            controller = std::make_unique<HypervisorController>();
        }
        // The storage directory has to be settled before the bundle is made and the disk installed
        // below, or both would land in the default place. An empty root keeps the record's own
        // directory.
        if (!storageRoot.isEmpty()) {
            record.storageDirectory = VMConfiguration::bundleDirectoryURL(QUrl::fromLocalFile(storageRoot), name);
        }
        // startsPausesResumesAndStops reads exactly these two numbers back from the running
        // machine's graphics device.
        record.displayWidth = 1024;
        record.displayHeight = 640;
        QDir().mkpath(record.storagePath());
        installed = TestGuest::installDisk(record.diskPath(), qint64(kGiB));
    }

    // Gives a changeable controller from a const guest, because constness of a unique_ptr does not
    // extend to what it points to.
    LocalQEMUController &local() const { return *controller; }

    // Configures on every call, so changes a test makes to the record after construction still
    // take effect. What configure throws leaves here as an exception and is not part of the
    // returned outcome.
    AsyncOutcome<void> start(VMBuildMode mode = VMBuildMode::normalBoot, std::optional<QUrl> iso = std::nullopt)
    {
        controller->configure(record, mode, std::move(iso));
        return runAsync(controller->start(), 60000);
    }

    // A failed command comes back as a JSON string with the error text instead of a result. A
    // caller that expects another type then gets its default: toInt() gives 0, and status() gives
    // an empty string.
    QJsonValue ask(const QString &command, const QJsonObject &arguments = {}) const
    {
        const auto reply = runAsync(controller->run().execute(command, arguments), 15000);
        return reply.value.value_or(QJsonValue(QString::fromStdString(reply.errorText())));
    }
    QString status() const { return ask(QStringLiteral("query-status")).toObject().value("status").toString(); }

    QByteArray serialOutput() const { return readBytes(record.serialLogPath()); }
    // Also stops waiting when the run ends, so a QEMU that died fails the test early instead of
    // after 150 seconds. The log is read once more at the end, because the wait alone does not
    // tell which of the two conditions was met.
    bool guestReady(int timeoutMs = 150000) const
    {
        return spinUntil([&] { return TestGuest::readyBoot(serialOutput()) >= 0 || !controller->run().isActive(); },
                         timeoutMs)
               && TestGuest::readyBoot(serialOutput()) >= 0;
    }

    VMConfiguration record;
    std::unique_ptr<LocalQEMUController> controller;
    bool installed = false;
};

// What a VNC client makes of a connection the controller opened: the picture's size once a frame
// has arrived, else the client's error.
QString displayOutcome(LocalQEMUController &controller)
{
    // A refused connection returns the controller's error text, which then shows up in the failed
    // comparison of the test.
    const auto opened = runAsync(controller.openDisplaySocket(), 10000);
    if (!opened.value) {
        return QString::fromStdString(opened.errorText());
    }
    VNCClient client;
    client.setPassword(opened.value->password);
    client.connectToSocketDescriptor(opened.value->descriptor);
    // If neither a frame nor an error arrives within 60 seconds, the function returns the client's
    // empty message, which does not match "picture" either.
    spinUntil([&] { return !client.image().isNull() || !client.errorMessage().isEmpty(); }, 60000);
    return !client.image().isNull() ? QStringLiteral("picture") : client.errorMessage();
}

} // namespace

// Both local back ends on the one local QEMU engine, with the real emulator (software emulation),
// firmware and (for QEMU) swtpm: every case runs on both.
class LocalBackendsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QEMUTestSandbox> m_home;

    // Shared by the _data functions: Qt Test runs a case once for each row added here, and QFETCH
    // hands it that row's value.
    static void backEnds()
    {
        QTest::addColumn<QString>("backEnd");
        QTest::newRow("QEMU") << "qemu";
        QTest::newRow("hypervisor layer") << "hypervisor";
    }

private Q_SLOTS:
    void init()
    {
        // The logger is shared by the process, so entries of an earlier case could otherwise
        // satisfy or break this case's log checks.
        DiagnosticLogger::shared().clearForTesting();
        m_home = std::make_unique<QEMUTestSandbox>();
    }
    void cleanup() { m_home.reset(); }

    void startsPausesResumesAndStops_data() { backEnds(); }
    void startsPausesResumesAndStops()
    {
        QFETCH(QString, backEnd);
        LocalGuest guest(backEnd);
        QVERIFY(guest.installed);
        QVERIFY_OK(guest.start());
        QCOMPARE(guest.controller->state(), VMState::running);
        // Copied while the run is live, because the directory's path is needed after the stop to
        // check that it is gone.
        const QEMURunPaths paths = guest.local().run().paths();
        // The sockets are in a private run directory, not in the bundle.
        QCOMPARE(QFileInfo(paths.directory).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther
                                                             | QFile::ExeGroup | QFile::WriteOther),
                 0);
        QVERIFY(isSocket(paths.qmpSocket));
        QVERIFY(isSocket(paths.displaySocket));
        QVERIFY(!paths.directory.startsWith(guest.record.storagePath()));
        // Taken before the stop, so that the end of this very process can be checked afterwards.
        const qint64 pid = guest.local().run().processId();

        QCOMPARE(displayOutcome(guest.local()), QStringLiteral("picture"));
        // Settings → Display reaches the guest's graphics card.
        QCOMPARE(guest.ask("qom-get", {{"path", "/machine/peripheral/gpu"}, {"property", "xres"}}).toInt(), 1024);
        QCOMPARE(guest.ask("qom-get", {{"path", "/machine/peripheral/gpu"}, {"property", "yres"}}).toInt(), 640);

        // Each change is checked twice, in the controller's state and in QEMU's answer, so a state
        // that changed without the machine following would be noticed.
        QCOMPARE(guest.status(), QStringLiteral("running"));
        QVERIFY_OK(runAsync(guest.controller->pause(), 15000));
        QCOMPARE(guest.controller->state(), VMState::paused);
        QCOMPARE(guest.status(), QStringLiteral("paused"));
        QVERIFY_OK(runAsync(guest.controller->resume(), 15000));
        QCOMPARE(guest.controller->state(), VMState::running);
        QCOMPARE(guest.status(), QStringLiteral("running"));

        QVERIFY_OK(runAsync(guest.controller->stop(), 60000));
        QCOMPARE(guest.controller->state(), VMState::poweredOff);
        QVERIFY(!processAlive(pid));
        QVERIFY(!QFileInfo::exists(paths.directory));
        QVERIFY(logMentions("VM running"));
        QVERIFY(logMentions("VM stopped"));
        QVERIFY(!logMentions("stopped with error"));
        // The run's swtpm ended with it: that is no lost TPM.
        QVERIFY(!logMentions("swtpm ended"));
        QVERIFY(m_home->nothingLeftRunning());
    }

    void shutDownFollowsTheGuestToPoweredOff_data() { backEnds(); }
    void shutDownFollowsTheGuestToPoweredOff()
    {
        QFETCH(QString, backEnd);
        LocalGuest guest(backEnd);
        QVERIFY_OK(guest.start());
        QVERIFY2(guest.guestReady(), guest.serialOutput().right(500).constData());
        const QString directory = guest.local().run().paths().directory;
        // Completion of shutDown means only that the request went through. The guest powers off in
        // its own time, so the state is polled afterwards.
        QVERIFY_OK(runAsync(guest.controller->shutDown(), 15000));
        QVERIFY(spinUntil([&] { return guest.controller->state() == VMState::poweredOff; }, 30000));
        // The guest's own line on the serial console shows that it acted on the power key and was
        // not simply ended by the host.
        QVERIFY(guest.serialOutput().contains(TestGuest::powerKeyLine));
        QCOMPARE(guest.controller->lastError(), std::nullopt);
        QVERIFY(logMentions("Guest stopped"));
        QVERIFY(!QFileInfo::exists(directory));
        QVERIFY(m_home->nothingLeftRunning());
        QVERIFY(!logMentions("swtpm ended"));
    }

    void forceStopEndsTheRunWithoutFalseErrors_data() { backEnds(); }
    void forceStopEndsTheRunWithoutFalseErrors()
    {
        QFETCH(QString, backEnd);
        LocalGuest guest(backEnd);
        QVERIFY_OK(guest.start());
        QVERIFY2(guest.guestReady(), guest.serialOutput().right(500).constData());
        // The guest was asked to shut down and is then stopped at once (Force Stop).
        QVERIFY_OK(runAsync(guest.controller->shutDown(), 15000));
        // The guest may already be powering off while this stop runs. Whichever of the two ends
        // QEMU, the outcome has to be a plain power-off with no error kept or logged.
        QVERIFY_OK(runAsync(guest.controller->stop(), 60000));
        QCOMPARE(guest.controller->state(), VMState::poweredOff);
        QCOMPARE(guest.controller->lastError(), std::nullopt);
        QVERIFY(m_home->nothingLeftRunning());
        QVERIFY(!logMentions("swtpm ended"));
        QVERIFY(!logMentions("[ERROR]"));
    }

    void qemuKilledFromOutsideIsAnErrorAndStartsAgain_data() { backEnds(); }
    void qemuKilledFromOutsideIsAnErrorAndStartsAgain()
    {
        QFETCH(QString, backEnd);
        LocalGuest guest(backEnd);
        QVERIFY_OK(guest.start());
        const QString directory = guest.local().run().paths().directory;
        // Read before the kill, since it is needed after the run is over. A value of 0 means there
        // is no process to wait for, and the check below accepts it.
        const qint64 swtpm = guest.local().run().swtpm().processId();
        // SIGKILL cannot be caught, so QEMU gets no chance to tidy up and the run directory has to
        // be removed by the controller's side.
        QVERIFY(::kill(pid_t(guest.local().run().processId()), SIGKILL) == 0);
        QVERIFY(spinUntil([&] { return guest.controller->state() == VMState::error; }, 15000));
        QVERIFY2(guest.controller->lastError().value_or(QString()).startsWith("QEMU was ended by signal 9 (Killed)"),
                 qPrintable(guest.controller->lastError().value_or("<none>")));
        QVERIFY(logMentions("VM stopped with error: QEMU was ended by signal 9"));
        QVERIFY(!QFileInfo::exists(directory));
        QVERIFY(swtpm == 0 || spinUntil([&] { return !processAlive(swtpm); }, 5000));
        QVERIFY(m_home->nothingLeftRunning());

        // The prepared run starts again without a new configure.
        QVERIFY_OK(runAsync(guest.controller->start(), 60000));
        QCOMPARE(guest.controller->state(), VMState::running);
        // A successful start has to clear the error left by the killed run.
        QCOMPARE(guest.controller->lastError(), std::nullopt);
        QVERIFY_OK(runAsync(guest.controller->stop(), 60000));
        QVERIFY(m_home->nothingLeftRunning());
    }

    void deepBundlePathStarts_data() { backEnds(); }
    void deepBundlePathStarts()
    {
        QFETCH(QString, backEnd);
        // A bundle path of 150 characters: far more than a socket address holds.
        QString root = m_home->path() + "/Virtual Machines/";
        // Pads the path to an exact length. If root has 60 characters, 150 - 60 - 8 gives 82
        // letters; with the slash root has 143, and "Long.vm" brings the bundle path to 150.
        root += QString(150 - root.size() - QStringLiteral("/Long.vm").size(), QLatin1Char('d')) + "/";
        QVERIFY(QDir().mkpath(root));
        LocalGuest guest(backEnd, QStringLiteral("Long"), root);
        // Confirms the padding, which comes out wrong if the sandbox's own path is already too
        // long.
        QCOMPARE(guest.record.storagePath().size(), 150);
        QVERIFY(guest.installed);
        QVERIFY_OK(guest.start());
        QVERIFY2(guest.guestReady(), guest.serialOutput().right(500).constData());
        QVERIFY_OK(runAsync(guest.controller->stop(), 60000));
        QVERIFY(m_home->nothingLeftRunning());
    }

    void installationImageBootsBeforeAnyNetworkBoot_data() { backEnds(); }
    void installationImageBootsBeforeAnyNetworkBoot()
    {
        QFETCH(QString, backEnd);
        LocalGuest guest(backEnd);
        // An empty disk, a network card, and the installation image.
        QVERIFY(QFile::resize(guest.record.diskPath(), 0) && QFile::resize(guest.record.diskPath(), qint64(kGiB)));
        // The network card gives the firmware something to boot from over the network, without
        // which the check on boot order would prove nothing. It is set before start, which reads
        // the record.
        guest.record.networkMode = VMNetworkMode::nat;
        guest.record.installationMediaPath = TestGuest::isoImagePath();
        QVERIFY_OK(guest.start(VMBuildMode::installation));
        QVERIFY2(guest.guestReady(), guest.serialOutput().right(800).constData());
        // Only the output before the ready line counts: a guest that came up after a failed
        // network attempt would be ready too, but in the wrong order.
        const QByteArray beforeReady = guest.serialOutput().left(guest.serialOutput().indexOf("CALVORA-TEST-GUEST READY"));
        QVERIFY2(!beforeReady.contains("PXE") && !beforeReady.contains("HTTP Boot"), beforeReady.right(800).constData());
        QVERIFY_OK(runAsync(guest.controller->stop(), 60000));
        QVERIFY(m_home->nothingLeftRunning());
    }
};

CALVORA_TEST(LocalBackendsTest);
#include "tst_LocalBackends.moc"
