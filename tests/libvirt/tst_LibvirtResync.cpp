#include "TestLog.h"
#include "AsyncTest.h"
#include "ControllerInState.h"
#include "LibvirtTestDaemon.h"
#include "LibvirtTestGuest.h"
#include "TestGuest.h"
#include "TestRegistry.h"

#include "base/DiagnosticLogger.h"
#include "display/VNCClient.h"
#include "libvirt/LibvirtConnection.h"
#include "virtualization/backend/LibvirtController.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <functional>
#include <unistd.h>

using namespace calvora;
using namespace calvora::test;

namespace {

// Limits for a boot of the test guest under software emulation (about 25 s on a 16-core host).
constexpr int kReadyTimeoutMs = 180000;

const QString kLostSentence = QStringLiteral("Lost the connection to this computer: the libvirt daemon closed it.");
const QString kNoDaemon = QStringLiteral("The libvirt daemon on this computer is not running.");

QString uuidText(const QUuid &uuid)
{
    return uuid.toString(QUuid::WithoutBraces);
}

QString domainState(const QUuid &uuid, bool withReason = false)
{
    QStringList arguments{QStringLiteral("domstate"), uuidText(uuid)};
    if (withReason) {
        arguments << QStringLiteral("--reason");
    }
    return LibvirtTestDaemon::virsh(arguments);
}

// The pid of the domain's emulator, from the daemon's run folder.
pid_t emulatorPid(const QString &domainName)
{
    QFile pid(QStringLiteral("/run/libvirt/qemu/") + domainName + QStringLiteral(".pid"));
    if (!pid.open(QIODevice::ReadOnly)) {
        return 0;
    }
    return pid_t(pid.readAll().trimmed().toLongLong());
}

// Opens the controller's display and closes it again.
QCoro::Task<> openAndCloseDisplay(LibvirtController *controller)
{
    const VMDisplaySocket socket = co_await controller->openDisplaySocket();
    ::close(socket.descriptor);
}

} // namespace

// libvirt VMs on a daemon that goes away and comes back, real guest power-offs and resets, and the
// failures of every operation as sentences.
class LibvirtResyncTest : public QObject {
    Q_OBJECT

    LibvirtTestDaemon m_daemon;

    static QString uniqueName(const QString &what)
    {
        return LibvirtTestDaemon::domainPrefix() + what + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::Id128).left(6);
    }

    // Defines a domain for `configuration` through a controller of its own; empty on failure.
    static std::optional<QUuid> define(const VMConfiguration &configuration)
    {
        LibvirtController controller(LibvirtTestDaemon::uri());
        controller.configure(configuration, VMBuildMode::normalBoot, std::nullopt);
        const auto created = runAsync(controller.provisioner().create(LibvirtTestDaemon::pool()), 60000);
        if (!created.value) {
            qWarning("%s", created.errorText().c_str());
        }
        return created.value;
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString problem = m_daemon.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        if (!m_daemon.startedDaemon()) {
            QSKIP("a libvirt daemon of another owner answers; these tests stop and start their own");
        }
    }

    void cleanupTestCase() { m_daemon.stop(); }

    // One boot of the test guest on the daemon: the daemon restarts under it and the VM is shown
    // running again with its display; a Restart resets it (its boot counter rises); Shut Down lets
    // the guest power itself off and the state follows to Powered Off; a domain started by another
    // client while Calvora was away is shown running at the next Start, one that stopped while
    // Calvora was away is shown powered off once the host answers again.
    void aRealGuestFollowsTheHostThroughLossesShutDownAndRestart()
    {
        QVERIFY2(TestGuest::isBuilt(), "the test guest is not built");
        const VMConfiguration configuration = smallLibvirtGuest(uniqueName(QStringLiteral("resync")));
        LibvirtController controller(LibvirtTestDaemon::uri());
        controller.reconnectSchedule()->setDelaysMs({250, 500, 1000, 1000, 2000});
        controller.reconnectSchedule()->setAttemptLimit(12);
        controller.configure(configuration, VMBuildMode::normalBoot, std::nullopt);
        const auto created = runAsync(controller.provisioner().create(LibvirtTestDaemon::pool()), 60000);
        QVERIFY2(created.value, created.errorText().c_str());
        const QUuid uuid = *created.value;
        const QString domainName = LibvirtTestDaemon::virsh({QStringLiteral("domname"), uuidText(uuid)});
        const QString disk = LibvirtTestDaemon::virsh({QStringLiteral("vol-path"), QStringLiteral("--pool"),
                                                       LibvirtTestDaemon::pool(), domainName + QStringLiteral(".img")});
        QVERIFY2(TestGuest::installDisk(disk), qPrintable(disk));

        auto started = runAsync(controller.start(), 120000);
        QVERIFY2(started.finished && !started.error, started.errorText().c_str());
        QVERIFY2(spinUntil([&] { return TestGuest::readyBoot(TestGuest::log(disk)) == 1; }, kReadyTimeoutMs),
                 TestGuest::log(disk).constData());

        // The daemon restarts under the running guest: an error with the sentence meanwhile, no
        // display, and the VM is shown running again by itself once the daemon answers.
        QVERIFY(m_daemon.stopLibvirtd());
        QVERIFY(spinUntil([&] { return controller.state() == VMState::error; }, 15000));
        QCOMPARE(controller.lastError(), std::optional<QString>(kLostSentence));
        QVERIFY(controller.isConnectionLost());
        QCOMPARE(controller.display().port(), std::nullopt);
        QVERIFY(logMentions(kLostSentence));
        QString problem = m_daemon.startLibvirtd();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(spinUntil([&] { return controller.state() == VMState::running; }, 30000));
        QCOMPARE(controller.lastError(), std::nullopt);
        QVERIFY(!controller.isConnectionLost());
        QVERIFY(controller.display().port().has_value());
        QVERIFY(controller.display().password().has_value());
        // The console comes back: the display over the new connection shows a picture.
        auto opened = runAsync(controller.openDisplaySocket(), 30000);
        QVERIFY2(opened.value, opened.errorText().c_str());
        {
            VNCClient console;
            console.setPassword(opened.value->password);
            console.connectToSocketDescriptor(opened.value->descriptor);
            QVERIFY2(spinUntil([&] { return !console.image().isNull(); }, 30000), qPrintable(console.errorMessage()));
            console.disconnect();
        }
        // Events are followed again on the new connection.
        LibvirtTestDaemon::virsh({QStringLiteral("suspend"), uuidText(uuid)});
        QVERIFY(spinUntil([&] { return controller.state() == VMState::paused; }, 5000));
        LibvirtTestDaemon::virsh({QStringLiteral("resume"), uuidText(uuid)});
        QVERIFY(spinUntil([&] { return controller.state() == VMState::running; }, 5000));

        // Restart resets the guest: it boots again and the domain keeps running.
        auto restarted = runAsync(controller.restart(), 30000);
        QVERIFY2(restarted.finished && !restarted.error, restarted.errorText().c_str());
        QCOMPARE(controller.state(), VMState::running);
        QVERIFY2(spinUntil([&] { return TestGuest::readyBoot(TestGuest::log(disk)) == 2; }, kReadyTimeoutMs),
                 TestGuest::log(disk).constData());
        QCOMPARE(controller.state(), VMState::running);
        QCOMPARE(domainState(uuid), QStringLiteral("running"));

        // Shut Down: the guest sees the power key and powers off by itself; the VM goes from
        // Stopping to Powered Off without a forced stop.
        QSignalSpy states(&controller, &VMBackendController::stateChanged);
        auto shutDown = runAsync(controller.shutDown(), 30000);
        QVERIFY2(shutDown.finished && !shutDown.error, shutDown.errorText().c_str());
        QCOMPARE(controller.state(), VMState::stopping);
        QVERIFY(spinUntil([&] { return controller.state() == VMState::poweredOff; }, 60000));
        QVERIFY(TestGuest::log(disk).contains(TestGuest::powerKeyLine));
        QCOMPARE(domainState(uuid, true), QStringLiteral("shut off (shutdown)"));
        QCOMPARE(states.size(), 2);
        QCOMPARE(states.at(0).first().value<VMState>(), VMState::stopping);
        QCOMPARE(states.at(1).first().value<VMState>(), VMState::poweredOff);
        QCOMPARE(controller.lastError(), std::nullopt);

        // Started by another client while Calvora was away (it waits for the next action here):
        // Start reaches the host again and shows the domain running, without starting it twice.
        controller.reconnectSchedule()->setAttemptLimit(0);
        QVERIFY(m_daemon.stopLibvirtd());
        QVERIFY(spinUntil([&] { return controller.state() == VMState::error; }, 15000));
        QCOMPARE(controller.lastError(), std::optional<QString>(kLostSentence));
        problem = m_daemon.startLibvirtd();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        int code = 0;
        const QString out = LibvirtTestDaemon::virsh({QStringLiteral("start"), uuidText(uuid)}, &code);
        QVERIFY2(code == 0, qPrintable(out));
        // Nothing reaches the host by itself: no attempt is planned, and what is queued has run.
        QVERIFY(!controller.reconnectSchedule()->isPlanned());
        deliverQueuedEvents();
        QCOMPARE(controller.state(), VMState::error);
        started = runAsync(controller.start(), 60000);
        QVERIFY2(started.finished && !started.error, started.errorText().c_str());
        QCOMPARE(controller.state(), VMState::running);
        QCOMPARE(controller.lastError(), std::nullopt);
        QVERIFY(controller.display().port().has_value());
        QCOMPARE(domainState(uuid, true), QStringLiteral("running (booted)"));

        // Stopped while Calvora was away: shown powered off once the daemon answers again.
        controller.reconnectSchedule()->setDelaysMs({250, 500, 1000, 1000, 2000});
        controller.reconnectSchedule()->setAttemptLimit(12);
        const pid_t pid = emulatorPid(domainName);
        QVERIFY(pid > 0);
        QVERIFY(m_daemon.stopLibvirtd());
        QVERIFY(spinUntil([&] { return controller.state() == VMState::error; }, 15000));
        QVERIFY(::kill(pid, SIGKILL) == 0);
        problem = m_daemon.startLibvirtd();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(spinUntil([&] { return controller.state() == VMState::poweredOff; }, 30000));
        QCOMPARE(controller.lastError(), std::nullopt);
        QCOMPARE(controller.display().port(), std::nullopt);
        QVERIFY(domainState(uuid).startsWith(QStringLiteral("shut off")));

        auto removed = runAsync(controller.provisioner().remove(), 60000);
        QVERIFY2(removed.finished && !removed.error, removed.errorText().c_str());
    }

    // Every operation's failure reaches lastError and the log as a sentence, with the failure
    // provoked for real: the domain removed from outside, then the daemon gone. A host that cannot
    // be reached leaves the VM in error (its state is unknown), never in the state it asked for.
    void everyFailureReachesLastError()
    {
        struct Operation {
            const char *name;
            VMState from;
            std::function<QCoro::Task<>(LibvirtController &)> run;
        };
        const QList<Operation> operations{
            {"start", VMState::poweredOff, [](LibvirtController &c) { return c.start(); }},
            {"stop", VMState::running, [](LibvirtController &c) { return c.stop(); }},
            {"pause", VMState::running, [](LibvirtController &c) { return c.pause(); }},
            {"resume", VMState::paused, [](LibvirtController &c) { return c.resume(); }},
            {"shut down", VMState::running, [](LibvirtController &c) { return c.shutDown(); }},
            {"restart", VMState::running, [](LibvirtController &c) { return c.restart(); }},
            {"console", VMState::running, [](LibvirtController &c) { return openAndCloseDisplay(&c); }},
        };
        const QString removed = QStringLiteral("The virtual machine was removed from this computer by another program.");
        const QString undefined = QStringLiteral("The virtual machine is no longer defined on this computer.");
        struct Row {
            const char *operation;
            QString sentence;
            VMState after;
        };

        // Removed from outside after the VM's record was written: the controller finds out when it
        // reaches the host (the state it then shows is powered off), or the host refuses the call.
        const VMConfiguration gone = smallLibvirtGuest(uniqueName(QStringLiteral("gone")));
        const std::optional<QUuid> goneUUID = define(gone);
        QVERIFY(goneUUID);
        LibvirtTestDaemon::virsh({QStringLiteral("undefine"), uuidText(*goneUUID), QStringLiteral("--nvram"),
                                  QStringLiteral("--remove-all-storage")});
        // (Pause and resume reach the host while their request runs, so the host's refusal is the sentence.)
        const QList<Row> removedRows{
            {"start", removed, VMState::poweredOff},     {"stop", removed, VMState::poweredOff},
            {"pause", undefined, VMState::poweredOff},   {"resume", undefined, VMState::poweredOff},
            {"shut down", removed, VMState::poweredOff}, {"restart", removed, VMState::poweredOff},
            {"console", removed, VMState::poweredOff},
        };

        // The daemon gone: every operation tries to reach it again and says it is not running.
        const VMConfiguration kept = smallLibvirtGuest(uniqueName(QStringLiteral("kept")));
        const std::optional<QUuid> keptUUID = define(kept);
        QVERIFY(keptUUID);
        QList<Row> goneRows;
        for (const Operation &operation : operations) {
            goneRows.append({operation.name, kNoDaemon, VMState::error});
        }

        for (int phase = 0; phase < 2; ++phase) {
            const bool daemonGone = phase == 1;
            if (daemonGone) {
                QVERIFY(m_daemon.stopLibvirtd());
            }
            VMConfiguration recorded = daemonGone ? kept : gone;
            recorded.backend = VMBackendType::libvirt;
            recorded.libvirtConnectionURI = LibvirtTestDaemon::uri();
            recorded.libvirtDomainUUID = daemonGone ? *keptUUID : *goneUUID;
            for (const Row &row : daemonGone ? goneRows : removedRows) {
                const auto found = std::find_if(operations.begin(), operations.end(), [&row](const Operation &o) {
                    return QLatin1String(o.name) == QLatin1String(row.operation);
                });
                QVERIFY(found != operations.end());
                const QString label = QStringLiteral("%1, %2").arg(QLatin1String(row.operation),
                                                                  daemonGone ? QStringLiteral("daemon gone")
                                                                             : QStringLiteral("domain removed"));
                ControllerInState<LibvirtController> controller(LibvirtTestDaemon::uri());
                controller.configure(recorded, VMBuildMode::normalBoot, std::nullopt);
                // As a later run of the application knows it from the record.
                controller.putInState(found->from);
                QSignalSpy errors(&controller, &VMBackendController::lastErrorChanged);
                DiagnosticLogger::shared().clearForTesting();
                const auto outcome = runAsync(found->run(controller), 30000);
                QVERIFY2(outcome.finished && outcome.error, qPrintable(label));
                QVERIFY2(controller.lastError() == row.sentence,
                         qPrintable(label + QStringLiteral(": ") + controller.lastError().value_or(QStringLiteral("none"))));
                QCOMPARE(QString::fromStdString(outcome.errorText()), row.sentence);
                QVERIFY2(!errors.isEmpty(), qPrintable(label));
                QVERIFY2(logMentions(row.sentence), qPrintable(label));
                QVERIFY2(controller.state() == row.after,
                         qPrintable(label + QStringLiteral(": ") + displayName(controller.state())));
            }
        }
        const QString problem = m_daemon.startLibvirtd();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // With the daemon back, a Start of the kept VM reaches it again.
        VMConfiguration recorded = kept;
        recorded.libvirtConnectionURI = LibvirtTestDaemon::uri();
        recorded.libvirtDomainUUID = *keptUUID;
        ControllerInState<LibvirtController> again(LibvirtTestDaemon::uri());
        again.configure(recorded, VMBuildMode::normalBoot, std::nullopt);
        again.putInState(VMState::error);
        auto started = runAsync(again.start(), 60000);
        QVERIFY2(started.finished && !started.error, started.errorText().c_str());
        QCOMPARE(again.state(), VMState::running);
        auto stopped = runAsync(again.stop(), 60000);
        QVERIFY2(stopped.finished && !stopped.error, stopped.errorText().c_str());
    }
};

CALVORA_TEST(LibvirtResyncTest);
#include "tst_LibvirtResync.moc"
