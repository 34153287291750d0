#include "net/httpconnection.h"
#include "net/myhttp.h"
#include "testmain.h"

#include <QEventLoop>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <functional>
#include <memory>

namespace {

constexpr int kWaitMs = kDeadlineMs;

// A server on 127.0.0.1 that answers each request with bytes written as they
// stand, so that replies the tests' HTTP/1.0 server never sends (kept-alive
// connections, chunks, interim replies, broken framing) can be scripted. It
// records every request with the number of the connection it came on.
class RawServer : public QObject
{
public:
    struct Answer
    {
        QByteArray bytes;
        bool close = false; // close the connection after the bytes
    };
    struct Request
    {
        int connection;
        QByteArray line;
        QByteArray head;
    };
    using Script = std::function<Answer(const QByteArray &target)>;

    explicit RawServer(Script script) : script(std::move(script))
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                const int number = ++connections;
                sockets << socket;
                connect(socket, &QTcpSocket::readyRead, this,
                        [this, socket, number] { serve(socket, number); });
            }
        });
    }

    QString url(const QByteArray &target) const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()) +
               QString::fromLatin1(target);
    }

    // Closes every connection the server holds, as a server does with idle
    // ones after its keep-alive time.
    void closeIdleConnections()
    {
        for (QTcpSocket *socket : std::as_const(sockets))
            if (socket)
                socket->disconnectFromHost();
    }

    // The server's end of the n-th connection (from 1), while it is open.
    QTcpSocket *socket(int n) const { return sockets.value(n - 1); }

    int connections = 0;
    QList<Request> requests;

private:
    void serve(QTcpSocket *socket, int number)
    {
        QByteArray &input = pending[socket];
        input += socket->readAll();
        for (qsizetype end; (end = input.indexOf("\r\n\r\n")) >= 0;) {
            const QByteArray head = input.left(end);
            input.remove(0, end + 4);
            const QByteArray line = head.left(head.indexOf("\r\n"));
            requests << Request{number, line, head};
            const Answer answer = script(line.split(' ').value(1));
            socket->write(answer.bytes);
            socket->flush();
            if (answer.close) {
                socket->disconnectFromHost();
                return;
            }
        }
    }

    Script script;
    QTcpServer server;
    QList<QPointer<QTcpSocket>> sockets;
    QHash<QTcpSocket *, QByteArray> pending;
};

QByteArray kept(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
           body;
}

// A request object's last result as "ok [body]" or "failed [body]".
QString result(const MyHTTP &http)
{
    return QStringLiteral("%1 [%2]").arg(http.succeeded() ? "ok" : "failed",
                                         QString::fromLatin1(http.data(), http.length()));
}

// One request object's transfer of an address: its result as "ok [body]" or
// "failed [body]".
QString fetch(MyHTTP &http, const QString &address)
{
    QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
    http.setUrl(address);
    http.get();
    if (!spy.wait(kWaitMs) && spy.isEmpty())
        return QStringLiteral("no answer");
    return result(http);
}

// What the server does while a reply handler runs its loop.
enum class Meanwhile
{
    Nothing,
    ServerCloses, // the server closes the connection that brought the reply
    LateReply     // ... or sends an unasked-for reply on it
};

// Runs a nested event loop, as a message box's exec() does, until the
// condition holds (checked every few milliseconds) or the wait is up.
void runLoopUntil(const std::function<bool()> &condition)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    poll.start(2);
    QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

Q_DECLARE_METATYPE(Meanwhile)

class TestHttpConnection : public QObject
{
    Q_OBJECT

private slots:
    void chainReusesOneConnection();
    void connectionNotKeptWhenTheReplySaysSo_data();
    void connectionNotKeptWhenTheReplySaysSo();
    void idleConnectionClosedByTheServer();
    void keptConnectionClosedAsTheRequestGoesOut();
    void newConnectionClosedWithoutAnswerFails();
    void busyObjectsUseConnectionsOfTheirOwn();
    void loopInsideAReplyHandler_data();
    void loopInsideAReplyHandler();
    void lateBytesAreNeverAReply_data();
    void lateBytesAreNeverAReply();
    void replies_data();
    void replies();
    void chunksAcrossReadsAndNoProgress();
    void hostileHeadClosesTheConnection();
};

// Every query of a chain started from done() goes out on the same connection,
// with the headers of a kept-alive HTTP/1.1 request.
void TestHttpConnection::chainReusesOneConnection()
{
    RawServer server([](const QByteArray &target) { return RawServer::Answer{kept(target)}; });
    MyHTTP http;
    QByteArrayList bodies;
    connect(&http, qOverload<>(&MyHTTP::done), this, [&] {
        bodies << QByteArray(http.data(), http.length());
        if (bodies.size() < 5) {
            http.setUrl(server.url("/q?n=" + QByteArray::number(bodies.size())));
            http.get();
        }
    });
    http.setUrl(server.url("/q?n=0"));
    http.get();
    QTRY_COMPARE_WITH_TIMEOUT(bodies.size(), 5, kWaitMs);
    QCOMPARE(bodies, (QByteArrayList{"/q?n=0", "/q?n=1", "/q?n=2", "/q?n=3", "/q?n=4"}));
    QCOMPARE(server.connections, 1);
    QCOMPARE(server.requests.size(), 5);
    const QByteArray head = server.requests.last().head;
    QVERIFY2(head.startsWith("GET /q?n=4 HTTP/1.1\r\n"), head);
    QVERIFY2(head.contains("\r\nConnection: keep-alive"), head);
    QVERIFY2(head.contains("\r\nHost: 127.0.0.1:"), head);
}

void TestHttpConnection::connectionNotKeptWhenTheReplySaysSo_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("Connection: close")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    QTest::newRow("HTTP/1.0") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    QTest::newRow("more bytes than the reply")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokextra");
}

// A reply that does not leave the connection fit for another request: the
// next request opens a new one (the server here keeps the old one open).
void TestHttpConnection::connectionNotKeptWhenTheReplySaysSo()
{
    QFETCH(QByteArray, reply);
    RawServer server([&](const QByteArray &) { return RawServer::Answer{reply}; });
    MyHTTP http;
    QCOMPARE(fetch(http, server.url("/a")), QStringLiteral("ok [ok]"));
    QCOMPARE(fetch(http, server.url("/b")), QStringLiteral("ok [ok]"));
    QCOMPARE(server.connections, 2);
    QCOMPARE(server.requests.size(), 2);
}

// An idle connection the server closes is noticed and dropped; the next
// request goes out once, on a new connection.
void TestHttpConnection::idleConnectionClosedByTheServer()
{
    RawServer server([](const QByteArray &target) { return RawServer::Answer{kept(target)}; });
    MyHTTP http;
    QCOMPARE(fetch(http, server.url("/a")), QStringLiteral("ok [/a]"));
    server.closeIdleConnections();
    QTest::qWait(50);
    QCOMPARE(fetch(http, server.url("/b")), QStringLiteral("ok [/b]"));
    QCOMPARE(server.connections, 2);
    QCOMPARE(server.requests.size(), 2);
}

// The server closes a kept connection just as the next request arrives on it,
// without answering: the request goes once more on a new connection, and the
// owner sees one successful transfer.
void TestHttpConnection::keptConnectionClosedAsTheRequestGoesOut()
{
    int calls = 0;
    RawServer server([&](const QByteArray &target) {
        if (++calls == 2)
            return RawServer::Answer{QByteArray(), true};
        return RawServer::Answer{kept(target)};
    });
    MyHTTP http;
    QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
    QCOMPARE(fetch(http, server.url("/a")), QStringLiteral("ok [/a]"));
    QCOMPARE(fetch(http, server.url("/b")), QStringLiteral("ok [/b]"));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(server.connections, 2);
    QCOMPARE(server.requests.size(), 3);
    QCOMPARE(server.requests[1].connection, 1);
    QCOMPARE(server.requests[2].connection, 2);
    QCOMPARE(server.requests[2].line, QByteArray("GET /b HTTP/1.1"));
}

// On a connection that has just been made, a close without answer is a
// failure, reported once; the request is not sent again.
void TestHttpConnection::newConnectionClosedWithoutAnswerFails()
{
    RawServer server([](const QByteArray &) { return RawServer::Answer{QByteArray(), true}; });
    MyHTTP http;
    QSignalSpy spy(&http, qOverload<>(&MyHTTP::done));
    QCOMPARE(fetch(http, server.url("/a")), QStringLiteral("failed []"));
    QTest::qWait(50);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(server.requests.size(), 1);

    // The same after a kept connection broke: the second attempt is the last.
    int calls = 0;
    RawServer flaky([&](const QByteArray &target) {
        return ++calls == 1 ? RawServer::Answer{kept(target)}
                            : RawServer::Answer{QByteArray(), true};
    });
    QCOMPARE(fetch(http, flaky.url("/a")), QStringLiteral("ok [/a]"));
    QCOMPARE(fetch(http, flaky.url("/b")), QStringLiteral("failed []"));
    QCOMPARE(flaky.requests.size(), 3);
}

// Two objects with transfers out at once never share a connection; both
// connections are then kept for later requests.
void TestHttpConnection::busyObjectsUseConnectionsOfTheirOwn()
{
    RawServer server([](const QByteArray &target) { return RawServer::Answer{kept(target)}; });
    MyHTTP first;
    MyHTTP second;
    QSignalSpy firstDone(&first, qOverload<>(&MyHTTP::done));
    QSignalSpy secondDone(&second, qOverload<>(&MyHTTP::done));
    first.setUrl(server.url("/one"));
    second.setUrl(server.url("/two"));
    first.get();
    second.get();
    QTRY_VERIFY_WITH_TIMEOUT(firstDone.count() == 1 && secondDone.count() == 1, kWaitMs);
    QCOMPARE(QByteArray(first.data()), QByteArray("/one"));
    QCOMPARE(QByteArray(second.data()), QByteArray("/two"));
    QCOMPARE(server.connections, 2);

    QCOMPARE(fetch(first, server.url("/three")), QStringLiteral("ok [/three]"));
    QCOMPARE(fetch(second, server.url("/four")), QStringLiteral("ok [/four]"));
    QCOMPARE(server.connections, 2);
}

void TestHttpConnection::loopInsideAReplyHandler_data()
{
    QTest::addColumn<Meanwhile>("meanwhile");
    QTest::newRow("another object asks") << Meanwhile::Nothing;
    QTest::newRow("the server closes the connection") << Meanwhile::ServerCloses;
    QTest::newRow("the server sends a late reply") << Meanwhile::LateReply;
}

// A reply handler runs a nested event loop, as a message box does, and
// another request object asks the same server meanwhile: its reply arrives
// while the loop runs. Whatever the server does meanwhile with the connection
// that brought the first reply, that connection is not deleted while its
// handler is still on the stack, and later requests each get their own reply.
void TestHttpConnection::loopInsideAReplyHandler()
{
    QFETCH(Meanwhile, meanwhile);
    RawServer server([](const QByteArray &target) { return RawServer::Answer{kept(target)}; });
    MyHTTP first;
    MyHTTP other;
    QString otherInLoop;
    QPointer<HttpConnection> replying;
    bool aliveAfterLoop = false;
    bool closeSeen = false;
    bool handled = false;
    connect(&first, qOverload<>(&MyHTTP::done), this, [&] {
        if (std::exchange(handled, true))
            return;
        QTcpSocket *serverEnd = server.socket(1);
        QVERIFY(serverEnd);
        if (meanwhile == Meanwhile::ServerCloses)
            serverEnd->disconnectFromHost();
        if (meanwhile == Meanwhile::LateReply) {
            serverEnd->write(kept("late"));
            serverEnd->flush();
        }
        // The connection that brought the reply: its signal is on the stack.
        const QList<HttpConnection *> connections = qApp->findChildren<HttpConnection *>();
        QCOMPARE(connections.size(), 1);
        replying = connections.first();
        QSignalSpy otherDone(&other, qOverload<>(&MyHTTP::done));
        other.setUrl(server.url("/two"));
        other.get();
        runLoopUntil([&] {
            // The client has let go of the connection the server closed.
            closeSeen = serverEnd->state() == QAbstractSocket::UnconnectedState;
            return !otherDone.isEmpty() &&
                   (meanwhile != Meanwhile::ServerCloses || closeSeen);
        });
        otherInLoop = otherDone.isEmpty() ? QStringLiteral("no answer") : result(other);
        aliveAfterLoop = bool(replying);
    });
    QCOMPARE(fetch(first, server.url("/one")), QStringLiteral("ok [/one]"));
    QVERIFY(handled);
    QCOMPARE(otherInLoop, QStringLiteral("ok [/two]"));
    QVERIFY(aliveAfterLoop);
    if (meanwhile == Meanwhile::ServerCloses) {
        QVERIFY(closeSeen);
        QTRY_VERIFY_WITH_TIMEOUT(!replying, kWaitMs); // deleted once its handlers returned
    }

    QCOMPARE(fetch(first, server.url("/three")), QStringLiteral("ok [/three]"));
    QCOMPARE(fetch(other, server.url("/four")), QStringLiteral("ok [/four]"));
    QCOMPARE(fetch(first, server.url("/five")), QStringLiteral("ok [/five]"));
}

void TestHttpConnection::lateBytesAreNeverAReply_data()
{
    QTest::addColumn<QByteArray>("late");
    QTest::newRow("a second reply") << kept("late");
    QTest::newRow("a body longer than its length") << QByteArray("surplus");
    QTest::newRow("the server's close") << QByteArray();
}

// The server sends more after a complete reply on a kept-alive connection, in
// a later segment, and the next request is asked for before the client has
// had a pass of its event loop: that request and the one after each get
// their own reply, on a new connection.
void TestHttpConnection::lateBytesAreNeverAReply()
{
    QFETCH(QByteArray, late);
    RawServer server([](const QByteArray &target) { return RawServer::Answer{kept(target)}; });
    MyHTTP http;
    QCOMPARE(fetch(http, server.url("/a")), QStringLiteral("ok [/a]"));
    QTcpSocket *serverEnd = server.socket(1);
    QVERIFY(serverEnd);
    if (late.isEmpty()) {
        serverEnd->disconnectFromHost();
    } else {
        serverEnd->write(late);
        serverEnd->flush();
    }
    // Long enough for the bytes to reach the client's side of the connection.
    QThread::msleep(20);
    QCOMPARE(fetch(http, server.url("/b")), QStringLiteral("ok [/b]"));
    QCOMPARE(fetch(http, server.url("/c")), QStringLiteral("ok [/c]"));
    QCOMPARE(server.connections, 2);
    QCOMPARE(server.requests.size(), 3);
    QCOMPARE(server.requests[1].connection, 2);
}

void TestHttpConnection::replies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("close");
    QTest::addColumn<QString>("result");
    QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                           "4\r\n+OK \r\n3;x=y\r\n1 2\r\n0\r\n\r\n")
                             << false << "ok [+OK 1 2]";
    QTest::newRow("interim reply first")
        << QByteArray(
               "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n+OK")
        << false << "ok [+OK]";
    QTest::newRow("body up to the close")
        << QByteArray("HTTP/1.1 200 OK\r\n\r\nall of it") << true << "ok [all of it]";
    QTest::newRow("error page kept")
        << QByteArray("HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy") << false
        << "failed [busy]";
    QTest::newRow("redirect not followed")
        << QByteArray("HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 5\r\n\r\nmoved")
        << false << "ok [moved]";
    QTest::newRow("chunked cut off")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "4\r\n+OK \r\n")
        << true << "failed [+OK ]";
    QTest::newRow("length that overflows")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551617\r\n\r\nx") << false
        << "failed []";
    QTest::newRow("negative chunk size")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-4\r\n+OK \r\n")
        << false << "failed []";
    QTest::newRow("not HTTP at all") << QByteArray("+OK 1 2 3\n") << true << "failed []";
}

void TestHttpConnection::replies()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, close);
    QFETCH(QString, result);
    RawServer server([&](const QByteArray &) { return RawServer::Answer{reply, close}; });
    MyHTTP http;
    QCOMPARE(fetch(http, server.url("/a")), result);
    QCOMPARE(server.requests.size(), 1);
}

// A chunked reply whose pieces come in separate reads is collected whole;
// it declares no length, so no progress is reported.
void TestHttpConnection::chunksAcrossReadsAndNoProgress()
{
    RawServer server([](const QByteArray &) {
        return RawServer::Answer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"};
    });
    MyHTTP http;
    QSignalSpy done(&http, qOverload<>(&MyHTTP::done));
    QSignalSpy progress(&http, &MyHTTP::progress);
    http.setUrl(server.url("/a"));
    http.get();
    QTRY_COMPARE_WITH_TIMEOUT(http.length(), 3, kWaitMs);
    QTcpSocket *socket = server.socket(1);
    QVERIFY(socket);
    const QByteArrayList pieces{"lo\r", "\n6\r\n wor", "ld\r\n0\r", "\n\r\n"};
    for (const QByteArray &piece : pieces) {
        QTest::qWait(20);
        QCOMPARE(done.count(), 0);
        socket->write(piece);
        socket->flush();
    }
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, kWaitMs);
    QVERIFY(http.succeeded());
    QCOMPARE(QByteArray(http.data(), http.length()), QByteArray("hello world"));
    QCOMPARE(progress.count(), 0);
}

// A server that sends header lines without end is given up on once the head
// passes its bound, and the connection is closed.
void TestHttpConnection::hostileHeadClosesTheConnection()
{
    const QByteArray line = "X-Filler: " + QByteArray(1000, 'a') + "\r\n";
    RawServer server([&](const QByteArray &) {
        QByteArray endless = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < 100; ++i)
            endless += line;
        return RawServer::Answer{endless};
    });
    MyHTTP http;
    QCOMPARE(fetch(http, server.url("/a")), QStringLiteral("failed []"));
    QTcpSocket *socket = server.socket(1);
    QVERIFY(socket);
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, kWaitMs);
}

TAVRO_TEST_MAIN(TestHttpConnection)
#include "tst_httpconnection.moc"
