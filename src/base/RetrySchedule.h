#pragma once

#include <QList>
#include <QObject>

class QTimer;

namespace calvora {

// The waits between attempts to reach something again after it was lost: 1, 2, 4, 8 and 15 s, then
// 30 s for every later attempt. It owns the timer: plan() starts the next wait and due() is emitted
// at its end. Once the thing answers again, restart() makes the next wait the first one again.
class RetrySchedule : public QObject {
    Q_OBJECT
public:
    explicit RetrySchedule(QObject *parent = nullptr);
    ~RetrySchedule() override;

    // The waits in order; the last one repeats. Tests use shorter ones; an empty list plans nothing.
    void setDelaysMs(QList<int> delays) { m_delaysMs = std::move(delays); }
    const QList<int> &delaysMs() const { return m_delaysMs; }
    // How many attempts plan() grants after a restart(); -1 (the default) grants any number.
    void setAttemptLimit(int limit) { m_attemptLimit = limit; }
    int attemptLimit() const { return m_attemptLimit; }

    // Starts the next wait; true when one is planned (also one that was already), false when the
    // attempt limit is reached (or there are no waits) and nothing is planned.
    bool plan();
    // Drops a planned wait; the next plan() goes on where the schedule was.
    void cancel();
    // The next plan() starts from the first wait again; a wait already planned goes on.
    void restart();

    bool isPlanned() const;
    // The length of the planned wait, or -1 when none is planned.
    int plannedMs() const;
    // The time left of the planned wait, or -1 when none is planned.
    int remainingMs() const;

Q_SIGNALS:
    // The planned wait has passed: time for the next attempt.
    void due();

private:
    QList<int> m_delaysMs{1000, 2000, 4000, 8000, 15000, 30000};
    int m_attemptLimit = -1;
    int m_attempts = 0;
    QTimer *m_timer = nullptr;
};

} // namespace calvora
