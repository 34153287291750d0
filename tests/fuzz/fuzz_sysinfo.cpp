#include "fuzzing.h"
#include "session/sessionreplies.h"

// f=d: "%f %f\n", then free text.
TAVRO_FUZZ(reply)
{
    const SystemInfoReply r = readSystemInfo(reply, 0.5f, 0.25f);
    // The text is what follows the first line feed, never more than the reply.
    FUZZ_CHECK(r.text.isEmpty() || r.text.size() < reply.size());
    FUZZ_CHECK(!r.text.isEmpty() <= reply.contains('\n'));
}
