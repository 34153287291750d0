/*
 * Serves a VeloraSim over HTTP on the loopback address. Each request's target, with its path and
 * query still percent-encoded, goes to the simulator when the method is GET; any other method gets
 * a 405. One line per request goes to the logger before the answer is sent. A reply with a
 * positive delay is moved into a shared responder and sent later from a single-shot timer on this
 * server, so other connections are served in the meantime; a guarded socket pointer lets that
 * reply be dropped if the client has gone.
 */
#include "simhttpserver.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QTcpSocket>
#include <QTime>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <memory>

#include "velorasim.h"

namespace {

// Names the method for the log line; any method not listed here logs as UNKNOWN.
QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Head:
        return "HEAD";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    case QHttpServerRequest::Method::Options:
        return "OPTIONS";
    case QHttpServerRequest::Method::Patch:
        return "PATCH";
    case QHttpServerRequest::Method::Connect:
        return "CONNECT";
    case QHttpServerRequest::Method::Trace:
        return "TRACE";
    default:
        return "UNKNOWN";
    }
}

// The request target as the client sent it: path and query, still
// percent-encoded.
QByteArray requestTarget(const QHttpServerRequest &request)
{
    const QUrl url = request.url();
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    // An empty path becomes "/", so a request for the bare host reaches the simulator as the root.
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    return target;
}

void send(QHttpServerResponder &responder, const SimReply &reply)
{
    // The simulator's status number is cast straight to the responder's status code, and the
    // content type is the only header set.
    responder.write(reply.body, {{"Content-Type", reply.contentType}},
                    QHttpServerResponder::StatusCode(reply.status));
}

void writeToStandardOutput(const QByteArray &line)
{
    // Writes the bytes by length rather than as a C string, then flushes, so each request shows at
    // once even when standard output is a pipe.
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

// The logger starts as standard output; setLogger may replace it, or clear it so that nothing is
// logged.
SimHttpServer::SimHttpServer(VeloraSim *sim, QObject *parent)
    : QAbstractHttpServer(parent), sim(sim), log(writeToStandardOutput)
{
}

quint16 SimHttpServer::listenLocal(quint16 port)
{
    return listen(QHostAddress::LocalHost, port);
}

bool SimHttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const QByteArray target = requestTarget(request);
    SimReply reply;
    if (request.method() == QHttpServerRequest::Method::Get) {
        reply = sim->reply(target);
    } else {
        // HEAD is refused here too, since only GET reaches the simulator.
        reply.status = 405;
        reply.body = "Only GET is served here.\n";
    }
    // The password never travels in a request, so the line is logged as it is.
    if (log) {
        // One timestamp serves both the request line and its note, so both carry the same time,
        // e.g. "12:03:07 GET /a?b=1 -> 200 512 bytes after 400 ms".
        const QByteArray time =
            QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")).toLatin1();
        QByteArray line = time + methodName(request.method()) + ' ' + target + " -> " +
                          QByteArray::number(reply.status) + ' ' +
                          QByteArray::number(reply.body.size()) + " bytes";
        if (reply.delayMs > 0)
            line += " after " + QByteArray::number(reply.delayMs) + " ms";
        log(line);
        if (!reply.note.isEmpty())
            log(time + "  " + reply.note);
    }
    // The responder is made now, while the request and socket passed to this call are still valid.
    QHttpServerResponder responder = makeResponder(request, socket);
    if (reply.delayMs <= 0) {
        send(responder, reply);
        return true;
    }
    // A stage that takes its time: the answer goes out later, while other
    // connections are served. The responder only writes to the socket, so it
    // may outlive this call; a client that gave up has closed the socket.
    auto held = std::make_shared<QHttpServerResponder>(std::move(responder));
    // The guarded pointer turns null if the socket object is deleted before the timer fires; the
    // state check also drops replies to sockets that still exist but have disconnected.
    QPointer<QTcpSocket> alive(socket);
    // The timer's context is this server, so the lambda does not run once the server is destroyed;
    // reply is captured by value because the local one ends with this call.
    QTimer::singleShot(reply.delayMs, this, [held, alive, reply]() {
        if (alive && alive->state() == QAbstractSocket::ConnectedState)
            send(*held, reply);
    });
    // True tells the base server that the request is handled, even while the answer is still
    // pending.
    return true;
}

// Answers with the simulator's not-found reply, without delay or logging.
void SimHttpServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    QHttpServerResponder responder = makeResponder(request, socket);
    send(responder, SimReply::notFound());
}
