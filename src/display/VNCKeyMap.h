#pragma once

#include <QString>
#include <Qt>
#include <QtGlobal>

namespace calvora {

// One key as the RFB server gets it: an X keysym (KeyEvent) and a QEMU "qnum" scancode, which is
// the PC XT set-1 code with 0x80 added for 0xE0-prefixed keys (extended key event). 0 = unknown.
struct VNCKey {
    quint32 keysym = 0;
    quint32 scancode = 0;

    bool isValid() const { return keysym != 0 || scancode != 0; }
    bool operator==(const VNCKey &) const = default;
};

namespace VNCKeyMap {

// Translates a Qt key event. `nativeScanCode` is used only when `nativeIsEvdev` (xcb and Wayland
// report the evdev code + 8): it gives the physical key, so the guest's own layout applies.
// Otherwise the scancode is the key's position on a US keyboard.
VNCKey fromQtKey(int qtKey, Qt::KeyboardModifiers modifiers, const QString &text, quint32 nativeScanCode = 0,
                 bool nativeIsEvdev = false);

// The X keysym for a Qt key (text, when printable, wins for character keys). 0 when unknown.
quint32 keysymForQtKey(int qtKey, Qt::KeyboardModifiers modifiers, const QString &text);
// The scancode of a Qt key at its US-layout position. 0 when unknown.
quint32 scancodeForQtKey(int qtKey, Qt::KeyboardModifiers modifiers);
// The scancode of a Linux evdev key code (KEY_*). 0 when unknown.
quint32 scancodeForEvdev(quint32 evdevCode);

// Keys used by "Send Ctrl+Alt+Del".
inline constexpr VNCKey controlLeft{0xffe3, 0x1d};
inline constexpr VNCKey altLeft{0xffe9, 0x38};
inline constexpr VNCKey deleteKey{0xffff, 0xd3};

} // namespace VNCKeyMap
} // namespace calvora
