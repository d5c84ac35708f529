#include "app/StartupWarmUp.h"

#include <fontconfig/fontconfig.h>

namespace calvora {

// fontconfig loads its default configuration once per process, thread-safely; Qt's font database
// then finds it loaded.
StartupWarmUp::StartupWarmUp() : m_thread([] { FcInit(); }) {}

StartupWarmUp::~StartupWarmUp()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

} // namespace calvora
