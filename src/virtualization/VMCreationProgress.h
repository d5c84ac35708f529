#pragma once

#include <QObject>

#include <memory>

namespace calvora {

class LibvirtTransfer;

// Follows the long part of creating a VM on a libvirt host, the upload of its installation images
// into the host's storage pool, and can stop it. Main thread only; one creation per object.
class VMCreationProgress : public QObject {
    Q_OBJECT
public:
    explicit VMCreationProgress(QObject *parent = nullptr);
    ~VMCreationProgress() override;

    // Stops the creation: an upload under way ends at its next block, and the creation fails as
    // cancelled, leaving nothing behind. Also honoured when it comes after the last byte was sent.
    void cancel();
    bool isCancelled() const;
    qint64 bytesDone() const { return m_done; }
    qint64 bytesTotal() const { return m_total; }

    // The transfer the upload reads its cancel from (used by the manager).
    const std::shared_ptr<LibvirtTransfer> &transfer() const { return m_transfer; }
    // Records what the upload has sent; emits progressChanged when it changed (used by the manager).
    void report(qint64 done, qint64 total);

Q_SIGNALS:
    void progressChanged(qint64 done, qint64 total);

private:
    std::shared_ptr<LibvirtTransfer> m_transfer;
    qint64 m_done = 0;
    qint64 m_total = 0;
};

} // namespace calvora
