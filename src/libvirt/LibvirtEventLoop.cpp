#include "libvirt/LibvirtEventLoop.h"

#include "base/DiagnosticLogger.h"
#include "libvirt/LibvirtApi.h"
#include "libvirt/LibvirtError.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace calvora {

namespace {

// libvirt reports every error through its return values as well; without this it would also print
// each one to standard error.
void ignoreError(void *, virErrorPtr) {}

void wakeUp(int, void *) {}

class LoopThread {
public:
    void start()
    {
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
