#pragma once

#include <thread>

namespace calvora {

// Work the first paint will need, started on a helper thread as the process starts so it runs while
// the main thread connects to the display and builds the window: fontconfig's configuration and font
// cache (the first text laid out would otherwise read and parse them on the main thread). Joined when
// it goes, at the latest.
class StartupWarmUp {
public:
    StartupWarmUp();
    ~StartupWarmUp();
    StartupWarmUp(const StartupWarmUp &) = delete;
    StartupWarmUp &operator=(const StartupWarmUp &) = delete;

private:
    std::thread m_thread;
};

} // namespace calvora
