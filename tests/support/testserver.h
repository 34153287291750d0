#pragma once

#include "deadline.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>

class QTcpServer;
class QTcpSocket;

// A scripted HTTP server on 127.0.0.1 for the tests. A test gives a reply per
// request target (path with query) or per path; every request is recorded.
class TestServer : public QObject
{
    Q_OBJECT

public:
    struct Reply
    {
        enum Fault
        {
            None,
            DropMidBody, // declares the whole length, sends half the body, drops the connection
            NoAnswer,    // reads the request and holds it unanswered (see answerHeld())
            CloseWithoutStatus, // reads the request and closes without a status line
            EndlessBody, // declares no length and sends the body over and over, until the
                         // client closes
            HugeLength,  // declares a Content-Length of 999999999999, sends the body and holds
                         // the connection
            LateReply,   // answers in HTTP/1.1 and keeps the connection open; 20 ms later it
                         // sends a second reply nobody asked for ("-late reply\n")
        };

        int status = 200;
        QByteArray body;
        QByteArray contentType = "text/plain";
        int chunkSize = 0;    // 0: the body in one write; else pieces of this size
        int chunkDelayMs = 0; // pause between pieces
        int delayMs = 0;      // pause before the answer
        bool contentLength = true;
        Fault fault = None;
        QByteArray extraHeaders; // further header lines, each ending in "\r\n"

        static Reply text(const QByteArray &body, int status = 200)
        {
            Reply r;
            r.body = body;
            r.status = status;
            return r;
        }
        // A text reply that the server holds back for delayMs.
        static Reply delayed(const QByteArray &body, int delayMs)
        {
            Reply r = text(body);
            r.delayMs = delayMs;
            return r;
        }
        static Reply jpeg(const QByteArray &body, int delayMs = 0)
        {
            Reply r;
            r.body = body;
            r.contentType = "image/jpeg";
            r.delayMs = delayMs;
            return r;
        }
    };

    struct Request
    {
        QByteArray line;   // "GET /path?query HTTP/1.1"
        QByteArray target; // "/path?query", as sent
        QByteArray host;   // the Host header
        QByteArray path() const
        {
            return target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
        }
    };

    using Handler = std::function<Reply(const Request &)>;

    explicit TestServer(QObject *parent = nullptr);
    ~TestServer() override;

    // "127.0.0.1:<port>"
    QString host() const;
    quint16 port() const;
    QString url(const QString &target) const { return QStringLiteral("http://") + host() + target; }

    // A reply for an exact target ("/cgi-bin/rcgate?f=i") or for a path
    // ("/cgi-bin/rcgate"); the exact target wins. Unknown paths get 404.
    void setReply(const QByteArray &targetOrPath, const Reply &reply);
    void setReply(const QByteArray &targetOrPath, const QByteArray &body, int status = 200)
    {
        setReply(targetOrPath, Reply::text(body, status));
    }
    // The reply set for exactly this target or path (404 when none is).
    Reply reply(const QByteArray &targetOrPath) const
    {
        return replies.value(targetOrPath, Reply::text("no such page", 404));
    }
    // A handler asked for every request of a path (after exact targets).
    void setHandler(const QByteArray &path, Handler handler);
    void clearReplies();

    QList<Request> requests() const { return log; }
    QList<QByteArray> targets() const;
    int requestCount() const { return int(log.size()); }
    void clearLog() { log.clear(); }
    // Runs the event loop until n requests have come in, or the time is up.
    bool waitForRequests(int n, int timeoutMs = kDeadlineMs);

    // Stops accepting connections (for "nothing is listening" tests); host()
    // keeps naming the port, and reopen() listens on it again.
    void close();
    bool reopen();

    // Answers the requests held by NoAnswer now, by the replies in force now
    // (a server that answers late); one whose reply is NoAnswer again stays held.
    void answerHeld();

signals:
    void requestReceived(const QByteArray &target);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Request &request);
    static void sendEndlessly(QTcpSocket *socket, const QByteArray &piece);
    static void sendLateReply(QTcpSocket *socket);
    Reply replyFor(const Request &request) const;

    struct Held
    {
        QTcpSocket *socket;
        Request request;
    };

    QTcpServer *server;
    quint16 listenPort = 0;
    QList<Held> held;
    QHash<QByteArray, Reply> replies;
    QHash<QByteArray, Handler> handlers;
    QHash<QTcpSocket *, QByteArray> pendingInput;
    QList<Request> log;
};
