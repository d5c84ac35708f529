#include "virtualization/backend/LibvirtController.h"

#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"
#include "libvirt/LibvirtDomainXML.h"
#include "libvirt/LibvirtError.h"

#include <QFileInfo>
#include <QPair>
#include <QPointer>

namespace calvora {

namespace {

enum class ImageRole { installation, drivers };

// The volume of an image uploaded for a domain, named after its disk volume ("<domain>.img" gives
// "<domain>-installation.iso"), so removing the domain finds it again.
QString imageVolumeName(const QString &diskVolume, ImageRole role)
{
    QString base = diskVolume;
    if (base.endsWith(QLatin1String(".img"))) {
        base.chop(4);
    }
    return base + (role == ImageRole::installation ? QStringLiteral("-installation.iso") : QStringLiteral("-drivers.iso"));
}

} // namespace

LibvirtController::LibvirtController(QString uri, QObject *parent)
    : VMBackendController(parent), m_uri(std::move(uri))
{
}

LibvirtController::LibvirtController(std::shared_ptr<LibvirtConnection> connection, QObject *parent)
    : VMBackendController(parent), m_uri(connection ? connection->uri() : QString())
{
    if (connection) {
        watch(connection);
    }
}

LibvirtController::~LibvirtController() = default;

std::optional<QString> LibvirtController::vncHost() const
{
    if (!m_vncPort || !m_connection || !m_connection->isLocal()) {
        return std::nullopt;
    }
    return QStringLiteral("127.0.0.1");
}

std::optional<qint64> LibvirtController::vncPort() const
{
    if (!vncHost()) {
        return std::nullopt;
    }
    return m_vncPort;
}

void LibvirtController::configure(const VMConfiguration &configuration, VMBuildMode mode, std::optional<QUrl> attachISO)
{
    if (configuration.id.isNull()) {
        throw CalvoraError::configurationInvalid(QStringLiteral("The virtual machine has no identifier."));
    }
    const QString uri = configuration.libvirtConnectionURI.value_or(m_uri);
    if (uri.isEmpty()) {
        throw CalvoraError::configurationInvalid(
            QStringLiteral("The virtual machine does not say which libvirt host it runs on."));
    }
    if (uri != m_uri) {
        if (m_connection) {
            QObject::disconnect(m_connection.get(), nullptr, this, nullptr);
            m_connection.reset();
        }
        clearDisplay();
        m_uri = uri;
    }
    if (configuration.libvirtDomainUUID) {
        m_domain = configuration.libvirtDomainUUID;
    }
    m_configuration = configuration;
    m_attachISOPath.reset();
    if (attachISO && attachISO->isLocalFile()) {
        m_attachISOPath = attachISO->toLocalFile();
    } else if (mode == VMBuildMode::installation && configuration.installationMediaPath) {
        m_attachISOPath = configuration.installationMediaPath;
    }
}

void LibvirtController::watch(const std::shared_ptr<LibvirtConnection> &connection)
{
    if (m_connection) {
        QObject::disconnect(m_connection.get(), nullptr, this, nullptr);
    }
    m_connection = connection;
    QObject::connect(connection.get(), &LibvirtConnection::domainLifecycleChanged, this, &LibvirtController::onLifecycle);
    QObject::connect(connection.get(), &LibvirtConnection::closed, this, &LibvirtController::onClosed);
}

QCoro::Task<std::shared_ptr<LibvirtConnection>> LibvirtController::ensureConnection()
{
    if (m_connection && m_connection->isOpen()) {
        // A copy: QCoro 0.8 moves from the expression of a co_return, which would empty the member.
        std::shared_ptr<LibvirtConnection> current = m_connection;
        co_return current;
    }
    QPointer<LibvirtController> self(this);
    std::shared_ptr<LibvirtConnection> connection = co_await LibvirtConnection::open(m_uri);
    if (self) {
        watch(connection);
    }
    co_return connection;
}

QUuid LibvirtController::requireDomain() const
{
    if (!m_domain) {
        throw CalvoraError::configurationInvalid(QStringLiteral("The virtual machine has no libvirt domain yet."));
    }
    return *m_domain;
}

QCoro::Task<QString> LibvirtController::domainDocument(std::shared_ptr<LibvirtConnection> connection,
                                                     VMConfiguration configuration, QString pool, QString volume,
                                                     std::optional<QString> media)
{
    const LibvirtHostFacts facts = co_await connection->hostFacts();
    LibvirtDomainPlan plan;
    plan.uuid = configuration.id;
    plan.name = LibvirtDomainXML::domainName(configuration.name, configuration.id);
    plan.diskPool = pool;
    plan.diskVolume = volume;
    plan.installationMediaPath = media;
    plan.driversMediaPath = configuration.virtioDriversMediaPath;
    plan.vncPassword = LibvirtDomainXML::makeVNCPassword();
    if (configuration.networkMode == VMNetworkMode::nat) {
        // The host's own NAT network where it has one running, else QEMU's user-mode NAT.
        const bool hasDefault = co_await connection->hasActiveNetwork(QStringLiteral("default"));
        plan.network = hasDefault ? LibvirtNetworkAttachment::libvirtNetwork : LibvirtNetworkAttachment::userMode;
        plan.networkName = QStringLiteral("default");
    }
    co_return LibvirtDomainXML::domain(configuration, facts, plan);
}

QCoro::Task<QUuid> LibvirtController::defineOnVolume(std::shared_ptr<LibvirtConnection> connection, QString xml,
                                                     QString pool, QString volume)
{
    QUuid domain;
    std::exception_ptr failure;
    try {
        domain = co_await connection->defineDomain(xml);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            co_await connection->deleteVolume(pool, volume);
        } catch (...) {
            logError(QStringLiteral("libvirt: the disk volume of a domain that could not be defined stays: ")
                     + currentExceptionDescription());
        }
        std::rethrow_exception(failure);
    }
    co_return domain;
}

QCoro::Task<QUuid> LibvirtController::create(QString pool, std::shared_ptr<LibvirtTransfer> transfer,
                                             std::function<void(qint64, qint64)> progress)
{
    if (!m_configuration) {
        throw CalvoraError::configurationInvalid(QStringLiteral("The virtual machine is not configured."));
    }
    VMConfiguration configuration = *m_configuration;
    const std::optional<QString> media = m_attachISOPath;
    if (!transfer) {
        transfer = std::make_shared<LibvirtTransfer>();
    }
    QPointer<LibvirtController> self(this);
    const std::shared_ptr<LibvirtConnection> connection = co_await ensureConnection();
    const QString volume = LibvirtDomainXML::domainName(configuration.name, configuration.id) + QStringLiteral(".img");
    // Written once before anything is made on the host, so a host that cannot run the guest leaves
    // nothing behind (and no image is uploaded for nothing).
    co_await domainDocument(connection, configuration, pool, volume, media);

    // The images go to the host: a file on this computer is not one the host's emulator can open.
    QList<QPair<QString, QString>> uploads; // local file, volume
    if (media) {
        uploads.append({*media, imageVolumeName(volume, ImageRole::installation)});
    }
    if (configuration.virtioDriversMediaPath) {
        uploads.append({*configuration.virtioDriversMediaPath, imageVolumeName(volume, ImageRole::drivers)});
    }
    qint64 total = 0;
    for (const auto &upload : std::as_const(uploads)) {
        total += QFileInfo(upload.first).size();
    }
    QStringList made;
    QStringList hostPaths;
    QUuid domain;
    std::exception_ptr failure;
    try {
        for (const auto &upload : std::as_const(uploads)) {
            // The transfer adds up the bytes of every upload; the total is that of all images.
            std::function<void(qint64, qint64)> report;
            if (progress) {
                report = [progress, total](qint64 done, qint64) { progress(done, total); };
            }
            hostPaths.append(co_await connection->uploadVolume(pool, upload.second, upload.first, transfer, report));
            made.append(upload.second);
        }
        if (transfer->isCancelled()) {
            throw LibvirtError::cancelled();
        }
        std::optional<QString> mediaOnHost;
        if (media) {
            mediaOnHost = hostPaths.first();
        }
        if (configuration.virtioDriversMediaPath) {
            configuration.virtioDriversMediaPath = hostPaths.last();
        }
        const QString xml = co_await domainDocument(connection, configuration, pool, volume, mediaOnHost);
        co_await connection->createVolume(pool, volume, configuration.diskSizeBytes);
        made.append(volume);
        domain = co_await connection->defineDomain(xml);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await discardVolumes(connection, pool, made);
        std::rethrow_exception(failure);
    }
    logInfo(QStringLiteral("libvirt domain defined on ") + connection->uri());
    if (self) {
        m_domain = domain;
    }
    co_return domain;
}

QCoro::Task<> LibvirtController::discardVolumes(std::shared_ptr<LibvirtConnection> connection, QString pool,
                                                QStringList volumes)
{
    for (const QString &volume : std::as_const(volumes)) {
        try {
            co_await connection->deleteVolume(pool, volume);
        } catch (...) {
            logError(QStringLiteral("libvirt: a volume of a domain that could not be created stays: ") + volume
                     + QStringLiteral(": ") + currentExceptionDescription());
        }
    }
}

QCoro::Task<QUuid> LibvirtController::cloneTo(VMConfiguration copy, QString pool)
{
    const QUuid source = requireDomain();
    if (state() != VMState::poweredOff) {
        throw VMStateTransitionError::invalidTransition(state(), QStringLiteral("clone"));
    }
    const std::shared_ptr<LibvirtConnection> connection = co_await ensureConnection();
    const QList<LibvirtDomainXML::VolumeRef> volumes =
        LibvirtDomainXML::diskVolumes(co_await connection->domainXML(source, false));
    if (volumes.isEmpty()) {
        throw LibvirtError::operationFailed(QStringLiteral("The virtual machine has no disk in a storage pool to copy."));
    }
    if (pool.isEmpty()) {
        pool = volumes.first().pool;
    }
    if (volumes.first().pool != pool) {
        throw LibvirtError::operationFailed(QStringLiteral("The copy must be in the storage pool of the original disk."));
    }
    const QString volume = LibvirtDomainXML::domainName(copy.name, copy.id) + QStringLiteral(".img");
    // The copy boots from its disk: the images uploaded for the original stay the original's.
    copy.virtioDriversMediaPath.reset();
    const QString xml = co_await domainDocument(connection, copy, pool, volume, std::nullopt);
    co_await connection->cloneVolume(pool, volumes.first().volume, volume);
    const QUuid domain = co_await defineOnVolume(connection, xml, pool, volume);
    logInfo(QStringLiteral("libvirt domain cloned on ") + connection->uri());
    co_return domain;
}

QCoro::Task<> LibvirtController::attach(QUuid domain)
{
    QPointer<LibvirtController> self(this);
    const std::shared_ptr<LibvirtConnection> connection = co_await ensureConnection();
    const LibvirtDomainState state = co_await connection->domainState(domain);
    if (!self) {
        co_return;
    }
    m_domain = domain;
    applyDomainState(state);
    if (this->state() == VMState::running || this->state() == VMState::paused) {
        co_await readDisplay(connection, domain);
    }
}

QCoro::Task<> LibvirtController::remove()
{
    const QUuid domain = requireDomain();
    if (isOperationInProgress()) {
        throw CalvoraError::operationInProgress();
    }
    QPointer<LibvirtController> self(this);
    const std::shared_ptr<LibvirtConnection> connection = co_await ensureConnection();
    if (!co_await connection->domainExists(domain)) {
        if (self) {
            m_domain.reset();
            clearDisplay();
            forceState(VMState::poweredOff);
        }
        co_return;
    }
    const LibvirtDomainState state = co_await connection->domainState(domain);
    if (state != LibvirtDomainState::shutoff) {
        co_await connection->destroyDomain(domain);
    }
    const QString xml = co_await connection->domainXML(domain, false);
    co_await connection->undefineDomain(domain);
    for (const LibvirtDomainXML::VolumeRef &volume : LibvirtDomainXML::diskVolumes(xml)) {
        co_await connection->deleteVolume(volume.pool, volume.volume);
        // The images create() uploaded beside a disk it named (ending in the domain's id) go with it.
        if (volume.volume.endsWith(QLatin1Char('-') + domain.toString(QUuid::WithoutBraces).left(8)
                                   + QStringLiteral(".img"))) {
            for (ImageRole role : {ImageRole::installation, ImageRole::drivers}) {
                const QString image = imageVolumeName(volume.volume, role);
                co_await connection->deleteVolume(volume.pool, image);
            }
        }
    }
    logInfo(QStringLiteral("libvirt domain removed from ") + connection->uri());
    if (self) {
        m_domain.reset();
        clearDisplay();
        forceState(VMState::poweredOff);
    }
}

QCoro::Task<> LibvirtController::start()
{
    const QUuid domain = requireDomain();
    QPointer<LibvirtController> self(this);
    const std::shared_ptr<LibvirtConnection> connection = co_await ensureConnection();
    if (!self) {
        co_return;
    }
    Operation operation = [this, connection, domain] { return runStart(connection, domain); };
    co_await performLifecycleOperation(VMState::running, std::move(operation));
}

QCoro::Task<> LibvirtController::runStart(std::shared_ptr<LibvirtConnection> connection, QUuid domain)
{
    QPointer<LibvirtController> self(this);
    m_lastErrorText.clear();
    clearDisplay();
    co_await connection->startDomain(domain);
    if (self) {
        co_await readDisplay(connection, domain);
    }
}

QCoro::Task<> LibvirtController::readDisplay(std::shared_ptr<LibvirtConnection> connection, QUuid domain)
{
    QPointer<LibvirtController> self(this);
    // The secure document holds the display's password; it stays in this object's memory only.
    const QString xml = co_await connection->domainXML(domain, true);
    if (!self) {
        co_return;
    }
    const std::optional<int> port = LibvirtDomainXML::vncPort(xml);
    m_vncPort = port ? std::optional<qint64>(*port) : std::nullopt;
    m_vncPassword = LibvirtDomainXML::vncPassword(xml);
}

QCoro::Task<> LibvirtController::stop()
{
    const QUuid domain = requireDomain();
    QPointer<LibvirtController> self(this);
    const std::shared_ptr<LibvirtConnection> connection = co_await ensureConnection();
    if (!self) {
        co_return;
    }
    Operation operation = [this, connection, domain] { return runStop(connection, domain); };
    co_await performLifecycleOperation(VMState::poweredOff, std::move(operation));
}

QCoro::Task<> LibvirtController::runStop(std::shared_ptr<LibvirtConnection> connection, QUuid domain)
{
    QPointer<LibvirtController> self(this);
    // A domain that ended meanwhile (by itself or through another client) is already where stop leads.
    const LibvirtDomainState before = co_await connection->domainState(domain);
    if (before != LibvirtDomainState::shutoff) {
        co_await connection->destroyDomain(domain);
    }
    if (self) {
        clearDisplay();
    }
}

QCoro::Task<> LibvirtController::pause()
{
    const QUuid domain = requireDomain();
    const std::shared_ptr<LibvirtConnection> connection = m_connection;
    Operation request = [connection, domain] { return connection->suspendDomain(domain); };
    co_await performPause(connection != nullptr, std::move(request));
}

QCoro::Task<> LibvirtController::resume()
{
    const QUuid domain = requireDomain();
    const std::shared_ptr<LibvirtConnection> connection = m_connection;
    Operation request = [connection, domain] { return connection->resumeDomain(domain); };
    co_await performResume(connection != nullptr, std::move(request));
}

QCoro::Task<> LibvirtController::shutdown()
{
    return shutDown();
}

QCoro::Task<> LibvirtController::requestGuestPowerOff()
{
    const QUuid domain = requireDomain();
    const std::shared_ptr<LibvirtConnection> connection = co_await ensureConnection();
    co_await connection->shutdownDomain(domain);
}

QCoro::Task<> LibvirtController::requestGuestReset()
{
    const QUuid domain = requireDomain();
    const std::shared_ptr<LibvirtConnection> connection = co_await ensureConnection();
    co_await connection->rebootDomain(domain);
}

QCoro::Task<int> LibvirtController::openDisplayDescriptor()
{
    const QUuid domain = requireDomain();
    QPointer<LibvirtController> self(this);
    const std::shared_ptr<LibvirtConnection> connection = co_await ensureConnection();
    if (connection->isLocal()) {
        co_return co_await connection->openGraphicsDescriptor(domain);
    }
    if (!self) {
        throw CalvoraError::operationInProgress();
    }
    if (!m_vncPort) {
        co_await readDisplay(connection, domain);
    }
    if (!self || !m_vncPort) {
        throw LibvirtError::operationFailed(QStringLiteral("The virtual machine shows no display; is it running?"));
    }
    // Tunnels whose ssh has ended are let go first.
    std::erase_if(m_tunnels, [](const std::unique_ptr<LibvirtSSHTunnel> &tunnel) { return !tunnel->isRunning(); });
    auto tunnel = std::make_unique<LibvirtSSHTunnel>();
    LibvirtSSHTunnel *opened = tunnel.get();
    m_tunnels.push_back(std::move(tunnel));
    co_return co_await opened->open(m_uri, int(*m_vncPort));
}

QCoro::Task<> LibvirtController::cleanUpAfterFailure()
{
    clearDisplay();
    if (!m_domain || !m_connection || !m_connection->isOpen()) {
        co_return;
    }
    const std::shared_ptr<LibvirtConnection> connection = m_connection;
    const QUuid domain = *m_domain;
    try {
        const LibvirtDomainState state = co_await connection->domainState(domain);
        if (state != LibvirtDomainState::shutoff) {
            co_await connection->destroyDomain(domain);
        }
    } catch (...) {
        logError(QStringLiteral("libvirt: clean-up after a failed operation: ") + currentExceptionDescription());
    }
}

void LibvirtController::onLifecycle(QUuid uuid, LibvirtLifecycleEvent event, int detail)
{
    if (!m_domain || uuid != *m_domain) {
        return;
    }
    // A running operation sets the state it leads to itself; its own events change nothing then.
    if (isOperationInProgress()) {
        return;
    }
    switch (event) {
    case LibvirtLifecycleEvent::started:
    case LibvirtLifecycleEvent::resumed:
        forceState(VMState::running);
        break;
    case LibvirtLifecycleEvent::suspended:
        forceState(VMState::paused);
        break;
    case LibvirtLifecycleEvent::pmSuspended:
        forceState(VMState::suspended);
        break;
    case LibvirtLifecycleEvent::stopped:
        clearDisplay();
        if (LibvirtConnection::isFailedStop(event, detail)) {
            m_lastErrorText = QStringLiteral("The virtual machine stopped because its emulator failed on %1.")
                                  .arg(LibvirtError::hostName(m_uri));
            logError(lifecycleErrorPrefix() + m_lastErrorText);
            guestEnded(m_lastErrorText);
        } else {
            // Powered off by the guest or by another client.
            guestEnded(std::nullopt);
        }
        break;
    case LibvirtLifecycleEvent::crashed:
        clearDisplay();
        m_lastErrorText = QStringLiteral("The guest operating system crashed.");
        logError(lifecycleErrorPrefix() + m_lastErrorText);
        guestEnded(m_lastErrorText);
        break;
    case LibvirtLifecycleEvent::undefined:
        clearDisplay();
        m_lastErrorText = QStringLiteral("The virtual machine was removed from %1 by another program.")
                              .arg(LibvirtError::hostName(m_uri));
        logWarning(m_lastErrorText);
        m_domain.reset();
        forceState(VMState::poweredOff);
        break;
    case LibvirtLifecycleEvent::defined:
    case LibvirtLifecycleEvent::shutdown:
    case LibvirtLifecycleEvent::other:
        break;
    }
}

void LibvirtController::onClosed(QString reason)
{
    m_connection.reset();
    clearDisplay();
    m_lastErrorText = reason;
    // What the domain does now is unknown: shown as a failure until the host answers again.
    guestEnded(reason);
}

void LibvirtController::applyDomainState(LibvirtDomainState state)
{
    switch (state) {
    case LibvirtDomainState::shutdown:
        // Shutting down: a guest asked to do so stays stopping until it has gone.
        if (this->state() != VMState::stopping) {
            forceState(VMState::running);
        }
        break;
    case LibvirtDomainState::running:
    case LibvirtDomainState::blocked:
        forceState(VMState::running);
        break;
    case LibvirtDomainState::paused:
        forceState(VMState::paused);
        break;
    case LibvirtDomainState::pmSuspended:
        forceState(VMState::suspended);
        break;
    case LibvirtDomainState::crashed:
        forceState(VMState::error);
        break;
    case LibvirtDomainState::shutoff:
    case LibvirtDomainState::noState:
        clearDisplay();
        forceState(VMState::poweredOff);
        break;
    }
}

void LibvirtController::clearDisplay()
{
    m_vncPort.reset();
    m_vncPassword.reset();
}

} // namespace calvora
