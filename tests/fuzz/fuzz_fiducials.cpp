#include "fuzzing.h"
#include "views/slidereaders.h"

// The fiducials file: eight integers and two decimal numbers.
TAVRO_FUZZ(reply)
{
    int converted = -1;
    const FiducialValues v = readFiducials(reply, FiducialValues(), &converted);
    FUZZ_CHECK(converted >= 0 && converted <= 10);
    if (converted < 10)
        FUZZ_CHECK(v.widthMm == 75.67f && v.heightMm == 50.325f);
}
