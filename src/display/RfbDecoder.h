#pragma once

#include <QByteArray>
#include <QImage>
#include <QRegion>
#include <QSize>
#include <QString>

#include "display/RfbTileDecoders.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace calvora {

// Limits of what a server may announce; bigger values are refused as not real.
struct RfbDecoderLimits {
    int maxFramebufferSide = 16384;
    qint64 maxFramebufferPixels = qint64(8192) * 8192;
    quint32 maxDesktopNameLength = 1u << 20;
    quint32 maxCutTextLength = 64u << 20;
    // Of a desktop name or a server's reason text only this many bytes are kept; the rest is skipped.
    int keptTextBytes = 256;
};

// The client's side of an RFB (VNC) exchange as a pure state machine: the server's bytes go in, in
// pieces of any size; what the client must send back, finished pictures and failures come out. It does
// no I/O and keeps no time; the transport, time limits and publishing belong to VNCClient.
//
// It speaks RFB 3.3, 3.7 or 3.8, whichever the server offers (3.8 to anything newer), security "None"
// or, with a password, "VNC Authentication", and asks for pixels in the layout of QImage::Format_RGB32
// in Raw, CopyRect, ZRLE and Hextile (Raw first unless told otherwise: setFirstEncoding), DesktopSize,
// ExtendedDesktopSize and QEMU's extended key events. Every rectangle is checked against the screen,
// every length against what the rectangle could need, before anything is allocated or drawn.
//
// Work per call is bounded by the input: feed() returns after each event, so a caller that gives the
// event loop a turn after a FramebufferResized (the one costly step: a framebuffer is allocated) never
// does more than one allocation per turn. A run of DesktopSize rectangles in one update costs one
// allocation: only the last size is applied, before the next pixels or at the end of the update.
class RfbDecoder {
public:
    using Limits = RfbDecoderLimits;

    enum class Event {
        // The handshake is through: updates may arrive and input may be sent.
        Streaming,
        // A new framebuffer size took effect (ServerInit or DesktopSize): framebufferSize().
        FramebufferResized,
        // A FramebufferUpdate that changed the picture is finished: picture() and updateRegion().
        PictureFinished,
        // The server confirmed QEMU extended key events.
        ExtendedKeyEvents,
        // The server sent its first ExtendedDesktopSize: requestDesktopSize() may be used from now on.
        DesktopResizeOffered,
        // The server answered this client's SetDesktopSize: desktopSizeStatus().
        DesktopSizeAnswered,
        // The exchange ended: errorMessage(). Nothing is read or queued for sending after it (what was
        // queued before it still comes out of takeOutgoing()).
        Failed,
    };

    // RFB security types the decoder accepts.
    static constexpr quint8 securityNone = 1;
    static constexpr quint8 securityVNCAuthentication = 2;

    // RFB encoding numbers the decoder announces.
    static constexpr qint32 encodingRaw = 0;
    static constexpr qint32 encodingCopyRect = 1;
    static constexpr qint32 encodingHextile = 5;
    static constexpr qint32 encodingZRLE = 16;
    static constexpr qint32 encodingDesktopSize = -223;
    static constexpr qint32 encodingQemuExtendedKeyEvent = -258;
    static constexpr qint32 encodingExtendedDesktopSize = -308;

    // The status of an answer to SetDesktopSize (ExtendedDesktopSize's y position).
    enum DesktopSizeStatus : int {
        desktopSizeDone = 0,
        desktopSizeProhibited = 1,
        desktopSizeOutOfResources = 2,
        desktopSizeInvalidLayout = 3,
        // QEMU's: passed on to the guest's display device, which may follow later.
        desktopSizeForwarded = 4,
    };

    // Without a password only servers that offer security "None" are accepted.
    explicit RfbDecoder(std::optional<QString> password = std::nullopt, Limits limits = Limits());

    // The encoding asked for first (the server's preferred choice): Raw by default, cheapest in CPU
    // on a local link; ZRLE for slow ones. Takes effect when the encodings are sent, after ServerInit.
    void setFirstEncoding(qint32 encoding) { m_firstEncoding = encoding; }
    qint32 firstEncoding() const { return m_firstEncoding; }
    // The encodings in the order they are asked for.
    std::vector<qint32> encodings() const;

    // Consumes bytes from the front of `data` and returns how many. It returns early after an event
    // (see takeEvents) and consumes nothing once it has failed.
    qint64 feed(const char *data, qint64 size);
    qint64 feed(const QByteArray &data) { return feed(data.constData(), data.size()); }

    // While Raw pixels are being read: where the next ones go in the framebuffer and how many bytes fit
    // there, so a transport can read them in place instead of through feed(); nullptr otherwise.
    // pixelsWritten() then counts what was put there (at most `capacity` bytes), like feed() would.
    char *pixelTarget(qint64 *capacity);
    void pixelsWritten(qint64 count);

    // The events since the last call, oldest first.
    std::vector<Event> takeEvents();
    // The bytes to send to the server since the last call (handshake answers, SetPixelFormat,
    // SetEncodings, update requests), in order.
    QByteArray takeOutgoing();

    // The server ended the stream: a failure whose sentence says where in the exchange it stopped.
    void endOfStream();
    // Ends the exchange with `text` (e.g. when a time limit ran out); ignored once failed.
    void fail(const QString &text);

    // True once the handshake is through and until a failure.
    bool isStreaming() const;
    bool hasFailed() const { return m_state == State::Failed; }
    QString errorMessage() const { return m_errorMessage; }

    // The protocol spoken, as 3, 7 or 8 (RFB 3.x); 0 before the server's version has been read.
    int protocolMinorVersion() const { return m_minor; }
    QSize framebufferSize() const { return m_size; }
    QString desktopName() const { return m_desktopName; }
    bool extendedKeyEventsSupported() const { return m_extendedKeys; }
    // True once the server has offered ExtendedDesktopSize, so it takes SetDesktopSize.
    bool desktopResizeSupported() const { return m_desktopResize; }
    // The status of the server's last answer to requestDesktopSize(); -1 before the first.
    int desktopSizeStatus() const { return m_desktopSizeStatus; }

    // Queues a SetDesktopSize for one screen of `size` (clamped to the limits), in the server's screen
    // layout. False, with nothing queued, before the server has offered ExtendedDesktopSize, outside
    // streaming or for an empty size.
    bool requestDesktopSize(QSize size);

    // The last finished picture (null before the first one). Format_RGB32. Shares its pixels with the
    // caller's copies; the decoder never changes a picture it has handed out.
    QImage picture() const { return m_picture; }
    // The rectangles that changed in the last finished picture.
    QRegion updateRegion() const { return m_publishedRegion; }

private:
    enum class State {
        ProtocolVersion,
        SecurityType33,
        SecurityCount,
        SecurityTypes,
        SecurityChallenge,
        SecurityResult,
        ReasonLength,
        ServerInit,
        Text,
        MessageType,
        UpdateHeader,
        RectHeader,
        RectPixels,
        CopyRectSource,
        TileBody,
        ZrleLength,
        ExtendedDesktopHeader,
        ExtendedDesktopScreen,
        ColourMapHeader,
        CutTextHeader,
        Skip,
        Failed,
    };
    // What a finished Text part was.
    enum class TextKind { Reason, DesktopName };

    // One state's work on the input at `p`; advances `p`.
    void step(const char *&p, const char *end);
    // Collects the `count` bytes of a fixed-size part into m_part; true once all are there.
    bool collect(const char *&p, const char *end, int count);
    const uchar *part() const { return reinterpret_cast<const uchar *>(m_part.data()); }

    void readVersion();
    void chooseSecurity(const QByteArray &types);
    void afterSecurity();
    void readServerInit();
    void readText(const char *&p, const char *end);
    void finishText();
    void afterServerInit();
    void readMessageType();
    void readRectHeader();
    void readRectPixels(const char *&p, const char *end);
    void readTileBody(const char *&p, const char *end);
    void copyRect(int sourceX, int sourceY);
    void startZrle(quint32 length);
    void finishRectangle();
    void finishExtendedDesktopSize();
    void finishUpdate();
    void skip(const char *&p, const char *end);
    void skipThen(quint64 count, State next);
    void expectText(quint32 length, TextKind kind);

    bool refuseSize(int width, int height);
    void applyPendingSize();
    bool prepareFramebuffer(const QRect &next, bool drawsAll);
    void requestUpdate(bool incremental);
    void send(const QByteArray &bytes) { m_outgoing += bytes; }
    void emitEvent(Event event) { m_events.push_back(event); }

    Limits m_limits;
    std::optional<QString> m_password;
    State m_state = State::ProtocolVersion;
    int m_minor = 0;
    // The fixed-size part being collected (the longest is a list of 255 security types).
    std::array<char, 256> m_part{};
    int m_partSize = 0;
    std::vector<Event> m_events;
    QByteArray m_outgoing;
    QString m_errorMessage;

    int m_securityCount = 0;

    // A length-prefixed text being read: the kept bytes and how many are still to come.
    TextKind m_textKind = TextKind::Reason;
    QByteArray m_text;
    quint64 m_textRemaining = 0;
    bool m_textCut = false;

    State m_afterSkip = State::MessageType;
    quint64 m_skipRemaining = 0;

    QSize m_size;
    QString m_desktopName;
    bool m_extendedKeys = false;
    bool m_desktopResize = false;
    int m_desktopSizeStatus = -1;
    // The server's screen layout as its first screen (the one Calvora asks to resize).
    quint32 m_screenId = 0;
    quint32 m_screenFlags = 0;
    // The ExtendedDesktopSize rectangle being read.
    int m_extReason = 0;
    int m_extStatus = 0;
    QSize m_extSize;
    int m_extScreensRemaining = 0;
    bool m_extFirstScreen = false;
    bool m_needFullUpdate = true;

    QImage m_framebuffer;
    QImage m_picture;
    QRegion m_publishedRegion;
    // The picture published before m_picture, reused as the next framebuffer, and what it lacks.
    QImage m_spare;
    QRegion m_spareMissing;

    // The FramebufferUpdate being read.
    bool m_inUpdate = false;
    int m_rectsRemaining = 0;
    bool m_updateChangedPicture = false;
    // A DesktopSize announced in this update and not applied yet.
    std::optional<QSize> m_pendingSize;
    QRegion m_updateRegion;
    QRect m_rect;
    qint64 m_rectBytesDone = 0;

    qint32 m_firstEncoding = encodingRaw;
    // The body of a Hextile or ZRLE rectangle being read (ZRLE's keeps its zlib stream for the
    // connection).
    RfbTileDecoder *m_tileDecoder = nullptr;
    std::unique_ptr<HextileDecoder> m_hextile;
    std::unique_ptr<ZrleDecoder> m_zrle;
};

} // namespace calvora
