#pragma once

#include "display/RfbDecoder.h"
#include "display/VNCKey.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRegion>
#include <QString>

#include <memory>
#include <optional>

class QIODevice;
class QTimer;

namespace calvora {

// An RFB client for a guest's screen over TCP or a Unix socket: the transport, the handshake's time
// limits and publishing around the pure protocol decoder (RfbDecoder: RFB 3.3/3.7/3.8, security "None"
// or, with a password, "VNC Authentication", pixels in the layout of QImage::Format_RGB32 in Raw,
// CopyRect, Hextile or ZRLE, DesktopSize, ExtendedDesktopSize and QEMU's extended key events).
//
// Everything runs on the thread that owns the object (the main thread) and nothing blocks: input is
// taken in bounded slices, one turn of the event loop each, and a turn ends early once a framebuffer
// was allocated, so a hostile server cannot freeze the window. `image` is published once per finished
// FramebufferUpdate, with the region the update changed (changedRegion). Every failure ends the connection (the socket is closed and what it had buffered
// is dropped) and leaves a sentence in `errorMessage`; the last picture stays.
class VNCClient : public QObject {
    Q_OBJECT
    Q_PROPERTY(QImage image READ image NOTIFY imageChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)

public:
    explicit VNCClient(QObject *parent = nullptr);
    ~VNCClient() override;

    // Each first disconnect()s and clears errorMessage, then opens a fresh connection and returns at once;
    // the handshake runs when the transport is up (and within the handshake time limit). The port is
    // clamped into 0…65535.
    void connectToHost(const QString &host, int port);
    void connectToUnixSocket(const QString &path);
    // Takes over a stream socket that is already connected to a VNC server (a Unix-domain
    // descriptor, for example one a libvirt daemon handed over); the handshake starts from the event
    // loop. The client owns the descriptor from then on, also when taking it over fails. With
    // `sameComputer` the server runs here, and pixels are asked for uncompressed; otherwise (a
    // tunnel to another host, say) compressed.
    void connectToSocketDescriptor(qintptr descriptor, bool sameComputer = false);
    // Closes the connection: isConnected = false, image = null; errorMessage is kept.
    void disconnect();

    // The encoding asked for first, from the next connect on: by default Raw on a loopback address or
    // a Unix socket (cheapest in CPU there) and ZRLE on anything else, including a handed-over socket,
    // which may be a tunnel to another host.
    void setPreferredEncoding(std::optional<qint32> encoding) { m_preferredEncoding = encoding; }
    std::optional<qint32> preferredEncoding() const { return m_preferredEncoding; }

    // The password for VNC Authentication, used from the next connect on. Without one only servers
    // that offer security "None" are accepted. Only its first 8 bytes count (the protocol's limit).
    void setPassword(const std::optional<QString> &password) { m_password = password; }
    std::optional<QString> password() const { return m_password; }

    // The last published picture (null before the first update). Format_RGB32.
    QImage image() const { return m_image; }
    // What the last imageChanged changed in image(): the union of the update's rectangles, all of the
    // picture after a new size or connection, empty when image() is null.
    QRegion changedRegion() const { return m_changedRegion; }
    // True while the transport is up.
    bool isConnected() const { return m_connected; }
    // The last failure text; empty when there was none.
    QString errorMessage() const { return m_errorMessage; }

    int framebufferWidth() const;
    int framebufferHeight() const;
    // The desktop name from ServerInit.
    QString desktopName() const;
    // True once the server has confirmed QEMU extended key events (raw scancodes).
    bool extendedKeyEventsSupported() const;
    // True once the handshake is through and updates may arrive (input is only sent then).
    bool isStreaming() const;
    // True once the server has offered ExtendedDesktopSize: it takes requestDesktopSize().
    bool desktopResizeSupported() const;
    // Asks the server to make the guest's screen `width` × `height` (SetDesktopSize); nothing while
    // the server does not take it. The answer comes as desktopSizeAnswered.
    void requestDesktopSize(int width, int height);

    // Time limits, from the connect to the end of the handshake and from there to the first picture.
    // A new limit applies at once to a wait that is running.
    static constexpr int defaultHandshakeTimeoutMs = 10000;
    static constexpr int defaultFirstPictureTimeoutMs = 10000;
    void setHandshakeTimeout(int milliseconds);
    void setFirstPictureTimeout(int milliseconds);
    int handshakeTimeout() const { return m_handshakeTimeoutMs; }
    int firstPictureTimeout() const { return m_firstPictureTimeoutMs; }

    // Sends one key: as a QEMU extended key event with the scancode when the server supports those
    // and the scancode is known, else as a KeyEvent with the keysym. Nothing is sent before the
    // handshake is through or when both are unknown.
    void sendKey(bool down, const VNCKey &key);
    // Sends the press of the physical key `identity` and remembers what was sent, so its release
    // repeats it even when modifiers changed in between. An auto-repeated press is sent but not
    // remembered again.
    void pressKey(quint64 identity, const VNCKey &key, bool autoRepeat = false);
    // Releases what the press of `identity` sent; nothing when it was not pressed here.
    void releaseKey(quint64 identity);
    // Releases every key pressed through pressKey and not yet released (e.g. on focus loss).
    void releaseAllKeys();
    // PointerEvent at framebuffer coordinates (clamped into the framebuffer). buttonMask bit 0 is
    // the left button, bit 1 the middle, bit 2 the right, bits 3/4 wheel up/down.
    void sendPointerMove(int x, int y, quint8 buttonMask);
    // Control + Alt + Delete pressed and released.
    void sendCtrlAltDel();

    // Limits of what a server may announce; bigger values are refused as not real.
    static constexpr int maxFramebufferSide = RfbDecoder::Limits{}.maxFramebufferSide;
    static constexpr qint64 maxFramebufferPixels = RfbDecoder::Limits{}.maxFramebufferPixels;
    static constexpr quint32 maxDesktopNameLength = RfbDecoder::Limits{}.maxDesktopNameLength;
    static constexpr quint32 maxCutTextLength = RfbDecoder::Limits{}.maxCutTextLength;

    // RFB security types the client accepts.
    static constexpr quint8 securityNone = RfbDecoder::securityNone;
    static constexpr quint8 securityVNCAuthentication = RfbDecoder::securityVNCAuthentication;

    // RFB encoding numbers the client announces.
    static constexpr qint32 encodingRaw = RfbDecoder::encodingRaw;
    static constexpr qint32 encodingCopyRect = RfbDecoder::encodingCopyRect;
    static constexpr qint32 encodingHextile = RfbDecoder::encodingHextile;
    static constexpr qint32 encodingZRLE = RfbDecoder::encodingZRLE;
    static constexpr qint32 encodingDesktopSize = RfbDecoder::encodingDesktopSize;
    static constexpr qint32 encodingQemuExtendedKeyEvent = RfbDecoder::encodingQemuExtendedKeyEvent;
    static constexpr qint32 encodingExtendedDesktopSize = RfbDecoder::encodingExtendedDesktopSize;

    // Input taken in one turn of the event loop, and the size of one read from the transport.
    static constexpr qint64 bytesPerTurn = 4 << 20;
    static constexpr qint64 readChunkBytes = 256 << 10;
    // What the transport may buffer ahead of the decoder.
    static constexpr qint64 transportBufferBytes = 8 << 20;

Q_SIGNALS:
    void imageChanged();
    void isConnectedChanged();
    void errorMessageChanged();
    // Emitted when the server has sent a new framebuffer size (ServerInit or DesktopSize).
    void framebufferSizeChanged(int width, int height);
    // The server has offered ExtendedDesktopSize (desktopResizeSupported() turned true), or the
    // connection that did has ended.
    void desktopResizeSupportedChanged();
    // The server's answer to requestDesktopSize: an RfbDecoder::DesktopSizeStatus.
    void desktopSizeAnswered(int status);

private:
    void attachDevice(QIODevice *device);
    void onTransportUp();
    void onTransportError(const QString &text, bool remoteClosed);
    void onTransportDown();
    void onReadyRead();
    void runTurn();
    // Acts on the decoder's events; false when the turn must end (a framebuffer was allocated, or the
    // connection ended).
    bool handleEvents(quint64 generation);
    void failConnection(const QString &text);
    void closeTransport();
    void flushOutgoing();
    void sendBytes(const QByteArray &bytes);

    void setConnected(bool connected);
    void setErrorMessage(const QString &text);
    void setImage(const QImage &image, const QRegion &changed);

    QPointer<QIODevice> m_device;
    // Bumped by disconnect(); a turn stops when it changes under it.
    quint64 m_generation = 0;
    std::unique_ptr<RfbDecoder> m_decoder;
    std::optional<QString> m_password;
    std::optional<qint32> m_preferredEncoding;
    // Input read from the transport and not yet taken by the decoder: m_inbox[m_inboxStart, m_inboxEnd).
    QByteArray m_inbox;
    qint64 m_inboxStart = 0;
    qint64 m_inboxEnd = 0;
    bool m_turnScheduled = false;
    bool m_remoteClosed = false;
    // The transport is a descriptor someone else connected, to a server that may be far away.
    bool m_handedOver = false;

    QTimer *m_handshakeTimer = nullptr;
    QTimer *m_pictureTimer = nullptr;
    int m_handshakeTimeoutMs = defaultHandshakeTimeoutMs;
    int m_firstPictureTimeoutMs = defaultFirstPictureTimeoutMs;

    bool m_connected = false;
    QString m_errorMessage;
    QImage m_image;
    QRegion m_changedRegion;

    // Keys pressed through pressKey: identity → what was sent for the press.
    QHash<quint64, VNCKey> m_pressedKeys;
};

} // namespace calvora
