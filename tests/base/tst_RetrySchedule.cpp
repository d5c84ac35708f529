#include "TestRegistry.h"

#include "base/RetrySchedule.h"

#include <QSignalSpy>
#include <QTest>

using namespace calvora;

namespace {

// The waits plan() picks for `count` attempts in a row (each wait dropped again before it passes);
// -1 where nothing was planned.
QList<int> plannedWaits(RetrySchedule &schedule, int count)
{
    QList<int> waits;
    for (int i = 0; i < count; ++i) {
        waits << (schedule.plan() ? schedule.plannedMs() : -1);
        schedule.cancel();
    }
    return waits;
}

} // namespace

class RetryScheduleTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // 1, 2, 4, 8, 15 s, then 30 s for ever; a restart begins at 1 s again, and a wait already
    // planned is kept (asking again does not move on).
    void waitsGrowToHalfAMinuteAndStartAgainAfterARestart()
    {
        RetrySchedule schedule;
        QCOMPARE(plannedWaits(schedule, 8), (QList<int>{1000, 2000, 4000, 8000, 15000, 30000, 30000, 30000}));
        schedule.restart();
        QVERIFY(schedule.plan());
        QVERIFY(schedule.plan());
        QCOMPARE(schedule.plannedMs(), 1000);
        QVERIFY(schedule.remainingMs() >= 0);
        schedule.cancel();
        QVERIFY(!schedule.isPlanned());
        QCOMPARE(schedule.plannedMs(), -1);
        QCOMPARE(schedule.remainingMs(), -1);
        QCOMPARE(plannedWaits(schedule, 1), (QList<int>{2000}));
    }

    void anAttemptLimitEndsTheSchedule_data()
    {
        QTest::addColumn<QList<int>>("delays");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QList<int>>("planned");
        QTest::newRow("limit after the list") << QList<int>{10, 20} << 4 << QList<int>{10, 20, 20, 20, -1, -1};
        QTest::newRow("limit inside the list") << QList<int>{10, 20, 30} << 1 << QList<int>{10, -1, -1};
        QTest::newRow("no attempts") << QList<int>{10} << 0 << QList<int>{-1};
        QTest::newRow("no waits") << QList<int>{} << -1 << QList<int>{-1, -1};
    }

    void anAttemptLimitEndsTheSchedule()
    {
        QFETCH(QList<int>, delays);
        QFETCH(int, limit);
        QFETCH(QList<int>, planned);
        RetrySchedule schedule;
        schedule.setDelaysMs(delays);
        schedule.setAttemptLimit(limit);
        QCOMPARE(plannedWaits(schedule, int(planned.size())), planned);
        schedule.restart();
        QCOMPARE(plannedWaits(schedule, 1), planned.mid(0, 1));
    }

    // due() comes once the planned wait has passed, and the schedule is free for the next plan().
    void dueComesWhenThePlannedWaitHasPassed()
    {
        RetrySchedule schedule;
        schedule.setDelaysMs({5, 10});
        QSignalSpy due(&schedule, &RetrySchedule::due);
        QVERIFY(schedule.plan());
        QVERIFY(due.wait(5000));
        QCOMPARE(due.size(), 1);
        QVERIFY(!schedule.isPlanned());
        QVERIFY(schedule.plan());
        QCOMPARE(schedule.plannedMs(), 10);
    }
};

CALVORA_TEST(RetryScheduleTest);
#include "tst_RetrySchedule.moc"
