/*
 * Tests the HTTP reply parser on its own, with no socket. Replies are fed in pieces of a chosen
 * size, and the reader's state, status, collected body and reuse verdict are folded into one
 * summary string that is compared with the expected one. A table of replies covers framing by
 * length, by chunks and by close, as well as interim replies, size limits and malformed heads, and
 * each reply is read whole, byte by byte and three bytes at a time. Further tests check the
 * progress counters, the bound on head and trailer size, and that random input ends in Complete or
 * Failed once the close is given.
 */
#include "net/httpreplyreader.h"
#include "testmain.h"

#include <QRandomGenerator>

namespace {

// "state status body reuse", e.g. "complete 200 [hello] keep".
QString summary(const HttpReplyReader &reader, const QByteArray &body)
{
    // The array is indexed by reader.state(), so its order has to match the State values: head,
    // body, complete, failed.
    static const char *const states[] = {"head", "body", "complete", "failed"};
    QString out = QString::fromLatin1(states[reader.state()]);
    // A failed reader shows only "failed", so the expected strings for broken replies do not
    // depend on how much body was handed on before the failure.
    if (reader.state() == HttpReplyReader::Failed)
        return out;
    out += QStringLiteral(" %1 [%2]").arg(reader.status()).arg(QString::fromLatin1(body));
    // A reuse verdict is shown only for a complete reply; a reply still in its head or body has
    // none yet, as in "body 200 [hel]".
    if (reader.state() == HttpReplyReader::Complete)
        out += reader.reusable() ? QStringLiteral(" keep") : QStringLiteral(" close");
    return out;
}

// Feeds the reply in pieces of the given size (0: all at once), then the
// close of the connection when asked.
QString read(const QByteArray &reply, int piece, bool close)
{
    HttpReplyReader reader;
    QByteArray body;
    // For example, a 10-byte reply with piece 3 goes in as 3, 3, 3 and 1 bytes, while piece 0
    // gives one call of 10.
    const qsizetype step = piece > 0 ? piece : qMax<qsizetype>(1, reply.size());
    for (qsizetype at = 0; at < reply.size(); at += step)
        reader.feed(reply.constData() + at, qMin(step, reply.size() - at), body);
    // Replies framed by the close complete only here, and a close in the middle of a head or a
    // declared body turns them into Failed.
    if (close)
        reader.closed();
    return summary(reader, body);
}

} // namespace

class TestHttpReplyReader : public QObject
{
    Q_OBJECT

private slots:
    void replies_data();
    void replies();
    void progressNumbers();
    void boundedHeadAndTrailer();
    void randomBytesNeverBreakTheReader();
};

void TestHttpReplyReader::replies_data()
{
    // reply holds the raw bytes, close says whether the connection ends after them, and expected
    // is the summary string.
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("close");
    QTest::addColumn<QString>("expected");

    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    QTest::newRow("length") << ok + "Content-Length: 5\r\n\r\nhello" << false
                            << "complete 200 [hello] keep";
    QTest::newRow("length, bare line feeds")
        << QByteArray("HTTP/1.1 200 OK\nContent-Length: 2\n\nok") << false
        << "complete 200 [ok] keep";
    QTest::newRow("empty body by length") << ok + "Content-Length: 0\r\n\r\n"
                                          << false << "complete 200 [] keep";
    // The two bytes after the 2-byte body are not read as another reply; they only make the
    // connection unfit for reuse.
    QTest::newRow("bytes after the reply")
        << ok + "Content-Length: 2\r\n\r\nokHTTP/1.1 200" << false << "complete 200 [ok] close";
    // An HTTP/1.0 reply is not kept even when it carries a keep-alive header.
    QTest::newRow("HTTP/1.0 is not kept")
        << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok")
        << false << "complete 200 [ok] close";
    // Connection tokens are matched without regard to case, and close among them wins over
    // Keep-Alive.
    QTest::newRow("Connection: close")
        << ok + "Connection: Keep-Alive, CLOSE\r\nContent-Length: 2\r\n\r\nok" << false
        << "complete 200 [ok] close";
    // A repeated length is accepted when both values agree; differing values fail, as the "two
    // lengths" row shows.
    QTest::newRow("same length twice") << ok + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nok"
                                       << false << "complete 200 [ok] keep";
    QTest::newRow("body cut short") << ok + "Content-Length: 5\r\n\r\nhel" << true << "failed";
    QTest::newRow("body still coming")
        << ok + "Content-Length: 5\r\n\r\nhel" << false << "body 200 [hel]";
    // With neither a length nor chunking, the body runs to the close, so the connection can never
    // be kept.
    QTest::newRow("until close") << ok + "\r\nall of it" << true
                                 << "complete 200 [all of it] close";
    QTest::newRow("until close, still open") << ok + "\r\nall of" << false << "body 200 [all of]";
    // A transfer coding other than chunked is passed on raw and read up to the close.
    QTest::newRow("unknown coding runs to the close")
        << ok + "Transfer-Encoding: gzip\r\n\r\nraw" << true << "complete 200 [raw] close";

    const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    QTest::newRow("chunked") << chunked + "5\r\nhello\r\n6;name=v\r\n world\r\n0\r\n\r\n"
                             << false << "complete 200 [hello world] keep";
    QTest::newRow("chunked, hex sizes and a trailer")
        << chunked + "A \r\n0123456789\r\n0\r\nChecksum: 1\r\n\r\n"
        << false << "complete 200 [0123456789] keep";
    // Chunking wins over a length, but a reply that carries both is not kept.
    QTest::newRow("chunked beside a length")
        << ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"
        << false << "complete 200 [ok] close";
    QTest::newRow("chunked, closed before the last chunk") << chunked + "2\r\nok\r\n"
                                                           << true << "failed";
    QTest::newRow("chunk size not hex") << chunked + "zz\r\n" << false << "failed";
    QTest::newRow("chunk size empty") << chunked + "\r\n" << false << "failed";
    QTest::newRow("chunk size negative") << chunked + "-5\r\nhello\r\n" << false << "failed";
    QTest::newRow("chunk size overflows") << chunked + "10000000000000000\r\n" << false << "failed";
    // The limit is inclusive: a chunk of exactly maxBodySize is accepted and reading goes on,
    // while one byte more fails.
    QTest::newRow("chunk of the whole limit")
        << chunked + QByteArray::number(HttpReplyReader::maxBodySize, 16) + "\r\nstart"
        << false << "body 200 [start]";
    QTest::newRow("chunk beyond the limit")
        << chunked + QByteArray::number(HttpReplyReader::maxBodySize + 1, 16) + "\r\nstart"
        << false << "failed";
    // The limit applies to the body's total: 2 bytes plus maxBodySize - 1 is one byte over.
    QTest::newRow("chunks passing the limit together")
        << chunked + "2\r\nok\r\n" + QByteArray::number(HttpReplyReader::maxBodySize - 1, 16) +
               "\r\n"
        << false << "failed";
    // After the 2 declared bytes the reader expects CRLF, and "ay" in its place fails.
    QTest::newRow("chunk longer than its size") << chunked + "2\r\nokay\r\n0\r\n\r\n"
                                                << false << "failed";

    QTest::newRow("length negative") << ok + "Content-Length: -1\r\n\r\n" << false << "failed";
    QTest::newRow("length not a number") << ok + "Content-Length: 12abc\r\n\r\n"
                                         << false << "failed";
    QTest::newRow("length empty") << ok + "Content-Length: \r\n\r\n" << false << "failed";
    QTest::newRow("length overflows") << ok + "Content-Length: 99999999999999999999\r\n\r\n"
                                      << false << "failed";
    // As with chunks, a length equal to maxBodySize is accepted, and maxBodySize + 1 fails before
    // any body is read.
    QTest::newRow("length of the whole limit")
        << ok + "Content-Length: " + QByteArray::number(HttpReplyReader::maxBodySize) +
               "\r\n\r\nstart"
        << false << "body 200 [start]";
    QTest::newRow("length beyond the limit")
        << ok + "Content-Length: " + QByteArray::number(HttpReplyReader::maxBodySize + 1) +
               "\r\n\r\nstart"
        << false << "failed";
    // A length that parses without overflow but exceeds the limit fails as soon as the head ends.
    QTest::newRow("length of a broken server") << ok + "Content-Length: 999999999999\r\n\r\n"
                                               << false << "failed";
    QTest::newRow("two lengths") << ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nok" << false
                                 << "failed";

    // Interim 1xx replies are dropped together with their headers, and the final reply after them
    // is the one read; 101 is not skipped but fails.
    QTest::newRow("interim replies skipped")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n") + ok +
               "Content-Length: 2\r\n\r\nok"
        << false << "complete 200 [ok] keep";
    QTest::newRow("switching protocols")
        << QByteArray("HTTP/1.1 101 Switching\r\n\r\n") << false << "failed";
    // 204 and 304 replies complete when the head ends, so the 9 bytes that the 304's length
    // announces are never waited for.
    QTest::newRow("204 has no body")
        << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false << "complete 204 [] keep";
    QTest::newRow("304 has no body")
        << QByteArray("HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n") << false
        << "complete 304 [] keep";
    QTest::newRow("error page") << QByteArray(
                                       "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone")
                                << false << "complete 404 [gone] keep";
    // The status must be three digits, with no range check, so 600 is accepted; a missing reason
    // phrase is fine.
    QTest::newRow("status without reason")
        << QByteArray("HTTP/1.1 600\r\nContent-Length: 1\r\n\r\nx") << false
        << "complete 600 [x] keep";

    QTest::newRow("not HTTP") << QByteArray("<html>hello</html>") << false << "failed";
    QTest::newRow("HTTP/2 status line") << QByteArray("HTTP/2 200\r\n\r\n") << false << "failed";
    QTest::newRow("two-digit status") << QByteArray("HTTP/1.1 20 OK\r\n\r\n") << false << "failed";
    QTest::newRow("status with letters")
        << QByteArray("HTTP/1.1 2x0 OK\r\n\r\n") << false << "failed";
    QTest::newRow("closed in the head")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-") << true << "failed";
    // A close with no bytes at all fails rather than completing with an empty reply.
    QTest::newRow("closed with nothing") << QByteArray() << true << "failed";
}

// Every reply reads the same whether it comes in one block or byte by byte.
void TestHttpReplyReader::replies()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, close);
    QFETCH(QString, expected);
    // Checking three piece sizes means the parser has to carry partial lines, sizes and CRLFs
    // across calls.
    QCOMPARE(read(reply, 0, close), expected);
    QCOMPARE(read(reply, 1, close), expected);
    QCOMPARE(read(reply, 3, close), expected);
}

void TestHttpReplyReader::progressNumbers()
{
    HttpReplyReader reader;
    QByteArray body;
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    reader.feed(head.constData(), head.size(), body);
    // After the head alone, declaredLength gives the header's 10 and bodyBytes is 0; bodyBytes
    // then counts the 4 body bytes fed next.
    QVERIFY(reader.anyByteSeen());
    QCOMPARE(reader.declaredLength(), 10);
    QCOMPARE(reader.bodyBytes(), 0);
    reader.feed("0123", 4, body);
    QCOMPARE(reader.bodyBytes(), 4);

    HttpReplyReader chunked;
    const QByteArray reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";
    chunked.feed(reply.constData(), reply.size(), body);
    // A chunked reply declares no length, so declaredLength is -1 while bodyBytes counts the
    // decoded chunk bytes, 3 here.
    QCOMPARE(chunked.declaredLength(), -1);
    QCOMPARE(chunked.bodyBytes(), 3);

    HttpReplyReader fresh;
    QVERIFY(!fresh.anyByteSeen());
}

// A server that never ends its head, or its trailer, is given up at 64 KB,
// and the reader holds no more than that.
void TestHttpReplyReader::boundedHeadAndTrailer()
{
    // Each filler line is 1012 bytes (10 for the name, 1000 letters, 2 for CRLF), so 70 lines pass
    // 64 KB while the 60 lines below, about 60.7 KB, stay under it.
    const QByteArray filler = "X-Filler: " + QByteArray(1000, 'a') + "\r\n";
    QByteArray body;

    HttpReplyReader head;
    QByteArray reply = "HTTP/1.1 200 OK\r\n";
    head.feed(reply.constData(), reply.size(), body);
    // The loop stops as soon as the reader leaves Head, and the check then requires that it left
    // by failing.
    for (int i = 0; i < 70 && head.state() == HttpReplyReader::Head; ++i)
        head.feed(filler.constData(), filler.size(), body);
    QCOMPARE(head.state(), HttpReplyReader::Failed);

    HttpReplyReader trailer;
    reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
    trailer.feed(reply.constData(), reply.size(), body);
    // After "0\r\n" the reader is in the trailer but still reports Body, and the filler trailer
    // lines must make it fail.
    for (int i = 0; i < 70 && trailer.state() == HttpReplyReader::Body; ++i)
        trailer.feed(filler.constData(), filler.size(), body);
    QCOMPARE(trailer.state(), HttpReplyReader::Failed);

    HttpReplyReader sizeLine;
    // "2;" opens a chunk-size line whose extension never ends; it has to fail within ten filler
    // lines, about 10 KB, a tighter bound than the one on the head.
    reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;";
    sizeLine.feed(reply.constData(), reply.size(), body);
    for (int i = 0; i < 10 && sizeLine.state() == HttpReplyReader::Body; ++i)
        sizeLine.feed(filler.constData(), filler.size(), body);
    QCOMPARE(sizeLine.state(), HttpReplyReader::Failed);

    // Just under the bound is fine.
    HttpReplyReader large;
    reply = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 60; ++i)
        reply += filler;
    reply += "Content-Length: 2\r\n\r\nok";
    // The readers above appended to body, so it is emptied before it is compared with "ok".
    body.clear();
    large.feed(reply.constData(), reply.size(), body);
    QCOMPARE(large.state(), HttpReplyReader::Complete);
    QCOMPARE(body, QByteArray("ok"));
}

// Random heads, sizes and bodies: whatever comes, the reader ends in a state,
// never hands on more bytes than it was given, and stops at Failed.
void TestHttpReplyReader::randomBytesNeverBreakTheReader()
{
    // The fixed seed makes every run produce the same 3000 replies, so a failure can be
    // reproduced.
    QRandomGenerator random(20261214);
    const QList<QByteArray> parts{"HTTP/1.1 200 OK\r\n",
                                  "HTTP/1.0 404 X\r\n",
                                  "Content-Length: 7\r\n",
                                  "Content-Length: -",
                                  "Transfer-Encoding: chunked\r\n",
                                  "\r\n",
                                  "\n",
                                  "5\r\n",
                                  "ffffffffffffffff\r\n",
                                  "0\r\n",
                                  "abc",
                                  ";x\r\n",
                                  "HTTP/1.1 100 Continue\r\n\r\n",
                                  "Connection: close\r\n"};
    for (int round = 0; round < 3000; ++round) {
        QByteArray reply;
        const int count = int(random.bounded(1, 12));
        for (int i = 0; i < count; ++i) {
            // One part in four is random noise of 1 to 19 bytes; the other parts are drawn from
            // the list of fragments above.
            if (random.bounded(4) == 0) {
                QByteArray noise(int(random.bounded(1, 20)), Qt::Uninitialized);
                for (char &c : noise)
                    c = char(random.bounded(256));
                reply += noise;
            } else {
                reply += parts[int(random.bounded(int(parts.size())))];
            }
        }
        HttpReplyReader reader;
        QByteArray body;
        // Each round uses a single piece size from 1 to 8 bytes.
        const qsizetype step = qsizetype(random.bounded(1, 9));
        for (qsizetype at = 0; at < reply.size(); at += step)
            reader.feed(reply.constData() + at, qMin(step, reply.size() - at), body);
        // The body holds only bytes taken from the input, and dropped heads and chunk framing make
        // it shorter, never longer.
        QVERIFY(body.size() <= reply.size());
        // Failed has to be final: the close must not turn a failed reader into a complete one.
        const HttpReplyReader::State before = reader.state();
        reader.closed();
        QVERIFY(reader.state() == HttpReplyReader::Complete ||
                reader.state() == HttpReplyReader::Failed);
        if (before == HttpReplyReader::Failed)
            QCOMPARE(reader.state(), HttpReplyReader::Failed);
    }
}

TAVRO_TEST_MAIN(TestHttpReplyReader)
#include "tst_httpreplyreader.moc"
