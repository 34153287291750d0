/*
 * TestServer listens on a free localhost port, parses each request's head once the blank line
 * arrives, logs the request and answers it. replyFor() picks a reply by exact target, then a path
 * handler, then a path reply, and otherwise 404. answer() writes that reply, possibly after a
 * delay, either in one piece or in timed chunks, or acts out a fault such as holding the request,
 * dropping mid-body or streaming without end. Held requests wait in held until answerHeld(), and
 * each socket's entries are removed when that socket is destroyed.
 */
#include "testserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <utility>

namespace {

// Any status not listed gets the generic phrase "Status".
QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

TestServer::TestServer(QObject *parent) : QObject(parent), server(new QTcpServer(this))
{
    // Port 0 lets the system pick a free port; it is stored so that reopen() can listen on the
    // same one.
    server->listen(QHostAddress::LocalHost, 0);
    listenPort = server->serverPort();
    connect(server, &QTcpServer::newConnection, this, &TestServer::onNewConnection);
}

TestServer::~TestServer() = default;

QString TestServer::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

quint16 TestServer::port() const
{
    return listenPort;
}

void TestServer::close()
{
    server->close();
}

bool TestServer::reopen()
{
    return server->isListening() || server->listen(QHostAddress::LocalHost, listenPort);
}

void TestServer::answerHeld()
{
    // The list is swapped out first, so a request held again by answer() lands in the fresh list
    // rather than the one being walked.
    const QList<Held> waiting = std::exchange(held, {});
    for (const Held &h : waiting)
        answer(h.socket, h.request);
}

void TestServer::setReply(const QByteArray &targetOrPath, const Reply &reply)
{
    replies.insert(targetOrPath, reply);
}

void TestServer::setHandler(const QByteArray &path, Handler handler)
{
    handlers.insert(path, std::move(handler));
}

void TestServer::clearReplies()
{
    replies.clear();
    handlers.clear();
}

QList<QByteArray> TestServer::targets() const
{
    QList<QByteArray> out;
    for (const Request &r : log)
        out << r.target;
    return out;
}

bool TestServer::waitForRequests(int n, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (log.size() < n && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return log.size() >= n;
}

void TestServer::onNewConnection()
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Removing the socket's partial input and held entries keeps answerHeld() from writing to
        // a deleted socket.
        connect(socket, &QObject::destroyed, this, [this, socket] {
            pendingInput.remove(socket);
            held.removeIf([socket](const Held &h) { return h.socket == socket; });
        });
    }
}

void TestServer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &input = pendingInput[socket];
    input += socket->readAll();
    // Input accumulates across reads until the blank line; nothing after it is parsed, and the
    // whole buffer is cleared.
    const int end = int(input.indexOf("\r\n\r\n"));
    if (end < 0)
        return;
    const QList<QByteArray> lines = input.left(end).split('\n');
    input.clear();

    Request request;
    request.line = lines.value(0).trimmed();
    const QList<QByteArray> words = request.line.split(' ');
    // The second word of "GET /a?b HTTP/1.1" is the target; a line with fewer words gives an empty
    // target.
    request.target = words.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.toLower().startsWith("host:"))
            request.host = line.mid(5).trimmed();
    }
    // The request is logged before it is answered, so a handler already finds it in requests().
    log << request;
    emit requestReceived(request.target);
    answer(socket, request);
}

TestServer::Reply TestServer::replyFor(const Request &request) const
{
    // Precedence: an exact target like "/cgi-bin/rcgate?f=i" beats a handler for
    // "/cgi-bin/rcgate", which beats a plain reply set for that path.
    if (replies.contains(request.target))
        return replies.value(request.target);
    const QByteArray path = request.path();
    if (handlers.contains(path))
        return handlers.value(path)(request);
    if (replies.contains(path))
        return replies.value(path);
    return Reply::text("no such page", 404);
}

void TestServer::sendEndlessly(QTcpSocket *socket, const QByteArray &piece)
{
    // Blocks of 1 MB, the next one whenever less than a block waits to go out.
    constexpr qsizetype blockSize = 1024 * 1024;
    QByteArray block;
    // For piece "x" the loop appends 1048576 bytes, one full block. A longer piece may overshoot
    // by less than its own size, which the reserve allows for.
    block.reserve(blockSize + piece.size());
    while (block.size() < blockSize)
        block += piece;
    auto topUp = [socket, block] {
        // A block is queued only while less than one block waits, so under two blocks are ever
        // buffered.
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < blockSize)
            socket->write(block);
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, topUp);
    topUp();
}

void TestServer::sendLateReply(QTcpSocket *socket)
{
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(20, socket, [guard] {
        // A request already on its way is answered first: bytes written before
        // its answer would be taken for it by any client.
        guard->waitForReadyRead(0);
        if (guard && guard->state() == QAbstractSocket::ConnectedState) {
            // Twelve bytes: "-late reply\n", counted character by character.
            guard->write("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n-late reply\n");
            guard->flush();
        }
    });
}

void TestServer::answer(QTcpSocket *socket, const Request &request)
{
    const Reply reply = replyFor(request);
    if (reply.fault == Reply::NoAnswer) {
        held << Held{socket, request};
        return;
    }
    if (reply.fault == Reply::CloseWithoutStatus) {
        socket->disconnectFromHost();
        return;
    }

    QPointer<QTcpSocket> guard(socket);
    auto send = [guard, reply] {
        if (!guard)
            return;
        // LateReply keeps the connection by using HTTP/1.1 without Connection: close; every other
        // reply is HTTP/1.0 and closes.
        const bool kept = reply.fault == Reply::LateReply;
        QByteArray head = (kept ? "HTTP/1.1 " : "HTTP/1.0 ") + QByteArray::number(reply.status) +
                          ' ' + reason(reply.status) + "\r\nContent-Type: " + reply.contentType +
                          (kept ? "\r\n" : "\r\nConnection: close\r\n");
        // HugeLength declares a fixed huge length, while EndlessBody and replies with
        // contentLength false declare none.
        if (reply.fault == Reply::HugeLength)
            head += "Content-Length: 999999999999\r\n";
        else if (reply.contentLength && reply.fault != Reply::EndlessBody)
            head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        head += reply.extraHeaders + "\r\n";
        guard->write(head);

        if (reply.fault == Reply::HugeLength) {
            guard->write(reply.body);
            return;
        }
        if (reply.fault == Reply::EndlessBody) {
            sendEndlessly(guard, reply.body.isEmpty() ? QByteArray("x") : reply.body);
            return;
        }

        if (reply.fault == Reply::DropMidBody) {
            // Half the body, rounded down: for a 10-byte body, 5 bytes go out before abort().
            guard->write(reply.body.left(reply.body.size() / 2));
            guard->flush();
            guard->abort();
            return;
        }
        // When not chunked, the whole body goes in one write, and then either the late reply
        // follows or the connection closes.
        if (reply.chunkSize <= 0) {
            guard->write(reply.body);
            if (kept)
                sendLateReply(guard);
            else
                guard->disconnectFromHost();
            return;
        }
        // Pieces on a timer, so that each arrives in a read of its own.
        auto offset = std::make_shared<int>(0);
        // The timer is a child of the socket, so it is deleted along with it.
        auto timer = new QTimer(guard);
        timer->setInterval(reply.chunkDelayMs);
        QObject::connect(timer, &QTimer::timeout, guard, [guard, reply, offset, timer] {
            guard->write(reply.body.mid(*offset, reply.chunkSize));
            guard->flush();
            *offset += reply.chunkSize;
            if (*offset >= reply.body.size()) {
                timer->stop();
                guard->disconnectFromHost();
            }
        });
        guard->flush();
        timer->start();
    };
    // The delayed send is tied to the server's lifetime, while the guard inside send covers a
    // socket deleted during the wait.
    if (reply.delayMs > 0)
        QTimer::singleShot(reply.delayMs, this, send);
    else
        send();
}
