// The position chain: while the stage moves, the control window answers
// every '*' position reply with the next position query at once, so the rate
// of positions it handles is the client's own cost per exchange. Measured
// against a server in a thread of its own that answers a move and the
// queries after it with '*' kStars times, then '+':
//
//   SessionChain  the control window itself ("Move", replies read, fields,
//                 previews and video window updated, the next query sent);
//   HttpChain     the request object alone, re-asking from its done();
//   RawClient     a bare socket sending the same GETs, the floor for any
//                 client: on one kept-alive connection where the server
//                 keeps it, on a new connection per GET where it does not.
//
// Two servers: the tests' TestServer (HTTP/1.0, one connection per request)
// and a minimal keep-alive HTTP/1.1 responder written here.
//
// Counters: positions_per_s (wall clock), and the histogram of exchange
// times seen by the server (one query's arrival to the next): median_us,
// p99_us, max_ms, over_10ms, over_40ms (a 40 ms exchange is the signature of
// Nagle's algorithm meeting a delayed ACK).

#include "browser/sessioninfo.h"
#include "net/myhttp.h"
#include "session/session.h"
#include "testserver.h"
#include "views/lowrespreview.h"
#include "views/videowindow.h"
#include "viewtesting.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kStars = 200; // '*' replies per move; each chain handles kStars + 1 positions

const QByteArray kPrefix = "/cgi-bin/rcgate?l=bench&s=Scope&";

// The code of a control request ("w", "m", "p", ...), or empty.
QByteArray codeOf(const QByteArray &target)
{
    const qsizetype f = target.indexOf("&f=");
    if (f < 0)
        return QByteArray();
    const qsizetype end = target.indexOf('&', f + 3);
    return target.mid(f + 3, end < 0 ? -1 : end - f - 3);
}

// The server's side of the chain, shared by both servers; it runs in the
// server's thread and records when each move and query arrives.
class ChainScript
{
public:
    // The body for a request target, with its arrival recorded.
    QByteArray answer(const QByteArray &target)
    {
        const QByteArray code = codeOf(target);
        if (code == "m" || code == "w") {
            QMutexLocker lock(&mutex);
            if (code == "m") {
                starsLeft = kStars;
                chains.emplace_back();
            }
            if (!chains.empty())
                chains.back().push_back(clock.nsecsElapsed());
            ++x;
            const char status = starsLeft > 0 ? '*' : '+';
            if (starsLeft > 0)
                --starsLeft;
            return status + QByteArray("OK ") + QByteArray::number(100000 + x % 1000) +
                   ".000000 300000.000000 12000.000000\n";
        }
        if (code == "d")
            return "0.65 0.65\nBench microscope\n";
        if (code == "t")
            return "6000\n";
        if (code == "p")
            return frame();
        return QByteArray();
    }

    static const QByteArray &frame()
    {
        static const QByteArray jpeg = jpegOf(uniform(QSize(64, 48), Qt::darkCyan), 80);
        return jpeg;
    }

    // Exchange times in microseconds: from each move or query to the next
    // one of the same chain. Clears the record.
    std::vector<double> takeExchangeTimes()
    {
        QMutexLocker lock(&mutex);
        std::vector<double> out;
        for (const auto &chain : chains)
            for (size_t i = 1; i < chain.size(); ++i)
                out.push_back(double(chain[i] - chain[i - 1]) / 1000.0);
        chains.clear();
        return out;
    }

    ChainScript() { clock.start(); }

private:
    QMutex mutex;
    QElapsedTimer clock;
    std::vector<std::vector<qint64>> chains;
    int starsLeft = 0;
    int x = 0;
};

// A minimal HTTP/1.1 server that keeps every connection open and answers
// each request in one write.
class KeepAliveResponder : public QObject
{
public:
    explicit KeepAliveResponder(ChainScript &chain) : script(chain)
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return server.serverPort(); }

private:
    void serve(QTcpSocket *socket)
    {
        QByteArray &input = pending[socket];
        input += socket->readAll();
        for (;;) {
            const qsizetype end = input.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray line = input.left(input.indexOf("\r\n"));
            input.remove(0, end + 4);
            const QByteArray target = line.split(' ').value(1);
            const QByteArray body = script.answer(target);
            const bool jpeg = codeOf(target) == "p";
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: " +
                          QByteArray(jpeg ? "image/jpeg" : "text/plain") + "\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
        }
    }

    ChainScript &script;
    QTcpServer server;
    QHash<QTcpSocket *, QByteArray> pending;
};

// One of the two servers, made, run and destroyed in a thread of its own.
class ServerThread
{
public:
    enum Kind
    {
        Test,
        KeepAlive
    };

    explicit ServerThread(Kind kind)
    {
        thread.start();
        context.moveToThread(&thread);
        QMetaObject::invokeMethod(
            &context,
            [this, kind] {
                if (kind == Test) {
                    auto *test = new TestServer;
                    test->setHandler("/cgi-bin/rcgate", [this](const TestServer::Request &r) {
                        TestServer::Reply reply = TestServer::Reply::text(script.answer(r.target));
                        if (codeOf(r.target) == "p")
                            reply.contentType = "image/jpeg";
                        return reply;
                    });
                    serverPort = test->port();
                    server = test;
                } else {
                    auto *responder = new KeepAliveResponder(script);
                    serverPort = responder->port();
                    server = responder;
                }
            },
            Qt::BlockingQueuedConnection);
    }

    ~ServerThread()
    {
        QThread *home = QThread::currentThread();
        QMetaObject::invokeMethod(
            &context,
            [this, home] {
                delete server;
                context.moveToThread(home);
            },
            Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(serverPort); }
    quint16 port() const { return serverPort; }
    QString url(const QByteArray &code) const
    {
        return QStringLiteral("http://") + host() + QString::fromLatin1(kPrefix) +
               QStringLiteral("f=") + QString::fromLatin1(code) + QStringLiteral("&auth=1f");
    }

    ChainScript script;

private:
    QThread thread;
    QObject context;
    QObject *server = nullptr;
    quint16 serverPort = 0;
};

// Runs the event loop, blocked between events as the program's own loop is,
// until a callback finds the awaited state; false after 30 s.
class Waiter
{
public:
    Waiter()
    {
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, [this] { loop.exit(1); });
    }

    bool until(std::function<bool()> done)
    {
        awaited = std::move(done);
        if (awaited())
            return true;
        limit.start(30000);
        const bool reached = loop.exec() == 0;
        limit.stop();
        return reached;
    }

    // Called by every callback that may have brought the awaited state.
    void poke()
    {
        if (loop.isRunning() && awaited && awaited())
            loop.quit();
    }

private:
    QEventLoop loop;
    QTimer limit;
    std::function<bool()> awaited;
};

Waiter &waiter()
{
    static Waiter w;
    return w;
}

bool runUntil(std::function<bool()> done)
{
    return waiter().until(std::move(done));
}

// One chain per iteration: `start` sends the move; the client's callbacks
// count its positions and poke the waiter. Reports the rate and the
// histogram of exchange times.
struct Chain
{
    std::function<void()> start;
    std::function<bool()> arrived;
    const int &positions;
};

void runChains(benchmark::State &state, ServerThread &server, const Chain &chain)
{
    server.script.takeExchangeTimes();
    qint64 handled = 0;
    QElapsedTimer wall;
    wall.start();
    for (auto _ : state) {
        chain.start();
        if (!runUntil(chain.arrived) || chain.positions != kStars + 1) {
            state.SkipWithError("the chain stopped");
            return;
        }
        handled += chain.positions;
    }
    const double seconds = double(wall.nsecsElapsed()) / 1e9;

    std::vector<double> times = server.script.takeExchangeTimes();
    state.counters["positions_per_s"] = seconds > 0 ? double(handled) / seconds : 0;
    if (times.empty())
        return;
    std::sort(times.begin(), times.end());
    state.counters["exchanges"] = double(times.size());
    state.counters["median_us"] = times[times.size() / 2];
    state.counters["p99_us"] = times[times.size() * 99 / 100];
    state.counters["max_ms"] = times.back() / 1000.0;
    state.counters["over_10ms"] =
        double(times.end() - std::upper_bound(times.begin(), times.end(), 10000.0));
    state.counters["over_40ms"] =
        double(times.end() - std::upper_bound(times.begin(), times.end(), 40000.0));
}

// Each chain benchmark runs against the test server (keepalive:0) and the
// keep-alive responder (keepalive:1).
void againstBothServers(benchmark::internal::Benchmark *b)
{
    b->ArgName("keepalive")
        ->Arg(ServerThread::Test)
        ->Arg(ServerThread::KeepAlive)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// A shown control window begun against the server, counting the positions
// it reports; ready once the opening query's '+' has come.
struct BenchSession
{
    explicit BenchSession(ServerThread &server)
    {
        SessionInfo info;
        info.host = server.host();
        info.scope.name = QStringLiteral("Scope");
        info.login = QStringLiteral("bench");
        info.password = QStringLiteral("secret");
        info.ticket = 0x1f;
        info.fillQueryPrefix();
        session.show();
        session.begin(info);
        QObject::connect(&session, &Session::physicalLocationChanged, &session, [this] {
            ++positions;
            waiter().poke();
        });
        ready = runUntil([this] { return positions > 0; });
    }
    ~BenchSession() { delete session.sessionVideoWindow(); }

    Session session;
    int positions = 0;
    bool ready = false;
};

// The control window sends "Move" and follows the stage until it arrives.
void BM_SessionChain(benchmark::State &state)
{
    ServerThread server(ServerThread::Kind(state.range(0)));
    BenchSession window(server);
    if (!window.ready) {
        state.SkipWithError("the opening position never came");
        return;
    }
    runChains(state, server,
              {[&] {
                   window.positions = 0;
                   window.session.updateVideo();
               },
               [&] { return window.positions == kStars + 1; }, window.positions});
}
BENCHMARK(BM_SessionChain)->Apply(againstBothServers);

// What the window does with one position besides the transfer: the fields,
// the whole-slide preview's rectangle (painted at once) and the video
// window's position, with the paints this leaves pending. The preview shows
// no picture (picture:0), a slide picture of its own size as the simulator
// serves it (picture:1), or a smaller one stretched over it (picture:2).
void BM_PositionShown(benchmark::State &state)
{
    ServerThread server(ServerThread::KeepAlive);
    BenchSession window(server);
    if (!window.ready) {
        state.SkipWithError("the opening position never came");
        return;
    }
    auto *preview = window.session.findChild<LowResPreview *>(QStringLiteral("lowRes"));
    if (state.range(0) > 0 && preview) {
        const QSize size = state.range(0) == 1 ? preview->size() : QSize(200, 133);
        // A JPEG decodes to an opaque 32-bit picture.
        QImage picture = uniform(size, QColor(120, 90, 160)).convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < size.height(); y += 7)
            for (int x = 0; x < size.width(); ++x)
                picture.setPixelColor(x, y, QColor(x % 256, y % 256, 40));
        preview->loadImage(picture);
    }
    CoordinateTriple p = window.session.currentPosition();
    for (auto _ : state) {
        p.x += 10;
        window.session.pointToScreen(p);
        emit window.session.physicalLocationChanged(p);
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_PositionShown)->ArgName("picture")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The request object alone: each '*' reply asks again from inside done().
void BM_HttpChain(benchmark::State &state)
{
    ServerThread server(ServerThread::Kind(state.range(0)));
    const QString move = server.url("m");
    const QString query = server.url("w");
    MyHTTP http;
    bool arrived = false;
    int positions = 0;
    QObject::connect(&http, qOverload<>(&MyHTTP::done), &http, [&] {
        ++positions;
        if (http.succeeded() && http.length() > 0 && http.data()[0] == '*') {
            http.setUrl(query);
            http.get();
        } else {
            arrived = true;
        }
        waiter().poke();
    });
    runChains(state, server,
              {[&] {
                   positions = 0;
                   arrived = false;
                   http.setUrl(move);
                   http.get();
               },
               [&] { return arrived; }, positions});
}
BENCHMARK(BM_HttpChain)->Apply(againstBothServers);

// The toolkit's access manager alone, for where the request object's cost
// lies: each '*' reply's finished() sends the next GET.
void BM_AccessManagerChain(benchmark::State &state)
{
    ServerThread server(ServerThread::Kind(state.range(0)));
    const QUrl move(server.url("m"));
    const QUrl query(server.url("w"));
    QNetworkAccessManager manager;
    bool arrived = false;
    int positions = 0;
    std::function<void(const QUrl &)> send = [&](const QUrl &url) {
        QNetworkReply *reply = manager.get(QNetworkRequest(url));
        QObject::connect(reply, &QNetworkReply::finished, &manager, [&, reply] {
            ++positions;
            const QByteArray body = reply->readAll();
            reply->deleteLater();
            if (body.startsWith('*'))
                send(query);
            else
                arrived = true;
            waiter().poke();
        });
    };
    runChains(state, server,
              {[&] {
                   positions = 0;
                   arrived = false;
                   send(move);
               },
               [&] { return arrived; }, positions});
}
BENCHMARK(BM_AccessManagerChain)->Apply(againstBothServers);

// The floor: a socket sending the same GETs, reading each answer by its
// Content-Length, and sending the next one at once.
class RawClient : public QObject
{
public:
    RawClient(quint16 port, bool reconnect) : serverPort(port), newConnectionEach(reconnect)
    {
        connect(&socket, &QTcpSocket::readyRead, this, &RawClient::read);
        connect(&socket, &QTcpSocket::connected, this, [this] { send(); });
    }

    // Sends the move; the chain has ended when finished().
    void start()
    {
        positions = 0;
        ended = false;
        nextCode = "m";
        exchange();
    }
    bool finished() const { return ended; }

    int positions = 0;

private:
    void exchange()
    {
        input.clear();
        if (socket.state() == QAbstractSocket::ConnectedState && !newConnectionEach) {
            send();
            return;
        }
        socket.abort();
        socket.connectToHost(QHostAddress::LocalHost, serverPort);
    }

    void send()
    {
        socket.write("GET " + kPrefix + "f=" + nextCode +
                     "&auth=1f HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
    }

    void read()
    {
        input += socket.readAll();
        const qsizetype end = input.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const qsizetype at = input.indexOf("Content-Length: ");
        if (at < 0 || at > end) {
            ended = true;
            waiter().poke();
            return;
        }
        const int length = input.mid(at + 16, input.indexOf("\r\n", at) - at - 16).toInt();
        if (input.size() < end + 4 + length)
            return;
        ++positions;
        const char status = input.at(end + 4);
        input.clear();
        if (status != '*') {
            ended = true;
            waiter().poke();
            return;
        }
        nextCode = "w";
        exchange();
    }

    QTcpSocket socket;
    quint16 serverPort;
    bool newConnectionEach;
    QByteArray input;
    QByteArray nextCode;
    bool ended = false;
};

void BM_RawClient(benchmark::State &state)
{
    const auto kind = ServerThread::Kind(state.range(0));
    ServerThread server(kind);
    // The test server closes each connection after its answer.
    RawClient client(server.port(), kind == ServerThread::Test);
    runChains(state, server,
              {[&] { client.start(); }, [&] { return client.finished(); }, client.positions});
}
BENCHMARK(BM_RawClient)->Apply(againstBothServers);

} // namespace
