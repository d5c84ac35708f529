#pragma once

#include <QString>

class QWidget;

namespace calvora {

class AppState;
class VirtualMachine;

// The user's Delete… and Clone… of a VM, shared by the card, the console and the menu: each asks
// first in a sheet over `parent` (window-modal, so the window's event loop keeps running), then acts
// through the manager. Failures go into AppState's errorMessage; Cancel changes nothing.
class VMBundleActions {
public:
    // "Move “name” to the Trash?" with Move to Trash / Cancel. For a VM on a libvirt host: "Delete
    // “name” from <host>?" with Delete (its domain and disk volumes there go for good, then its
    // bundle), Remove from Library (the bundle only; the domain stays on the host, which offers it
    // for Add to Library again) and Cancel, the default.
    static void confirmDelete(QWidget *parent, AppState *appState, VirtualMachine *vm);
    // Asks for the copy's name (the manager's suggestion filled in), then copies with a progress
    // dialog whose Cancel stops the copy and leaves nothing behind. The copy becomes the selected VM.
    // A VM on a libvirt host is copied by its host, into a domain of its own there.
    static void clone(QWidget *parent, AppState *appState, VirtualMachine *vm);
    // The name of the libvirt host a VM runs on as the user knows it: the connection's name in the
    // application's list, else the host's address.
    static QString libvirtHostName(const VirtualMachine *vm);
};

} // namespace calvora
