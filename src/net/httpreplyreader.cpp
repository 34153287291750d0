/*
 * Parses an HTTP/1.x reply incrementally: feed() gathers the head into line until its blank line,
 * readHead() picks the framing from status and headers, and the loop in feed() then passes body
 * bytes on by length, by chunk or until the close. Each branch reports how many input bytes it
 * used, so one call can cross from head to body or between chunks. closed() settles a reply that
 * ends with the close; fail() and finish() set the end states that stop all reading.
 */
#include "httpreplyreader.h"

#include <QList>

#include <cstring>

namespace {

// A chunk-size line: the size in hex and perhaps extensions after ';'.
constexpr qsizetype maxChunkLine = 4096;
// Digits a Content-Length or a chunk size may have before it could overflow.
constexpr int maxDecimalDigits = 18;
// 15 hex digits are at most 2^60 - 1 and 18 decimal digits stay below 10^18, so neither loop below
// can overflow a qint64.
constexpr int maxHexDigits = 15;

// Drops one trailing "\n" and then one "\r", so "a\r\n" and "a\n" both become "a".
QByteArray withoutLineEnd(const QByteArray &line)
{
    qsizetype end = line.size();
    if (end > 0 && line[end - 1] == '\n')
        --end;
    if (end > 0 && line[end - 1] == '\r')
        --end;
    return line.left(end);
}

// A decimal count of bytes, or -1 when the text is not one.
qint64 decimalCount(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > maxDecimalDigits)
        return -1;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A hexadecimal chunk size, or -1 when the text is not one.
qint64 hexCount(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > maxHexDigits)
        return -1;
    qint64 value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Where the head's blank line ends in text, searching from "from", or -1.
qsizetype headEnd(const QByteArray &text, qsizetype from)
{
    // Accepts both "\n\n" and "\n\r\n" as the blank line, so heads with bare line feeds are read
    // too; the result is the offset just past it.
    for (qsizetype i = text.indexOf('\n', from); i >= 0; i = text.indexOf('\n', i + 1)) {
        if (i + 1 < text.size() && text[i + 1] == '\n')
            return i + 2;
        if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n')
            return i + 3;
    }
    return -1;
}

} // namespace

void HttpReplyReader::feed(const char *bytes, qsizetype n, QByteArray &body)
{
    if (n > 0)
        seen = true;
    while (n > 0 && (current == Head || current == Body)) {
        qsizetype used = n;
        if (current == Head) {
            // Restarting the search two bytes before the old end finds a blank line split across
            // calls, such as "\r\n\r" followed by "\n".
            const qsizetype from = qMax<qsizetype>(0, line.size() - 2);
            used = qMin(n, maxHeadSize - line.size());
            line.append(bytes, used);
            const qsizetype end = headEnd(line, from);
            // Compares only as many bytes as have come, so a first call holding "HT" passes and
            // the rest is checked later.
            if (std::memcmp(line.constData(), "HTTP/", size_t(qMin<qsizetype>(5, line.size()))) !=
                0) {
                fail(); // not an HTTP reply at all
            } else if (end >= 0) {
                // Hands back the bytes after the blank line: with 10 bytes held, 20 fed and the
                // end at 25, line holds 30 and only 15 count as used, so the other 5 are read as
                // body.
                used -= line.size() - end;
                line.truncate(end);
                // On failure line keeps the head; after an interim reply current is still Head,
                // and the next head starts in an empty line.
                if (readHead())
                    line.clear();
            } else if (line.size() >= maxHeadSize) {
                fail();
            }
        } else if (framing == UntilClose) {
            body.append(bytes, n);
            bodySoFar += n;
        } else if (framing == ByLength || chunkStep == Data) {
            // Takes at most what the length or the chunk still owes; the rest of n goes round the
            // loop again.
            used = qsizetype(qMin<qint64>(n, remaining));
            body.append(bytes, used);
            bodySoFar += used;
            remaining -= used;
            if (remaining == 0) {
                if (framing == ByLength)
                    finish();
                else
                    chunkStep = DataEnd;
            }
        } else {
            // A size line may take 4096 bytes, the break after chunk data only its 2, and the
            // trailer what the head size leaves after the trailer lines so far.
            const qsizetype limit = chunkStep == SizeLine  ? maxChunkLine
                                    : chunkStep == DataEnd ? 2
                                                           : maxHeadSize - trailerSize;
            used = takeLine(bytes, n, limit);
            // A line whose '\n' has not come yet stays in line until a later call completes it.
            if (current == Body && lineDone) {
                const QByteArray text = withoutLineEnd(line);
                trailerSize += chunkStep == Trailer ? line.size() : 0;
                line.clear();
                if (chunkStep == SizeLine) {
                    const qsizetype extensions = text.indexOf(';');
                    const qint64 size =
                        hexCount((extensions < 0 ? text : text.left(extensions)).trimmed());
                    // The bound covers all chunks together: a chunk is refused when it would carry
                    // the body so far past maxBodySize.
                    if (size < 0 || size > maxBodySize - bodySoFar) {
                        fail();
                    } else if (size == 0) {
                        chunkStep = Trailer;
                    } else {
                        remaining = size;
                        chunkStep = Data;
                    }
                } else if (chunkStep == DataEnd) {
                    if (text.isEmpty())
                        chunkStep = SizeLine;
                    else
                        fail();
                } else if (text.isEmpty()) {
                    // Trailer headers are not used; a blank line ends the reply.
                    finish();
                }
            }
        }
        bytes += used;
        n -= used;
    }
    // Bytes after the end belong to no reply and make reusable() false.
    if (n > 0 && current == Complete)
        surplusBytes = true;
}

qsizetype HttpReplyReader::takeLine(const char *bytes, qsizetype n, qsizetype limit)
{
    const void *newline = std::memchr(bytes, '\n', size_t(n));
    const qsizetype take = newline ? static_cast<const char *>(newline) - bytes + 1 : n;
    if (line.size() + take > limit) {
        fail();
        return n;
    }
    line.append(bytes, take);
    lineDone = newline != nullptr;
    return take;
}

bool HttpReplyReader::readHead()
{
    const QList<QByteArray> lines = line.split('\n');
    const QByteArray statusLine = withoutLineEnd(lines.first());
    // "HTTP/1.x 200 OK"
    if (statusLine.size() < 12 || !statusLine.startsWith("HTTP/1.") || statusLine[8] != ' ' ||
        (statusLine.size() > 12 && statusLine[12] != ' ')) {
        fail();
        return false;
    }
    const char minor = statusLine[7];
    const qint64 code = decimalCount(statusLine.mid(9, 3));
    if ((minor != '0' && minor != '1') || code < 100) {
        fail();
        return false;
    }
    if (code < 200) {
        // An interim reply ("100 Continue", "102 Processing") comes before the
        // real one; a change of protocol was never asked for.
        if (code == 101)
            fail();
        return true;
    }
    statusCode = int(code);

    bool closeAsked = false;
    bool lengthSeen = false;
    bool transferCoded = false;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray text = withoutLineEnd(lines[i]);
        const qsizetype colon = text.indexOf(':');
        // Continuation lines starting with space or tab, and lines with no name before ':', are
        // skipped.
        if (text.isEmpty() || text[0] == ' ' || text[0] == '\t' || colon <= 0)
            continue;
        const QByteArray name = text.left(colon).trimmed().toLower();
        const QByteArray value = text.mid(colon + 1).trimmed();
        if (name == "content-length") {
            const qint64 length = decimalCount(value);
            if (length < 0 || length > maxBodySize || (lengthSeen && length != declared)) {
                fail();
                return false;
            }
            declared = length;
            lengthSeen = true;
        } else if (name == "transfer-encoding") {
            transferCoded = true;
            // Only the last coding decides: "gzip, chunked" is chunked, while "chunked, gzip" is
            // read until the close.
            chunked = value.split(',').last().trimmed().toLower() == "chunked";
        } else if (name == "connection") {
            for (const QByteArray &token : value.split(','))
                closeAsked = closeAsked || token.trimmed().toLower() == "close";
        }
    }

    // An HTTP/1.0 server closes after its reply whatever it says.
    keepAlive = minor == '1' && !closeAsked;
    // These codes never carry a body, whatever their headers declare.
    if (statusCode == 204 || statusCode == 304) {
        framing = NoBody;
        finish();
    } else if (transferCoded) {
        framing = chunked ? Chunked : UntilClose;
        // A length beside a transfer coding is a sign of a confused server.
        keepAlive = keepAlive && chunked && !lengthSeen;
        current = Body;
    } else if (lengthSeen) {
        framing = ByLength;
        remaining = declared;
        current = Body;
        if (declared == 0)
            finish();
    } else {
        framing = UntilClose;
        keepAlive = false;
        current = Body;
    }
    return true;
}

void HttpReplyReader::closed()
{
    // Here the close is the reply's end, and it leaves no connection to reuse.
    if (current == Body && framing == UntilClose) {
        keepAlive = false;
        finish();
    } else if (current != Complete) {
        fail();
    }
}
