#include "AsyncTest.h"
#include "TestRegistry.h"
#include "TestSupport.h"
#include "qemu/QEMUTestSupport.h"

#include "display/VNCClient.h"
#include "base/DiagnosticLogger.h"
#include "virtualization/backend/QEMUBackendController.h"
#include "qemu/QMPClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>
#include <sys/stat.h>

using namespace calvora;
using namespace calvora::test;

namespace {

// QEMU's own answer to "query-status" ("running", "paused", …), asked over the run's session (QEMU
// serves one QMP client at a time).
QString qemuStatus(const QEMUBackendController &controller)
{
    const std::shared_ptr<QMPClient> client = controller.qmpClient();
    if (!client) {
        return QStringLiteral("no session");
    }
    const auto reply = runAsync(client->execute(QStringLiteral("query-status")), 15000);
    if (!reply.value) {
        return QStringLiteral("no answer: ") + QString::fromStdString(reply.errorText());
    }
    const QString status = reply.value->toObject().value("status").toString();
    return status.isEmpty() ? QString::fromUtf8(QJsonDocument(reply.value->toObject()).toJson()) : status;
}

// What a VNC client with `password` gets from the display at `port`: "picture" once a frame has
// arrived, else the client's error (or "nothing" when neither came in time).
QString vncOutcome(qint64 port, const std::optional<QString> &password)
{
    VNCClient client;
    client.setPassword(password);
    client.connectToHost(QStringLiteral("127.0.0.1"), int(port));
    spinUntil([&] { return !client.image().isNull() || !client.errorMessage().isEmpty(); }, 60000);
    return !client.image().isNull()            ? QStringLiteral("picture")
           : !client.errorMessage().isEmpty() ? client.errorMessage()
                                              : QStringLiteral("nothing");
}

// Counts the turns of a main-thread timer, to show the event loop keeps running during a wait.
class Ticker {
public:
    Ticker()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { ++ticks; });
        m_timer.start(10);
    }
    int ticks = 0;

private:
    QTimer m_timer;
};

} // namespace

// The QEMU back end with the real qemu-system-aarch64 (software emulation), swtpm and UEFI firmware.
class QEMURealRunTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QEMUTestSandbox> m_home;

private Q_SLOTS:
    void init()
    {
        DiagnosticLogger::shared().clearForTesting();
        m_home = std::make_unique<QEMUTestSandbox>();
    }
    void cleanup() { m_home.reset(); }

    void windowsVMRunsPausesResumesAndStops()
    {
        const VMConfiguration config = makeQEMUConfiguration(QStringLiteral("Windows"), freeLoopbackPort());
        QEMUBackendController controller;
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        const QEMURuntimePaths paths = *controller.runtimePaths();

        Ticker ticker;
        QElapsedTimer elapsed;
        elapsed.start();
        const auto started = runAsync(controller.start(), 60000);
        QCOMPARE(QString::fromStdString(started.errorText()), QString());
        QCOMPARE(controller.state(), VMState::running);
        // The window keeps turning while start() waits for swtpm and the display: a blocked thread
        // would let the 10 ms timer fire at most once, however long the start took. (A busy machine
        // fires it late, so only "more than once" is asked, and only of a start long enough for it.)
        const qint64 took = elapsed.elapsed();
        QVERIFY2(took < 40 || ticker.ticks >= 2, qPrintable(QString("%1 ticks in %2 ms").arg(ticker.ticks).arg(took)));

        QVERIFY(runAsync(QEMUBackendController::isPortOpen(config.vncPort)).value.value_or(false));
        QVERIFY(isSocket(paths.tpmSocket));
        QVERIFY(isSocket(paths.qmpSocket));
        QVERIFY(logContains(" swtpm started for tpm"));
        QVERIFY(logContains(" QEMU started: qemu-system-aarch64"));
        QVERIFY(logContains(QStringLiteral(" QEMU VM running on VNC port %1").arg(config.vncPort)));
        // The display lets in only a client that has this run's password.
        const std::optional<QString> password = controller.vncPassword();
        QVERIFY(password);
        QVERIFY(!logContains(*password));
        QCOMPARE(vncOutcome(config.vncPort, std::nullopt), QStringLiteral("No supported VNC security types."));
        QCOMPARE(vncOutcome(config.vncPort, *password == "wrong" ? "other" : "wrong"), QStringLiteral("VNC authentication failed."));
        QCOMPARE(vncOutcome(config.vncPort, password), QStringLiteral("picture"));
        const qint64 qemuPid = controller.qemu().processId();
        const qint64 swtpmPid = controller.swtpm().processId();

        // The firmware writes to the serial console.
        QVERIFY(spinUntil([&] { return QFileInfo(paths.serialLog).size() > 0; }, 90000));

        QCOMPARE(qemuStatus(controller), QStringLiteral("running"));
        QCOMPARE(QString::fromStdString(runAsync(controller.pause(), 15000).errorText()), QString());
        QCOMPARE(controller.state(), VMState::paused);
        QCOMPARE(qemuStatus(controller), QStringLiteral("paused"));
        QCOMPARE(QString::fromStdString(runAsync(controller.resume(), 15000).errorText()), QString());
        QCOMPARE(controller.state(), VMState::running);
        QCOMPARE(qemuStatus(controller), QStringLiteral("running"));

        QCOMPARE(QString::fromStdString(runAsync(controller.stop(), 60000).errorText()), QString());
        QCOMPARE(controller.state(), VMState::poweredOff);
        QVERIFY(!controller.vncPassword());
        QVERIFY(!processAlive(qemuPid));
        QVERIFY(!processAlive(swtpmPid));
        QVERIFY(!QFileInfo::exists(paths.qmpSocket));
        QVERIFY(!QFileInfo::exists(paths.tpmSocket));
        QVERIFY(QFileInfo(paths.uefiVars).size() > 0);
        QVERIFY(!QDir(paths.tpmDirectory).entryList(QDir::Files).isEmpty()); // swtpm's saved state
        QVERIFY(logContains(" QEMU VM stopped"));
        QVERIFY(m_home->nothingLeftRunning());
    }

    void qemuKilledFromOutsideIsAnErrorAndCanStartAgain()
    {
        const VMConfiguration config = makeQEMUConfiguration(QStringLiteral("Killed"), freeLoopbackPort());
        QEMUBackendController controller;
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        const QEMURuntimePaths paths = *controller.runtimePaths();
        QCOMPARE(QString::fromStdString(runAsync(controller.start(), 60000).errorText()), QString());
        const qint64 swtpmPid = controller.swtpm().processId();

        QVERIFY(::kill(pid_t(controller.qemu().processId()), SIGKILL) == 0);
        QVERIFY(spinUntil([&] { return controller.state() == VMState::error; }, 15000));
        QVERIFY2(controller.lastError().value_or(QString()).startsWith("QEMU was ended by signal 9 (Killed)"),
                 qPrintable(controller.lastError().value_or("<none>")));
        QVERIFY(!controller.qmpClient());
        QVERIFY(spinUntil([&] { return !processAlive(swtpmPid); }, 5000));
        QVERIFY(!QFileInfo::exists(paths.qmpSocket));
        QVERIFY(!QFileInfo::exists(paths.tpmSocket));
        QVERIFY(logContains(" QEMU exited with status 9"));
        QVERIFY(logContains("QEMU VM stopped with error: QEMU was ended by signal 9 (Killed)"));
        QVERIFY(m_home->nothingLeftRunning());

        // The stored run settings are reused without a new configure.
        QCOMPARE(QString::fromStdString(runAsync(controller.start(), 60000).errorText()), QString());
        QCOMPARE(controller.state(), VMState::running);
        QCOMPARE(qemuStatus(controller), QStringLiteral("running"));
        QCOMPARE(QString::fromStdString(runAsync(controller.stop(), 60000).errorText()), QString());
        QVERIFY(m_home->nothingLeftRunning());
    }

    // The guest's TPM emulator killed during a run: the user is told at once, the guest (and its
    // unsaved work) goes on, and the VM can still be stopped and started again.
    // (A clean exit is also what QEMU asks of swtpm on its own way out, so that one is judged after a
    // short grace, once it is clear that QEMU stays.)
    void swtpmEndingDuringARunIsReportedAndTheGuestGoesOn_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("how");
        QTest::newRow("killed") << int(SIGKILL) << "ended by signal 9, Killed";
        QTest::newRow("terminated") << int(SIGTERM) << "exit status 0";
    }
    void swtpmEndingDuringARunIsReportedAndTheGuestGoesOn()
    {
        QFETCH(int, signal);
        QFETCH(QString, how);
        const VMConfiguration config = makeQEMUConfiguration(QStringLiteral("Tpm Gone"), freeLoopbackPort());
        QEMUBackendController controller;
        controller.swtpmCleanExitGraceMs = 500;
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        QCOMPARE(QString::fromStdString(runAsync(controller.start(), 60000).errorText()), QString());
        const qint64 qemuPid = controller.qemu().processId();
        QList<VMState> states;
        connect(&controller, &VMBackendController::stateChanged, this, [&](VMState state) { states << state; });

        QVERIFY(::kill(pid_t(controller.swtpm().processId()), signal) == 0);
        const QString expected = "The software TPM of “Tpm Gone” stopped (" + how
                                 + "). Windows may stop working; shut the VM down and start it again.";
        QVERIFY(spinUntil([&] { return controller.lastError().has_value(); }, 5000));
        QCOMPARE(*controller.lastError(), expected);
        QVERIFY(logContains("[ERROR] ") && logContains(" " + expected));
        QCOMPARE(controller.state(), VMState::running);
        QVERIFY(processAlive(qemuPid));
        QCOMPARE(qemuStatus(controller), QStringLiteral("running"));
        QVERIFY(states.isEmpty());

        QCOMPARE(QString::fromStdString(runAsync(controller.stop(), 60000).errorText()), QString());
        QCOMPARE(controller.state(), VMState::poweredOff);
        QVERIFY(!processAlive(qemuPid));
        QVERIFY(m_home->nothingLeftRunning());
        // The killed swtpm's socket file is stale: the next start replaces it and clears the error.
        QCOMPARE(QString::fromStdString(runAsync(controller.start(), 60000).errorText()), QString());
        QCOMPARE(controller.lastError(), std::nullopt);
        QVERIFY(controller.swtpm().isRunning());
        QCOMPARE(QString::fromStdString(runAsync(controller.stop(), 60000).errorText()), QString());
        QVERIFY(m_home->nothingLeftRunning());
    }

    void namesAndPathsWithCommasReachQEMUIntact()
    {
        const QString root = m_home->path() + QStringLiteral("/Work, VMs");
        QVERIFY(QDir().mkpath(root));
        VMConfiguration config = makeQEMUConfiguration(QStringLiteral("Build, Test=1"), freeLoopbackPort());
        config.storageDirectory = VMConfiguration::bundleDirectoryURL(QUrl::fromLocalFile(root + "/"), config.name);
        QVERIFY(QDir().mkpath(config.storagePath()));
        QVERIFY(QFile::rename(makeQEMUConfiguration(QStringLiteral("Disk"), 5901).diskPath(), config.diskPath()));

        QEMUBackendController controller;
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        QCOMPARE(QString::fromStdString(runAsync(controller.start(), 60000).errorText()), QString());
        const auto reply = runAsync(controller.qmpClient()->execute(QStringLiteral("query-name")), 15000);
        QVERIFY(reply.value);
        QCOMPARE(reply.value->toObject().value("name").toString(), config.name);
        QVERIFY(spinUntil([&] { return QFileInfo(config.serialLogPath()).size() > 0; }, 90000));
        QCOMPARE(QString::fromStdString(runAsync(controller.stop(), 60000).errorText()), QString());
        // swtpm kept its state in the bundle's own "tpm" directory.
        QVERIFY(!QDir(controller.runtimePaths()->tpmDirectory).entryList(QDir::Files).isEmpty());
        QVERIFY(m_home->nothingLeftRunning());
    }

    void displayPortBelow5900FailsTheStart()
    {
        // QEMU listens on display 0 (port 5900) while the controller waits on the configured port.
        const VMConfiguration config = makeQEMUConfiguration(QStringLiteral("LowPort"), 5000);
        QEMUBackendController controller;
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        QList<VMState> states;
        connect(&controller, &VMBackendController::stateChanged, this, [&](VMState state) { states << state; });

        const auto outcome = runAsync(controller.start(), 60000);
        const QString failure = QString::fromStdString(outcome.errorText());
        QVERIFY(spinUntil([&] { return logContains(" QEMU exited with status "); }, 10000));
        QCOMPARE(controller.lastError(), std::optional<QString>(failure));
        QVERIFY(logContains(" QEMU lifecycle error: " + failure));
        if (logContains(" QEMU exited with status 9")) {
            // QEMU ran until the clean-up killed it, after which the run is over; the start's
            // failure stays the last error.
            QCOMPARE(failure, QStringLiteral("Timed out waiting for the VM display."));
            QVERIFY(spinUntil([&] { return controller.state() == VMState::poweredOff; }, 10000));
            QCOMPARE(states, QList<VMState>({VMState::starting, VMState::error, VMState::poweredOff}));
        } else {
            // Another program held port 5900: QEMU failed at once and says why.
            QVERIFY2(failure.startsWith("QEMU exited with status 1; its last message was: "), qPrintable(failure));
            QVERIFY(spinUntil([&] { return controller.state() == VMState::poweredOff; }, 10000));
            QCOMPARE(states, QList<VMState>({VMState::starting, VMState::error, VMState::poweredOff}));
        }
        QVERIFY(!controller.qemu().holdsProcess());
        QVERIFY(!controller.swtpm().holdsProcess());
        QVERIFY(!QFileInfo::exists(controller.runtimePaths()->tpmSocket));
        QVERIFY(m_home->nothingLeftRunning());
    }

    void vanishedFirmwareFailsTheStartAndLeavesNothingRunning()
    {
        FakeQEMUInstallation tools(m_home->path() + "/root");
        QVERIFY(tools.isReady());
        const VMConfiguration config = makeQEMUConfiguration(QStringLiteral("NoFirmware"), freeLoopbackPort());
        QEMUBackendController controller(tools.service());
        controller.configure(config, VMBuildMode::normalBoot, std::nullopt);
        QVERIFY(QFile::remove(tools.uefiCode()));
        QList<VMState> states;
        connect(&controller, &VMBackendController::stateChanged, this, [&](VMState state) { states << state; });

        // QEMU refuses to run: the start fails at once with QEMU's own message, not after the
        // display's time limit.
        QElapsedTimer timer;
        timer.start();
        const auto outcome = runAsync(controller.start(), 60000);
        const QString failure = QString::fromStdString(outcome.errorText());
        QVERIFY2(failure.startsWith("QEMU exited with status 1; its last message was: "), qPrintable(failure));
        QVERIFY2(failure.contains("edk2-aarch64-code.fd"), qPrintable(failure));
        QVERIFY2(timer.elapsed() < 8000, qPrintable(QString::number(timer.elapsed())));
        // Its end then closes the run; the failure stays the last error.
        QVERIFY(spinUntil([&] { return controller.state() == VMState::poweredOff; }, 10000));
        QCOMPARE(controller.lastError(), std::optional<QString>(failure));
        QCOMPARE(states, QList<VMState>({VMState::starting, VMState::error, VMState::poweredOff}));
        QVERIFY(logContains(" QEMU lifecycle error: " + failure));
        QVERIFY(!controller.swtpm().holdsProcess());
        QVERIFY(m_home->nothingLeftRunning());
    }
};

CALVORA_TEST(QEMURealRunTest);
#include "tst_QEMURealRun.moc"
