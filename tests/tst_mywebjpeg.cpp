/*
 * Drives the MyWebJPEG fetcher against a local TestServer and checks which signals it emits, and
 * with which picture, for each mode, status and body. Arrivals records every emitted image and
 * pixmap through lambda connections, and waitFor pumps the event loop until enough have come or
 * kDeadlineMs passes. waitForEnd relies on get() starting a request only once the running transfer
 * has ended, so a new request at the server marks that end. Each test builds its own server and
 * fetcher, so no state passes from one test to the next.
 */
#include "net/mywebjpeg.h"
#include "testmain.h"
#include "testserver.h"
#include "viewtesting.h"

#include <QDeadlineTimer>

namespace {

// A picture of one colour, served as JPEG (after a delay).
TestServer::Reply jpegReply(int w, int h, QColor colour, int delayMs = 0)
{
    // The picture is one colour and encoded at quality 95, so after lossy decoding its centre
    // pixel lies near the original colour; the tests check it with thresholds rather than exact
    // values.
    return TestServer::Reply::jpeg(jpegOf(uniform(QSize(w, h), colour), 95), delayMs);
}

// The two modes that deliver a picture: 1 as an image, 0 as a pixmap.
void addDeliveringModes()
{
    QTest::addColumn<int>("mode");
    // The row values go straight to setMode; the data-driven tests read the delivered picture from
    // images when mode is 1 and from pixmaps otherwise.
    QTest::newRow("image") << 1;
    QTest::newRow("pixmap") << 0;
}

// What a fetcher has delivered, signal by signal. (The signals pass their
// pictures by reference, which QSignalSpy cannot record.)
struct Arrivals
{
    // Appending takes a copy of the implicitly shared picture, so a later change to the fetcher's
    // own picture detaches and leaves the recorded one as it was.
    explicit Arrivals(MyWebJPEG &fetch)
    {
        QObject::connect(&fetch, &MyWebJPEG::newImageAvailable, &fetch,
                         [this](QImage &i) { images << i; });
        QObject::connect(&fetch, &MyWebJPEG::newPixmapAvailable, &fetch,
                         [this](QPixmap &p) { pixmaps << p; });
    }
    // Counts both kinds together, so waitFor does not depend on the mode that delivered.
    int total() const { return int(images.size() + pixmaps.size()); }
    bool waitFor(int n, int timeoutMs = kDeadlineMs) const
    {
        // Events are processed in slices of up to 10 ms until n pictures are in or the deadline
        // passes; the final check counts an arrival from the last slice. A test expecting no
        // arrival, as with !waitFor(2, 350), spends the whole timeout watching.
        QDeadlineTimer deadline(timeoutMs);
        while (total() < n && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return total() >= n;
    }

    QList<QImage> images;
    QList<QPixmap> pixmaps;
};

// Runs the event loop until the fetcher's running transfer has ended (and its
// end been handled): get() starts a new request only after that.
bool waitForEnd(MyWebJPEG &fetch, TestServer &server)
{
    // Success means exactly one request more than before, made by the first get() the fetcher
    // accepted after the old transfer ended.
    const int before = server.requestCount();
    QDeadlineTimer deadline(kDeadlineMs);
    while (!deadline.hasExpired()) {
        // Called again every 20 ms: while the transfer runs the call starts nothing, so the count
        // rises only after it has ended. On success a new transfer to the same address is left
        // running; every caller uses this where that reply also emits nothing.
        fetch.get();
        if (server.waitForRequests(before + 1, 20))
            return true;
    }
    return false;
}

} // namespace

// Each private slot is one QtTest case; a slot ending in _data fills the rows that the slot of the
// same name reads with QFETCH.
class TestMyWebJPEG : public QObject
{
    Q_OBJECT

private slots:
    void imageModeDecodes();
    void pixmapModeDecodes();
    void failedTransferEmitsNothing_data();
    void failedTransferEmitsNothing();
    void undecodableBodyEmitsKeptPicture_data();
    void undecodableBodyEmitsKeptPicture();
    void otherModeEmitsNothing();
    void secondGetWhileRunningGivesOneSignal();
    void modeAtArrivalDecides();
    void newAddressAbandonsRunningFetch();
    void urlKeepsAddress();
};

void TestMyWebJPEG::imageModeDecodes()
{
    TestServer server;
    server.setReply("/a.jpg", jpegReply(64, 48, Qt::red));
    MyWebJPEG fetch;
    Arrivals got(fetch);
    fetch.setUrl(server.url("/a.jpg"));
    fetch.get();
    QVERIFY(got.waitFor(1));
    // Made without setMode, the fetcher delivers as an image and not as a pixmap.
    QCOMPARE(got.images.size(), 1);
    QCOMPARE(got.pixmaps.size(), 0);
    const QImage &received = got.images.first();
    QCOMPARE(received.size(), QSize(64, 48));
    // The centre pixel of the 64 x 48 picture must be red within a margin, because JPEG decoding
    // rarely gives the exact colour back.
    const QColor centre = received.pixelColor(32, 24);
    QVERIFY2(centre.red() > 240 && centre.green() < 16 && centre.blue() < 16,
             qPrintable(centre.name()));
    // Exactly one request, for the path given, reached the server.
    QCOMPARE(server.targets(), QList<QByteArray>{"/a.jpg"});
}

void TestMyWebJPEG::pixmapModeDecodes()
{
    TestServer server;
    server.setReply("/b.jpg", jpegReply(30, 20, Qt::blue));
    MyWebJPEG fetch;
    fetch.setMode(0);
    Arrivals got(fetch);
    // The address goes in as a char pointer, the other setUrl overload; the QByteArray keeps the
    // bytes alive for the call.
    const QByteArray address = server.url("/b.jpg").toUtf8();
    fetch.setUrl(address.constData());
    fetch.get();
    QVERIFY(got.waitFor(1));
    QCOMPARE(got.images.size(), 0);
    QCOMPARE(got.pixmaps.first().size(), QSize(30, 20));
    const QColor centre = got.pixmaps.first().toImage().pixelColor(15, 10);
    QVERIFY2(centre.blue() > 240 && centre.red() < 16, qPrintable(centre.name()));

    // The same address again with get() alone.
    fetch.get();
    QVERIFY(got.waitFor(2));
    // Each get() makes a new request: the second picture comes from the server, not from the first
    // reply.
    QCOMPARE(server.requestCount(), 2);
}

void TestMyWebJPEG::failedTransferEmitsNothing_data()
{
    addDeliveringModes();
}

void TestMyWebJPEG::failedTransferEmitsNothing()
{
    QFETCH(int, mode);
    TestServer server;
    server.setReply("/good.jpg", jpegReply(16, 16, Qt::green));
    // A 404 with a JPEG body: the status decides, not the body.
    TestServer::Reply missing = jpegReply(8, 8, Qt::red);
    missing.status = 404;
    server.setReply("/missing.jpg", missing);

    MyWebJPEG fetch;
    fetch.setMode(mode);
    Arrivals got(fetch);

    fetch.setUrl(server.url("/missing.jpg"));
    fetch.get();
    // Waiting for this first request before waitForEnd makes it part of waitForEnd's before value.
    QVERIFY(server.waitForRequests(1));
    QVERIFY(waitForEnd(fetch, server));
    // Neither the 404 nor the request that waitForEnd left running delivered anything.
    QCOMPARE(got.total(), 0);

    fetch.setUrl(server.url("/good.jpg"));
    fetch.get();
    QVERIFY(got.waitFor(1));

    // A failure after a good picture: still nothing.
    fetch.setUrl(server.url("/missing.jpg"));
    fetch.get();
    // Four requests by now: the first 404, the one from waitForEnd, the good picture and this 404.
    QVERIFY(server.waitForRequests(4));
    QVERIFY(waitForEnd(fetch, server));
    QCOMPARE(got.total(), 1);
    // The single delivery is still the 16 x 16 picture, so the failure did not emit the kept one
    // again.
    const QSize size = mode == 1 ? got.images.first().size() : got.pixmaps.first().size();
    QCOMPARE(size, QSize(16, 16));
}

void TestMyWebJPEG::undecodableBodyEmitsKeptPicture_data()
{
    addDeliveringModes();
}

void TestMyWebJPEG::undecodableBodyEmitsKeptPicture()
{
    QFETCH(int, mode);
    TestServer server;
    // Both bodies are served with a success status, and neither can be decoded as a picture.
    server.setReply("/text", QByteArray("+ this is not a picture\n"));
    server.setReply("/empty", QByteArray());
    server.setReply("/good.jpg", jpegReply(24, 12, Qt::white));

    MyWebJPEG fetch;
    fetch.setMode(mode);
    Arrivals got(fetch);
    // Images first, then pixmaps; in one mode only one list fills, so the result is in arrival
    // order.
    auto sizes = [&] {
        QList<QSize> out;
        for (const QImage &i : std::as_const(got.images))
            out << i.size();
        for (const QPixmap &p : std::as_const(got.pixmaps))
            out << p.size();
        return out;
    };

    // As the first fetch: the null picture (of size 0 x 0).
    fetch.setUrl(server.url("/text"));
    fetch.get();
    QVERIFY(got.waitFor(1));
    QVERIFY(mode == 1 ? got.images.first().isNull() : got.pixmaps.first().isNull());

    fetch.setUrl(server.url("/good.jpg"));
    fetch.get();
    QVERIFY(got.waitFor(2));

    // After a good picture: that picture again, for text and for an empty body.
    fetch.setUrl(server.url("/text"));
    fetch.get();
    QVERIFY(got.waitFor(3));
    fetch.setUrl(server.url("/empty"));
    fetch.get();
    QVERIFY(got.waitFor(4));
    // Traced: text as the first body gives 0 x 0, the JPEG gives 24 x 12, and text and the empty
    // body each give the kept 24 x 12 again, four signals in all.
    QCOMPARE(sizes(), (QList<QSize>{QSize(0, 0), QSize(24, 12), QSize(24, 12), QSize(24, 12)}));
    // All four arrived as the mode's own kind.
    QCOMPARE(mode == 1 ? got.images.size() : got.pixmaps.size(), 4);
}

void TestMyWebJPEG::otherModeEmitsNothing()
{
    TestServer server;
    server.setReply("/c.jpg", jpegReply(8, 8, Qt::gray));
    MyWebJPEG fetch;
    // Mode 2 is neither of the delivering modes: the transfer runs but no signal follows.
    fetch.setMode(2);
    Arrivals got(fetch);
    fetch.setUrl(server.url("/c.jpg"));
    fetch.get();
    QVERIFY(server.waitForRequests(1));
    QVERIFY(waitForEnd(fetch, server));
    QCOMPARE(got.total(), 0);

    // The same fetcher back in mode 1 delivers again.
    fetch.setMode(1);
    fetch.setUrl(server.url("/c.jpg"));
    fetch.get();
    QVERIFY(got.waitFor(1));
    QCOMPARE(got.images.size(), 1);
    QCOMPARE(got.pixmaps.size(), 0);
}

void TestMyWebJPEG::secondGetWhileRunningGivesOneSignal()
{
    TestServer server;
    // A 150 ms delay keeps the transfer running while the later get() calls are made.
    server.setReply("/slow.jpg", jpegReply(8, 8, Qt::yellow, 150));
    MyWebJPEG fetch;
    Arrivals got(fetch);
    fetch.setUrl(server.url("/slow.jpg"));
    fetch.get();
    fetch.get();
    QVERIFY(server.waitForRequests(1));
    // Even once the request is at the server, a further get() starts nothing.
    fetch.get();
    QVERIFY(got.waitFor(1));
    // Watches for 300 ms, past the reply, that no second request comes.
    QVERIFY(!server.waitForRequests(2, 300));
    QCOMPARE(got.total(), 1);
    QCOMPARE(server.requestCount(), 1);
}

void TestMyWebJPEG::modeAtArrivalDecides()
{
    TestServer server;
    server.setReply("/d.jpg", jpegReply(10, 10, Qt::cyan));
    MyWebJPEG fetch;
    Arrivals got(fetch);
    fetch.setUrl(server.url("/d.jpg"));
    fetch.get(); // asked in mode 1
    // Switched after the request but before the reply, and the picture comes as a pixmap: the mode
    // is read when the data arrives, not when get() is called.
    fetch.setMode(0);
    QVERIFY(got.waitFor(1));
    QCOMPARE(got.pixmaps.size(), 1);
    QCOMPARE(got.images.size(), 0);

    fetch.get(); // asked in mode 0
    fetch.setMode(1);
    QVERIFY(got.waitFor(2));
    QCOMPARE(got.pixmaps.size(), 1);
    QCOMPARE(got.images.size(), 1);
}

void TestMyWebJPEG::newAddressAbandonsRunningFetch()
{
    TestServer server;
    // The old reply is delayed 200 ms so that the new address is set while it runs.
    server.setReply("/old.jpg", jpegReply(40, 40, Qt::red, 200));
    server.setReply("/new.jpg", jpegReply(20, 20, Qt::blue));
    MyWebJPEG fetch;
    Arrivals got(fetch);
    fetch.setUrl(server.url("/old.jpg"));
    fetch.get();
    QVERIFY(server.waitForRequests(1));
    fetch.setUrl(server.url("/new.jpg"));
    fetch.get();
    QVERIFY(got.waitFor(1));
    QVERIFY(!got.waitFor(2, 350)); // the old reply would come 200 ms after its request
    // The one picture delivered is the new 20 x 20 one, not the 40 x 40 old one.
    QCOMPARE(got.images.first().size(), QSize(20, 20));
}

void TestMyWebJPEG::urlKeepsAddress()
{
    MyWebJPEG fetch;
    // A fresh fetcher holds an empty address.
    QCOMPARE(fetch.url(), QString());
    // Port 1 on the loopback address is only stored here; no get() is made.
    fetch.setUrl("http://127.0.0.1:1/x/y.jpg");
    QCOMPARE(fetch.url(), QStringLiteral("http://127.0.0.1:1/x/y.jpg"));
    fetch.setUrl(QStringLiteral("http://127.0.0.1:1/z.jpg"));
    QCOMPARE(fetch.url(), QStringLiteral("http://127.0.0.1:1/z.jpg"));
}

// The macro provides main() for the test class; the moc include is needed because a Q_OBJECT class
// is defined in this source file.
TAVRO_TEST_MAIN(TestMyWebJPEG)
#include "tst_mywebjpeg.moc"
