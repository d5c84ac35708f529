#pragma once

#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include "base/RetrySchedule.h"
#include "virtualization/backend/VMBackendController.h"

#include <QCoroTask>

#include <functional>
#include <optional>

class QAction;
class QPainter;
class QLabel;
class QPushButton;
class QTimer;

namespace calvora {

class VNCClient;

// Shows a guest's screen through a VNCClient and passes keyboard and pointer input to it.
//
// The picture is scaled to fit with its aspect ratio kept over black: smoothed when made smaller,
// sharp when enlarged. Each update repaints only the part of the view its rectangles cover; the black
// bands are painted only when the picture's place in the view changes. While there is no picture a
// spinner shows "Connecting to VM display…". When the connection has failed the client's error is
// shown with a Reconnect button, over the last picture dimmed (if any). The view connects when it is
// shown, disconnects when it is hidden and reconnects when its port (or socket path) changes while
// shown. With focus it sends every key to the guest (including Tab and Control combinations); clicks,
// moves and wheel turns inside the picture go through the same mapping as the picture itself.
//
// Three endpoints: a socket opener (the console's: a back end's openDisplaySocket, see
// displaySocketsOf), or a TCP host and port or a Unix socket (tools and tests). An empty host
// or socket path means there is nothing to show: the view stays disconnected and black. With an
// opener, each connect asks it for a fresh socket (the spinner shows meanwhile, its failure's
// sentence after); a connection that drops or an opener that fails is tried again after the waits
// of reopenSchedule() while the view is shown.
class VNCConsoleView : public QWidget {
    Q_OBJECT
public:
    struct UnixSocket {
        QString path;
    };

    // How the picture fills the view.
    enum class ViewMode {
        // The whole guest screen, aspect kept, smoothed when made smaller.
        Fit,
        // One guest pixel to one screen pixel, at the top left (centred when the view is larger). The
        // view asks for the picture's size as its minimum, so a scroll area around it scrolls.
        OneToOne,
        // The guest is asked for the view's size once a resize has settled (where its display takes
        // such requests); until it follows, the picture is fitted.
        ResizeGuest,
    };
    Q_ENUM(ViewMode)
    // How long a size must stay before the guest is asked for it.
    static constexpr int resizeSettleMs = 300;

    VNCConsoleView(const QString &host, quint16 port, QWidget *parent = nullptr);
    VNCConsoleView(const UnixSocket &socket, QWidget *parent = nullptr);
    // Opens a socket connected to the guest's display, with the password it asks for; throws with a
    // sentence when it cannot.
    using SocketOpener = std::function<QCoro::Task<VMDisplaySocket>()>;
    explicit VNCConsoleView(SocketOpener opener, QWidget *parent = nullptr);
    // The opener that asks `controller` (while it exists) for each socket of its guest's display.
    static SocketOpener displaySocketsOf(VMBackendController *controller);
    ~VNCConsoleView() override;

    QString host() const { return m_host; }
    quint16 port() const { return m_port; }
    QString unixSocketPath() const { return m_socketPath; }
    // A new host alone does not reconnect; it is used at the next connect.
    void setHost(const QString &host);
    // Reconnects at once while the view is shown.
    void setPort(quint16 port);
    // Switches to (or moves) the Unix socket; reconnects at once while shown, an empty path disconnects.
    void setUnixSocketPath(const QString &path);
    bool hasEndpoint() const;
    bool usesSocketOpener() const { return bool(m_opener); }

    // With an opener: the waits before each new socket after a drop or a failed opening. A
    // connection that showed a picture starts again from the first.
    RetrySchedule *reopenSchedule() const { return m_reopen; }
    // The wait planned before the next new socket, or -1 when none is planned.
    int plannedReopenMs() const;
    // True while the opener is asked for a socket.
    bool isOpeningSocket() const { return m_opening; }
    // The VNC password for the guest's display (none: only servers without authentication). A new
    // password reconnects at once while the view is shown.
    void setPassword(const std::optional<QString> &password);
    std::optional<QString> password() const;

    // The client, created once with the view and kept for its whole life.
    VNCClient *client() const { return m_client; }
    // "Send Ctrl+Alt+Del": enabled while the guest's display is streaming. Also in actions().
    QAction *ctrlAltDelAction() const { return m_ctrlAltDel; }

    ViewMode viewMode() const { return m_viewMode; }
    void setViewMode(ViewMode mode);
    // True while the guest's display takes resize requests (its server offers ExtendedDesktopSize).
    bool canResizeGuest() const;

    // While the view has focus and shows a guest, it grabs the keyboard where the platform allows, so
    // keys the window manager would take (Alt+Tab, Super) reach the guest. Ctrl+Alt releases the grab
    // until the next click into the view.
    bool isKeyboardGrabbed() const { return m_keyboardGrabbed; }
    void releaseKeyboardGrab();

    // Where the picture is drawn in the view right now; empty while there is none.
    QRect pictureRect() const;
    // True while a picture is drawn (also dimmed under a failure's message).
    bool isShowingPicture() const;
    // The status label: "Connecting to VM display…" or the failure; empty while the picture is shown
    // on a working connection.
    QString statusText() const;
    // Under a failure while a new socket is planned: "Trying again in N s…", counting down; empty
    // otherwise.
    QString retryText() const;
    // Shown with a failure: connects again to the same endpoint.
    QPushButton *reconnectButton() const { return m_reconnect; }
    // True while a failure (not the spinner or the picture alone) is shown.
    bool isShowingFailure() const;

    // `image` scaled to fit inside `area` with its aspect ratio kept, centred in it.
    static QRect aspectFitRect(QSize image, QSize area);
    // `image` unscaled in `area`: centred along a side where the area is larger, else at its start.
    static QRect oneToOneRect(QSize image, QSize area);
    // The view pixels that show the picture pixels of `region` when a picture of `image` size is drawn
    // at `target` (with `filterMargin` picture pixels around each rectangle for a smoothing filter).
    static QRegion mapToTarget(const QRegion &region, QSize image, const QRect &target, int filterMargin = 0);

    QSize sizeHint() const override;

Q_SIGNALS:
    void viewModeChanged();
    // canResizeGuest() may have changed.
    void resizeGuestAvailableChanged();
    void keyboardGrabChanged(bool grabbed);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    explicit VNCConsoleView(QWidget *parent);
    void connectClient();
    // Asks the opener for a socket (a new attempt; an older one still under way is dropped).
    void openSocket();
    static QCoro::Task<> awaitSocket(QPointer<VNCConsoleView> view, quint64 attempt, SocketOpener opener);
    void socketOpened(std::optional<VMDisplaySocket> socket, const QString &failure);
    // After a drop or a failed opening, plans the next attempt.
    void scheduleReopen();
    QString failureText() const;
    void refresh();
    void pictureChanged();
    void applyViewMode();
    void askGuestForViewSize();
    void grabKeys();
    // The picture's size in this view's (device-independent) pixels when drawn pixel for pixel.
    QSize unscaledPictureSize() const;
    bool isScaledDown(const QRect &target, QSize image) const;
    void dimIfFailed(QPainter &painter, const QRegion &picture);
    void sendPointer(QPointF position, Qt::MouseButtons buttons, Qt::MouseButton pressedNow = Qt::NoButton);
    void sendWheelSteps(int steps, int upButtonBit, int downButtonBit);

    QString m_host;
    quint16 m_port = 0;
    QString m_socketPath;
    bool m_unixSocket = false;
    SocketOpener m_opener;
    quint64 m_openAttempt = 0; // bumped by each opening and by hiding; a late socket is closed
    bool m_opening = false;
    QString m_openError;
    RetrySchedule *m_reopen = nullptr;
    QTimer *m_retryCountdown = nullptr; // ticks each second while m_reopen waits, for the retry line

    VNCClient *m_client = nullptr;
    QAction *m_ctrlAltDel = nullptr;
    QWidget *m_status = nullptr; // spinner or Reconnect, and the label
    QWidget *m_spinner = nullptr;
    QLabel *m_statusLabel = nullptr;
    QLabel *m_retryLabel = nullptr;
    QPushButton *m_reconnect = nullptr;

    // The picture's size and place as last painted: an update that keeps both repaints only its region.
    QSize m_paintedImageSize;
    QRect m_paintedTarget;

    ViewMode m_viewMode = ViewMode::Fit;
    QTimer *m_resizeSettle = nullptr;
    QSize m_requestedGuestSize;
    QSize m_minimumForPicture;
    bool m_keyboardGrabbed = false;
    bool m_grabReleasedByKeys = false;

    bool m_onScreen = false;
    quint8 m_buttonMask = 0;  // buttons the guest has been told are down
    quint8 m_bandButtons = 0; // buttons pressed in a black band, kept from the guest until released
    QPoint m_lastPointer{-1, -1};
    QPoint m_wheelRemainder;
};

} // namespace calvora
