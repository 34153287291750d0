/*
 * Checks that readControlWindow reports no reservation exactly when the reply starts with '*'.
 */
#include "browser/browserreplies.h"
#include "fuzzing.h"

// f=cwt: '*' or two integers.
TAVRO_FUZZ(reply)
{
    const ControlWindowReply r = readControlWindow(reply);
    FUZZ_CHECK((r.kind == ControlWindowReply::NoReservation) == reply.startsWith('*'));
}
