#include "browser/schedulereplies.h"
#include "fuzzing.h"

// f=schdt: "-C", "-N", other refusals, or a grant with two numbers.
TAVRO_FUZZ(reply)
{
    const TimedReservation r = readTimedReservation(reply);
    FUZZ_CHECK(r.kind != TimedReservation::Overlap || reply.startsWith("-C"));
    FUZZ_CHECK(r.kind != TimedReservation::NotAuthorized || reply.startsWith("-N"));
    FUZZ_CHECK(r.text.size() <= 200);
}
