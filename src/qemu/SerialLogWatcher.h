#pragma once

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>

namespace calvora {

// Follows a log file that another program appends to (QEMU's serial console file) and hands on its
// lines as they come. Each look reads only what was added since the last one, at most
// maxBytesPerCheck bytes (the rest waits for the next look), so a chatty guest never makes a look
// expensive. A line longer than maxLineLength is handed on cut to that length and the rest of it is
// skipped. A file that became shorter than what was read (QEMU empties it at each start) is read
// again from its beginning; a file that is not there yet is looked for again at the next look.
class SerialLogWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 maxBytesPerCheck = 256 * 1024;
    static constexpr qsizetype maxLineLength = 4096;

    explicit SerialLogWatcher(QObject *parent = nullptr);
    ~SerialLogWatcher() override;

    // Starts following `path` from the beginning of the file, looking every intervalMs.
    void start(const QString &path, int intervalMs = 250);
    // Stops looking; a partial last line is dropped.
    void stop();
    bool isWatching() const { return m_timer.isActive(); }
    // Looks now (also while not started: then it does nothing).
    void checkNow();

    // Bytes taken from the file so far (for tests).
    qint64 offset() const { return m_offset; }

Q_SIGNALS:
    // One complete line, without its "\n" and a "\r" before it.
    void lineRead(const QByteArray &line);

private:
    void takeBytes(const QByteArray &bytes);

    QTimer m_timer;
    QString m_path;
    QFile m_file;
    qint64 m_offset = 0;
    QByteArray m_line;
    bool m_skippingRest = false; // the current line passed maxLineLength
};

} // namespace calvora
