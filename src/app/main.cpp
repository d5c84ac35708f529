#include "app/CalvoraApp.h"
#include "app/DeferredIconStyle.h"
#include "app/StartupWarmUp.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QStyle>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A termination signal is turned into an ordinary quit on the event loop, so running VMs are stopped
// and no emulator is left behind when the session ends or the process is asked to terminate.
int signalPipe[2] = {-1, -1};

void forwardSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
}

void installTerminationHandlers()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        return;
    }
    struct sigaction action = {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

} // namespace

// Calvora's entry point. It takes no command-line arguments of its own.
int main(int argc, char **argv)
{
    const calvora::StartupWarmUp warmUp;
    QApplication app(argc, argv);
    // Over the style Qt picked, which honours -style and QT_STYLE_OVERRIDE.
    QApplication::setStyle(new calvora::DeferredIconStyle(QApplication::style()->name()));
    QApplication::setApplicationName(QStringLiteral("Calvora"));
    QApplication::setOrganizationDomain(QStringLiteral("calvora.org"));
    QApplication::setDesktopFileName(QStringLiteral(CALVORA_BUNDLE_IDENTIFIER));
    // The application decides when to end: after its VMs are stopped, not when a window closes.
    QApplication::setQuitOnLastWindowClosed(false);

    installTerminationHandlers();
    calvora::CalvoraApp calvora;
    QObject::connect(&calvora, &calvora::CalvoraApp::readyToQuit, &app, &QApplication::quit, Qt::QueuedConnection);

    QSocketNotifier *signalNotifier = nullptr;
    if (signalPipe[1] >= 0) {
        signalNotifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, &app);
        QObject::connect(signalNotifier, &QSocketNotifier::activated, &calvora, [&calvora] {
            char byte = 0;
            [[maybe_unused]] const ssize_t read = ::read(signalPipe[1], &byte, 1);
            calvora.stopEverythingAndQuit();
        });
    }

    calvora.show();
    return app.exec();
}
