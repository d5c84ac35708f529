#include "AsyncTest.h"
#include "TestRegistry.h"

#include "base/AsyncWait.h"
#include "base/DiagnosticLogger.h"
#include "host/CalvoraError.h"

#include <QElapsedTimer>
#include <QTest>

using namespace calvora;
using namespace calvora::test;

namespace {

QCoro::Task<> failAfter(int milliseconds, QString text)
{
    co_await delay(milliseconds);
    throw CalvoraError::internalError(text);
}

QCoro::Task<int> answerAfter(int milliseconds)
{
    co_await delay(milliseconds);
    co_return 42;
}

// The same answer, and then `done` set: the moment a detached run of it has ended.
QCoro::Task<> answerThenMark(int milliseconds, bool *done)
{
    co_await answerAfter(milliseconds);
    *done = true;
}

} // namespace

class AsyncWaitTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { DiagnosticLogger::shared().clearForTesting(); }

    void detachedTaskFailuresAreLogged()
    {
        // Nobody awaits these tasks; a failure is still reported, before or after a suspension.
        runDetached(failAfter(0, QStringLiteral("at once")), QStringLiteral("First task"));
        runDetached(failAfter(50, QStringLiteral("later")), QStringLiteral("Second task"));
        bool thirdDone = false;
        runDetached(answerThenMark(10, &thirdDone), QStringLiteral("Third task"));
        QVERIFY(spinUntil([] {
            return DiagnosticLogger::shared().formattedLog().contains("[ERROR] ")
                   && DiagnosticLogger::shared().formattedLog().contains(" Second task: later");
        }));
        QVERIFY(DiagnosticLogger::shared().formattedLog().contains(" First task: at once"));
        // A task that ends well is not logged.
        QVERIFY(spinUntil([&] { return thirdDone; }));
        deliverQueuedEvents();
        QVERIFY(!DiagnosticLogger::shared().formattedLog().contains("Third task"));
    }

    void timeLimitsDoNotEndEarly()
    {
        // A coarse timer may fire 5 % early; a time limit must not.
        for (int round = 0; round < 3; ++round) {
            QElapsedTimer timer;
            timer.start();
            QVERIFY(runAsync(delay(400), 5000).finished);
            QVERIFY2(timer.elapsed() >= 400, qPrintable(QString::number(timer.elapsed())));
        }
    }
};

CALVORA_TEST(AsyncWaitTest);
#include "tst_AsyncWait.moc"
