#include "browser/browserreplies.h"
#include "fuzzing.h"

// f=ticket: two exact refusals, or '+' with a hexadecimal ticket.
TAVRO_FUZZ(reply)
{
    const TicketReply r = readTicket(reply);
    FUZZ_CHECK(r.kind != TicketReply::Granted || reply.startsWith('+'));
    FUZZ_CHECK(r.kind == TicketReply::Granted || r.ticket == 0);
}
