#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QCoroTask>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

// Runs a coroutine to its end on the current (main) thread, spinning the event loop meanwhile.
// QCoro::waitFor does not re-throw in QCoro 0.8, so the result or exception is stored here.
namespace calvora::test {

template <typename T>
struct AsyncOutcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;

    // The exception's what() text, or an empty string when it finished without one.
    std::string errorText() const
    {
        if (!error) {
            return {};
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            return e.what();
        } catch (...) {
            return "unknown exception";
        }
    }
};

template <>
struct AsyncOutcome<void> {
    std::exception_ptr error;
    bool finished = false;

    std::string errorText() const
    {
        if (!error) {
            return {};
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            return e.what();
        } catch (...) {
            return "unknown exception";
        }
    }
};

namespace detail {
template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, AsyncOutcome<T> *outcome)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            outcome->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->finished = true;
}
} // namespace detail

// Drives the task until it finishes or the timeout passes (finished == false then).
template <typename T>
AsyncOutcome<T> runAsync(QCoro::Task<T> task, int timeoutMs = 60000)
{
    AsyncOutcome<T> outcome;
    auto runner = detail::capture<T>(std::move(task), &outcome);
    QDeadlineTimer deadline(timeoutMs);
    while (!outcome.finished && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return outcome;
}

// Spins the event loop until the predicate holds or the timeout passes; returns the predicate.
template <typename Predicate>
bool spinUntil(Predicate predicate, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!predicate() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return predicate();
}

// Runs what is already queued on this thread (posted events, zero-delay timers, and what those
// queue in turn) without letting time decide: before a check that a step had no effect, when the
// effect would have been set off on this thread (a click, a key, a signal), every reaction the step
// queued has run by then.
inline void deliverQueuedEvents()
{
    for (int hop = 0; hop < 8; ++hop) {
        // A marker behind everything queued so far.
        bool reached = false;
        QTimer::singleShot(0, [&reached] { reached = true; });
        while (!reached) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace calvora::test

// Passes when an AsyncOutcome finished without an error, else shows the error.
#define QVERIFY_OK(expression)                                                                           \
    do {                                                                                                 \
        const auto outcome_ = (expression);                                                              \
        QVERIFY2(outcome_.finished, "did not finish in time");                                           \
        QVERIFY2(!outcome_.error, outcome_.errorText().c_str());                                         \
    } while (false)
