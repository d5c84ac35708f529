#pragma once

#include <QObject>
#include <QUuid>

namespace calvora {

// How views ask for another window: the application listens and opens (or raises) it. Views hold a
// pointer to the one router of the application; tests can listen to the signals instead.
class WindowRouter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The console window of a VM ("vm-console" keyed by the VM's id).
    void openConsole(const QUuid &vmID) { Q_EMIT consoleRequested(vmID); }
    // The application-settings window.
    void openAppSettings() { Q_EMIT appSettingsRequested(); }
    // The snapshots window of a VM (one per VM).
    void openSnapshots(const QUuid &vmID) { Q_EMIT snapshotsRequested(vmID); }
    // The main window, brought to the front (where a VM's settings are shown).
    void showMainWindow() { Q_EMIT mainWindowRequested(); }

Q_SIGNALS:
    void consoleRequested(const QUuid &vmID);
    void appSettingsRequested();
    void snapshotsRequested(const QUuid &vmID);
    void mainWindowRequested();
};

} // namespace calvora
