#include "browser/schedulereplies.h"
#include "fuzzing.h"

// f=getschd: n records of equal size, n the count of line feeds, none read
// when there are more than maxScheduleLines.
TAVRO_FUZZ(reply)
{
    const Schedule s = readSchedule(reply);
    FUZZ_CHECK(s.rows == int(reply.count('\n')));
    FUZZ_CHECK(s.tooLong == (s.rows > maxScheduleLines));
    FUZZ_CHECK(!(s.tooLong && s.refused));
    FUZZ_CHECK(s.refused || s.tooLong ? s.entries.isEmpty() : s.entries.size() == s.rows);
    for (const ScheduleEntry &e : s.entries)
        FUZZ_CHECK(scheduleCells(e).size() == 3);
}
