#include "libvirt/LibvirtEventLoop.h"

#include "base/DiagnosticLogger.h"
#include "libvirt/LibvirtApi.h"
#include "libvirt/LibvirtError.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <signal.h>

namespace calvora {

namespace {

// libvirt reports every error through its return values as well; without this it would also print
// each one to standard error.
void ignoreError(void *, virErrorPtr) {}

void wakeUp(int, void *) {}

void brokenPipe(int) {}

// A daemon that goes away while a request is being written to it would otherwise end the whole
// process with SIGPIPE; with a handler the write fails with EPIPE and libvirt reports the lost
// connection. A handler (unlike ignoring the signal) is reset for the programs Calvora starts. It
// replaces any handler that treats SIGPIPE as fatal (test harnesses install one).
void surviveBrokenPipes()
{
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction handler {};
    handler.sa_handler = brokenPipe;
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    ::sigaction(SIGPIPE, &handler, nullptr);
}

class LoopThread {
public:
    void start()
    {
        surviveBrokenPipes();
        if (virInitialize() < 0 || virEventRegisterDefaultImpl() < 0) {
            throw LibvirtError::fromLastError(QString(), QStringLiteral("Could not start libvirt's event loop"));
        }
        virSetErrorFunc(nullptr, ignoreError);
        m_thread = std::thread([this] {
            while (!m_stopping.load()) {
                if (virEventRunDefaultImpl() < 0) {
                    logError(QStringLiteral("libvirt event loop: ")
                             + LibvirtError::fromLastError(QString(), QStringLiteral("An event could not be handled"))
                                   .description());
                }
            }
        });
        m_threadId = m_thread.get_id();
    }

    ~LoopThread()
    {
        if (!m_thread.joinable()) {
            return;
        }
        m_stopping.store(true);
        // A timer that fires at once makes the loop's current iteration return.
        const int timer = virEventAddTimeout(0, wakeUp, nullptr, nullptr);
        m_thread.join();
        if (timer >= 0) {
            virEventRemoveTimeout(timer);
        }
    }

    bool isLoopThread() const { return m_thread.joinable() && std::this_thread::get_id() == m_threadId; }

private:
    std::thread m_thread;
    std::thread::id m_threadId;
    std::atomic<bool> m_stopping{false};
};

LoopThread &loopThread()
{
    static LoopThread thread;
    return thread;
}

std::once_flag startOnce;

} // namespace

void LibvirtEventLoop::ensureRunning()
{
    std::call_once(startOnce, [] { loopThread().start(); });
}

bool LibvirtEventLoop::isLoopThread()
{
    return loopThread().isLoopThread();
}

} // namespace calvora
