#include "clock.h"

#include <QDateTime>

namespace {
qint64 fixedNow = -1;
}

qint64 Clock::now()
{
    return fixedNow >= 0 ? fixedNow : QDateTime::currentSecsSinceEpoch();
}

void Clock::setNowForTesting(qint64 secondsSinceEpoch)
{
    fixedNow = secondsSinceEpoch;
}

int Clock::secondsSinceLocalMidnight()
{
    return QDateTime::fromSecsSinceEpoch(now()).time().msecsSinceStartOfDay() / 1000;
}
