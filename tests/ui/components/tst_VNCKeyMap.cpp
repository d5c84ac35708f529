/*
 * Checks how Qt key events become the pair a VNC client sends, an X11 keysym and a PC scancode. Qt
 * Test runs a test method once for each row its _data twin adds. The first table passes no native
 * key code, so the scancode has to come from the US position of the Qt key. The second passes
 * evdev codes, which decide the scancode while the keysym stays that of the typed letter.
 */
#include "TestRegistry.h"

#include "ui/components/VNCKeyMap.h"

#include <QTest>

using namespace calvora;

class VNCKeyMapTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void qtKeysBecomeKeysymsAndScancodes_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("text");
        QTest::addColumn<uint>("keysym");
        QTest::addColumn<uint>("scancode");
        const int none = Qt::NoModifier;
        const int shift = Qt::ShiftModifier;
        const int keypad = Qt::KeypadModifier;
        QTest::newRow("a") << int(Qt::Key_A) << none << "a" << 0x61u << 0x1eu;
        QTest::newRow("shift A") << int(Qt::Key_A) << shift << "A" << 0x41u << 0x1eu;
        // With Ctrl held the text is the control character 0x03, so the keysym has to come from
        // the key: lowercase c, 0x63, as Shift is not pressed.
        QTest::newRow("ctrl c (control text)") << int(Qt::Key_C) << int(Qt::ControlModifier) << "\x03" << 0x63u << 0x2eu;
        QTest::newRow("digit 1") << int(Qt::Key_1) << none << "1" << 0x31u << 0x02u;
        // Qt reports the shifted symbol as the key itself. It has to lead back to the key that
        // carries it, so "!" shares scancode 0x02 with "1" and differs in the keysym.
        QTest::newRow("exclamation on 1") << int(Qt::Key_Exclam) << shift << "!" << 0x21u << 0x02u;
        QTest::newRow("question on slash") << int(Qt::Key_Question) << shift << "?" << 0x3fu << 0x35u;
        QTest::newRow("pipe on backslash") << int(Qt::Key_Bar) << shift << "|" << 0x7cu << 0x2bu;
        QTest::newRow("space") << int(Qt::Key_Space) << none << " " << 0x20u << 0x39u;
        QTest::newRow("return") << int(Qt::Key_Return) << none << "\r" << 0xff0du << 0x1cu;
        // Keys with an 0xe0 prefix are expected as the base code with bit 7 set: Return is 0x1c,
        // keypad Enter is 0x1c + 0x80 = 0x9c.
        QTest::newRow("keypad enter") << int(Qt::Key_Enter) << keypad << "\r" << 0xff8du << 0x9cu;
        QTest::newRow("escape") << int(Qt::Key_Escape) << none << "\x1b" << 0xff1bu << 0x01u;
        QTest::newRow("backtab is tab") << int(Qt::Key_Backtab) << shift << "" << 0xff09u << 0x0fu;
        QTest::newRow("left arrow") << int(Qt::Key_Left) << none << "" << 0xff51u << 0xcbu;
        QTest::newRow("delete") << int(Qt::Key_Delete) << none << "" << 0xffffu << 0xd3u;
        QTest::newRow("F1") << int(Qt::Key_F1) << none << "" << 0xffbeu << 0x3bu;
        QTest::newRow("F12") << int(Qt::Key_F12) << none << "" << 0xffc9u << 0x58u;
        // Keypad 7 and keypad Home are one physical key, so both give 0x47; the keysym tells the
        // digit from the navigation key.
        QTest::newRow("keypad 7") << int(Qt::Key_7) << keypad << "7" << 0xffb7u << 0x47u;
        QTest::newRow("keypad home") << int(Qt::Key_Home) << keypad << "" << 0xff95u << 0x47u;
        QTest::newRow("meta") << int(Qt::Key_Meta) << int(Qt::MetaModifier) << "" << 0xffebu << 0xdbu;
        QTest::newRow("latin-1 e acute") << int(Qt::Key_Eacute) << none << QString(QChar(0xe9)) << 0xe9u << 0u;
        // Characters beyond Latin-1 have the keysym 0x01000000 plus the code point, here 0x20ac.
        // Neither this sign nor é has a US position, hence scancode 0.
        QTest::newRow("euro sign") << int(0x20ac) << none << QString(QChar(0x20ac)) << 0x010020acu << 0u;
        QTest::newRow("unknown") << int(Qt::Key_LaunchMail) << none << "" << 0u << 0u;
    }
    void qtKeysBecomeKeysymsAndScancodes()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, text);
        QFETCH(uint, keysym);
        QFETCH(uint, scancode);
        const VNCKey result = VNCKeyMap::fromQtKey(key, Qt::KeyboardModifiers(modifiers), text);
        QCOMPARE(result.keysym, keysym);
        QCOMPARE(result.scancode, scancode);
        // One nonzero half is enough: é is valid without a scancode, and the unknown key with two
        // zeros is not.
        QCOMPARE(result.isValid(), keysym != 0 || scancode != 0);
    }

    // The physical key wins when the platform reports evdev codes: a German "z" (Qt::Key_Z) sits where a US
    // keyboard has "y", so the guest with its German layout gets the key that was actually pressed.
    void nativeEvdevCodeGivesThePhysicalKey_data()
    {
        QTest::addColumn<uint>("evdev");
        QTest::addColumn<uint>("scancode");
        QTest::newRow("KEY_Y") << 21u << 0x15u;
        QTest::newRow("KEY_RIGHTCTRL") << 97u << 0x9du;
        QTest::newRow("KEY_RIGHTALT") << 100u << 0xb8u;
        QTest::newRow("KEY_102ND") << 86u << 0x56u;
        QTest::newRow("KEY_KPENTER") << 96u << 0x9cu;
        QTest::newRow("KEY_LEFTMETA") << 125u << 0xdbu;
    }
    void nativeEvdevCodeGivesThePhysicalKey()
    {
        QFETCH(uint, evdev);
        QFETCH(uint, scancode);
        QCOMPARE(VNCKeyMap::scancodeForEvdev(evdev), scancode);
        // X11 keycodes are the evdev code plus 8, so KEY_Y arrives as 29 and has to be reduced to
        // 21 before the lookup gives 0x15.
        const VNCKey key = VNCKeyMap::fromQtKey(Qt::Key_Z, Qt::NoModifier, "z", evdev + 8, true);
        QCOMPARE(key.scancode, scancode);
        QCOMPARE(key.keysym, 0x7au);
        // Without evdev codes the native value means nothing and the US position is used.
        QCOMPARE(VNCKeyMap::fromQtKey(Qt::Key_Z, Qt::NoModifier, "z", evdev + 8, false).scancode, 0x2cu);
    }
};

CALVORA_TEST(VNCKeyMapTest);
#include "tst_VNCKeyMap.moc"
