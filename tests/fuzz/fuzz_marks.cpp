#include "fuzzing.h"
#include "views/slidereaders.h"

// The slide marks: one position for every line.
TAVRO_FUZZ(reply)
{
    const qsizetype lines = reply.count('\n') + (reply.isEmpty() || reply.endsWith('\n') ? 0 : 1);
    FUZZ_CHECK(readSlideMarks(reply).size() == lines);
}
