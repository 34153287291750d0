#include "fuzzing.h"
#include "session/sessionreplies.h"

// f=t: one integer as "%i" reads it.
TAVRO_FUZZ(reply)
{
    const RemainingTimeReply r = readRemainingTime(reply);
    FUZZ_CHECK(r.hasNumber || r.seconds == 0);
}
