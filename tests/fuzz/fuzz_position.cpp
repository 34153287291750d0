#include "fuzzing.h"
#include "session/sessionreplies.h"

// The position reply: '+' or '*', three bytes, then "%f %f %f".
TAVRO_FUZZ(reply)
{
    CoordinateTriple previous;
    previous.x = 1;
    previous.y = 2;
    previous.z = 3;
    const PositionReply r = readPositionReply(reply, previous);
    FUZZ_CHECK(r.valuesRead >= 0 && r.valuesRead <= 3);
    FUZZ_CHECK((r.status == PositionReply::Invalid) ==
               !(reply.startsWith('+') || reply.startsWith('*')));
    FUZZ_CHECK(r.valuesRead == 0 || reply.size() > 4);
    // Values not read keep the previous ones.
    FUZZ_CHECK(r.valuesRead >= 3 || r.position.z == 3);
}
