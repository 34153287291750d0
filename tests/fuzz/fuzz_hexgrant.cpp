#include "browser/browserreplies.h"
#include "fuzzing.h"

// f=sticket reads its number from the fifth byte, f=ticket from the fourth.
TAVRO_FUZZ(reply)
{
    for (const int offset : {4, 3}) {
        const HexGrant g = readHexGrant(reply, offset);
        FUZZ_CHECK(g.granted == reply.startsWith('+'));
        FUZZ_CHECK(!g.hasNumber || (g.granted && reply.size() > offset));
    }
}
