/*
 * Keeps one optional fixed time in milliseconds at file scope; while it is non-negative both
 * readings derive from it, so now() and nowMs() always agree.
 */
#include "clock.h"

#include <QDateTime>

namespace {
qint64 fixedNowMs = -1;
}

qint64 Clock::now()
{
    // Truncating division: a fixed 1999 ms reads as second 1.
    return fixedNowMs >= 0 ? fixedNowMs / 1000 : QDateTime::currentSecsSinceEpoch();
}

qint64 Clock::nowMs()
{
    return fixedNowMs >= 0 ? fixedNowMs : QDateTime::currentMSecsSinceEpoch();
}

void Clock::setNowForTesting(qint64 secondsSinceEpoch)
{
    fixedNowMs = secondsSinceEpoch >= 0 ? secondsSinceEpoch * 1000 : -1;
}

void Clock::setNowMsForTesting(qint64 msecsSinceEpoch)
{
    fixedNowMs = msecsSinceEpoch >= 0 ? msecsSinceEpoch : -1;
}

int Clock::secondsSinceLocalMidnight()
{
    return QDateTime::fromSecsSinceEpoch(now()).time().msecsSinceStartOfDay() / 1000;
}
