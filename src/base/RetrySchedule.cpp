#include "base/RetrySchedule.h"

#include <QTimer>

#include <algorithm>

namespace calvora {

RetrySchedule::RetrySchedule(QObject *parent) : QObject(parent), m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &RetrySchedule::due);
}

RetrySchedule::~RetrySchedule() = default;

bool RetrySchedule::plan()
{
    if (m_timer->isActive()) {
        return true;
    }
    if (m_delaysMs.isEmpty() || (m_attemptLimit >= 0 && m_attempts >= m_attemptLimit)) {
        return false;
    }
    const int step = std::min<int>(m_attempts, int(m_delaysMs.size()) - 1);
    ++m_attempts;
    m_timer->start(std::max(0, m_delaysMs.at(step)));
    return true;
}

void RetrySchedule::cancel()
{
    m_timer->stop();
}

void RetrySchedule::restart()
{
    m_attempts = 0;
}

bool RetrySchedule::isPlanned() const
{
    return m_timer->isActive();
}

int RetrySchedule::plannedMs() const
{
    return m_timer->isActive() ? m_timer->interval() : -1;
}

int RetrySchedule::remainingMs() const
{
    return m_timer->isActive() ? m_timer->remainingTime() : -1;
}

} // namespace calvora
