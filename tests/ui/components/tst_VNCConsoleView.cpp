/*
 * Drives VNCConsoleView from both ends: a scripted FakeRfbServer plays the VM display, while the
 * test shows, resizes, clicks and types into the view. Most tests build a server and a view, bring
 * them to a first picture through showFrame(), then compare the bytes that reach the server or the
 * pixels that grab() returns. What the server reads is one ordered stream, so the 10-byte update
 * request that follows each update has to be consumed before input events can be compared. Silence
 * is checked by reading for a fixed time and expecting nothing.
 */
#include "TestRegistry.h"

#include "AsyncTest.h"
#include "FakeRfbServer.h"
#include "display/VNCClient.h"
#include "host/CalvoraError.h"
#include "ui/components/VNCConsoleView.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QSignalSpy>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace calvora;
using namespace calvora::test;

namespace {

// A console view in a window of its own, next to a line edit that could take the focus.
struct Console {
    // Owns the line edit and the view as child widgets, so the two pointers below need no delete
    // and are valid only while the window lives.
    QWidget window;
    QLineEdit *other = nullptr;
    VNCConsoleView *view = nullptr;

    // Showing the window is what starts the connection, so the server must be listening on the
    // port before a Console is built.
    Console(quint16 port, QSize viewSize)
    {
        // Without margins and spacing the view gets the full width and all the height below the
        // line edit, which lets the window size be computed from the view size.
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        other = new QLineEdit(&window);
        layout->addWidget(other);
        view = new VNCConsoleView("127.0.0.1", port, &window);
        layout->addWidget(view, 1);
        window.resize(viewSize.width(), viewSize.height() + other->sizeHint().height());
        window.show();
        view->resize(viewSize); // the exact size the test computes with
    }
};

// Runs the server's side until the view shows the first frame (`picture` at 0, 0).
bool showFrame(FakeRfbServer &server, VNCConsoleView &view, const QImage &picture, bool extendedKeys = false,
               const std::optional<FakeRfbServer::Authentication> &authentication = std::nullopt)
{
    // The handshake must end with the client's complete setup messages. A shorter result means
    // that the client stopped on the way, and the caller's QVERIFY then fails here rather than at
    // some later comparison.
    if (server.handshake(picture.width(), picture.height(), "Fake", authentication).size() !=
        FakeRfbServer::clientSetupBytes) {
        return false;
    }
    // Announces the extended key encoding in an update of its own, before any picture. The
    // rectangle carries no pixels; after it the view sends scancodes along with keysyms. Left out,
    // the view sends plain key events.
    if (extendedKeys) {
        server.write(FakeRfbServer::updateHeader(1) +
                     FakeRfbServer::rectHeader(0, 0, picture.width(), picture.height(), VNCClient::encodingQemuExtendedKeyEvent));
        // The client answers each update with a request for the next one. This one has to be taken
        // off the stream, or the read after the picture would return it instead.
        if (!UpdateRequest::parse(server.read(10)).valid) {
            return false;
        }
    }
    server.write(FakeRfbServer::updateHeader(1) + FakeRfbServer::rawRect(0, 0, picture));
    // The request only proves that the client has decoded the update, so the event loop is then
    // run until the view itself reports a picture.
    return UpdateRequest::parse(server.read(10)).valid && spinUntil([&] { return view.isShowingPicture(); });
}

// Collects the regions of the paint events a widget gets.
class PaintRecorder : public QObject {
public:
    // The filter sees only events sent after this point, so whatever was painted earlier is not
    // recorded.
    explicit PaintRecorder(QWidget *widget) { widget->installEventFilter(this); }
    QRegion painted;
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Regions are united over all paint events, so an update painted in several passes gives
        // the same result as one painted at once.
        if (event->type() == QEvent::Paint) {
            painted += static_cast<QPaintEvent *>(event)->region();
            ++paints;
        }
        // Returning false passes the event on, so the widget still paints as usual while it is
        // being recorded.
        return false;
    }
};

QImage filled(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

} // namespace

// The macro specialises a Qt template and must stand in the global namespace, which is why the
// unnamed namespace is closed before it and opened again after it. The mode column of
// eachViewModeHasItsGeometry_data() needs the type to be registered.
Q_DECLARE_METATYPE(calvora::VNCConsoleView::ViewMode)

namespace {

// A display socket connected to the Unix socket at `path`, or the failure `failure`.
QCoro::Task<VMDisplaySocket> connectedSocket(QString path, std::optional<QString> password, std::optional<QString> failure)
{
    // In a coroutine the exception is kept in the task and reaches whoever awaits it, so the view
    // meets this failure while awaiting the socket, not while calling the opener. The arguments
    // are taken by value because the coroutine can outlive the caller's own copies.
    if (failure) {
        throw CalvoraError::internalError(*failure);
    }
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = path.toLocal8Bit();
    // The copy leaves the last byte of the zeroed array alone, so the path in the address is
    // always terminated.
    std::memcpy(address.sun_path, bytes.constData(), std::min<size_t>(bytes.size(), sizeof(address.sun_path) - 1));
    // When connecting fails nobody else has received the descriptor yet, so it is closed here
    // before the throw.
    if (::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(descriptor);
        throw CalvoraError::internalError(QStringLiteral("connect failed"));
    }
    // On success the descriptor leaves with the result and is no longer closed here.
    co_return VMDisplaySocket{descriptor, password};
}

} // namespace

// Each test makes its own servers and views, so no connection carries over from one to the next.
// The server is declared before the view and is therefore destroyed after it. A slot ending in
// _data supplies the rows for the slot of the same name without that ending.
class VNCConsoleViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void spinnerUntilTheFirstFrameThenAFailureOverTheDimmedPicture()
    {
        FakeRfbServer server;
        Console console(server.port(), QSize(320, 240));
        VNCConsoleView &view = *console.view;
        QVERIFY(server.waitForConnection()); // connected when shown
        QVERIFY(!view.isShowingPicture());
        QCOMPARE(view.statusText(), QString("Connecting to VM display\u2026"));
        QVERIFY(view.findChild<QLabel *>()->isVisible());
        QVERIFY(!view.reconnectButton()->isVisible());
        QVERIFY(!view.ctrlAltDelAction()->isEnabled());

        QVERIFY(showFrame(server, view, filled(QSize(32, 24), Qt::red)));
        QCOMPARE(view.statusText(), QString());
        QVERIFY(!view.findChild<QLabel *>()->isVisible());
        QVERIFY(view.ctrlAltDelAction()->isEnabled());
        // A 32 × 24 picture fills the 320 × 240 view exactly at scale 10, so the middle of the
        // view must be picture and not band.
        QCOMPARE(view.grab().toImage().pixel(160, 120), QColor(Qt::red).rgb());

        // A protocol fault after the first frame ends the connection: its sentence and Reconnect are
        // shown over the last picture, dimmed because it no longer changes.
        server.write(FakeRfbServer::updateHeader(1) + FakeRfbServer::rectHeader(0, 0, 99, 99, 0));
        // A rectangle of 99 × 99 does not fit the 32 × 24 screen, and the client refuses it on its
        // header alone: no pixel data is sent after it.
        QVERIFY(spinUntil([&] { return view.isShowingFailure(); }));
        QCOMPARE(view.statusText(), view.client()->errorMessage());
        QVERIFY(view.statusText().startsWith("The VM display sent a rectangle"));
        QVERIFY(view.reconnectButton()->isVisible());
        QVERIFY(view.isShowingPicture());
        QVERIFY(!view.ctrlAltDelAction()->isEnabled());
        // The corner is sampled because the sentence and the button cover other parts of the view.
        // Red between 0 and 128 with no green means the old red picture is still there at less
        // than half its brightness.
        const QColor dimmed = view.grab().toImage().pixelColor(5, 5);
        QVERIFY2(dimmed.red() > 0 && dimmed.red() < 128 && dimmed.green() == 0, qPrintable(dimmed.name()));

        QTest::mouseClick(view.reconnectButton(), Qt::LeftButton);
        // The number counts all connections since the server started, so 2 waits for a new one and
        // is not satisfied by the connection that failed.
        QVERIFY(server.waitForConnection(2));
        QCOMPARE(view.statusText(), QString("Connecting to VM display\u2026"));
        QVERIFY(!view.reconnectButton()->isVisible());
        QVERIFY(showFrame(server, view, filled(QSize(32, 24), Qt::blue)));
        QCOMPARE(view.grab().toImage().pixel(160, 120), QColor(Qt::blue).rgb());
    }

    // However the connection ends before a picture, the view says why and offers Reconnect instead of
    // "Connecting to VM display…" for ever.
    void failuresAreShownWithReconnect_data()
    {
        QTest::addColumn<QByteArray>("serverBytes");
        QTest::addColumn<bool>("serverCloses");
        QTest::addColumn<QString>("expected");
        // Twelve bytes of version line, then a list holding one security type, 2, which is VNC
        // Authentication. A view without a password cannot use it.
        QTest::newRow("no usable security type") << QByteArray("RFB 003.008\n\x01\x02", 14) << false << "No supported VNC security types.";
        QTest::newRow("accepts and never speaks")
            << QByteArray() << false << "The VM display did not complete the VNC handshake within 0.3 seconds.";
        QTest::newRow("closes during the handshake")
            << QByteArray("RFB 003.008\n") << true << "The VM display closed the connection during the VNC handshake.";
    }
    void failuresAreShownWithReconnect()
    {
        QFETCH(QByteArray, serverBytes);
        QFETCH(bool, serverCloses);
        QFETCH(QString, expected);
        FakeRfbServer server;
        Console console(server.port(), QSize(320, 240));
        VNCConsoleView &view = *console.view;
        // 300 ms is the 0.3 seconds named in the sentence expected for the silent server.
        view.client()->setHandshakeTimeout(300);
        QVERIFY(server.waitForConnection());
        server.write(serverBytes);
        // The bytes are pushed out before a possible close, so the closing row really gets as far
        // as its version line and does not look like a server that said nothing.
        server.flush();
        if (serverCloses) {
            server.close();
        }
        QVERIFY(spinUntil([&] { return view.statusText() == expected; }));
        QVERIFY(view.isShowingFailure());
        QVERIFY(!view.isShowingPicture());
        QVERIFY(view.reconnectButton()->isVisible());

        QTest::mouseClick(view.reconnectButton(), Qt::LeftButton);
        QVERIFY(server.waitForConnection(2));
        QCOMPARE(view.statusText(), QString("Connecting to VM display\u2026"));
        QVERIFY(!view.reconnectButton()->isVisible());
        // The new attempt must also clear the client's message, or the old failure would still be
        // reported beside a running connection.
        QCOMPARE(view.client()->errorMessage(), QString());
        QCOMPARE(console.window.focusWidget(), &view); // typing goes to the guest again
        QVERIFY(showFrame(server, view, filled(QSize(16, 16), Qt::green)));
        QVERIFY(!view.isShowingFailure());
    }

    void pictureIsFittedWithItsAspectRatioOverBlack_data()
    {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<QSize>("area");
        QTest::addColumn<QRect>("expected");
        // The scale is the smaller of the two ratios: 1600/1280 is 1.25 and 800/800 is 1, so the
        // picture keeps its size and the 320 spare columns are split into 160 on each side.
        QTest::newRow("wide area: bands left and right") << QSize(1280, 800) << QSize(1600, 800) << QRect(160, 0, 1280, 800);
        // Here the width decides: 640/1280 is 0.5, the picture becomes 640 × 400, and half of the
        // 400 spare rows lies above it.
        QTest::newRow("narrow area: bands above and below") << QSize(1280, 800) << QSize(640, 800) << QRect(0, 200, 640, 400);
        // The ratios are 3 and 4; scale 3 gives 960 × 600 with 100 rows left above and below.
        QTest::newRow("small screen is enlarged") << QSize(320, 200) << QSize(960, 800) << QRect(0, 100, 960, 600);
    }
    void pictureIsFittedWithItsAspectRatioOverBlack()
    {
        QFETCH(QSize, screen);
        QFETCH(QSize, area);
        QFETCH(QRect, expected);
        // Checks the calculation alone first, so a wrong rectangle is told apart from a view that
        // paints the right one wrongly.
        QCOMPARE(VNCConsoleView::aspectFitRect(screen, area), expected);

        FakeRfbServer server;
        Console console(server.port(), area);
        QVERIFY(showFrame(server, *console.view, filled(screen, Qt::green)));
        QCOMPARE(console.view->pictureRect(), expected);
        const QImage shown = console.view->grab().toImage();
        QCOMPARE(shown.size(), area);
        const QRgb green = QColor(Qt::green).rgb();
        const QRgb black = QColor(Qt::black).rgb();
        // Both corners are inside the picture, since QRect::bottomRight() is the last pixel and
        // not the one after it. For the first row that is column 1439, and 1440 is the first black
        // one.
        QCOMPARE(shown.pixel(expected.topLeft()), green);
        QCOMPARE(shown.pixel(expected.bottomRight()), green);
        // In each row the bands lie on one axis only, so the pixels just outside the picture are
        // looked for left and right or else above and below.
        if (expected.left() > 0) {
            QCOMPARE(shown.pixel(expected.left() - 1, area.height() / 2), black);
            QCOMPARE(shown.pixel(expected.right() + 1, area.height() / 2), black);
        } else {
            QCOMPARE(shown.pixel(area.width() / 2, expected.top() - 1), black);
            QCOMPARE(shown.pixel(area.width() / 2, expected.bottom() + 1), black);
        }
    }

    // A partial update repaints the view pixels that show its rectangles, mapped through the picture's
    // scale and place, and nothing else: not the bands, not the rest of the picture.
    void aPartialUpdateRepaintsOnlyItsRegion_data()
    {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<QSize>("area");
        QTest::addColumn<QList<QRect>>("rects");
        QTest::addColumn<QRegion>("expected");
        // At scale 2 without bands each number of the rectangle doubles: 10, 20, 5, 6 becomes 20,
        // 40, 10, 12.
        QTest::newRow("enlarged twice") << QSize(400, 300) << QSize(800, 600) << QList<QRect>{{10, 20, 5, 6}}
                                        << QRegion(20, 40, 10, 12);
        // At scale 1 only the left band counts: (1000 - 400) / 2 is 300, so column 10 is shown at
        // 310.
        QTest::newRow("pixel for pixel between bands") << QSize(400, 300) << QSize(1000, 300)
                                                       << QList<QRect>{{10, 20, 5, 6}} << QRegion(310, 20, 5, 6);
        // Made smaller the picture is smoothed, so one picture pixel around the rectangle counts too.
        QTest::newRow("made smaller") << QSize(800, 600) << QSize(400, 300) << QList<QRect>{{10, 20, 5, 6}}
                                      << QRegion(4, 9, 4, 5);
        QTest::newRow("two rectangles") << QSize(400, 300) << QSize(400, 300) << QList<QRect>{{0, 0, 16, 16}, {300, 200, 16, 16}}
                                        << (QRegion(0, 0, 16, 16) + QRegion(300, 200, 16, 16));
    }
    void aPartialUpdateRepaintsOnlyItsRegion()
    {
        QFETCH(QSize, screen);
        QFETCH(QSize, area);
        QFETCH(QList<QRect>, rects);
        QFETCH(QRegion, expected);
        // The simplest case of the mapping: a whole screen drawn at its own size and place must
        // come back unchanged, without any added border.
        QCOMPARE(VNCConsoleView::mapToTarget(QRegion(QRect(QPoint(0, 0), screen)), screen, QRect(QPoint(0, 0), screen)),
                 QRegion(QRect(QPoint(0, 0), screen)));
        FakeRfbServer server;
        Console console(server.port(), area);
        // The window's first exposure paints the view as a whole. It has to be over before
        // recording starts, or it would hide an update that repaints too much or too little.
        QVERIFY(QTest::qWaitForWindowExposed(&console.window));
        QVERIFY(showFrame(server, *console.view, filled(screen, Qt::gray)));
        PaintRecorder recorder(console.view);
        deliverQueuedEvents(); // the first picture's paint
        // Forgets the paint of the first picture, so from here on the recorder holds only what the
        // partial update causes.
        recorder.painted = QRegion();
        recorder.paints = 0;

        // The header states how many rectangles follow, so it must agree with the number the loop
        // appends; otherwise the client would wait for more or misread what comes next.
        QByteArray update = FakeRfbServer::updateHeader(int(rects.size()));
        for (const QRect &r : rects) {
            update += FakeRfbServer::rawRect(r.x(), r.y(), r.width(), r.height(), Qt::red);
        }
        server.write(update);
        QVERIFY(UpdateRequest::parse(server.read(10)).valid);
        QVERIFY(spinUntil([&] { return recorder.paints > 0; }));
        deliverQueuedEvents(); // and nothing more after it
        // For the row made smaller, the rectangle with its extra pixel spans 9 to 16 across and 19
        // to 27 down. Halved that is 4.5 to 8 and 9.5 to 13.5, and rounded outward 4 to 8 and 9 to
        // 14, which is QRegion(4, 9, 4, 5).
        QCOMPARE(recorder.painted, expected);
        // Grabbing paints the whole view and would add to the recorded region, so it comes after
        // the comparison.
        const QImage shown = console.view->grab().toImage();
        const QRect first = expected.begin()[0];
        // The centre is sure to be pure red even when smoothed: in the row made smaller it is view
        // pixel (5, 11), which stands for picture columns 10 and 11 and rows 22 and 23, all inside
        // the rectangle.
        QCOMPARE(shown.pixel(first.center()), QColor(Qt::red).rgb());
    }

    // Where each view mode puts the picture, and the minimum it asks for (1:1: the picture's size, so
    // a scroll area around the view scrolls).
    void eachViewModeHasItsGeometry_data()
    {
        using Mode = VNCConsoleView::ViewMode;
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<QSize>("area");
        QTest::addColumn<QRect>("expected");
        QTest::addColumn<QSize>("minimum");
        QTest::newRow("fit, made smaller") << Mode::Fit << QSize(1280, 800) << QSize(640, 800) << QRect(0, 200, 640, 400) << QSize(0, 0);
        QTest::newRow("fit, enlarged") << Mode::Fit << QSize(320, 200) << QSize(960, 800) << QRect(0, 100, 960, 600) << QSize(0, 0);
        // The spare space is halved on both axes: (800 - 400) / 2 is 200 and (400 - 300) / 2 is
        // 50.
        QTest::newRow("1:1 in a larger view, centred") << Mode::OneToOne << QSize(400, 300) << QSize(800, 400) << QRect(200, 50, 400, 300)
                                                      << QSize(400, 300);
        QTest::newRow("1:1 at its own size") << Mode::OneToOne << QSize(640, 480) << QSize(640, 480) << QRect(0, 0, 640, 480)
                                            << QSize(640, 480);
        // Without a server that takes size requests the picture is fitted meanwhile.
        QTest::newRow("resize guest, not offered") << Mode::ResizeGuest << QSize(1280, 800) << QSize(640, 800) << QRect(0, 200, 640, 400)
                                                  << QSize(0, 0);
    }
    void eachViewModeHasItsGeometry()
    {
        QFETCH(VNCConsoleView::ViewMode, mode);
        QFETCH(QSize, screen);
        QFETCH(QSize, area);
        QFETCH(QRect, expected);
        QFETCH(QSize, minimum);
        FakeRfbServer server;
        Console console(server.port(), area);
        // The mode is chosen before any picture exists, so the minimum size checked below has to
        // be worked out when the first frame arrives.
        console.view->setViewMode(mode);
        QCOMPARE(console.view->viewMode(), mode);
        QImage picture = filled(screen, Qt::darkGreen);
        picture.setPixel(0, 0, qRgb(255, 0, 0)); // the top-left guest pixel, to find on screen
        QVERIFY(showFrame(server, *console.view, picture));
        QCOMPARE(console.view->minimumSize(), minimum);
        // A changed minimum can make the layout move the view away from its exact size, so the
        // size is set again before the geometry is compared.
        console.view->resize(area);
        QCOMPARE(console.view->pictureRect(), expected);
        const QImage shown = console.view->grab().toImage();
        QCOMPARE(shown.pixel(expected.center()), QColor(Qt::darkGreen).rgb());
        // Only at 1:1 is the single red pixel looked for: in a picture made smaller it would be
        // blended with its green neighbours.
        if (mode == VNCConsoleView::ViewMode::OneToOne) {
            QCOMPARE(shown.pixel(expected.topLeft()), qRgb(255, 0, 0));
        }
        if (expected.left() > 0) {
            QCOMPARE(shown.pixel(expected.left() - 1, expected.center().y()), QColor(Qt::black).rgb());
        }
        if (mode == VNCConsoleView::ViewMode::ResizeGuest) {
            QVERIFY(!console.view->canResizeGuest());
            // Listens for longer than the settling time, since a request sent only after that
            // delay would otherwise be missed.
            QCOMPARE(server.readFor(VNCConsoleView::resizeSettleMs + 200), QByteArray()); // nothing asked of the guest
        }
        // Back to fit: any size again.
        console.view->setViewMode(VNCConsoleView::ViewMode::Fit);
        QCOMPARE(console.view->minimumSize(), QSize(0, 0));
    }

    // With a server that takes size requests, the guest is asked for the view's size once a resize
    // has settled (one request, not one per step), and a guest that follows is shown pixel for pixel.
    void resizeGuestAsksForTheViewsSizeOnceItSettles()
    {
        FakeRfbServer server;
        Console console(server.port(), QSize(640, 400));
        VNCConsoleView &view = *console.view;
        QSignalSpy available(&view, &VNCConsoleView::resizeGuestAvailableChanged);
        QVERIFY(showFrame(server, view, filled(QSize(1280, 800), Qt::gray)));
        // Choosing the size is not on offer merely because a picture is shown; the server has to
        // send its extended desktop size first.
        QVERIFY(!view.canResizeGuest());
        server.write(FakeRfbServer::updateHeader(1) + FakeRfbServer::extendedDesktopSize(0, 0, 1280, 800, 3));
        QVERIFY(UpdateRequest::parse(server.read(10)).valid);
        QVERIFY(spinUntil([&] { return view.canResizeGuest(); }));
        QCOMPARE(available.count(), 1);

        view.setViewMode(VNCConsoleView::ViewMode::ResizeGuest);
        // The steps must follow each other faster than resizeSettleMs, or each width would count
        // as settled and bring a request of its own.
        for (int width : {600, 620, 700}) {
            console.window.resize(width, 450 + console.other->height());
            QTest::qWait(20);
        }
        // The layout decides the final size, so it is read from the view and not computed from the
        // window.
        const QSize wanted = view.size();
        // The message is 24 bytes long when it describes one screen. The 3 that the server sent
        // with its desktop size has to come back in it.
        QCOMPARE(server.read(24), FakeRfbServer::setDesktopSize(wanted.width(), wanted.height(), 3));
        QCOMPARE(server.readFor(VNCConsoleView::resizeSettleMs + 100), QByteArray()); // only once
        // The new size goes before the pixels in the same update, because a rectangle of that size
        // need not fit the old screen.
        server.write(FakeRfbServer::updateHeader(2) + FakeRfbServer::extendedDesktopSize(1, 0, wanted.width(), wanted.height(), 3) +
                     FakeRfbServer::rawRect(0, 0, wanted.width(), wanted.height(), Qt::magenta));
        QVERIFY(UpdateRequest::parse(server.read(10)).valid);
        QVERIFY(spinUntil([&] { return view.client()->image().size() == wanted; }));
        QCOMPARE(view.pictureRect(), QRect(QPoint(0, 0), wanted));
        QCOMPARE(server.readFor(VNCConsoleView::resizeSettleMs + 100), QByteArray()); // the guest has the size asked for
    }

    void scaledPixelsStaySharp()
    {
        // Each pixel of a 2 × 2 checker becomes a 100 × 100 block with exact colours at its edges.
        FakeRfbServer server;
        // At scale 100 the blocks meet between view pixels 99 and 100, on both axes.
        Console console(server.port(), QSize(200, 200));
        QImage checker(2, 2, QImage::Format_RGB32);
        checker.setPixel(0, 0, qRgb(255, 255, 255));
        checker.setPixel(1, 1, qRgb(255, 255, 255));
        checker.setPixel(1, 0, qRgb(0, 0, 255));
        checker.setPixel(0, 1, qRgb(0, 0, 255));
        QVERIFY(showFrame(server, *console.view, checker));
        const QImage shown = console.view->grab().toImage();
        // The samples lie directly on either side of an edge, where smoothing would show first as
        // a mix of white and blue.
        QCOMPARE(shown.pixel(99, 50), qRgb(255, 255, 255));
        QCOMPARE(shown.pixel(100, 50), qRgb(0, 0, 255));
        QCOMPARE(shown.pixel(50, 99), qRgb(255, 255, 255));
        QCOMPARE(shown.pixel(50, 100), qRgb(0, 0, 255));
    }

    void clicksAreScaledToGuestPixels_data()
    {
        QTest::addColumn<QPoint>("click");
        QTest::addColumn<QByteArray>("expected");
        // A 400 × 300 screen in 800 × 400: drawn 533 × 400 at x = 133 (scale 4/3).
        QTest::newRow("centre") << QPoint(400, 200) << FakeRfbServer::pointerEvent(1, 200, 150) + FakeRfbServer::pointerEvent(0, 200, 150);
        // The picture starts at column 133, so 134 is one column in: 1 × 400/533 is 0.75, which
        // falls in guest column 0.
        QTest::newRow("top-left pixel") << QPoint(134, 0) << FakeRfbServer::pointerEvent(1, 0, 0) + FakeRfbServer::pointerEvent(0, 0, 0);
        // Column 665 is the last one of the picture, 133 + 533 - 1. From there 532 × 400/533 is
        // 399.2 and 399 × 300/400 is 299.25, so the click lands on the last guest pixel and not
        // beyond it.
        QTest::newRow("bottom-right pixel") << QPoint(665, 399) << FakeRfbServer::pointerEvent(1, 399, 299) + FakeRfbServer::pointerEvent(0, 399, 299);
        QTest::newRow("left band") << QPoint(60, 200) << QByteArray();
        QTest::newRow("right band") << QPoint(700, 200) << QByteArray();
    }
    void clicksAreScaledToGuestPixels()
    {
        QFETCH(QPoint, click);
        QFETCH(QByteArray, expected);
        FakeRfbServer server;
        Console console(server.port(), QSize(800, 400));
        QVERIFY(showFrame(server, *console.view, filled(QSize(400, 300), Qt::gray)));
        QCOMPARE(console.view->pictureRect(), QRect(133, 0, 533, 400));
        QTest::mouseClick(console.view, Qt::LeftButton, Qt::NoModifier, click);
        // An empty expectation means that nothing may be sent, which only a timed wait can show; a
        // read of zero bytes would prove nothing.
        if (expected.isEmpty()) {
            QCOMPARE(server.readFor(200), QByteArray());
        } else {
            QCOMPARE(server.read(expected.size()), expected);
        }
    }

    void buttonsBelongToTheGuestOnlyWhenPressedInsideThePicture()
    {
        FakeRfbServer server;
        Console console(server.port(), QSize(800, 400));
        QVERIFY(showFrame(server, *console.view, filled(QSize(400, 300), Qt::gray)));
        QTest::mousePress(console.view, Qt::RightButton, Qt::NoModifier, QPoint(400, 200));
        QTest::mouseRelease(console.view, Qt::RightButton, Qt::NoModifier, QPoint(780, 200));
        // The right button is bit 4 of the mask. Its release at column 780 lies past the picture's
        // last column, 665, yet must still reach the guest, or the button would stay held there;
        // the position is held at the last guest column, 399.
        const QByteArray expected = FakeRfbServer::pointerEvent(4, 200, 150) + FakeRfbServer::pointerEvent(0, 399, 150);
        QCOMPARE(server.read(expected.size()), expected);
        // A press in a band is not the guest's, not even when the pointer then moves inside.
        QTest::mousePress(console.view, Qt::LeftButton, Qt::NoModifier, QPoint(60, 200));
        QTest::mouseMove(console.view, QPoint(400, 200));
        QTest::mouseRelease(console.view, Qt::LeftButton, Qt::NoModifier, QPoint(400, 200));
        // The press in the band must send nothing, so the first bytes read are those of the move,
        // with no button set. The release then repeats the same position, again without a button.
        const QByteArray moves = FakeRfbServer::pointerEvent(0, 200, 150) + FakeRfbServer::pointerEvent(0, 200, 150);
        QCOMPARE(server.read(moves.size()), moves);
    }

    void wheelTurnsAreButtonClicks()
    {
        FakeRfbServer server;
        Console console(server.port(), QSize(400, 300));
        QVERIFY(showFrame(server, *console.view, filled(QSize(400, 300), Qt::gray)));
        const QPointF at(10, 20);
        // An angle of 120 is one notch of a wheel; the two events of -60 below make one notch only
        // together.
        QWheelEvent up(at, console.view->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
        QWheelEvent halfDown(at, console.view->mapToGlobal(at), QPoint(), QPoint(0, -60), Qt::NoButton,
                             Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(console.view, &up);
        QApplication::sendEvent(console.view, &halfDown);
        QApplication::sendEvent(console.view, &halfDown);
        const QByteArray move = FakeRfbServer::pointerEvent(0, 10, 20);
        // The upward notch gives a move, a press of 0x08 and its release. The first half notch
        // gives only a move, and the second gives a move, a press of 0x10 and its release. At
        // scale 1 the position stays 10, 20.
        const QByteArray expected = move + FakeRfbServer::pointerEvent(0x08, 10, 20) + move + move + move + FakeRfbServer::pointerEvent(0x10, 10, 20) + move;
        QCOMPARE(server.read(expected.size()), expected);
    }

    void keysGoToTheGuestAndFocusStays_data()
    {
        QTest::addColumn<bool>("extendedKeys");
        QTest::addColumn<QByteArray>("expected");
        // Each key is a press followed by a release. 0xff09 is the keysym of Tab; with the
        // extended encoding the scancode travels beside the keysym.
        QTest::newRow("scancodes") << true
                                   << FakeRfbServer::extendedKeyEvent(true, 'a', 0x1e) + FakeRfbServer::extendedKeyEvent(false, 'a', 0x1e) +
                                          FakeRfbServer::extendedKeyEvent(true, 0xff09, 0x0f) + FakeRfbServer::extendedKeyEvent(false, 0xff09, 0x0f);
        QTest::newRow("keysyms") << false
                                 << FakeRfbServer::keyEvent(true, 'a') + FakeRfbServer::keyEvent(false, 'a') + FakeRfbServer::keyEvent(true, 0xff09) +
                                        FakeRfbServer::keyEvent(false, 0xff09);
    }
    void keysGoToTheGuestAndFocusStays()
    {
        QFETCH(bool, extendedKeys);
        QFETCH(QByteArray, expected);
        FakeRfbServer server;
        Console console(server.port(), QSize(400, 300));
        // A widget has the keyboard focus only in an active window, so the hasFocus() checks
        // depend on this wait.
        QVERIFY(QTest::qWaitForWindowActive(&console.window));
        QVERIFY(showFrame(server, *console.view, filled(QSize(400, 300), Qt::gray), extendedKeys));
        // Puts the focus elsewhere first, so that it is the click that brings it to the view.
        console.other->setFocus();
        QTest::mouseClick(console.view, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
        QVERIFY(console.view->hasFocus()); // a click takes the keyboard
        // The click itself is sent to the guest too: two pointer events of 6 bytes. They are read
        // here so that the key events start the next read.
        QCOMPARE(server.read(12), FakeRfbServer::pointerEvent(1, 200, 150) + FakeRfbServer::pointerEvent(0, 200, 150));
        QTest::keyClick(console.view, Qt::Key_A, Qt::NoModifier);
        QTest::keyClick(console.view, Qt::Key_Tab, Qt::NoModifier);
        QCOMPARE(server.read(expected.size()), expected);
        QVERIFY(console.view->hasFocus()); // Tab went to the guest, not to the next widget
    }

    void heldKeysAreReleasedWhenFocusLeaves()
    {
        FakeRfbServer server;
        Console console(server.port(), QSize(400, 300));
        QVERIFY(QTest::qWaitForWindowActive(&console.window));
        QVERIFY(showFrame(server, *console.view, filled(QSize(400, 300), Qt::gray)));
        console.view->setFocus();
        QTest::keyPress(console.view, Qt::Key_Shift);
        // The key is still down when the focus moves, and its real release would go to the line
        // edit. The view has to send one itself, or the guest would go on treating Shift (0xffe1)
        // as held.
        console.other->setFocus();
        const QByteArray expected = FakeRfbServer::keyEvent(true, 0xffe1) + FakeRfbServer::keyEvent(false, 0xffe1);
        QCOMPARE(server.read(expected.size()), expected);
    }

    void ctrlAltDelActionSendsTheCombination()
    {
        FakeRfbServer server;
        Console console(server.port(), QSize(400, 300));
        QVERIFY(showFrame(server, *console.view, filled(QSize(400, 300), Qt::gray), true));
        QAction *action = console.view->ctrlAltDelAction();
        QCOMPARE(action->text(), QString("Send Ctrl+Alt+Del"));
        QVERIFY(console.view->actions().contains(action));
        action->trigger();
        // The keys go down as Ctrl, Alt, Del and come up in the reverse order, so Del is pressed
        // and released while both modifiers are held. The scancode 0xd3 is Del's 0x53 with the
        // high bit set, which marks an extended key.
        const QByteArray expected = FakeRfbServer::extendedKeyEvent(true, 0xffe3, 0x1d) + FakeRfbServer::extendedKeyEvent(true, 0xffe9, 0x38) +
                                    FakeRfbServer::extendedKeyEvent(true, 0xffff, 0xd3) + FakeRfbServer::extendedKeyEvent(false, 0xffff, 0xd3) +
                                    FakeRfbServer::extendedKeyEvent(false, 0xffe9, 0x38) + FakeRfbServer::extendedKeyEvent(false, 0xffe3, 0x1d);
        QCOMPARE(server.read(expected.size()), expected);
    }

    void connectsWhenShownDisconnectsWhenHiddenReconnectsOnANewPort()
    {
        FakeRfbServer first;
        FakeRfbServer second;
        VNCConsoleView view("127.0.0.1", first.port());
        view.resize(200, 100);
        QCOMPARE(first.readFor(200), QByteArray()); // not shown yet: no connection
        QCOMPARE(first.connectionCount(), 0);

        view.show();
        QVERIFY(showFrame(first, view, filled(QSize(20, 10), Qt::blue)));
        view.setHost("localhost"); // a host alone does not reconnect
        QCOMPARE(first.readFor(100), QByteArray());
        QVERIFY(!first.peerClosed());

        // Unlike the host, a new port replaces the connection at once: the second server is
        // reached, the first sees its side closed, and the old picture goes, since it belongs to
        // another display.
        view.setPort(second.port());
        QVERIFY(second.waitForConnection());
        QVERIFY(spinUntil([&] { return first.peerClosed(); }));
        QVERIFY(!view.isShowingPicture());
        QVERIFY(showFrame(second, view, filled(QSize(20, 10), Qt::yellow))); // a fresh handshake

        view.hide();
        QVERIFY(spinUntil([&] { return second.peerClosed(); }));
        QVERIFY(!view.client()->isConnected());
        QVERIFY(!view.isShowingPicture());

        view.show();
        // Hiding ended the second server's first connection, so showing the view again must bring
        // a new one with a full handshake.
        QVERIFY(second.waitForConnection(2));
        QVERIFY(showFrame(second, view, filled(QSize(20, 10), Qt::yellow)));
    }

    void aNewPasswordReconnectsAndAnswersTheServer()
    {
        FakeRfbServer server;
        Console console(server.port(), QSize(200, 100));
        QVERIFY(server.waitForConnection());
        server.write("RFB 003.008\n");
        QCOMPARE(server.read(12), QByteArray("RFB 003.008\n"));
        server.write(QByteArray("\x01\x02", 2)); // only VNC Authentication, and the view has no password
        QVERIFY(spinUntil([&] { return console.view->statusText() == "No supported VNC security types."; }));

        console.view->setPassword(QString::fromLatin1(FakeRfbServer::secretPassword));
        // Setting the password is enough to leave the failure: no click on Reconnect is needed for
        // the second connection.
        QVERIFY(server.waitForConnection(2));
        QVERIFY(showFrame(server, *console.view, filled(QSize(20, 10), Qt::green), false,
                          FakeRfbServer::secretPasswordAuthentication()));
        console.view->setPassword(QString::fromLatin1(FakeRfbServer::secretPassword)); // the same: connection kept
        // Here the wait is expected to run out: a third connection within 200 ms would mean that
        // an unchanged password had dropped a working one.
        QVERIFY(!server.waitForConnection(3, 200));
        QVERIFY(console.view->isShowingPicture());
    }

    void unixSocketFormFollowsItsPath()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("display.sock");
        FakeRfbServer server(path);
        // No path yet: nothing to connect to, so no spinner either.
        VNCConsoleView view(VNCConsoleView::UnixSocket{});
        view.resize(100, 100);
        view.show();
        QVERIFY(!view.hasEndpoint());
        QVERIFY(!server.waitForConnection(1, 200));
        QVERIFY(!view.findChild<QLabel *>()->isVisible());
        QCOMPARE(view.statusText(), QString());

        // Setting a path on a view that is already shown connects it without a further call.
        view.setUnixSocketPath(path);
        QVERIFY(showFrame(server, view, filled(QSize(10, 10), Qt::darkRed)));
        // Clearing the path takes the endpoint away again, so the connection is closed and the
        // picture removed.
        view.setUnixSocketPath(QString());
        QVERIFY(spinUntil([&] { return server.peerClosed(); }));
        QVERIFY(!view.isShowingPicture());
    }

    // With a socket opener the view asks it for each connection, with the password it gives: its
    // failure's sentence shows with Reconnect, and a failed opening or a dropped connection is tried
    // again after growing waits, from the first wait again once a picture was shown. Hidden, the
    // view asks no more.
    void aSocketOpenerIsAskedAgainAfterAFailureOrADrop()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("display.sock"));
        FakeRfbServer server(path);
        QStringList failures{QStringLiteral("The display is not there yet."), QStringLiteral("Still not there.")};
        int asked = 0;
        // The opener refers to path, failures and asked. They are declared before the window, so
        // they are still there for as long as the view can call it.
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *view = new VNCConsoleView(VNCConsoleView::SocketOpener([&] {
                                            ++asked;
                                            std::optional<QString> failure;
                                            // Each call uses up one failure, so the first two
                                            // attempts fail without touching the server and the
                                            // third connects. From then on the server's connection
                                            // count stays two behind asked.
                                            if (!failures.isEmpty()) {
                                                failure = failures.takeFirst();
                                            }
                                            return connectedSocket(path, QString::fromLatin1(FakeRfbServer::secretPassword),
                                                                   failure);
                                        }),
                                        &window);
        // The waits are set before the window is shown, so the first failure already follows them:
        // 400 ms, then 20 seconds.
        view->reopenSchedule()->setDelaysMs({400, 20000});
        layout->addWidget(view);
        window.resize(320, 240);
        window.show();

        QTRY_COMPARE(view->statusText(), QStringLiteral("The display is not there yet."));
        QVERIFY(view->isShowingFailure());
        QVERIFY(view->reconnectButton()->isVisible());
        QCOMPARE(view->plannedReopenMs(), 400);
        // The failure says that it is tried again by itself, and when.
        QCOMPARE(view->retryText(), QStringLiteral("Trying again in 1 s\u2026"));
        // Nothing is clicked here, so the second sentence can only come from the attempt made
        // after the 400 ms wait. That wait was announced as 1 s because part of a second is
        // rounded up.
        QTRY_COMPARE_WITH_TIMEOUT(view->statusText(), QStringLiteral("Still not there."), 10000);
        QCOMPARE(asked, 2);
        QCOMPARE(view->plannedReopenMs(), 20000);
        // It counts down; a long wait, so that a busy machine sees it tick before the attempt.
        const auto secondsLeft = [view] { return view->retryText().section(QLatin1Char(' '), 3, 3).toInt(); };
        // The number is the fourth word of the text, as the 20 in "Trying again in 20 s…". It
        // reads as 0 once the text is empty, which is why the countdown check also asks for a
        // value above 0.
        const int first = secondsLeft();
        QVERIFY2(first > 10 && first <= 20, qPrintable(view->retryText()));
        QTRY_VERIFY_WITH_TIMEOUT(secondsLeft() > 0 && secondsLeft() < first, 15000);
        // Reconnect does not wait for it.
        QTest::mouseClick(view->reconnectButton(), Qt::LeftButton);
        QVERIFY(server.waitForConnection(1, 20000));
        QCOMPARE(asked, 3);
        const auto authentication = FakeRfbServer::secretPasswordAuthentication();
        QVERIFY(showFrame(server, *view, filled(QSize(32, 24), Qt::red), false, authentication));
        // -1 stands for no attempt planned: a shown picture ends the schedule and its text.
        QCOMPARE(view->plannedReopenMs(), -1);
        QCOMPARE(view->retryText(), QString());

        server.close();
        QTRY_VERIFY_WITH_TIMEOUT(view->isShowingFailure(), 10000);
        // After a picture the waits begin again at the first, 400 ms, although the last one
        // planned was 20 seconds. The connection that follows comes without a click.
        QCOMPARE(view->plannedReopenMs(), 400);
        QVERIFY(server.waitForConnection(2, 20000));
        QCOMPARE(asked, 4);
        QVERIFY(showFrame(server, *view, filled(QSize(32, 24), Qt::blue), false, authentication));

        // Reconnect asks at once.
        server.close();
        QTRY_VERIFY_WITH_TIMEOUT(view->reconnectButton()->isVisible(), 10000);
        QTest::mouseClick(view->reconnectButton(), Qt::LeftButton);
        QVERIFY(server.waitForConnection(3, 20000));
        QCOMPARE(asked, 5);
        // The click also drops the planned attempt, so no second request follows it when the wait
        // would have ended.
        QCOMPARE(view->plannedReopenMs(), -1);

        view->hide();
        QCOMPARE(view->plannedReopenMs(), -1);
        QVERIFY(!view->isOpeningSocket());
        // The peer may have closed already or may need the event loop to run first, so both are
        // accepted.
        QVERIFY(server.peerClosed() || spinUntil([&] { return server.peerClosed(); }, 10000));
        // The close caused by hiding must not count as a drop to be tried again, so the opener has
        // not been asked a sixth time.
        QCOMPARE(asked, 5);
    }
};

// Defines a static object whose constructor adds the class to registeredTests() during static
// initialisation. The test object itself is made only when the stored factory is called. The moc
// file is included after it because the Q_OBJECT class is defined in this source file and not in a
// header.
CALVORA_TEST(VNCConsoleViewTest);
#include "tst_VNCConsoleView.moc"
