#pragma once

#include <QtGlobal>

// The one source of the current time for the client's logic: seconds since
// 1970-01-01 00:00 UTC. Tests may set it so that time can be stepped.
namespace Clock {

qint64 now();

// Sets the time that now() returns; a negative value returns to the real clock.
void setNowForTesting(qint64 secondsSinceEpoch);

// Whole seconds from the local midnight to now().
int secondsSinceLocalMidnight();

} // namespace Clock
