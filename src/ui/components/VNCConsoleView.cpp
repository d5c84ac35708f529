#include "ui/components/VNCConsoleView.h"
#include "ui/components/VNCKeyMap.h"

#include "display/VNCClient.h"
#include "host/CalvoraError.h"

#include <QAction>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace calvora {

namespace {

const QColor statusTextColour(0xc8, 0xc8, 0xc8);

// An indeterminate progress indicator: twelve spokes with a bright one going round.
class BusySpinner : public QWidget {
public:
    explicit BusySpinner(QWidget *parent) : QWidget(parent) { setFixedSize(32, 32); }

protected:
    void showEvent(QShowEvent *) override
    {
        if (m_timer == 0) {
            m_timer = startTimer(80);
        }
    }
    void hideEvent(QHideEvent *) override
    {
        if (m_timer != 0) {
            killTimer(m_timer);
            m_timer = 0;
        }
    }
    void timerEvent(QTimerEvent *) override
    {
        m_step = (m_step + 1) % spokes;
        update();
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(width() / 2.0, height() / 2.0);
        const qreal outer = std::min(width(), height()) / 2.0;
        for (int i = 0; i < spokes; ++i) {
            QColor colour = statusTextColour;
            colour.setAlphaF(0.2 + 0.8 * (((i - m_step + spokes) % spokes) / qreal(spokes - 1)));
            painter.setPen(QPen(colour, outer / 5.0, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(QPointF(0, -outer * 0.45), QPointF(0, -outer * 0.9));
            painter.rotate(360.0 / spokes);
        }
    }

private:
    static constexpr int spokes = 12;
    int m_timer = 0;
    int m_step = 0;
};

quint8 maskForButtons(Qt::MouseButtons buttons)
{
    quint8 mask = 0;
    if (buttons & Qt::LeftButton) {
        mask |= 0x01;
    }
    if (buttons & Qt::MiddleButton) {
        mask |= 0x02;
    }
    if (buttons & Qt::RightButton) {
        mask |= 0x04;
    }
    return mask;
}

} // namespace

VNCConsoleView::VNCConsoleView(QWidget *parent) : QWidget(parent), m_client(new VNCClient(this))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled, false); // keys reach the guest as key presses, not compositions
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(0, 0);

    m_status = new QWidget(this);
    auto *layout = new QVBoxLayout(m_status);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(12);
    m_spinner = new BusySpinner(m_status);
    layout->addWidget(m_spinner, 0, Qt::AlignHCenter);
    m_statusLabel = new QLabel(m_status);
    m_statusLabel->setAlignment(Qt::AlignCenter);
    m_statusLabel->setWordWrap(true);
    QPalette palette = m_statusLabel->palette();
    palette.setColor(QPalette::WindowText, statusTextColour);
    m_statusLabel->setPalette(palette);
    layout->addWidget(m_statusLabel);
    m_retryLabel = new QLabel(m_status);
    m_retryLabel->setObjectName(QStringLiteral("retryCountdown"));
    m_retryLabel->setAlignment(Qt::AlignCenter);
    QColor retryColour = statusTextColour;
    retryColour.setAlpha(170);
    palette.setColor(QPalette::WindowText, retryColour);
    m_retryLabel->setPalette(palette);
    layout->addWidget(m_retryLabel);
    m_reconnect = new QPushButton(QStringLiteral("Reconnect"), m_status);
    m_reconnect->setObjectName(QStringLiteral("reconnect"));
    m_reconnect->setAutoDefault(false);
    m_reconnect->setFocusPolicy(Qt::TabFocus);
    layout->addWidget(m_reconnect, 0, Qt::AlignHCenter);
    connect(m_reconnect, &QPushButton::clicked, this, [this] {
        connectClient();
        setFocus(Qt::OtherFocusReason);
    });

    m_ctrlAltDel = new QAction(QStringLiteral("Send Ctrl+Alt+Del"), this);
    m_ctrlAltDel->setEnabled(false);
    addAction(m_ctrlAltDel);
    connect(m_ctrlAltDel, &QAction::triggered, m_client, &VNCClient::sendCtrlAltDel);

    m_resizeSettle = new QTimer(this);
    m_resizeSettle->setSingleShot(true);
    m_resizeSettle->setInterval(resizeSettleMs);
    connect(m_resizeSettle, &QTimer::timeout, this, &VNCConsoleView::askGuestForViewSize);

    m_reopen = new RetrySchedule(this);
    connect(m_reopen, &RetrySchedule::due, this, [this] {
        if (m_onScreen && m_opener) {
            openSocket();
        }
    });
    m_retryCountdown = new QTimer(this);
    m_retryCountdown->setInterval(1000);
    connect(m_retryCountdown, &QTimer::timeout, this, &VNCConsoleView::refresh);

    connect(m_client, &VNCClient::imageChanged, this, &VNCConsoleView::pictureChanged);
    connect(m_client, &VNCClient::errorMessageChanged, this, [this] {
        scheduleReopen();
        refresh();
    });
    connect(m_client, &VNCClient::isConnectedChanged, this, [this] {
        scheduleReopen();
        refresh();
        if (m_client->isStreaming()) {
            grabKeys();
        } else {
            releaseKeyboardGrab();
        }
    });
    connect(m_client, &VNCClient::desktopResizeSupportedChanged, this, [this] {
        if (m_viewMode == ViewMode::ResizeGuest) {
            m_resizeSettle->start();
        }
        Q_EMIT resizeGuestAvailableChanged();
    });
}

VNCConsoleView::VNCConsoleView(const QString &host, quint16 port, QWidget *parent) : VNCConsoleView(parent)
{
    m_host = host;
    m_port = port;
    refresh();
}

VNCConsoleView::VNCConsoleView(const UnixSocket &socket, QWidget *parent) : VNCConsoleView(parent)
{
    m_unixSocket = true;
    m_socketPath = socket.path;
    refresh();
}

VNCConsoleView::VNCConsoleView(SocketOpener opener, QWidget *parent) : VNCConsoleView(parent)
{
    m_opener = std::move(opener);
    refresh();
}

VNCConsoleView::~VNCConsoleView() = default;

namespace {

QCoro::Task<VMDisplaySocket> openDisplaySocketOf(QPointer<VMBackendController> controller)
{
    if (!controller) {
        throw CalvoraError::internalError(QStringLiteral("The virtual machine was closed."));
    }
    co_return co_await controller->openDisplaySocket();
}

} // namespace

VNCConsoleView::SocketOpener VNCConsoleView::displaySocketsOf(VMBackendController *controller)
{
    QPointer<VMBackendController> guarded(controller);
    return [guarded] { return openDisplaySocketOf(guarded); };
}

void VNCConsoleView::setHost(const QString &host)
{
    m_host = host;
}

void VNCConsoleView::setPort(quint16 port)
{
    if (m_port == port) {
        return;
    }
    m_port = port;
    if (m_onScreen && !m_unixSocket) {
        connectClient();
    }
}

void VNCConsoleView::setUnixSocketPath(const QString &path)
{
    if (m_unixSocket && m_socketPath == path) {
        return;
    }
    m_unixSocket = true;
    m_socketPath = path;
    if (m_onScreen) {
        connectClient();
    }
}

void VNCConsoleView::setPassword(const std::optional<QString> &password)
{
    if (m_client->password() == password) {
        return;
    }
    m_client->setPassword(password);
    if (m_onScreen) {
        connectClient();
    }
}

std::optional<QString> VNCConsoleView::password() const
{
    return m_client->password();
}

void VNCConsoleView::connectClient()
{
    m_requestedGuestSize = QSize();
    m_buttonMask = 0;
    m_bandButtons = 0;
    m_wheelRemainder = {};
    if (!hasEndpoint()) {
        m_client->disconnect();
    } else if (m_opener) {
        openSocket();
    } else if (m_unixSocket) {
        m_client->connectToUnixSocket(m_socketPath);
    } else {
        m_client->connectToHost(m_host, m_port);
    }
    refresh();
}

bool VNCConsoleView::hasEndpoint() const
{
    if (m_opener) {
        return true;
    }
    return m_unixSocket ? !m_socketPath.isEmpty() : !m_host.isEmpty();
}

void VNCConsoleView::openSocket()
{
    m_reopen->cancel();
    m_client->disconnect();
    m_openError.clear();
    m_opening = true;
    // The task runs to its end by itself; the view may be gone by then, so it is guarded.
    awaitSocket(QPointer<VNCConsoleView>(this), ++m_openAttempt, m_opener);
    refresh();
}

QCoro::Task<> VNCConsoleView::awaitSocket(QPointer<VNCConsoleView> view, quint64 attempt, SocketOpener opener)
{
    std::optional<VMDisplaySocket> socket;
    QString failure;
    try {
        socket = co_await opener();
    } catch (...) {
        failure = currentExceptionDescription();
    }
    if (!view || view->m_openAttempt != attempt || !view->m_onScreen) {
        // Hidden, closed or asked again meanwhile: nobody takes this socket.
        if (socket && socket->descriptor >= 0) {
            ::close(socket->descriptor);
        }
        co_return;
    }
    view->socketOpened(std::move(socket), failure);
}

void VNCConsoleView::socketOpened(std::optional<VMDisplaySocket> socket, const QString &failure)
{
    m_opening = false;
    if (!socket || socket->descriptor < 0) {
        m_openError = failure.isEmpty() ? QStringLiteral("The VM display could not be opened.") : failure;
        scheduleReopen();
        refresh();
        return;
    }
    m_client->setPassword(socket->password);
    m_client->connectToSocketDescriptor(socket->descriptor, socket->sameComputer);
    refresh();
}

void VNCConsoleView::scheduleReopen()
{
    if (!m_opener || !m_onScreen || m_opening || !isShowingFailure()) {
        return;
    }
    m_reopen->plan();
}

int VNCConsoleView::plannedReopenMs() const
{
    return m_reopen->plannedMs();
}

QString VNCConsoleView::failureText() const
{
    return m_openError.isEmpty() ? m_client->errorMessage() : m_openError;
}

void VNCConsoleView::refresh()
{
    const bool failed = isShowingFailure();
    const bool waiting = !failed && !isShowingPicture() && hasEndpoint();
    m_status->setVisible(failed || waiting);
    m_spinner->setVisible(waiting);
    m_reconnect->setVisible(failed);
    m_statusLabel->setText(failed ? failureText() : waiting ? QStringLiteral("Connecting to VM display\u2026") : QString());
    // A failure that is tried again by itself says when; the line counts down each second.
    const bool retrying = failed && m_reopen->isPlanned();
    if (retrying) {
        // (A coarse timer may report a little more than its interval left.)
        const int seconds = std::clamp(int((m_reopen->remainingMs() + 999) / 1000), 1,
                                       std::max(1, (m_reopen->plannedMs() + 999) / 1000));
        m_retryLabel->setText(QStringLiteral("Trying again in %1 s\u2026").arg(seconds));
        if (!m_retryCountdown->isActive()) {
            m_retryCountdown->start();
        }
    } else {
        m_retryLabel->clear();
        m_retryCountdown->stop();
    }
    m_retryLabel->setVisible(retrying);
    m_ctrlAltDel->setEnabled(m_client->isConnected() && m_client->isStreaming());
    if (m_client->isStreaming() && isShowingPicture()) {
        grabKeys(); // the guest's screen is up while the view has focus
    }
    update();
}

bool VNCConsoleView::isShowingFailure() const
{
    if (!hasEndpoint() || m_opening) {
        return false;
    }
    return !m_openError.isEmpty() || (!m_client->isConnected() && !m_client->errorMessage().isEmpty());
}

// A picture of the same size in the same place repaints only what its update changed; anything else
// (the first picture, a new size, none) repaints the whole view, bands included.
void VNCConsoleView::pictureChanged()
{
    const QImage image = m_client->image();
    if (!image.isNull()) {
        m_reopen->restart(); // the display works again: a later drop starts from the first wait
    }
    if (image.isNull() || image.size() != m_paintedImageSize || pictureRect() != m_paintedTarget) {
        if (image.size() != m_paintedImageSize) {
            applyViewMode();
        }
        refresh();
        return;
    }
    const QRect target = pictureRect();
    update(mapToTarget(m_client->changedRegion(), image.size(), target, isScaledDown(target, image.size()) ? 1 : 0));
}

void VNCConsoleView::setViewMode(ViewMode mode)
{
    if (m_viewMode == mode) {
        return;
    }
    m_viewMode = mode;
    m_requestedGuestSize = QSize();
    applyViewMode();
    update();
    Q_EMIT viewModeChanged();
}

bool VNCConsoleView::canResizeGuest() const
{
    return m_client->desktopResizeSupported();
}

// 1:1 asks for the picture's size as the minimum (a scroll area around the view then scrolls); the
// other modes take any size. Resize-guest asks the guest for the view's size once it settles.
void VNCConsoleView::applyViewMode()
{
    const QSize minimum = m_viewMode == ViewMode::OneToOne ? unscaledPictureSize() : QSize(0, 0);
    if (minimum != m_minimumForPicture) {
        m_minimumForPicture = minimum;
        setMinimumSize(minimum);
    }
    if (m_viewMode == ViewMode::ResizeGuest) {
        m_resizeSettle->start();
    } else {
        m_resizeSettle->stop();
    }
}

void VNCConsoleView::askGuestForViewSize()
{
    if (m_viewMode != ViewMode::ResizeGuest || !canResizeGuest() || !isVisible()) {
        return;
    }
    const QSize wanted = (QSizeF(size()) * devicePixelRatioF()).toSize();
    const QSize current(m_client->framebufferWidth(), m_client->framebufferHeight());
    if (wanted.isEmpty() || wanted == current || wanted == m_requestedGuestSize) {
        return;
    }
    m_requestedGuestSize = wanted;
    m_client->requestDesktopSize(wanted.width(), wanted.height());
}

QSize VNCConsoleView::unscaledPictureSize() const
{
    const QSize image = m_client->image().size();
    return image.isEmpty() ? QSize(0, 0) : (QSizeF(image) / devicePixelRatioF()).toSize().expandedTo(QSize(1, 1));
}

bool VNCConsoleView::isScaledDown(const QRect &target, QSize image) const
{
    const qreal ratio = devicePixelRatioF();
    return target.width() * ratio < image.width() || target.height() * ratio < image.height();
}

QRegion VNCConsoleView::mapToTarget(const QRegion &region, QSize image, const QRect &target, int filterMargin)
{
    if (image.isEmpty() || target.isEmpty()) {
        return {};
    }
    const QRect bounds(QPoint(0, 0), image);
    const qint64 iw = image.width(), ih = image.height(), tw = target.width(), th = target.height();
    QRegion mapped;
    for (const QRect &r : region) {
        const QRect s = r.adjusted(-filterMargin, -filterMargin, filterMargin, filterMargin) & bounds;
        if (s.isEmpty()) {
            continue;
        }
        // Every view pixel whose sample falls inside the rectangle: its edges rounded outwards.
        const int x0 = int(s.x() * tw / iw);
        const int y0 = int(s.y() * th / ih);
        const int x1 = int(((s.x() + s.width()) * tw + iw - 1) / iw);
        const int y1 = int(((s.y() + s.height()) * th + ih - 1) / ih);
        mapped += QRect(target.x() + x0, target.y() + y0, x1 - x0, y1 - y0);
    }
    return mapped;
}

QRect VNCConsoleView::aspectFitRect(QSize image, QSize area)
{
    if (image.isEmpty() || area.isEmpty()) {
        return {};
    }
    const double scale = std::min(double(area.width()) / image.width(), double(area.height()) / image.height());
    const int w = std::clamp(int(std::lround(image.width() * scale)), 1, area.width());
    const int h = std::clamp(int(std::lround(image.height() * scale)), 1, area.height());
    return QRect((area.width() - w) / 2, (area.height() - h) / 2, w, h);
}

QRect VNCConsoleView::oneToOneRect(QSize image, QSize area)
{
    if (image.isEmpty() || area.isEmpty()) {
        return {};
    }
    return QRect(std::max(0, (area.width() - image.width()) / 2), std::max(0, (area.height() - image.height()) / 2),
                 image.width(), image.height());
}

QRect VNCConsoleView::pictureRect() const
{
    if (m_viewMode == ViewMode::OneToOne) {
        return oneToOneRect(unscaledPictureSize(), size());
    }
    // Resize-guest fits too: a guest that followed the view's size then shows pixel for pixel.
    return aspectFitRect(m_client->image().size(), size());
}

bool VNCConsoleView::isShowingPicture() const
{
    return !m_client->image().isNull();
}

QString VNCConsoleView::statusText() const
{
    return m_statusLabel->text();
}

QString VNCConsoleView::retryText() const
{
    return m_retryLabel->text();
}

QSize VNCConsoleView::sizeHint() const
{
    const QSize image = m_client->image().size();
    return image.isEmpty() ? QSize(1024, 768) : image;
}

// Paints only the event's region: the picture's part of it from the picture, the rest black.
void VNCConsoleView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QImage image = m_client->image();
    const QRect target = pictureRect();
    m_paintedImageSize = image.size();
    m_paintedTarget = target;
    const QRegion region = event->region();
    for (const QRect &band : region - target) {
        painter.fillRect(band, Qt::black);
    }
    if (image.isNull()) {
        return;
    }
    if (target.size() == image.size() && devicePixelRatioF() == 1.0) {
        for (const QRect &r : region & target) {
            painter.drawImage(r.topLeft(), image, r.translated(-target.topLeft()));
        }
        dimIfFailed(painter, region & target);
        return;
    }
    // Smoothed when made smaller, so text stays readable; not when enlarged, so guest pixels stay sharp.
    // Each rectangle is drawn clipped on its own: the raster engine then scales only the pixels inside it.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, isScaledDown(target, image.size()));
    for (const QRect &r : region & target) {
        painter.setClipRect(r);
        painter.drawImage(target, image);
    }
    painter.setClipping(false);
    dimIfFailed(painter, region & target);
}

// The failure's message reads over a picture that no longer changes.
void VNCConsoleView::dimIfFailed(QPainter &painter, const QRegion &picture)
{
    if (isShowingFailure()) {
        for (const QRect &r : picture) {
            painter.fillRect(r, QColor(0, 0, 0, 170));
        }
    }
}

void VNCConsoleView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_status->setGeometry(rect());
    if (m_viewMode == ViewMode::ResizeGuest) {
        m_resizeSettle->start();
    }
}

void VNCConsoleView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system (e.g. un-minimizing); the connection stays.
    if (!event->spontaneous() && !m_onScreen) {
        m_onScreen = true;
        connectClient();
    }
}

void VNCConsoleView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous() && m_onScreen) {
        m_onScreen = false;
        releaseKeyboardGrab();
        // A socket still being opened is closed when it arrives.
        ++m_openAttempt;
        m_opening = false;
        m_reopen->cancel();
        m_client->disconnect();
    }
}

bool VNCConsoleView::event(QEvent *event)
{
    // With focus, key combinations are the guest's, not the window's shortcuts.
    if (event->type() == QEvent::ShortcutOverride && m_client->isStreaming()) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

bool VNCConsoleView::focusNextPrevChild(bool)
{
    return false; // Tab goes to the guest
}

void VNCConsoleView::keyPressEvent(QKeyEvent *event)
{
    if (!m_client->isStreaming()) {
        QWidget::keyPressEvent(event);
        return;
    }
    VNCKeyMap::sendKeyEvent(*m_client, event);
    event->accept();
    // Ctrl+Alt together lets the window manager have its keys again.
    const bool controlAlt = (event->key() == Qt::Key_Control && (event->modifiers() & Qt::AltModifier)) ||
                            (event->key() == Qt::Key_Alt && (event->modifiers() & Qt::ControlModifier));
    if (controlAlt && m_keyboardGrabbed) {
        m_grabReleasedByKeys = true;
        releaseKeyboardGrab();
    }
}

void VNCConsoleView::keyReleaseEvent(QKeyEvent *event)
{
    if (!m_client->isStreaming()) {
        QWidget::keyReleaseEvent(event);
        return;
    }
    VNCKeyMap::sendKeyEvent(*m_client, event);
    event->accept();
}

void VNCConsoleView::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    if (!m_grabReleasedByKeys) {
        grabKeys();
    }
}

// Grabs the keyboard for the window while this view has focus on a streaming guest, where the
// platform grants it (a window system may refuse, e.g. for a window not on screen; the offscreen
// platform never grants it).
void VNCConsoleView::grabKeys()
{
    if (m_keyboardGrabbed || !hasFocus() || !m_client->isStreaming() || !isVisible()) {
        return;
    }
    QWindow *handle = window()->windowHandle();
    if (!handle || !handle->isActive() || !handle->setKeyboardGrabEnabled(true)) {
        return;
    }
    grabKeyboard();
    m_keyboardGrabbed = true;
    Q_EMIT keyboardGrabChanged(true);
}

void VNCConsoleView::releaseKeyboardGrab()
{
    if (!m_keyboardGrabbed) {
        return;
    }
    releaseKeyboard();
    m_keyboardGrabbed = false;
    Q_EMIT keyboardGrabChanged(false);
}

void VNCConsoleView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    releaseKeyboardGrab();
    m_grabReleasedByKeys = false;
    // Keys and buttons held when focus went elsewhere would otherwise stay down in the guest.
    m_client->releaseAllKeys();
    if (m_buttonMask != 0 && m_lastPointer.x() >= 0) {
        m_client->sendPointerMove(m_lastPointer.x(), m_lastPointer.y(), 0);
        m_bandButtons |= m_buttonMask; // not pressed again by the next move
        m_buttonMask = 0;
    }
}

// Maps a view position through the picture's aspect-fit rectangle to framebuffer pixels and sends it.
// Points in the black bands send nothing, and a button pressed there does not reach the guest. A
// button pressed inside the picture stays the guest's until it is released: while it is held, points
// outside are pinned to the picture's edge, so a drag that leaves the picture still ends in the guest.
void VNCConsoleView::sendPointer(QPointF position, Qt::MouseButtons buttons, Qt::MouseButton pressedNow)
{
    const QRect target = pictureRect();
    const QSize image = m_client->image().size();
    if (target.isEmpty() || !m_client->isStreaming()) {
        return;
    }
    const int x = int(std::floor((position.x() - target.x()) * image.width() / target.width()));
    const int y = int(std::floor((position.y() - target.y()) * image.height() / target.height()));
    const bool inside = x >= 0 && y >= 0 && x < image.width() && y < image.height();
    const quint8 held = maskForButtons(buttons);
    if (!inside) {
        m_bandButtons |= maskForButtons(pressedNow);
    }
    m_bandButtons &= held;
    const quint8 mask = quint8(held & ~m_bandButtons);
    if (!inside && mask == 0 && m_buttonMask == 0) {
        return;
    }
    const QPoint point(std::clamp(x, 0, image.width() - 1), std::clamp(y, 0, image.height() - 1));
    m_client->sendPointerMove(point.x(), point.y(), mask);
    m_buttonMask = mask;
    m_lastPointer = point;
}

void VNCConsoleView::mousePressEvent(QMouseEvent *event)
{
    setFocus(Qt::MouseFocusReason);
    m_grabReleasedByKeys = false;
    grabKeys();
    sendPointer(event->position(), event->buttons(), event->button());
    event->accept();
}

void VNCConsoleView::mouseReleaseEvent(QMouseEvent *event)
{
    sendPointer(event->position(), event->buttons());
    event->accept();
}

void VNCConsoleView::mouseMoveEvent(QMouseEvent *event)
{
    sendPointer(event->position(), event->buttons());
    event->accept();
}

void VNCConsoleView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The guest sees two clicks; the second press comes here instead of to mousePressEvent.
    sendPointer(event->position(), event->buttons(), event->button());
    event->accept();
}

void VNCConsoleView::wheelEvent(QWheelEvent *event)
{
    event->accept();
    sendPointer(event->position(), event->buttons());
    if (m_lastPointer.x() < 0 || !pictureRect().contains(event->position().toPoint())) {
        return;
    }
    // One RFB wheel "click" per 120 eighths of a degree; finer touchpad steps add up.
    m_wheelRemainder += event->angleDelta();
    const int vertical = m_wheelRemainder.y() / 120;
    const int horizontal = m_wheelRemainder.x() / 120;
    m_wheelRemainder -= QPoint(horizontal * 120, vertical * 120);
    sendWheelSteps(vertical, 3, 4);
    sendWheelSteps(horizontal, 5, 6);
}

// Positive steps press and release the "up" (or "left") button, negative ones the other.
void VNCConsoleView::sendWheelSteps(int steps, int upButtonBit, int downButtonBit)
{
    const quint8 bit = quint8(1u << (steps > 0 ? upButtonBit : downButtonBit));
    for (int i = 0; i < std::abs(steps); ++i) {
        m_client->sendPointerMove(m_lastPointer.x(), m_lastPointer.y(), quint8(m_buttonMask | bit));
        m_client->sendPointerMove(m_lastPointer.x(), m_lastPointer.y(), m_buttonMask);
    }
}

} // namespace calvora
