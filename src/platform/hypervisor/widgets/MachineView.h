#pragma once

#include "platform/hypervisor/Machine.h"

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QWidget>

namespace calvora {
class VNCClient;
}

namespace calvora::hypervisor {

// Shows a machine's display and passes keyboard and pointer input to the guest. It reads the
// machine's display socket with a VNC client while the machine runs (or is paused) and the view is on
// screen; the picture is drawn aspect-fit, pixel-sharp, on black.
class MachineView : public QWidget {
    Q_OBJECT
public:
    explicit MachineView(QWidget *parent = nullptr);
    ~MachineView() override;

    // The machine to show; nullptr shows nothing. Setting the same machine again changes nothing.
    void setVirtualMachine(Machine *machine);
    Machine *virtualMachine() const { return m_machine; }

    // The client reading the display (for the console's actions, e.g. Ctrl+Alt+Del).
    VNCClient *client() const { return m_client; }

    // Where the picture is drawn inside the view; empty while there is no picture.
    QRect pictureRect() const;
    // The largest rectangle of `content`'s aspect ratio centred in `area`.
    static QRect aspectFitRect(const QSize &content, const QRect &area);
    // The framebuffer pixel under a point of the view (clamped into the picture).
    QPoint framebufferPoint(const QPointF &viewPoint) const;

    QSize sizeHint() const override { return {1024, 640}; }

Q_SIGNALS:
    // The picture changed (a new frame or none).
    void frameChanged();

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    // Connects to the machine's display when it should be shown and is not yet, disconnects when
    // it should not.
    void updateConnection();
    void sendPointer(const QPointF &position, quint8 buttons);
    static quint8 buttonMask(Qt::MouseButtons buttons);

    QPointer<Machine> m_machine;
    VNCClient *m_client = nullptr;
    QString m_connectedSocket;
};

} // namespace calvora::hypervisor
