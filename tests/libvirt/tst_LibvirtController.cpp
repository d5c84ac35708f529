/*
 * Exercises the libvirt connection and controller classes against a live test daemon, and checks
 * their view of the world against what virsh, a separate client, reports. One connection is opened
 * before the tests and lent to many of the controllers; others get an address and must reach the
 * host themselves. Asynchronous calls are driven to an outcome by runAsync, while changes made
 * behind a controller's back are awaited with spinUntil under a short limit. Domains and volumes
 * get random names, so a test can recognise its own in the pool they share. The connection has to
 * be released before the daemon is stopped.
 */
#include "AsyncTest.h"
#include "LibvirtTestDaemon.h"
#include "LibvirtTestGuest.h"
#include "TestRegistry.h"

#include "display/VNCClient.h"
#include "libvirt/LibvirtConnection.h"
#include "libvirt/LibvirtError.h"
#include "virtualization/backend/LibvirtController.h"
#include "virtualization/backend/VMBackendFactory.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <csignal>
#include <QTest>

using namespace calvora;
using namespace calvora::test;

namespace {

// Asks virsh rather than the connection under test, so a controller with a wrong idea of the
// domain cannot confirm itself. Callers compare the answer word for word, for example with "shut
// off". The identifier goes without the braces QUuid adds by default.
QString domainState(const QUuid &uuid)
{
    return LibvirtTestDaemon::virsh({QStringLiteral("domstate"), uuid.toString(QUuid::WithoutBraces)});
}

QStringList poolVolumes()
{
    // The daemon answers vol-list from its own record of the pool. Without a refresh, files that
    // came or went by another path could be missing from the list or linger in it, and the checks
    // for leftovers would judge old data.
    LibvirtTestDaemon::virsh({QStringLiteral("pool-refresh"), LibvirtTestDaemon::pool()});
    // The lines come as virsh prints them, table heading included, so callers look for a piece of
    // text instead of parsing columns.
    return LibvirtTestDaemon::virsh({QStringLiteral("vol-list"), LibvirtTestDaemon::pool()}).split(QLatin1Char('\n'));
}

// Matches a substring, so a fragment such as "first" finds any volume whose line contains it; the
// text has to be distinctive within the pool. An empty list gives false.
bool anyLineContains(const QStringList &lines, const QString &text)
{
    for (const QString &line : lines) {
        if (line.contains(text)) {
            return true;
        }
    }
    return false;
}

} // namespace

class LibvirtControllerTest : public QObject {
    Q_OBJECT

    LibvirtTestDaemon m_daemon;
    // Shared with the controllers the tests build on it. It is set once in initTestCase, and the
    // tests use it without a null check.
    std::shared_ptr<LibvirtConnection> m_connection;

    // Appends the first 6 digits of a random identifier, so "life" becomes the prefix followed by
    // something like "life-3fa9c1". The Id128 form has neither braces nor dashes, which makes all
    // 6 characters hexadecimal digits.
    QString uniqueName(const QString &what) const
    {
        return LibvirtTestDaemon::domainPrefix() + what + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::Id128).left(6);
    }

private Q_SLOTS:
    // Qt Test runs none of the test functions when this one fails, which is why they may rely on
    // the daemon and on m_connection.
    void initTestCase()
    {
        const QString problem = m_daemon.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        auto outcome = runAsync(LibvirtConnection::open(LibvirtTestDaemon::uri()), 30000);
        // A task can miss its time limit without having failed, so finished and error are both
        // checked before the value is dereferenced. The same pattern guards the outcomes in the
        // tests below.
        QVERIFY2(outcome.finished && !outcome.error, outcome.errorText().c_str());
        m_connection = *outcome.value;
    }

    void cleanupTestCase()
    {
        // Dropped while the daemon still runs, so that closing the connection has a live peer.
        // Resetting is harmless when initTestCase failed before setting it.
        m_connection.reset();
        m_daemon.stop();
    }

    void anAddressNoDriverTakesSaysSo()
    {
        const auto outcome = runAsync(LibvirtConnection::open(QStringLiteral("calvora-none:///system")), 30000);
        QVERIFY(outcome.finished && outcome.error);
        // The message is compared in full, so a change of wording has to be made here too. It
        // quotes the address in typographic quotes, which survive because fromStdString decodes
        // UTF-8.
        QCOMPARE(QString::fromStdString(outcome.errorText()),
                 QStringLiteral("“calvora-none:///system” is not a libvirt connection address that can be used here."));
    }

    // The connection the users of a host share: callers that come while it opens wait for that
    // attempt and get the same connection; a failed attempt is not kept (the next caller tries
    // again); the last user's release lets it go, and the next caller gets a new one.
    void theUsersOfAHostShareOneConnection()
    {
        // A socket path in a fresh directory gives an address nobody else in the process uses, so
        // the sharing seen below comes from this test's own calls.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString socket = dir.filePath(QStringLiteral("libvirt-sock"));
        // The socket parameter makes libvirt connect to this path instead of the daemon's usual
        // one, so the test decides whether anyone answers there.
        const QString uri = QStringLiteral("qemu:///system?socket=") + socket;

        // No daemon answers there yet.
        auto refusedFirst = LibvirtConnection::shared(uri);
        // A QCoro task starts running when it is called, not when it is awaited. Both calls are
        // therefore made before either is waited for; waiting for the first one here would let its
        // attempt end and leave nothing to join.
        auto refusedSecond = LibvirtConnection::shared(uri);
        const auto refused = runAsync(std::move(refusedFirst), 30000);
        const auto refusedToo = runAsync(std::move(refusedSecond), 30000);
        QVERIFY(refused.finished && refused.error && refusedToo.finished && refusedToo.error);
        QCOMPARE(refusedToo.errorText(), refused.errorText());

        // The link puts the real daemon behind the path that was dead a moment ago. The address
        // stays the same, so a remembered failure would show up in the next calls.
        QVERIFY(QFile::link(QStringLiteral("/var/run/libvirt/libvirt-sock"), socket));
        auto openFirst = LibvirtConnection::shared(uri);
        auto openSecond = LibvirtConnection::shared(uri);
        auto opened = runAsync(std::move(openFirst), 30000);
        auto openedToo = runAsync(std::move(openSecond), 30000);
        QVERIFY2(opened.value, opened.errorText().c_str());
        QVERIFY2(openedToo.value, openedToo.errorText().c_str());
        QVERIFY((*opened.value)->isOpen());
        // Comparing shared pointers compares the objects' addresses: this asks for the very same
        // connection, not merely one to the same host.
        QCOMPARE(*openedToo.value, *opened.value);
        auto later = runAsync(LibvirtConnection::shared(uri), 30000);
        QVERIFY2(later.value, later.errorText().c_str());
        QCOMPARE(*later.value, *opened.value);

        // A weak pointer watches the connection without keeping it alive. After the three resets
        // the test holds no strong reference, so anything else still owning the connection, such
        // as the table behind shared(), would make expired() false. There is no wait in between:
        // the release has to take effect at once.
        const std::weak_ptr<LibvirtConnection> watched = *opened.value;
        opened.value.reset();
        openedToo.value.reset();
        later.value.reset();
        QVERIFY(watched.expired());
        auto fresh = runAsync(LibvirtConnection::shared(uri), 30000);
        QVERIFY2(fresh.value, fresh.errorText().c_str());
        QVERIFY((*fresh.value)->isOpen());
    }

    // One domain through its whole life: defined from a configuration, started, its display shown
    // through the daemon's descriptor and through the loopback port with its password, paused and
    // resumed, stopped, stopped from outside, removed without a trace.
    void aDomainLivesThroughItsLifecycle()
    {
        // Markup in the name reaches the host as text, never as part of the document.
        const QString name = uniqueName(QStringLiteral("life")) + QStringLiteral(" <&> \"quoted\"");
        const VMConfiguration configuration = smallLibvirtGuest(name);
        // Built on the open connection instead of an address, so this controller has no host to
        // reach first.
        LibvirtController controller(m_connection);
        controller.configure(configuration, VMBuildMode::normalBoot, std::nullopt);
        QSignalSpy states(&controller, &VMBackendController::stateChanged);

        const auto created = runAsync(controller.provisioner().create(LibvirtTestDaemon::pool()), 60000);
        QVERIFY2(created.finished && !created.error, created.errorText().c_str());
        const QUuid uuid = *created.value;
        // The domain takes the configuration's identifier. Other tests rely on this when they look
        // a domain up by configuration.id.
        QCOMPARE(uuid, configuration.id);
        // Creating defines the domain and its disk but does not start it.
        QCOMPARE(domainState(uuid), QStringLiteral("shut off"));
        // The title has to come back character for character. Had the name been pasted into the
        // XML unescaped, its "<&>" would have made the document malformed.
        QCOMPARE(LibvirtTestDaemon::virsh({QStringLiteral("desc"), QStringLiteral("--title"), uuid.toString(QUuid::WithoutBraces)}),
                 name);
        // The domain's name is asked for because it is separate from the title checked above; the
        // volume and the emulator's pid file are named after it.
        const QString domainName = LibvirtTestDaemon::virsh({QStringLiteral("domname"), uuid.toString(QUuid::WithoutBraces)});
        QVERIFY(anyLineContains(poolVolumes(), domainName + QStringLiteral(".img")));
        // Sparse: the volume takes (almost) no room until the guest writes.
        const QString volumeInfo = LibvirtTestDaemon::virsh(
            {QStringLiteral("vol-info"), QStringLiteral("--bytes"), QStringLiteral("--pool"), LibvirtTestDaemon::pool(),
             domainName + QStringLiteral(".img")});
        // 67108864 is 64 * 1024 * 1024, so the disk's capacity is 64 MiB, written in the form that
        // --bytes makes virsh print.
        QVERIFY2(volumeInfo.contains(QStringLiteral("67108864 bytes")), qPrintable(volumeInfo));

        // Listed among the host's ARM64 domains with its name as the title; a 32-bit ARM domain is not.
        const QString armv7Name = uniqueName(QStringLiteral("armv7"));
        QTemporaryDir xmlDir;
        QFile armv7(xmlDir.filePath(QStringLiteral("armv7.xml")));
        QVERIFY(armv7.open(QIODevice::WriteOnly));
        // The smallest definition that will do, since this domain is listed but not started. The
        // type "qemu" means software emulation, so the host needs no hardware support for 32-bit
        // ARM.
        armv7.write(QStringLiteral("<domain type='qemu'><name>%1</name><memory unit='MiB'>64</memory>"
                                   "<os><type arch='armv7l' machine='virt'>hvm</type></os></domain>")
                        .arg(armv7Name)
                        .toUtf8());
        // Closing flushes the buffered text to disk; virsh is another process and would otherwise
        // read an incomplete file.
        armv7.close();
        int defineCode = 0;
        const QString defined = LibvirtTestDaemon::virsh({QStringLiteral("define"), armv7.fileName()}, &defineCode);
        QVERIFY2(defineCode == 0, qPrintable(defined));
        auto listed = runAsync(m_connection->listARM64Domains(), 30000);
        auto all = runAsync(m_connection->listDomains(), 30000);
        // Undefined right after both listings and before their results are checked, because a
        // failing QVERIFY leaves the function and would skip a later cleanup.
        LibvirtTestDaemon::virsh({QStringLiteral("undefine"), armv7Name});
        QVERIFY2(listed.finished && !listed.error, listed.errorText().c_str());
        QVERIFY2(all.finished && !all.error, all.errorText().c_str());
        // Returns a copy of the matching summary, or an empty optional. Both returns spell out the
        // optional type because a lambda's deduced return type must be the same in each.
        const auto named = [](const QList<LibvirtDomainSummary> &domains, const QString &wanted) {
            for (const LibvirtDomainSummary &domain : domains) {
                if (domain.name == wanted) {
                    return std::optional<LibvirtDomainSummary>(domain);
                }
            }
            return std::optional<LibvirtDomainSummary>();
        };
        // The blank fallback turns a missing domain into an ordinary failed comparison instead of
        // a read from an empty optional. Finding the domain here also gives the next check its
        // meaning: it is defined, so its absence there is the filter's work.
        QCOMPARE(named(*all.value, armv7Name).value_or(LibvirtDomainSummary()).architecture, QStringLiteral("armv7l"));
        QVERIFY(!named(*listed.value, armv7Name));
        const std::optional<LibvirtDomainSummary> ours = named(*listed.value, domainName);
        QVERIFY(ours);
        QCOMPARE(ours->uuid, uuid);
        QCOMPARE(ours->title, name);
        QCOMPARE(ours->architecture, QStringLiteral("aarch64"));

        auto started = runAsync(controller.start(), 120000);
        QVERIFY2(started.finished && !started.error, started.errorText().c_str());
        QCOMPARE(controller.state(), VMState::running);
        QCOMPARE(domainState(uuid), QStringLiteral("running"));
        QVERIFY(controller.display().port().has_value());
        QVERIFY(controller.display().password().has_value());
        // VNC password authentication uses no more than 8 characters, so this is the longest
        // password that counts in full.
        QCOMPARE(controller.display().password()->size(), 8);

        // A second controller, made from the VM's record as a later run of the application would,
        // finds the running domain on its own connection.
        VMConfiguration recorded = configuration;
        // These three fields are what the record adds to the plain configuration: which kind of
        // controller to make, where the host is, and which domain there is meant.
        recorded.backend = VMBackendType::libvirt;
        recorded.libvirtConnectionURI = LibvirtTestDaemon::uri();
        recorded.libvirtDomainUUID = uuid;
        std::unique_ptr<VMBackendController> made(VMBackendFactory::makeController(recorded.backend));
        // A non-owning view of the controller that `made` keeps alive. The cast gives null if the
        // factory built another kind, hence the check before use.
        auto *follower = qobject_cast<LibvirtController *>(made.get());
        QVERIFY(follower);
        follower->configure(recorded, VMBuildMode::normalBoot, std::nullopt);
        auto attached = runAsync(follower->attach(uuid), 30000);
        QVERIFY2(attached.finished && !attached.error, attached.errorText().c_str());
        QCOMPARE(follower->state(), VMState::running);
        QCOMPARE(follower->display().port(), controller.display().port());

        // Wait for the firmware's screen, then hold it still so both pictures are of one moment.
        QImage shot;
        // A failed screenshot is tolerated here: shot keeps its last picture, or stays null, and
        // the loop tries again until something is drawn or 90 seconds have passed.
        const bool drawn = spinUntil(
            [&] {
                auto taken = runAsync(m_connection->screenshot(uuid), 20000);
                if (taken.value) {
                    shot = *taken.value;
                }
                return showsSomething(shot);
            },
            90000);
        QVERIFY2(drawn, "the firmware never drew its screen");
        auto paused = runAsync(controller.pause(), 30000);
        QVERIFY2(paused.finished && !paused.error, paused.errorText().c_str());
        QCOMPARE(controller.state(), VMState::paused);
        QCOMPARE(domainState(uuid), QStringLiteral("paused"));

        // On this computer the daemon hands the display over past its password.
        auto opened = runAsync(controller.openDisplaySocket(), 30000);
        QVERIFY2(opened.finished && !opened.error, opened.errorText().c_str());
        QCOMPARE(opened.value->password, std::nullopt);
        VNCClient console;
        console.connectToSocketDescriptor(opened.value->descriptor);
        QVERIFY2(spinUntil([&] { return !console.image().isNull(); }, 30000), qPrintable(console.errorMessage()));
        // QImage copies behave as values, so this frame stays as it was even if the client's own
        // image is updated later.
        const QImage firstFrame = console.image();
        // Taken anew after the pause. The picture in shot dates from when the guest was still
        // running, so the screen may have changed since.
        auto reference = runAsync(m_connection->screenshot(uuid), 20000);
        QVERIFY2(reference.value, reference.errorText().c_str());
        // The size is compared first because it fails with readable numbers, unlike the comparison
        // of pixels. The next check rules out two blank pictures that would agree with each other.
        QCOMPARE(firstFrame.size(), reference.value->size());
        QVERIFY(showsSomething(firstFrame));
        QVERIFY2(firstFrame == *reference.value, "the console's first frame differs from the domain's screenshot");
        console.disconnect();

        // The loopback port asks for the domain's password, which the controller read from the host.
        VNCClient withPassword;
        // Set before connecting, since the password is needed during the handshake, before any
        // picture can arrive.
        withPassword.setPassword(controller.display().password());
        withPassword.connectToHost(QStringLiteral("127.0.0.1"), *controller.display().port());
        QVERIFY2(spinUntil([&] { return !withPassword.image().isNull(); }, 30000), qPrintable(withPassword.errorMessage()));
        QVERIFY(withPassword.image() == *reference.value);
        withPassword.disconnect();
        VNCClient wrongPassword;
        // Also 8 characters long, like the real password, so it is the content and not the length
        // that gets refused.
        wrongPassword.setPassword(QStringLiteral("wrong!!!"));
        wrongPassword.connectToHost(QStringLiteral("127.0.0.1"), *controller.display().port());
        // Waits for the refusal before looking at the image. Right after connecting the image
        // would be null in any case, and the check would prove nothing.
        QVERIFY(spinUntil([&] { return !wrongPassword.errorMessage().isEmpty(); }, 30000));
        QVERIFY(wrongPassword.image().isNull());

        auto resumed = runAsync(controller.resume(), 30000);
        QVERIFY2(resumed.finished && !resumed.error, resumed.errorText().c_str());
        QCOMPARE(controller.state(), VMState::running);
        QCOMPARE(domainState(uuid), QStringLiteral("running"));

        auto stopped = runAsync(controller.stop(), 60000);
        QVERIFY2(stopped.finished && !stopped.error, stopped.errorText().c_str());
        QCOMPARE(controller.state(), VMState::poweredOff);
        QCOMPARE(domainState(uuid), QStringLiteral("shut off"));
        // Port and password belong to one run of the guest. If they outlived it, a console could
        // be sent to a port where this display no longer listens.
        QCOMPARE(controller.display().port(), std::nullopt);
        QCOMPARE(controller.display().password(), std::nullopt);

        // Started again, then powered off by another client: the controller follows at once.
        started = runAsync(controller.start(), 120000);
        QVERIFY2(started.finished && !started.error, started.errorText().c_str());
        // Forgets the changes recorded during the earlier steps and the restart, so the count
        // below covers the outside power-off alone.
        states.clear();
        // In virsh, "destroy" cuts the power; the domain stays defined and can be started again,
        // as happens further down.
        LibvirtTestDaemon::virsh({QStringLiteral("destroy"), uuid.toString(QUuid::WithoutBraces)});
        QVERIFY(spinUntil([&] { return controller.state() == VMState::poweredOff; }, 3000));
        // Exactly one signal: a controller that announced the same change twice, say once for the
        // event and once after asking for the state, would fail here.
        QCOMPARE(states.size(), 1);
        QCOMPARE(states.first().first().value<VMState>(), VMState::poweredOff);
        // The follower has a connection of its own, so it has to hear of the change separately and
        // gets its own wait.
        QVERIFY(spinUntil([&] { return follower->state() == VMState::poweredOff; }, 3000));
        QCOMPARE(controller.display().port(), std::nullopt);

        // Paused from outside and resumed from outside are followed too.
        started = runAsync(controller.start(), 120000);
        QVERIFY2(started.finished && !started.error, started.errorText().c_str());
        LibvirtTestDaemon::virsh({QStringLiteral("suspend"), uuid.toString(QUuid::WithoutBraces)});
        QVERIFY(spinUntil([&] { return controller.state() == VMState::paused; }, 3000));
        LibvirtTestDaemon::virsh({QStringLiteral("resume"), uuid.toString(QUuid::WithoutBraces)});
        QVERIFY(spinUntil([&] { return controller.state() == VMState::running; }, 3000));

        // Being stopped, paused or resumed by someone else does not count as an error. This is
        // also the baseline for the next step, which has to set one.
        QCOMPARE(controller.lastError(), std::nullopt);

        // The emulator killed on the host: an error with its cause, at once.
        const QString pidText = QString::fromLatin1(
            [&] {
                // The daemon keeps the emulator's process number in a file named after the domain.
                // If the file cannot be opened, readAll gives nothing and the text ends up empty.
                QFile pid(QStringLiteral("/run/libvirt/qemu/") + domainName + QStringLiteral(".pid"));
                pid.open(QIODevice::ReadOnly);
                return pid.readAll().trimmed();
            }());
        // Empty or unreadable text converts to 0, and kill with 0 would signal the test's own
        // process group. The check has to come before the kill.
        QVERIFY2(pidText.toLongLong() > 0, qPrintable(pidText));
        QVERIFY(::kill(pid_t(pidText.toLongLong()), SIGKILL) == 0);
        // A killed emulator leads to the error state, whereas the power-off by virsh above led to
        // poweredOff; the controller has to tell the two causes apart.
        QVERIFY(spinUntil([&] { return controller.state() == VMState::error; }, 5000));
        QVERIFY(controller.lastError().has_value());
        QVERIFY2(controller.lastError()->contains(QStringLiteral("emulator failed")), qPrintable(*controller.lastError()));
        // Waits until the host itself reports the domain as off, so the start below does not run
        // into one still being cleaned up.
        QVERIFY(spinUntil([&] { return domainState(uuid) == QLatin1String("shut off"); }, 5000));
        started = runAsync(controller.start(), 120000);
        QVERIFY2(started.finished && !started.error, started.errorText().c_str());
        // A successful start clears the error left by the killed emulator.
        QCOMPARE(controller.lastError(), std::nullopt);

        // Removing a running VM stops it, and leaves neither the domain nor its volume.
        auto removed = runAsync(controller.provisioner().remove(), 60000);
        QVERIFY2(removed.finished && !removed.error, removed.errorText().c_str());
        int code = 0;
        // Here failure is the expected result: dominfo exits with a nonzero code when no such
        // domain exists.
        LibvirtTestDaemon::virsh({QStringLiteral("dominfo"), uuid.toString(QUuid::WithoutBraces)}, &code);
        QVERIFY(code != 0);
        QVERIFY(!anyLineContains(poolVolumes(), domainName + QStringLiteral(".img")));
        QCOMPARE(controller.state(), VMState::poweredOff);
        QCOMPARE(controller.domainUUID(), std::nullopt);
    }

    // A definition the host refuses leaves no disk volume behind.
    void aRefusedDefinitionLeavesNoVolume()
    {
        const VMConfiguration first = smallLibvirtGuest(uniqueName(QStringLiteral("first")));
        LibvirtController one(m_connection);
        one.configure(first, VMBuildMode::normalBoot, std::nullopt);
        const auto created = runAsync(one.provisioner().create(LibvirtTestDaemon::pool()), 60000);
        QVERIFY2(created.finished && !created.error, created.errorText().c_str());

        // Another VM that claims the same identifier under another name: the host refuses it.
        VMConfiguration clash = smallLibvirtGuest(uniqueName(QStringLiteral("clash")));
        // The domain takes its identifier from the configuration, so this asks for the first
        // domain's identifier under a different name, which libvirt does not accept.
        clash.id = first.id;
        LibvirtController two(m_connection);
        two.configure(clash, VMBuildMode::normalBoot, std::nullopt);
        const auto refused = runAsync(two.provisioner().create(LibvirtTestDaemon::pool()), 60000);
        QVERIFY(refused.finished);
        QVERIFY(refused.error);
        // Checks the beginning alone, leaving the rest of the message free to carry the host's own
        // explanation.
        QVERIFY2(QString::fromStdString(refused.errorText()).startsWith(QStringLiteral("Could not define the virtual machine on this computer")),
                 refused.errorText().c_str());
        // No domain came into being whose name virsh could supply, so the volume is looked for by
        // the fragment given to uniqueName.
        QVERIFY(!anyLineContains(poolVolumes(), QStringLiteral("clash")));
        QCOMPARE(two.domainUUID(), std::nullopt);

        // The first VM still has to be removable, which shows that cleaning up after the refusal
        // did not take its domain.
        const auto removed = runAsync(one.provisioner().remove(), 60000);
        QVERIFY2(removed.finished && !removed.error, removed.errorText().c_str());
        QVERIFY(!anyLineContains(poolVolumes(), QStringLiteral("first")));
    }

    // An installation image reaches the host's pool byte for byte, with progress; a cancelled upload
    // leaves no volume.
    void anImageUploadsWithProgressAndCancels()
    {
        QTemporaryDir dir;
        const QString image = dir.filePath(QStringLiteral("install.iso"));
        // 3 * 1024 * 1024 + 123 is 3145851 bytes, an odd number, so a transfer in blocks of an
        // even size ends with a partly filled one. The bytes start uninitialized because the loop
        // below writes each of them.
        QByteArray content(3 * 1024 * 1024 + 123, Qt::Uninitialized);
        for (qsizetype i = 0; i < content.size(); ++i) {
            // Varies neighbouring bytes: the first three are 0, 221 and 187, the low 8 bits of 0,
            // 989 and 1979. At the last index the product is about 24.9 billion, which needs a
            // 64-bit qsizetype.
            content[i] = char((i * 7919) >> 3);
        }
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();

        const QString name = uniqueName(QStringLiteral("upload")) + QStringLiteral(".iso");
        QList<QPair<qint64, qint64>> reports;
        // Holds reports by reference and is passed to the later uploads as well, so the list has
        // to outlive them.
        std::function<void(qint64, qint64)> progress = [&reports](qint64 done, qint64 total) { reports.append({done, total}); };
        auto uploaded = runAsync(m_connection->uploadVolume(LibvirtTestDaemon::pool(), name, image, nullptr, progress), 60000);
        QVERIFY2(uploaded.finished && !uploaded.error, uploaded.errorText().c_str());
        QVERIFY(!reports.isEmpty());
        // The last report has to say that everything was sent: 3145851 of 3145851. The extra
        // parentheses keep the comma inside the template arguments from splitting the macro's
        // arguments.
        QCOMPARE(reports.last(), (QPair<qint64, qint64>(content.size(), content.size())));
        const QString back = dir.filePath(QStringLiteral("back.iso"));
        int code = 0;
        // Fetched back with virsh, so a mistake in the connection's own handling of volumes cannot
        // cancel itself out.
        const QString out = LibvirtTestDaemon::virsh({QStringLiteral("vol-download"), QStringLiteral("--pool"),
                                                      LibvirtTestDaemon::pool(), name, back}, &code);
        QVERIFY2(code == 0, qPrintable(out));
        QFile downloaded(back);
        QVERIFY(downloaded.open(QIODevice::ReadOnly));
        QVERIFY(downloaded.readAll() == content);
        auto deleted = runAsync(m_connection->deleteVolume(LibvirtTestDaemon::pool(), name), 30000);
        QVERIFY2(deleted.finished && !deleted.error, deleted.errorText().c_str());

        // Cancelled before the first byte went: the volume it began is gone again.
        auto transfer = std::make_shared<LibvirtTransfer>();
        // Cancelling before the upload is even requested makes the result independent of timing.
        // The transfer object has to remember the request until the upload looks at it.
        transfer->cancel();
        const QString cancelledName = uniqueName(QStringLiteral("cancelled")) + QStringLiteral(".iso");
        auto cancelled = runAsync(
            m_connection->uploadVolume(LibvirtTestDaemon::pool(), cancelledName, image, transfer, progress), 60000);
        QVERIFY(cancelled.finished && cancelled.error);
        QCOMPARE(QString::fromStdString(cancelled.errorText()), QStringLiteral("The upload was cancelled."));
        QVERIFY(!anyLineContains(poolVolumes(), cancelledName));

        // A file that cannot be read says so and leaves nothing either.
        auto missing = runAsync(m_connection->uploadVolume(LibvirtTestDaemon::pool(), cancelledName,
                                                           dir.filePath(QStringLiteral("none.iso")), nullptr, progress),
                                60000);
        QVERIFY(missing.finished && missing.error);
        QVERIFY(!anyLineContains(poolVolumes(), cancelledName));
    }

    // A clone is a second domain on a copy of the disk; removing one leaves the other whole.
    void aCloneGetsItsOwnDomainAndDisk()
    {
        const VMConfiguration original = smallLibvirtGuest(uniqueName(QStringLiteral("orig")));
        LibvirtController controller(m_connection);
        controller.configure(original, VMBuildMode::normalBoot, std::nullopt);
        const auto created = runAsync(controller.provisioner().create(LibvirtTestDaemon::pool()), 60000);
        QVERIFY2(created.finished && !created.error, created.errorText().c_str());

        VMConfiguration copy = smallLibvirtGuest(uniqueName(QStringLiteral("copy")));
        // The source is the controller's own domain, while the copy's name and identifier come
        // from the configuration passed in.
        const auto cloned = runAsync(controller.provisioner().cloneTo(copy, LibvirtTestDaemon::pool()), 60000);
        QVERIFY2(cloned.finished && !cloned.error, cloned.errorText().c_str());
        QCOMPARE(*cloned.value, copy.id);
        QCOMPARE(domainState(copy.id), QStringLiteral("shut off"));
        const QString copyDomain = LibvirtTestDaemon::virsh({QStringLiteral("domname"), copy.id.toString(QUuid::WithoutBraces)});
        QVERIFY(anyLineContains(poolVolumes(), copyDomain + QStringLiteral(".img")));

        LibvirtController copyController(m_connection);
        VMConfiguration recorded = copy;
        // A controller that did not create the domain learns from this field which one to remove.
        // No address is needed, since it is built on an open connection.
        recorded.libvirtDomainUUID = copy.id;
        copyController.configure(recorded, VMBuildMode::normalBoot, std::nullopt);
        auto removedCopy = runAsync(copyController.provisioner().remove(), 60000);
        QVERIFY2(removedCopy.finished && !removedCopy.error, removedCopy.errorText().c_str());
        QVERIFY(!anyLineContains(poolVolumes(), copyDomain + QStringLiteral(".img")));
        // The original has to be still defined after its copy and the copy's disk are gone; its
        // own removal follows.
        QCOMPARE(domainState(original.id), QStringLiteral("shut off"));
        auto removed = runAsync(controller.provisioner().remove(), 60000);
        QVERIFY2(removed.finished && !removed.error, removed.errorText().c_str());
    }

    // A domain removed by another client: the controller stops driving it and says why.
    void aDomainRemovedFromOutsideIsLetGo()
    {
        const VMConfiguration configuration = smallLibvirtGuest(uniqueName(QStringLiteral("gone")));
        LibvirtController controller(m_connection);
        controller.configure(configuration, VMBuildMode::normalBoot, std::nullopt);
        const auto created = runAsync(controller.provisioner().create(LibvirtTestDaemon::pool()), 60000);
        QVERIFY2(created.finished && !created.error, created.errorText().c_str());
        const QString uuid = created.value->toString(QUuid::WithoutBraces);
        // virsh refuses to undefine a domain that has an NVRAM file unless told what to do with
        // it, hence --nvram. The other option deletes the disk as well, so this test has nothing
        // left to clean up at its end.
        LibvirtTestDaemon::virsh({QStringLiteral("undefine"), uuid, QStringLiteral("--nvram"), QStringLiteral("--remove-all-storage")});
        QVERIFY(spinUntil([&] { return !controller.domainUUID().has_value(); }, 3000));
        QVERIFY(controller.lastErrorText().contains(QStringLiteral("removed")));
        const auto start = runAsync(controller.start(), 30000);
        QVERIFY(start.finished && start.error);
        // The refused start has to leave the controller powered off, not in a state for a domain
        // it no longer has.
        QCOMPARE(controller.state(), VMState::poweredOff);
    }

    // A VM removed from the library while its controller reaches the host again: the operation under
    // way ends, saying so, and asks nothing more of the domain (its disk keeps its size, the guest is
    // not paused).
    void aControllerClosedWhileReachingItsHostAsksNothingMore()
    {
        const VMConfiguration configuration = smallLibvirtGuest(uniqueName(QStringLiteral("closed")));
        LibvirtController creator(m_connection);
        creator.configure(configuration, VMBuildMode::normalBoot, std::nullopt);
        const auto created = runAsync(creator.provisioner().create(LibvirtTestDaemon::pool()), 60000);
        QVERIFY2(created.finished && !created.error, created.errorText().c_str());
        const QString uuid = configuration.id.toString(QUuid::WithoutBraces);
        const QString volume = LibvirtTestDaemon::virsh({QStringLiteral("domname"), uuid}) + QStringLiteral(".img");
        // Returns the full text of vol-info, so comparing two results notices a change in the
        // allocation as well as in the capacity.
        const auto volumeInfo = [&] {
            return LibvirtTestDaemon::virsh({QStringLiteral("vol-info"), QStringLiteral("--bytes"), QStringLiteral("--pool"),
                                             LibvirtTestDaemon::pool(), volume});
        };
        const QString sizeBefore = volumeInfo();
        QVERIFY2(sizeBefore.contains(QStringLiteral("67108864 bytes")), qPrintable(sizeBefore));

        VMConfiguration recorded = configuration;
        recorded.backend = VMBackendType::libvirt;
        recorded.libvirtConnectionURI = LibvirtTestDaemon::uri();
        recorded.libvirtDomainUUID = configuration.id;
        // A controller that has still to reach its host (or to read the domain's state there): the
        // operation is suspended in that when the controller goes.
        const auto closedWhileReaching = [&recorded](auto operation, const QString &uri) {
            // Given an address rather than m_connection: with a host already reached, the
            // operation might not suspend where this test needs it to.
            auto *controller = new LibvirtController(uri);
            controller->configure(recorded, VMBuildMode::normalBoot, std::nullopt);
            // The operation runs at once up to its first suspension. The controller is then
            // deleted, and runAsync lets the task go on without it, so the task must notice the
            // loss before touching the controller again. The order of these three lines is what
            // the helper is for.
            auto task = operation(controller);
            delete controller;
            return runAsync(std::move(task), 30000);
        };
        const QString closed = QStringLiteral("The virtual machine was closed.");
        const auto room = closedWhileReaching([](LibvirtController *c) { return c->provisioner().diskRoom(); }, LibvirtTestDaemon::uri());
        QVERIFY(room.finished && !room.value);
        QCOMPARE(QString::fromStdString(room.errorText()), closed);
        // 128ull << 20 is 134217728 bytes, twice the disk's 64 MiB. Had the request reached the
        // host, the volume's details would differ from sizeBefore.
        const auto grown =
            closedWhileReaching([](LibvirtController *c) { return c->provisioner().growDisk(128ull << 20); }, LibvirtTestDaemon::uri());
        QVERIFY(grown.finished && grown.error);
        QCOMPARE(QString::fromStdString(grown.errorText()), closed);
        QCOMPARE(volumeInfo(), sizeBefore);

        // A running guest whose controller is moved to another address of the same host (so the next
        // request reaches the host anew) and closed during that: the guest goes on running.
        LibvirtTestDaemon::virsh({QStringLiteral("start"), uuid});
        QCOMPARE(domainState(configuration.id), QStringLiteral("running"));
        auto controller = std::make_unique<LibvirtController>(LibvirtTestDaemon::uri());
        controller->configure(recorded, VMBuildMode::normalBoot, std::nullopt);
        const auto attached = runAsync(controller->attach(configuration.id), 30000);
        QVERIFY2(attached.finished && !attached.error, attached.errorText().c_str());
        QCOMPARE(controller->state(), VMState::running);
        VMConfiguration moved = recorded;
        // Names the daemon's socket outright: a different address as text, yet the same daemon and
        // the same domain.
        moved.libvirtConnectionURI = QStringLiteral("qemu:///system?socket=/var/run/libvirt/libvirt-sock");
        controller->configure(moved, VMBuildMode::normalBoot, std::nullopt);
        auto pausing = controller->pause();
        // Destroyed between starting the pause and waiting for it, in the same order as in the
        // helper above.
        controller.reset();
        const auto paused = runAsync(std::move(pausing), 30000);
        QVERIFY(paused.finished && paused.error);
        QCOMPARE(QString::fromStdString(paused.errorText()), closed);
        // Asked of the host, because the task's error alone would not show whether the pause had
        // gone out before it.
        QCOMPARE(domainState(configuration.id), QStringLiteral("running"));
        LibvirtTestDaemon::virsh({QStringLiteral("destroy"), uuid});
        // The creator has kept its controller throughout, so it can remove the domain and disk
        // that the closed controllers left alone.
        auto removed = runAsync(creator.provisioner().remove(), 60000);
        QVERIFY2(removed.finished && !removed.error, removed.errorText().c_str());
    }
};

// Registers the class with the test program. The moc output is included after it because a
// Q_OBJECT class defined in a source file needs its generated code in the same translation unit.
CALVORA_TEST(LibvirtControllerTest);
#include "tst_LibvirtController.moc"
