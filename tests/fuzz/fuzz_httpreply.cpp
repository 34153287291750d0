#include "fuzzing.h"
#include "net/httpreplyreader.h"

// An HTTP/1.x reply as the connection delivers it: the input is cut into
// pieces at the points its first byte chooses, then the server closes.
TAVRO_FUZZ(reply)
{
    if (reply.isEmpty())
        return;
    const int piece = 1 + static_cast<unsigned char>(reply[0]) % 64;
    const QByteArray bytes = reply.mid(1);
    HttpReplyReader reader;
    QByteArray body;
    for (qsizetype at = 0; at < bytes.size(); at += piece)
        reader.feed(bytes.constData() + at, qMin<qsizetype>(piece, bytes.size() - at), body);
    reader.closed();
    FUZZ_CHECK(reader.state() == HttpReplyReader::Complete ||
               reader.state() == HttpReplyReader::Failed);
    // The body is made of the reply's own bytes, never more of them.
    FUZZ_CHECK(body.size() <= bytes.size());
    FUZZ_CHECK(reader.bodyBytes() == body.size());
    FUZZ_CHECK(reader.state() != HttpReplyReader::Complete ||
               (reader.status() >= 100 && reader.status() <= 999));
}
