#pragma once

#include "host/QEMUDependencyService.h"
#include "models/VMConfiguration.h"
#include "qemu/QEMUMachineSetup.h"
#include "virtualization/backend/LocalQEMUController.h"

#include <QUrl>

#include <optional>

namespace calvora {

// Runs a VM under QEMU with a software TPM (swtpm) and the UEFI firmware its Secure Boot setting
// asks for: the QEMU back end's recipe over the local QEMU engine (LocalQEMUController). The
// guest's UEFI variables, TPM state and serial log stay in the bundle; the run's sockets do not.
class QEMUBackendController : public LocalQEMUController {
    Q_OBJECT
public:
    explicit QEMUBackendController(QObject *parent = nullptr);
    explicit QEMUBackendController(QEMUDependencyService dependencyService, QObject *parent = nullptr);
    ~QEMUBackendController() override;

    VMBackendType backendType() const override { return VMBackendType::qemu; }

    // Checks the dependencies, picks the firmware by the VM's Secure Boot setting (with it, a build
    // that enforces Secure Boot with the usual keys enrolled; without, one that enforces nothing),
    // makes the bundle's TPM folder and UEFI variables (a sparse copy of the template, once) and
    // prepares the run. Throws CalvoraError (missing dependencies, a missing installation or driver
    // image, Secure Boot off with only firmware that enforces it) or a filesystem error; a failure
    // keeps the earlier prepared run. Never runs a program itself.
    void configure(const VMConfiguration &configuration, VMBuildMode mode, std::optional<QUrl> attachISO) override;

    // The QEMU back end's recipe: the machine a record runs as (firmware and tools from `dependencies`).
    static QEMUMachineSetup machineSetup(const VMConfiguration &configuration, VMBuildMode mode,
                                       std::optional<QUrl> attachISO, const QEMUDependencies &dependencies);

    // What the last successful configure was given.
    const std::optional<VMConfiguration> &configuration() const { return m_configuration; }
    const std::optional<QEMUDependencies> &dependencies() const { return m_dependencies; }

protected:
    QString lifecycleErrorPrefix() const override { return QStringLiteral("QEMU lifecycle error: "); }

private:
    QEMUDependencyService m_dependencyService;
    std::optional<VMConfiguration> m_configuration;
    std::optional<QEMUDependencies> m_dependencies;
};

} // namespace calvora
