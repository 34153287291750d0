#pragma once

#include <QtGlobal>

// The one source of the current time for the client's logic: seconds since
// 1970-01-01 00:00 UTC, and the same instant in milliseconds where a second is
// too coarse (the span of a double click). Tests may set it so that time can
// be stepped.
namespace Clock {

qint64 now();
qint64 nowMs();

// Sets the time that now() and nowMs() return; a negative value returns to
// the real clock.
void setNowForTesting(qint64 secondsSinceEpoch);
void setNowMsForTesting(qint64 msecsSinceEpoch);

// Whole seconds from the local midnight to now().
int secondsSinceLocalMidnight();

} // namespace Clock
