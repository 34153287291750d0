#pragma once

#include <QByteArray>
#include <QtGlobal>

// Reads one HTTP/1.x reply as its bytes arrive: the status line and the header
// lines, then the body by its Content-Length, in chunks (Transfer-Encoding:
// chunked) or up to the close of the connection. Interim replies (1xx) before
// the real one are skipped. The reader holds back only the head, a chunk-size
// line and the trailer (each bounded); body bytes are handed on at once.
//
// A reply that breaks the rules (a status line that is not one, a head larger
// than 64 KB, a length that is not a number or overflows, a chunk that does
// not end where its size says) leaves the reader in Failed, and so does one
// that declares a body, or a chunk, that would take it past maxBodySize.
class HttpReplyReader
{
public:
    enum State
    {
        Head,
        Body,
        Complete,
        Failed
    };

    // The largest head (status line and headers, or a chunked reply's trailer)
    // the reader accepts.
    static constexpr qsizetype maxHeadSize = 64 * 1024;
    // The largest body the client takes: 64 MiB (67,108,864 bytes), far above
    // any reply of the service (a whole-slide picture is a few MB). The reader
    // refuses a declared length beyond it; a body without one is counted by
    // whoever collects it.
    static constexpr qint64 maxBodySize = 64 * 1024 * 1024;

    // Consumes n bytes of the connection and appends the body bytes among them
    // to body. Bytes after the end of the reply are left unread (see
    // surplus()); nothing is read once the reader is Complete or Failed.
    void feed(const char *bytes, qsizetype n, QByteArray &body);

    // The server has closed the connection: a body that runs to the close is
    // complete, anything else still open has failed.
    void closed();

    State state() const { return current; }
    bool anyByteSeen() const { return seen; }
    int status() const { return statusCode; }
    // The length the reply declares with Content-Length, or -1.
    qint64 declaredLength() const { return framing == ByLength ? declared : -1; }
    qint64 bodyBytes() const { return bodySoFar; }
    // The connection may carry another request after this reply.
    bool reusable() const { return current == Complete && keepAlive && !surplusBytes; }

private:
    enum Framing
    {
        NoBody,
        ByLength,
        Chunked,
        UntilClose
    };
    enum ChunkStep
    {
        SizeLine,
        Data,
        DataEnd,
        Trailer
    };

    // Takes bytes into line up to and including a '\n', failing when the line
    // would pass limit; returns how many it took and sets lineDone.
    qsizetype takeLine(const char *bytes, qsizetype n, qsizetype limit);
    bool readHead();
    void fail() { current = Failed; }
    void finish() { current = Complete; }

    State current = Head;
    Framing framing = NoBody;
    ChunkStep chunkStep = SizeLine;
    QByteArray line; // the head, or the chunk line being gathered
    bool lineDone = false;
    bool seen = false;
    bool keepAlive = false;
    bool surplusBytes = false;
    int statusCode = 0;
    qint64 declared = -1;
    qint64 remaining = 0; // of the declared body, or of the current chunk
    qint64 bodySoFar = 0;
    qsizetype trailerSize = 0;
};
