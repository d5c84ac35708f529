#pragma once

#include "qemu/FirmwareBootProblem.h"
#include "qemu/QEMUMachineSetup.h"
#include "qemu/QEMURun.h"
#include "virtualization/backend/VMBackendController.h"

#include <QString>

#include <QCoroTask>

#include <optional>

namespace calvora {

// What both local back ends share: a VM run by the local QEMU engine (QEMURun). A back end is only
// its recipe: configure() turns the VM's record into a QEMUMachineSetup (setPreparedRun); start,
// stop, pause, resume, the guest's power button and reset, the display socket, the firmware's boot
// problems and the run's end are the same for both. Destroying the controller ends its children
// without waiting for them.
class LocalQEMUController : public VMBackendController {
    Q_OBJECT
public:
    explicit LocalQEMUController(QObject *parent = nullptr);
    ~LocalQEMUController() override;

    QCoro::Task<> start() override;
    QCoro::Task<> stop() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> resume() override;
    // A connection to the running guest's VNC server, on its private display socket (no password:
    // only this user can reach the run directory).
    QCoro::Task<VMDisplaySocket> openDisplaySocket() override;

    // The machine the next start runs; none before a successful configure.
    const std::optional<QEMUMachineSetup> &preparedRun() const { return m_prepared; }
    // The engine of this controller's runs (read by tests and diagnostics).
    const QEMURun &run() const { return m_run; }
    QEMURun &run() { return m_run; }

    // What the firmware said on the serial console when it could not start a system in the current
    // (or last) run, as a sentence for the console; none until it says so, cleared when a start begins.
    std::optional<QString> firmwareNotice() const override { return m_firmwareNotice; }

protected:
    // The recipe's result; `secureBoot` says whether the firmware enforces Secure Boot (for the
    // firmware's sentences) and `guestName` names the guest in the run's messages.
    void setPreparedRun(QEMUMachineSetup setup, bool secureBoot, QString guestName, bool windowsGuest);

    QCoro::Task<> cleanUpAfterFailure() override;
    QCoro::Task<> requestGuestPowerOff() override;
    QCoro::Task<> requestGuestReset() override;

private:
    // The back end as this host names it ("QEMU (KVM)", …), for the log.
    QString backendName() const;
    void onRunEnded(QEMURun::Ending ending, const QString &cause);
    void onTPMLost(const QString &how);
    void updateFirmwareNotice();

    QEMURun m_run;
    std::optional<QEMUMachineSetup> m_prepared;
    bool m_secureBoot = false;
    bool m_windowsGuest = false;
    QString m_guestName;
    std::optional<QString> m_firmwareNotice;
};

} // namespace calvora
