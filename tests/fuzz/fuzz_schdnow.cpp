#include "browser/browserreplies.h"
#include "fuzzing.h"

// f=schdnow, and the "Success!" text made from it.
TAVRO_FUZZ(reply)
{
    const ReserveNowReply r = readReserveNow(reply);
    FUZZ_CHECK(r.granted == reply.startsWith('+'));
    if (!r.granted)
        FUZZ_CHECK(r.seconds == 120 && r.nextStart == 0);
    else
        FUZZ_CHECK(!reserveNowSuccessText(r).isEmpty());
}
