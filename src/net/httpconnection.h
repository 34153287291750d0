#pragma once

#include "net/httpreplyreader.h"

#include <QObject>
#include <QString>

class QTcpSocket;

// One TCP connection to an HTTP server, carrying one GET at a time. A
// connection whose reply left it fit for another request goes back to a small
// pool of idle connections of its thread, one pool per host and port, so that
// a request object asking again and again (the stage position while it moves)
// sends every request on the same connection instead of opening one each time.
// Requests go out at once (no Nagle delay).
//
// Use: take() a connection, send() the request, then after finished() either
// release() it (back to the pool when it may be reused) or discard() it.
// Neither may be called while it is still running an exchange except discard(),
// which drops the exchange without a report.
//
// finished() is emitted from inside the socket's own signals, and its
// receivers may run a nested event loop (a message box). Until they return, the
// socket would report nothing more, so the connection is not handed out, and
// one discarded meanwhile is deleted only once they have returned.
class HttpConnection : public QObject
{
    Q_OBJECT

public:
    // An idle pooled connection to host:port that its server has neither
    // written to nor closed since its last reply, or a new one.
    static HttpConnection *take(const QString &host, quint16 port);
    // Always a new connection.
    static HttpConnection *open(const QString &host, quint16 port);

    // Sends "GET target" with the given Host header and reads the reply.
    void send(const QByteArray &target, const QByteArray &hostHeader);

    // After finished(): back to the pool when the reply allows it, else closed.
    void release();
    // Closes the connection at once, dropping any exchange without a report.
    void discard();

    // The connection had served an earlier reply, and this exchange ended
    // before any byte of its reply came: the server had closed the idle
    // connection just as the request went out.
    bool closedWhileIdle() const { return wasReused && !reader.anyByteSeen(); }

signals:
    void data(const QByteArray &chunk);
    // Body bytes so far and the declared length, for replies that declare it.
    void progress(qint64 bytesDone, qint64 bytesTotal);
    // The exchange has ended: ok for a whole reply with a status outside 400-599.
    void finished(bool ok);

private:
    enum Phase
    {
        Idle,
        Exchange,
        Closed
    };

    // Marks the connection as inside one of its socket's signals while it
    // lives; the last one to end deletes a connection discarded meanwhile, and
    // closes an idle one that its server wrote to or closed meanwhile.
    class InSocketSignal
    {
    public:
        explicit InSocketSignal(HttpConnection *connection);
        ~InSocketSignal();
        InSocketSignal(const InSocketSignal &) = delete;
        InSocketSignal &operator=(const InSocketSignal &) = delete;

    private:
        HttpConnection *connection;
    };

    HttpConnection(const QString &host, quint16 port);
    // An idle connection on which the server has sent nothing and which it
    // has not closed: any byte now could only be taken for the next reply.
    bool quiet() const;
    void onReadyRead();
    void onClosed();
    void readAvailable();
    // Reads what has come for the exchange under way; false when none is
    // under way any more (an idle connection that hears from its server is
    // dropped).
    bool readForExchange();
    void fail();
    void end(bool ok);

    QTcpSocket *socket;
    QString host;
    quint16 port;
    HttpReplyReader reader;
    Phase phase = Idle;
    bool wasReused = false;
    int socketSignals = 0; // of this socket's signals being handled now
};
