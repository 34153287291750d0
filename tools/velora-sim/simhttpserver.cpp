#include "simhttpserver.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTime>
#include <QUrl>

#include <cstdio>

#include "velorasim.h"

namespace {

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
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    return target;
}

void writeToStandardOutput(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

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
        reply.status = 405;
        reply.body = "Only GET is served here.\n";
    }
    // The password never travels in a request, so the line is logged as it is.
    if (log) {
        log(QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")).toLatin1() +
            methodName(request.method()) + ' ' + target + " -> " +
            QByteArray::number(reply.status) + ' ' + QByteArray::number(reply.body.size()) +
            " bytes");
    }
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.write(reply.body, {{"Content-Type", reply.contentType}},
                    QHttpServerResponder::StatusCode(reply.status));
    return true;
}

void SimHttpServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const SimReply reply = SimReply::notFound();
    makeResponder(request, socket)
        .write(reply.body, {{"Content-Type", reply.contentType}},
               QHttpServerResponder::StatusCode::NotFound);
}
