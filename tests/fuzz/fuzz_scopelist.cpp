/*
 * Feeds any bytes to readScopeList and checks its bounds: the banner is no longer than the reply,
 * and each name stays within 79 characters.
 */
#include "browser/browserreplies.h"
#include "fuzzing.h"

// f=i: the banner and the microscope entries.
TAVRO_FUZZ(reply)
{
    const ScopeList list = readScopeList(reply);
    FUZZ_CHECK(list.banner.size() <= reply.size());
    // At most one microscope entry for each '$' or '#' byte in the reply.
    FUZZ_CHECK(list.scopes.size() <= reply.count('$') + reply.count('#'));
    for (const ScopeInfo &s : list.scopes) {
        FUZZ_CHECK(s.name.size() <= 79);
        for (const QString &slide : s.slides)
            FUZZ_CHECK(!slide.isEmpty() && slide.size() <= 79);
    }
}
