/*
 * Drives MyHTTP against a local TestServer and checks what a caller can observe: the done()
 * signals, busy(), succeeded(), the zero-terminated data() buffer with its length() and
 * bufferCapacity(), progress signals, and the exact request target the server receives. Each test
 * slot gets a fresh server from init(), which also answers /round-trip. roundTrip() runs a full
 * exchange on another MyHTTP so that anything one object had queued has reached the server, and
 * targets() then hides those extra requests. The free helpers replay the buffer growth rule so
 * capacities seen in the tests can be predicted, and pattern() makes bodies whose every prefix can
 * be compared.
 */
#include "net/httpreplyreader.h"
#include "net/myhttp.h"
#include "net/requestaddress.h"
#include "testmain.h"
#include "testserver.h"

#include <QSet>
#include <QSignalSpy>
#include <memory>

namespace {

// Waits use the shared deadline from the test support header. The two tests that watch a body of
// maxBodySize bytes or an endless one use 60000 ms instead.
constexpr int kWaitMs = kDeadlineMs;

// The buffer growth rule: a chunk of n bytes that does not fit together with
// the terminating zero enlarges the buffer to twice its capacity, or to what
// the bytes need when that is more.
int grow(int capacity, int received, int n)
{
    // Worked numbers, starting from 256. A first chunk of 255 needs exactly 256, so it fits. A
    // first chunk of 256 needs 257, so the buffer becomes max(257, 512) = 512. A first chunk of
    // 1000 needs 1001, which beats 512, so the buffer becomes 1001.
    return received + n + 1 > capacity ? qMax(received + n + 1, 2 * capacity) : capacity;
}

// Every capacity the buffer can end with when the given pieces arrive, each
// on its own or merged with its neighbours into one block.
QSet<int> capacitiesForPieces(const QList<int> &pieces)
{
    QSet<int> out;
    // A list of k pieces has k-1 joints between neighbours. Each bit of merged decides whether one
    // joint is fused, so the 2^(k-1) masks cover every way of grouping. Callers must pass at least
    // one piece, since pieces[0] seeds the first block.
    const int joints = int(pieces.size()) - 1;
    for (int merged = 0; merged < (1 << joints); ++merged) {
        QList<int> blocks{pieces[0]};
        for (int i = 1; i < pieces.size(); ++i) {
            // Bit i-1 set means piece i arrived in the same block as the piece before it.
            if (merged & (1 << (i - 1)))
                blocks.last() += pieces[i];
            else
                blocks << pieces[i];
        }
        // Replays grow() from the initial 256-byte buffer. Six single 100-byte pieces stay at 256
        // until 301 > 256 gives 512, then 601 > 512 gives 1024. One merged 600-byte block needs
        // 601, giving max(601, 512) = 601.
        int capacity = 256;
        int received = 0;
        for (const int n : blocks) {
            capacity = grow(capacity, received, n);
            received += n;
        }
        // Many groupings end on the same capacity; the set keeps each value once.
        out.insert(capacity);
    }
    return out;
}

QByteArray pattern(int size)
{
    // Uninitialized skips filling the array, since the loop below writes every byte.
    QByteArray body(size, Qt::Uninitialized);
    // Cycling through the 26 lowercase letters means a missing or shifted byte fails a comparison
    // with body.left(n), and the body never contains a zero byte.
    for (int i = 0; i < size; ++i)
        body[i] = char('a' + i % 26);
    return body;
}

} // namespace

class TestMyHTTP : public QObject
{
    Q_OBJECT

private:
    // Recreated for every test slot by init() and destroyed by cleanup(), so replies, handlers and
    // recorded requests never carry over between tests.
    std::unique_ptr<TestServer> server;

    // Builds the full address of a target on the current server; it may only be called between
    // init() and cleanup().
    QString url(const QByteArray &target) const { return server->url(QString::fromLatin1(target)); }

    // A full exchange on a separate request object: whatever another object
    // had queued before it has gone out by the time it ends.
    void roundTrip()
    {
        // A separate object keeps the round trip out of the signal counts and state of the object
        // under test.
        MyHTTP other;
        QSignalSpy spy(&other, qOverload<>(&MyHTTP::done));
        other.setUrl(url("/round-trip"));
        other.get();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, kWaitMs);
    }

    // Targets the server saw, without the round trips.
    QList<QByteArray> targets() const
    {
        QList<QByteArray> out = server->targets();
        // removeAll drops every /round-trip entry, since one test may call roundTrip() more than
        // once.
        out.removeAll("/round-trip");
        return out;
    }

private slots:
    void init()
    {
        server = std::make_unique<TestServer>();
        // Any test may call roundTrip(), so its target is answered from the start.
        server->setReply("/round-trip", "ok");
    }
    void cleanup() { server.reset(); }

    void initialState()
    {
        MyHTTP http;
        QVERIFY(!http.busy());
        QVERIFY(!http.succeeded());
        QCOMPARE(http.length(), 0);
        // data() is readable before any fetch: it points at an empty, zero-terminated buffer of
        // 256 bytes.
        QCOMPARE(http.data()[0], '\0');
        QCOMPARE(http.bufferCapacity(), 256);
    }

    void bodySizes_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("capacity");
        // Expected capacities follow grow() for a body arriving as one block. 0 and 255 bytes stay
        // in 256. 256 bytes need 257 and double to 512. 1000 bytes need 1001, which is more than
        // the doubled 512.
        QTest::newRow("empty") << 0 << 256;
        QTest::newRow("255 bytes fit with the zero") << 255 << 256;
        QTest::newRow("256 bytes double the buffer") << 256 << 512;
        QTest::newRow("1000 bytes take what they need") << 1000 << 1000 + 1;
    }

    // Each body is sent in one write, so it arrives as one block.
    void bodySizes()
    {
        QFETCH(int, size);
        QFETCH(int, capacity);
        const QByteArray body = pattern(size);
        server->setReply("/page", body);

        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        http.setUrl(url("/page"));
        http.get();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, kWaitMs);

        QVERIFY(http.succeeded());
        QVERIFY(!http.busy());
        QCOMPARE(http.length(), size);
        QCOMPARE(QByteArray(http.data(), http.length()), body);
        // The byte at data()[size] and qstrlen both check the terminator. Because pattern() has no
        // zero bytes, qstrlen stopping at size proves the terminator sits right after the body.
        QCOMPARE(http.data()[size], '\0');
        QCOMPARE(qstrlen(http.data()), uint(size));
        QCOMPARE(http.bufferCapacity(), capacity);
        // One get() sends exactly one request; no retry is made.
        QCOMPARE(server->requestCount(), 1);
    }

    void statuses_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<bool>("success");

        // The success column expects failure only for statuses 400 through 599. The 600 row marks
        // the upper end of that range, and the 3xx rows expect success with their Location header
        // ignored.
        QTest::newRow("200") << 200 << QByteArray("+OK 1 2") << QByteArray() << true;
        QTest::newRow("204 without body") << 204 << QByteArray() << QByteArray() << true;
        QTest::newRow("301 is not followed")
            << 301 << QByteArray("moved") << QByteArray("Location: /elsewhere\r\n") << true;
        QTest::newRow("302 with a body is not followed")
            << 302 << QByteArray("<a href=\"/elsewhere\">here</a>")
            << QByteArray("Location: /elsewhere\r\n") << true;
        QTest::newRow("400") << 400 << QByteArray("bad request") << QByteArray() << false;
        QTest::newRow("401 asking for a login")
            << 401 << QByteArray("<html>Unauthorized</html>")
            << QByteArray("WWW-Authenticate: Basic realm=\"velora\"\r\n") << false;
        QTest::newRow("404 with its page")
            << 404 << QByteArray("<html>Not Found</html>") << QByteArray() << false;
        QTest::newRow("500 with its page")
            << 500 << QByteArray("<html>Internal Server Error</html>") << QByteArray() << false;
        QTest::newRow("599") << 599 << QByteArray("last failure") << QByteArray() << false;
        QTest::newRow("600 is not a failure")
            << 600 << QByteArray("odd status") << QByteArray() << true;
    }

    void statuses()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, headers);
        QFETCH(bool, success);
        TestServer::Reply reply = TestServer::Reply::text(body, status);
        reply.extraHeaders = headers;
        server->setReply("/page", reply);
        // /elsewhere is served only so that a followed redirect would show up in the recorded
        // targets; the last check expects /page alone.
        server->setReply("/elsewhere", "the redirect was followed");

        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        http.setUrl(url("/page"));
        http.get();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, kWaitMs);

        QCOMPARE(http.succeeded(), success);
        QVERIFY(!http.busy());
        QCOMPARE(http.length(), int(body.size()));
        // QByteArray(http.data()) reads up to the first zero, so this also proves the body is
        // terminated right at length().
        QCOMPARE(QByteArray(http.data()), body);
        QCOMPARE(server->targets(), QList<QByteArray>{"/page"});
    }

    void progressAndDeclaredLength_data()
    {
        QTest::addColumn<bool>("declared");
        QTest::newRow("Content-Length") << true;
        QTest::newRow("body up to the close") << false;
    }

    // Progress is reported for a reply that declares its length; a reply that
    // does not is still collected whole.
    void progressAndDeclaredLength()
    {
        QFETCH(bool, declared);
        const QByteArray body = pattern(3000);
        TestServer::Reply reply = TestServer::Reply::text(body);
        // With contentLength false the reply declares no length, and its body runs up to the
        // close.
        reply.contentLength = declared;
        server->setReply("/page", reply);

        MyHTTP http;
        QSignalSpy done(&http, qOverload<>(&MyHTTP::done));
        // The progress spy records every progress emission with its two arguments.
        QSignalSpy progress(&http, &MyHTTP::progress);
        http.setUrl(url("/page"));
        http.get();
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, kWaitMs);

        QVERIFY(http.succeeded());
        QCOMPARE(QByteArray(http.data(), http.length()), body);
        if (!declared) {
            // Without a declared length no total is known, and no progress is emitted at all.
            QCOMPARE(progress.count(), 0);
            return;
        }
        QVERIFY(progress.count() >= 1);
        int last = 0;
        // Each progress signal carries the bytes received so far first and the declared total
        // second. The received count may never go back, and it must end at the full 3000.
        for (const QList<QVariant> &args : progress) {
            QCOMPARE(args.at(1).toInt(), 3000);
            QVERIFY(args.at(0).toInt() >= last);
            last = args.at(0).toInt();
        }
        QCOMPARE(last, 3000);
    }

    void connectionRefused()
    {
        QString address;
        {
            // A server is started only to obtain a local address, then closed before the fetch, so
            // the connection attempt is refused.
            TestServer gone;
            address = gone.url(QStringLiteral("/page"));
            gone.close();
        }
        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        http.setUrl(address);
        http.get();
        // busy() turns true as soon as get() is called, before the connection's outcome is known.
        QVERIFY(http.busy());
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, kWaitMs);
        QVERIFY(!http.succeeded());
        QVERIFY(!http.busy());
        QCOMPARE(http.length(), 0);
        // A failure before any body leaves data() empty and terminated.
        QCOMPARE(http.data()[0], '\0');
    }

    void connectionDroppedMidBody()
    {
        const QByteArray body = pattern(2000);
        TestServer::Reply reply = TestServer::Reply::text(body);
        // DropMidBody ends the reply after the first 1000 of the 2000 bytes, as the comparison
        // below expects.
        reply.fault = TestServer::Reply::DropMidBody;
        server->setReply("/page", reply);

        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        http.setUrl(url("/page"));
        http.get();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, kWaitMs);

        QVERIFY(!http.succeeded());
        QVERIFY(!http.busy());
        // The partial body stays readable after the failure, terminated at its length.
        QCOMPARE(QByteArray(http.data(), http.length()), body.left(1000));
        QCOMPARE(http.data()[http.length()], '\0');
    }

    void bodyBeyondTheLimit_data()
    {
        QTest::addColumn<int>("fault");
        // HugeLength declares a length beyond the limit, so it can be refused up front.
        // EndlessBody only exceeds the limit while the bytes are counted.
        QTest::newRow("declared length beyond the limit") << int(TestServer::Reply::HugeLength);
        QTest::newRow("body that never ends") << int(TestServer::Reply::EndlessBody);
    }

    // A body larger than the limit ends the transfer as failed, a declared
    // one before any of it is taken, a counted one once it would pass the
    // limit; the buffer is given back, and the object works for the next
    // request.
    void bodyBeyondTheLimit()
    {
        QFETCH(int, fault);
        TestServer::Reply endless = TestServer::Reply::text(pattern(1000));
        endless.fault = TestServer::Reply::Fault(fault);
        server->setReply("/endless", endless);
        server->setReply("/page", "fine");

        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        http.setUrl(url("/endless"));
        http.get();
        qint64 longest = 0;
        // A hand-written loop instead of QTRY lets length() be sampled on every pass of the event
        // loop. The longest value seen must never pass maxBodySize.
        QDeadlineTimer deadline(60000);
        while (spy.isEmpty() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            longest = qMax<qint64>(longest, http.length());
        }
        QCOMPARE(spy.count(), 1);
        QVERIFY(!http.succeeded());
        QVERIFY(!http.busy());
        QVERIFY2(longest <= HttpReplyReader::maxBodySize, QByteArray::number(longest));
        // After the failure the body is dropped and the buffer shrinks back to its initial 256
        // bytes.
        QCOMPARE(http.length(), 0);
        QCOMPARE(http.data()[0], '\0');
        QCOMPARE(http.bufferCapacity(), 256);

        // The same object is reused to show the failure left it able to fetch again, with the
        // second done() counted on the same spy.
        http.setUrl(url("/page"));
        http.get();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, kWaitMs);
        QVERIFY(http.succeeded());
        QCOMPARE(QByteArray(http.data()), QByteArray("fine"));
    }

    void bodyOfTheLimitIsWhole_data()
    {
        QTest::addColumn<bool>("declared");
        QTest::newRow("declared length") << true;
        QTest::newRow("body up to the close") << false;
    }

    // The limit itself is still a whole reply.
    void bodyOfTheLimitIsWhole()
    {
        QFETCH(bool, declared);
        // A body of exactly maxBodySize bytes is the boundary that the previous test approached
        // from above.
        const QByteArray body = pattern(int(HttpReplyReader::maxBodySize));
        TestServer::Reply reply = TestServer::Reply::text(body);
        reply.contentLength = declared;
        server->setReply("/page", reply);

        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        http.setUrl(url("/page"));
        http.get();
        // The body is as large as a reply may be, so the wait is 60000 ms.
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 60000);
        QVERIFY(http.succeeded());
        QCOMPARE(qint64(http.length()), HttpReplyReader::maxBodySize);
        // fromRawData wraps the buffer without copying it, which matters for a body this large.
        QVERIFY(QByteArray::fromRawData(http.data(), http.length()) == body);
        // The buffer grows by doubling, but never beyond what the bound needs.
        QVERIFY2(http.bufferCapacity() <= HttpReplyReader::maxBodySize + 1,
                 QByteArray::number(http.bufferCapacity()));
    }

    // A body sent in pieces: every state seen between two passes of the event
    // loop holds the bytes so far, terminated, and the buffer grows exactly
    // when they no longer fit.
    void bodyInSmallChunks()
    {
        // Matches the 100-byte chunks the server writes. The network may merge neighbouring
        // chunks, and capacitiesForPieces() allows for every such merge.
        const QList<int> pieces{100, 100, 100, 100, 100, 100};
        const QByteArray body = pattern(600);
        TestServer::Reply reply = TestServer::Reply::text(body);
        reply.chunkSize = 100;
        // The 30 ms gap between chunks makes separate arrivals on separate passes likely, though
        // not certain.
        reply.chunkDelayMs = 30;
        server->setReply("/page", reply);

        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        http.setUrl(url("/page"));
        http.get();

        int length = 0;
        int capacity = http.bufferCapacity();
        QDeadlineTimer deadline(kWaitMs);
        while (spy.isEmpty() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            // Only passes that changed length() are checked; the other passes just keep pumping
            // the event loop.
            if (http.length() == length)
                continue;
            QVERIFY(http.length() > length);
            QCOMPARE(QByteArray(http.data(), http.length()), body.left(http.length()));
            QCOMPARE(http.data()[http.length()], '\0');
            // The buffer must have grown on this pass exactly when the bytes plus the terminator
            // outgrew the previous capacity. For example, length 300 against capacity 256 requires
            // growth, while length 200 against 256 forbids it.
            QCOMPARE(http.bufferCapacity() > capacity, http.length() + 1 > capacity);
            length = http.length();
            capacity = http.bufferCapacity();
            // The terminator always has room after the bytes.
            QVERIFY(length < capacity);
        }
        QCOMPARE(spy.count(), 1);
        QVERIFY(http.succeeded());
        QCOMPARE(QByteArray(http.data(), http.length()), body);
        // The final capacity depends only on whether the buffer ever reached 512 before the last
        // 600th byte. If it did, 601 > 512 doubles it to 1024. If it was still 256, the result is
        // max(601, 512) = 601.
        QVERIFY2(capacitiesForPieces(pieces).contains(http.bufferCapacity()),
                 QByteArray::number(http.bufferCapacity()));
    }

    // While a transfer runs, get() does nothing; after done() it fetches the
    // same address again, and data() then holds only the new body.
    void getWhileRunningIsIgnoredAndGetAfterDoneFetchesAgain()
    {
        int calls = 0;
        // The handler counts requests. The first gets a 700-byte body and every later one the five
        // bytes "short", each after a 50 ms delay, so the object is still busy when get() is
        // repeated.
        server->setHandler("/page", [&calls](const TestServer::Request &) {
            TestServer::Reply reply =
                TestServer::Reply::text(++calls == 1 ? pattern(700) : QByteArray("short"));
            reply.delayMs = 50;
            return reply;
        });

        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        http.setUrl(url("/page"));
        http.get();
        // A second get() in the same pass, before the request has reached the server, must not
        // start another request.
        http.get();
        QVERIFY(server->waitForRequests(1));
        QVERIFY(http.busy());
        // Still running, so this get() is ignored too; the targets check below allows only two
        // requests in all.
        http.get();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, kWaitMs);
        QCOMPARE(http.length(), 700);
        const int capacity = http.bufferCapacity();
        // 700 bytes in one block need 701 > 256, giving max(701, 512) = 701.
        QCOMPARE(capacity, 700 + 1);

        http.get();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, kWaitMs);
        // The round trip gives any stray request from the ignored get() calls time to reach the
        // server before the targets and signal count are checked.
        roundTrip();
        QCOMPARE(spy.count(), 2);
        QCOMPARE(targets(), (QList<QByteArray>{"/page", "/page"}));
        QVERIFY(http.succeeded());
        QCOMPARE(http.length(), 5);
        QCOMPARE(QByteArray(http.data()), QByteArray("short"));
        // The buffer is not shrunk between successful fetches: the five new bytes reuse the
        // 701-byte buffer.
        QCOMPARE(http.bufferCapacity(), capacity);
    }

    void setUrlWhileRunning_data()
    {
        QTest::addColumn<bool>("partialBody");
        QTest::newRow("no answer yet") << false;
        QTest::newRow("part of the body arrived") << true;
    }

    // A new address ends the running transfer as failed, reported once and
    // before setUrl() returns; the bytes that had arrived stay in data().
    void setUrlWhileRunning()
    {
        QFETCH(bool, partialBody);
        const QByteArray body = pattern(1000);
        TestServer::Reply slow = TestServer::Reply::text(body);
        // Either the body trickles in 100 bytes every 400 ms, or the server never answers. In both
        // cases the transfer is still running when setUrl() is called.
        if (partialBody) {
            slow.chunkSize = 100;
            slow.chunkDelayMs = 400;
        } else {
            slow.fault = TestServer::Reply::NoAnswer;
        }
        server->setReply("/slow", slow);
        server->setReply("/next", "next body");

        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        // Both overloads of done() are spied, to check that each fires once for the abandoned
        // transfer.
        QSignalSpy spyId(&http, qOverload<int>(&MyHTTP::done));
        http.setUrl(url("/slow"));
        http.get();
        QVERIFY(server->waitForRequests(1));
        if (partialBody)
            QTRY_VERIFY_WITH_TIMEOUT(http.length() > 0, kWaitMs);
        QVERIFY(http.busy());
        const QByteArray arrived(http.data(), http.length());

        // Both start true, so only the handler running can clear them.
        bool busyInHandler = true;
        bool succeededInHandler = true;
        // The handler reads the state during the emission itself, proving the object is already
        // idle and marked as failed when done() fires.
        connect(&http, qOverload<>(&MyHTTP::done), this, [&] {
            busyInHandler = http.busy();
            succeededInHandler = http.succeeded();
        });
        http.setUrl(url("/next"));
        // Counted right after setUrl() returns, with no event loop pass in between, so the report
        // must be synchronous.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spyId.count(), 1);
        QVERIFY(!busyInHandler);
        QVERIFY(!succeededInHandler);
        QVERIFY(!http.busy());
        QVERIFY(!http.succeeded());
        QCOMPARE(QByteArray(http.data(), http.length()), arrived);
        QCOMPARE(arrived, body.left(arrived.size()));
        // The arrived bytes are empty exactly when the server never answered.
        QCOMPARE(arrived.isEmpty(), !partialBody);

        http.get();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, kWaitMs);
        QVERIFY(http.succeeded());
        QCOMPARE(QByteArray(http.data()), QByteArray("next body"));
        // After the round trip, no late signal from the abandoned /slow transfer has arrived, and
        // each address was requested once.
        roundTrip();
        QCOMPARE(spy.count(), 2);
        QCOMPARE(targets(), (QList<QByteArray>{"/slow", "/next"}));
    }

    // setUrl() after a get() whose transfer has not begun drops it silently.
    void twoSetUrlAndGetInOnePass()
    {
        server->setReply("/first", "first");
        server->setReply("/second", "second");

        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        http.setUrl(url("/first"));
        http.get();
        // setUrl() right after get(), before the event loop runs, cancels the queued fetch. There
        // is no done() and no request for /first.
        http.setUrl(url("/second"));
        QCOMPARE(spy.count(), 0);
        QVERIFY(!http.busy());
        http.get();
        // This get() starts a fetch of /second, and busy() turns true at once.
        QVERIFY(http.busy());
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, kWaitMs);
        QVERIFY(http.succeeded());
        QCOMPARE(QByteArray(http.data()), QByteArray("second"));

        roundTrip();
        QCOMPARE(spy.count(), 1);
        QCOMPARE(targets(), QList<QByteArray>{"/second"});
    }

    void chainOfThreeFromDone()
    {
        server->setReply("/one", "1");
        server->setReply("/two", "2");
        server->setReply("/three", "3");

        MyHTTP http;
        QByteArrayList bodies;
        QList<bool> results;
        // Each done() records the result and, for the first two, starts the next fetch from inside
        // the handler. A get() called there must make the object busy again at once.
        connect(&http, qOverload<>(&MyHTTP::done), this, [&] {
            results << http.succeeded();
            bodies << QByteArray(http.data());
            if (bodies.size() == 1)
                http.setUrl(url("/two"));
            else if (bodies.size() == 2)
                http.setUrl(url("/three"));
            else
                return;
            http.get();
            QVERIFY(http.busy());
        });
        http.setUrl(url("/one"));
        http.get();
        // The chain runs on its own through the event loop; only the third done() stops it.
        QTRY_COMPARE_WITH_TIMEOUT(bodies.size(), 3, kWaitMs);
        roundTrip();
        QCOMPARE(bodies, (QByteArrayList{"1", "2", "3"}));
        QCOMPARE(results, (QList<bool>{true, true, true}));
        QCOMPARE(targets(), (QList<QByteArray>{"/one", "/two", "/three"}));
        QVERIFY(!http.busy());
    }

    // The failed done() of an abandoned transfer may itself set a new address
    // and fetch it; the address of the setUrl() that abandoned the transfer
    // wins, and nothing of the inner call is fetched or reported.
    void setUrlInsideTheReportOfAnAbort()
    {
        TestServer::Reply hang;
        hang.fault = TestServer::Reply::NoAnswer;
        server->setReply("/hang", hang);
        server->setReply("/inner", "inner");
        server->setReply("/outer", "outer");

        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        http.setUrl(url("/hang"));
        http.get();
        QVERIFY(server->waitForRequests(1));

        int reports = 0;
        // The handler is connected only now, so it runs for the abort report. The counter makes it
        // act only the first time.
        connect(&http, qOverload<>(&MyHTTP::done), this, [&] {
            if (++reports > 1)
                return;
            // This inner setUrl() and get() run while the outer setUrl() is still emitting the
            // abort. They must start no fetch, and their address is replaced by /outer.
            http.setUrl(url("/inner"));
            http.get();
        });
        http.setUrl(url("/outer"));
        QCOMPARE(spy.count(), 1);
        QVERIFY(!http.busy());
        QCOMPARE(http.url(), url("/outer"));

        roundTrip();
        QCOMPARE(spy.count(), 1);
        // Neither /inner nor /outer was requested, because the outer setUrl() leaves the object
        // idle.
        QCOMPARE(targets(), QList<QByteArray>{"/hang"});

        // Only this explicit get() fetches /outer.
        http.get();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, kWaitMs);
        QVERIFY(http.succeeded());
        QCOMPARE(QByteArray(http.data()), QByteArray("outer"));
        roundTrip();
        QCOMPARE(spy.count(), 2);
        QCOMPARE(targets(), (QList<QByteArray>{"/hang", "/outer"}));
    }

    void requestTargetAsBuilt_data()
    {
        QTest::addColumn<QByteArray>("target");
        // Each target is written already percent-encoded, as it must appear on the wire; MyHTTP
        // must neither decode nor re-encode it.
        QTest::newRow("blank") << QByteArray("/cgi-bin/rcgate?f=i&s=a%20b");
        QTest::newRow("ampersand and equals")
            << QByteArray("/cgi-bin/rcgate?f=cwt&s=R%26D%3Dlab&t=5");
        QTest::newRow("slash and question mark in a path")
            << QByteArray("/small_slides/a%2Fb%3Fc.jpg");
        QTest::newRow("slash and question mark in a value")
            << QByteArray("/cgi-bin/rcgate?l=x%2Fy%3Fz&f=i");
        QTest::newRow("UTF-8") << QByteArray("/whole_slides/caf%C3%A9%20%C3%A9t%C3%A9.jpg");
        QTest::newRow("plus and percent") << QByteArray("/cgi-bin/rcgate?l=a%2Bb%25c&f=i");
        QTest::newRow("unreserved, numbers and tokens")
            << QByteArray("/cgi-bin/rcgate?l=A-z.0_9~&f=m&x=-12&auth=1f&rndsd=ff");
        QTest::newRow("bare host") << QByteArray("/");
    }

    // The request line carries the address byte for byte as it was built, and
    // the Host header names the host with its port.
    void requestTargetAsBuilt()
    {
        QFETCH(QByteArray, target);
        server->setReply(target, "+");

        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        // The bare-host row gives the address without any path, so MyHTTP itself must send "/" as
        // the target.
        http.setUrl(target == "/" ? QStringLiteral("http://") + server->host() : url(target));
        http.get();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, kWaitMs);
        QVERIFY(http.succeeded());
        QCOMPARE(server->requestCount(), 1);
        const TestServer::Request request = server->requests().first();
        QCOMPARE(request.target, target);
        // The request line may name either HTTP/1.0 or HTTP/1.1.
        QVERIFY2(request.line.startsWith("GET " + target + " HTTP/1."), request.line);
        QCOMPARE(request.host, server->host().toLatin1());
    }

    void dotSegmentsAreResolved_data()
    {
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<QByteArray>("sent");
        // Resolution touches path segments only. "." is dropped, and ".." removes the segment
        // before it even when that segment is empty. ".." at the root stays at the root, and
        // anything after "?" is left alone.
        QTest::newRow(". then ..") << QByteArray("/a/./b/../c?f=i") << QByteArray("/a/c?f=i");
        QTest::newRow("empty segment before ..") << QByteArray("/a//b/../c") << QByteArray("/a//c");
        QTest::newRow(".. after an empty segment")
            << QByteArray("/a/b//../c") << QByteArray("/a/b/c");
        QTest::newRow("above the root") << QByteArray("/../x.jpg") << QByteArray("/x.jpg");
        QTest::newRow("dots in the query stay")
            << QByteArray("/a/b?x=/../y&z=./") << QByteArray("/a/b?x=/../y&z=./");
    }

    // A path with dot segments goes out resolved, its query as it is.
    void dotSegmentsAreResolved()
    {
        QFETCH(QByteArray, written);
        QFETCH(QByteArray, sent);
        // The reply is registered for the resolved form. The targets check below is what proves
        // the resolution.
        server->setReply(sent, "+");

        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        http.setUrl(url(written));
        http.get();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, kWaitMs);
        QCOMPARE(server->targets(), QList<QByteArray>{sent});
        QVERIFY(http.succeeded());
    }

    // The same through the address helper, with values that need encoding.
    void requestTargetFromRequestAddress()
    {
        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        // raw() appends its value unchanged, while value() percent-encodes it. In the expected
        // target the base string's trailing & joins the first appended pair directly. "+", "=" and
        // "%" in n are encoded, and the auth value's embedded "&rndsd=3f" goes out as an extra
        // pair.
        const QString address =
            RequestAddress(server->host(), QStringLiteral("/cgi-bin/rcgate?l=") +
                                               percentEncode(QStringLiteral("jo bé")) +
                                               QStringLiteral("&s=") +
                                               percentEncode(QStringLiteral("Scope/1?&")) + "&")
                .raw("f", QStringLiteral("m"))
                .raw("x", -250)
                .value("n", QStringLiteral("a+b=c%"))
                .raw("auth", QStringLiteral("7f&rndsd=3f"));
        http.setUrl(address);
        http.get();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, kWaitMs);
        QCOMPARE(server->requestCount(), 1);
        QCOMPARE(server->requests().first().target,
                 QByteArray("/cgi-bin/rcgate?l=jo%20b%C3%A9&s=Scope%2F1%3F%26&f=m&x=-250"
                            "&n=a%2Bb%3Dc%25&auth=7f&rndsd=3f"));
    }

    void destructionIsSilent_data()
    {
        QTest::addColumn<int>("stage");
        QTest::newRow("fetch asked for, not begun") << 0;
        QTest::newRow("waiting for the answer") << 1;
        QTest::newRow("part of the body arrived") << 2;
    }

    void destructionIsSilent()
    {
        QFETCH(int, stage);
        TestServer::Reply reply = TestServer::Reply::text(pattern(1000));
        // Stage 1 keeps the server silent. Stages 0 and 2 trickle the body in 100-byte chunks 400
        // ms apart, so stage 2 can be caught with part of it arrived.
        if (stage == 1) {
            reply.fault = TestServer::Reply::NoAnswer;
        } else {
            reply.chunkSize = 100;
            reply.chunkDelayMs = 400;
        }
        server->setReply("/page", reply);

        int reports = 0;
        auto http = std::make_unique<MyHTTP>();
        // Both overloads count into one variable, so any report at all shows up.
        connect(http.get(), qOverload<>(&MyHTTP::done), this, [&reports] { ++reports; });
        connect(http.get(), qOverload<int>(&MyHTTP::done), this, [&reports] { ++reports; });
        http->setUrl(url("/page"));
        http->get();
        if (stage >= 1)
            QVERIFY(server->waitForRequests(1));
        if (stage == 2)
            QTRY_VERIFY_WITH_TIMEOUT(http->length() > 0, kWaitMs);
        // Destroying the object at any stage must emit neither done() overload.
        http.reset();
        QCOMPARE(reports, 0);

        roundTrip();
        QCOMPARE(reports, 0);
        // In stage 0 the object was destroyed before its queued fetch began, so no request was
        // ever sent.
        QCOMPARE(targets().size(), stage == 0 ? 0 : 1);
    }

    void getBeforeAnyAddressDoesNothing()
    {
        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        // With no address set, get() does not turn busy, does not report, and sends nothing.
        http.get();
        QVERIFY(!http.busy());
        roundTrip();
        QCOMPARE(spy.count(), 0);
        QVERIFY(!http.busy());
        QCOMPARE(targets().size(), 0);
    }

    void busyThroughTheLifeCycle()
    {
        TestServer::Reply reply = TestServer::Reply::text("+done");
        reply.delayMs = 50;
        server->setReply("/page", reply);

        MyHTTP http;
        QStringList events;
        connect(&http, qOverload<int>(&MyHTTP::done), this,
                [&](int id) { events << QStringLiteral("done(%1)").arg(id); });
        connect(&http, qOverload<>(&MyHTTP::done), this, [&] {
            events << QStringLiteral("done() busy=%1 succeeded=%2")
                          .arg(http.busy() ? "true" : "false", http.succeeded() ? "true" : "false");
        });
        QVERIFY(!http.busy());
        http.setUrl(url("/page"));
        QVERIFY(!http.busy());
        QCOMPARE(http.url(), url("/page"));
        http.get();
        QVERIFY(http.busy());
        QVERIFY(server->waitForRequests(1));
        QVERIFY(http.busy());
        QTRY_COMPARE_WITH_TIMEOUT(events.size(), 2, kWaitMs);
        // The int overload fires first, with -1. Then done() runs with the object already idle and
        // succeeded.
        QCOMPARE(events, (QStringList{"done(-1)", "done() busy=false succeeded=true"}));
        QVERIFY(!http.busy());

        // A new address keeps the last result until the next get().
        http.setUrl(url("/other"));
        QVERIFY(!http.busy());
        QVERIFY(http.succeeded());
        QCOMPARE(QByteArray(http.data()), QByteArray("+done"));
        http.get();
        QVERIFY(http.busy());
        // get() clears the previous body at once, before any new answer arrives.
        QCOMPARE(http.length(), 0);
        QCOMPARE(http.data()[0], '\0');
        QTRY_COMPARE_WITH_TIMEOUT(events.size(), 4, kWaitMs);
        // /other has no reply set on the server, and its fetch ends as failed.
        QCOMPARE(events.last(), QStringLiteral("done() busy=false succeeded=false"));
    }

    // There is no time-out of the object's own: a transfer that never ends
    // keeps it busy.
    void noAnswerKeepsBusy()
    {
        TestServer::Reply hang;
        hang.fault = TestServer::Reply::NoAnswer;
        server->setReply("/hang", hang);

        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        http.setUrl(url("/hang"));
        http.get();
        QVERIFY(server->waitForRequests(1));
        // 300 ms of running the event loop passes without a report.
        QTest::qWait(300);
        QVERIFY(http.busy());
        QCOMPARE(spy.count(), 0);
    }

    void addressThatCannotStart_data()
    {
        QTest::addColumn<QString>("address");
        // Each row is either unparsable, has no host, uses a scheme other than http, or has a port
        // outside the valid range.
        QTest::newRow("empty") << QString();
        QTest::newRow("empty host") << QStringLiteral("http:///cgi-bin/rcgate?f=i");
        QTest::newRow("unsupported scheme") << QStringLiteral("gopher://127.0.0.1/x");
        QTest::newRow("local file") << QStringLiteral("file:///etc/hostname");
        QTest::newRow("data") << QStringLiteral("data:,hello");
        QTest::newRow("garbage") << QStringLiteral("not an address at all");
        QTest::newRow("broken host") << QStringLiteral("http://[::1/x");
        QTest::newRow("bad port") << QStringLiteral("http://127.0.0.1:99999/x");
    }

    // Such an address never leaves the object busy: its fetch ends as failed
    // on a later pass of the event loop, and the next address works.
    void addressThatCannotStart()
    {
        QFETCH(QString, address);
        server->setReply("/page", "fine");

        MyHTTP http;
        QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
        http.setUrl(address);
        http.get();
        // No report comes during get() itself; the failure arrives on a later pass, which QTRY
        // lets run.
        QCOMPARE(spy.count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, kWaitMs);
        QVERIFY(!http.busy());
        QVERIFY(!http.succeeded());
        QCOMPARE(http.length(), 0);

        http.setUrl(url("/page"));
        http.get();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, kWaitMs);
        QVERIFY(http.succeeded());
        QCOMPARE(QByteArray(http.data()), QByteArray("fine"));
    }
};

TAVRO_TEST_MAIN(TestMyHTTP)
#include "tst_myhttp.moc"
