#include "app/QuitCoordinator.h"

#include "ui/AppState.h"
#include "app/MainMenu.h"
#include "app/WindowManager.h"
#include "base/AsyncWait.h"
#include "base/ChildProcessReaper.h"
#include "base/CommandLinePath.h"
#include "base/DescribedError.h"
#include "base/DiagnosticLogger.h"
#include "models/VirtualMachine.h"
#include "virtualization/VMManager.h"

#include <QDeadlineTimer>
#include <QEvent>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>

#include <vector>

namespace calvora {

namespace {

// Whether a child Calvora launched still runs with the VM's bundle on its command line (its
// emulator or TPM), whatever state the VM shows: a failure after the start may leave it in error.
bool hasLiveChildOf(const VirtualMachine *vm, const QList<QPointer<QProcess>> &children)
{
    const QString bundle = vm->configuration().storagePath();
    for (const QPointer<QProcess> &child : children) {
        if (child && argumentsNamePathIn(child->arguments(), bundle)) {
            return true;
        }
    }
    return false;
}

// The last step of quitting unless another was set: ends every child that is still left.
QCoro::Task<> endRemainingChildren()
{
    const int left = ChildProcessReaper::shared().runningCount();
    if (left > 0) {
        logWarning(QStringLiteral("Ending %1 child process(es) left running before quitting").arg(left));
    }
    co_await ChildProcessReaper::shared().stopAll(5000);
}

// A VM on a libvirt host runs in that host's daemon, not as a child of Calvora: like a domain any
// other client of the host started, it goes on running when Calvora quits. Only an operation of
// Calvora's under way on it (a start, a shutdown request) is waited for.
bool runsOnLibvirtHost(const VirtualMachine *vm) { return vm->configuration().backend == VMBackendType::libvirt; }

bool mayHaveChildProcesses(const VirtualMachine *vm)
{
    if (runsOnLibvirtHost(vm)) {
        return vm->operationInProgress();
    }
    switch (vm->state()) {
    case VMState::starting:
    case VMState::running:
    case VMState::paused:
    case VMState::stopping:
        return true;
    case VMState::poweredOff:
    case VMState::suspended:
    case VMState::error:
        break;
    }
    return vm->operationInProgress();
}

} // namespace

QuitCoordinator::QuitCoordinator(AppState *appState, QMainWindow *mainWindow, MainMenu *menu, WindowManager *windows,
                                 QObject *parent)
    : QObject(parent), m_appState(appState), m_mainWindow(mainWindow), m_menu(menu), m_windows(windows),
      m_childStop(endRemainingChildren)
{
    mainWindow->installEventFilter(this);
    connect(menu, &MainMenu::quitRequested, this, &QuitCoordinator::requestQuit);
}

QList<VirtualMachine *> QuitCoordinator::activeVirtualMachines() const
{
    QList<VirtualMachine *> active;
    if (!m_appState) {
        return active;
    }
    const QList<QPointer<QProcess>> children = ChildProcessReaper::shared().running();
    for (VirtualMachine *vm : m_appState->vmManager()->library().virtualMachines()) {
        if (mayHaveChildProcesses(vm) || hasLiveChildOf(vm, children)) {
            active << vm;
        }
    }
    return active;
}

void QuitCoordinator::requestQuit()
{
    if (m_quitting) {
        return;
    }
    const QList<VirtualMachine *> active = activeVirtualMachines();
    if (active.isEmpty() && ChildProcessReaper::shared().runningCount() == 0) {
        finishQuit();
        return;
    }
    if (m_quitConfirmation) {
        WindowManager::bringToFront(m_mainWindow);
        return;
    }
    askBeforeStopping(active);
}

void QuitCoordinator::askBeforeStopping(const QList<VirtualMachine *> &active)
{
    QStringList names;
    for (VirtualMachine *vm : active) {
        names << vm->configuration().name;
    }
    m_quitConfirmation = new QMessageBox(m_mainWindow);
    m_quitConfirmation->setObjectName(QStringLiteral("quitConfirmation"));
    m_quitConfirmation->setAttribute(Qt::WA_DeleteOnClose);
    m_quitConfirmation->setWindowTitle(QStringLiteral("Calvora"));
    m_quitConfirmation->setIcon(QMessageBox::Question);
    m_quitConfirmation->setTextFormat(Qt::PlainText);
    m_quitConfirmation->setText(active.size() > 1 ? QStringLiteral("Some virtual machines are still running.")
                                                  : QStringLiteral("A virtual machine is still running."));
    // A child that belongs to no VM of the library (its bundle was moved away, say) is still asked about.
    m_quitConfirmation->setInformativeText(
        names.isEmpty() ? QStringLiteral("Stop its emulator and quit Calvora? Unsaved work inside the guest is lost.")
                        : QStringLiteral("Stop %1 and quit Calvora? Unsaved work inside the guest is lost.")
                              .arg(names.join(QStringLiteral(", "))));
    QPushButton *stop = m_quitConfirmation->addButton(QStringLiteral("Stop and Quit"), QMessageBox::AcceptRole);
    QPushButton *cancel = m_quitConfirmation->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    m_quitConfirmation->setDefaultButton(cancel);
    m_quitConfirmation->setEscapeButton(cancel);
    m_quitConfirmation->setWindowModality(Qt::WindowModal);
    connect(m_quitConfirmation, &QMessageBox::buttonClicked, this, [this, stop](QAbstractButton *button) {
        if (button == stop) {
            beginStoppingAndQuit();
        }
    });
    WindowManager::bringToFront(m_mainWindow);
    m_quitConfirmation->open();
}

void QuitCoordinator::stopEverythingAndQuit()
{
    if (m_quitting) {
        return;
    }
    if (m_quitConfirmation) {
        m_quitConfirmation->close();
    }
    beginStoppingAndQuit();
}

void QuitCoordinator::beginStoppingAndQuit()
{
    if (m_quitting) {
        return;
    }
    m_quitting = true;
    QList<QPointer<VirtualMachine>> vms;
    for (VirtualMachine *vm : activeVirtualMachines()) {
        vms << vm;
    }
    // Nothing new can be started or opened while the application winds down; the window itself stays
    // up and keeps painting, with a line that says what it waits for.
    if (m_windows) {
        m_windows->refuseNewWindows();
    }
    if (m_menu) {
        m_menu->disableAll();
    }
    if (m_mainWindow) {
        if (QWidget *content = m_mainWindow->centralWidget()) {
            content->setEnabled(false);
        }
        m_mainWindow->statusBar()->showMessage(QStringLiteral("Stopping virtual machines…"));
    }
    logInfo(QStringLiteral("Stopping %1 virtual machine(s) before quitting").arg(vms.size()));
    stopThenQuit(QPointer<QuitCoordinator>(this), std::move(vms));
}

QCoro::Task<> QuitCoordinator::stopBeforeQuit(QPointer<VMManager> manager, QPointer<VirtualMachine> vm)
{
    // The manager refuses a busy VM, so an operation still under way (typically a start) is let to
    // finish first; its end is a signal, not something to poll for.
    const QDeadlineTimer deadline(busyWaitLimitMs);
    while (vm && vm->operationInProgress() && !deadline.hasExpired()) {
        co_await waitForSignal(vm, &VirtualMachine::operationInProgressChanged, int(deadline.remainingTime()));
    }
    if (!manager || !vm || !vm->canStop() || runsOnLibvirtHost(vm)) {
        co_return;
    }
    try {
        co_await manager->lifecycle().stop(vm.data());
    } catch (...) {
        // The controller has cleaned up after the failure; quitting goes on.
        logError(QStringLiteral("Stopping a VM before quitting failed: ") + currentExceptionDescription());
    }
}

QCoro::Task<> QuitCoordinator::stopThenQuit(QPointer<QuitCoordinator> self, QList<QPointer<VirtualMachine>> vms)
{
    QPointer<VMManager> manager = self && self->m_appState ? self->m_appState->vmManager() : nullptr;
    // All VMs stop at the same time; each task is already running when it is awaited.
    std::vector<QCoro::Task<>> stops;
    for (const QPointer<VirtualMachine> &vm : vms) {
        stops.push_back(stopBeforeQuit(manager, vm));
    }
    for (QCoro::Task<> &stop : stops) {
        co_await std::move(stop);
    }
    if (self && self->m_childStop) {
        try {
            QCoro::Task<> childStop = self->m_childStop();
            co_await std::move(childStop);
        } catch (...) {
            logError(QStringLiteral("Ending the remaining child processes before quitting failed: ")
                     + currentExceptionDescription());
        }
    }
    if (self) {
        self->finishQuit();
    }
}

void QuitCoordinator::finishQuit()
{
    m_quitting = true;
    m_quitApproved = true;
    if (m_windows) {
        m_windows->refuseNewWindows();
        m_windows->closeAll();
    }
    // Inside the main window's own close event the window closes by itself.
    if (!m_closingMainWindow && m_mainWindow) {
        m_mainWindow->close();
    }
    Q_EMIT readyToQuit();
}

bool QuitCoordinator::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_mainWindow && event->type() == QEvent::Close && !m_quitApproved) {
        // Closing the main window quits the application, after asking when VMs run.
        m_closingMainWindow = true;
        requestQuit();
        m_closingMainWindow = false;
        if (m_quitApproved) {
            return false; // nothing to stop: let this close go through
        }
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace calvora
