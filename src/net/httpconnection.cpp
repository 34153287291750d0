#include "httpconnection.h"

#include <QCoreApplication>
#include <QMultiHash>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <sys/socket.h>
#endif

namespace {

// Idle connections kept per server; more are closed.
constexpr int maxIdlePerServer = 4;

// The idle connections of one thread. Every connection of the thread is a
// child of owner, so none outlives the application object (or its thread).
struct IdlePool
{
    QPointer<QObject> owner;
    QMultiHash<QString, HttpConnection *> idle;
};

IdlePool &threadPool()
{
    thread_local IdlePool pool;
    if (!pool.owner)
        pool.idle.clear(); // its connections went with the owner
    return pool;
}

QObject *poolOwner()
{
    IdlePool &pool = threadPool();
    if (!pool.owner) {
        auto *owner = new QObject;
        QThread *thread = QThread::currentThread();
        QCoreApplication *app = QCoreApplication::instance();
        if (app && app->thread() == thread)
            owner->setParent(app);
        else
            QObject::connect(
                thread, &QThread::finished, owner, [owner] { delete owner; }, Qt::DirectConnection);
        pool.owner = owner;
    }
    return pool.owner;
}

QString serverKey(const QString &host, quint16 port)
{
    return host + QLatin1Char(' ') + QString::number(port);
}

bool failureStatus(int status)
{
    return status >= 400 && status <= 599;
}

} // namespace

HttpConnection *HttpConnection::take(const QString &host, quint16 port)
{
    IdlePool &pool = threadPool();
    const QString key = serverKey(host, port);
    const QList<HttpConnection *> idle = pool.idle.values(key);
    for (HttpConnection *connection : idle) {
        // Its socket would not report the reply while its earlier signal is
        // still being handled (a box opened by the receiver of that reply).
        if (connection->socketSignals > 0)
            continue;
        if (!connection->quiet()) {
            connection->discard();
            continue;
        }
        pool.idle.remove(key, connection);
        connection->wasReused = true;
        return connection;
    }
    return open(host, port);
}

HttpConnection *HttpConnection::open(const QString &host, quint16 port)
{
    auto *connection = new HttpConnection(host, port);
    connection->setParent(poolOwner());
    return connection;
}

HttpConnection::HttpConnection(const QString &host, quint16 port)
    : socket(new QTcpSocket(this)), host(host), port(port)
{
    connect(socket, &QTcpSocket::connected, this, [this] {
        // A request is one small write answered at once: waiting to merge it
        // with more would only hold it back.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    });
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &HttpConnection::onClosed);
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        const InSocketSignal inSignal(this);
        if (error == QAbstractSocket::RemoteHostClosedError)
            onClosed();
        else if (phase == Exchange)
            fail();
        else
            discard();
    });
}

void HttpConnection::send(const QByteArray &target, const QByteArray &hostHeader)
{
    reader = HttpReplyReader();
    phase = Exchange;
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->connectToHost(host, port);
        if (phase != Exchange) // could not even begin to connect
            return;
    }
    socket->write("GET " + target + " HTTP/1.1\r\nHost: " + hostHeader +
                  "\r\nConnection: keep-alive\r\n\r\n");
    if (socket->state() == QAbstractSocket::ConnectedState)
        socket->flush();
}

void HttpConnection::release()
{
    if (phase != Idle || !reader.reusable() || socket->state() != QAbstractSocket::ConnectedState) {
        discard();
        return;
    }
    IdlePool &pool = threadPool();
    const QString key = serverKey(host, port);
    if (pool.idle.count(key) >= maxIdlePerServer) {
        discard();
        return;
    }
    pool.idle.insert(key, this);
}

void HttpConnection::discard()
{
    if (phase == Closed)
        return;
    phase = Closed;
    threadPool().idle.remove(serverKey(host, port), this);
    socket->abort();
    if (socketSignals == 0)
        deleteLater();
}

HttpConnection::InSocketSignal::InSocketSignal(HttpConnection *connection)
    : connection(connection)
{
    ++connection->socketSignals;
}

HttpConnection::InSocketSignal::~InSocketSignal()
{
    if (--connection->socketSignals > 0)
        return;
    if (connection->phase == Closed)
        connection->deleteLater();
    else if (connection->phase == Idle && !connection->quiet())
        connection->discard(); // heard from while its handlers ran
}

bool HttpConnection::quiet() const
{
    if (socket->state() != QAbstractSocket::ConnectedState || socket->bytesAvailable() > 0)
        return false;
#if defined(Q_OS_UNIX)
    // Bytes or a close that have reached the system but not yet the socket,
    // which reads only when the event loop tells it to.
    char byte;
    const auto n = ::recv(int(socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#else
    return true;
#endif
}

bool HttpConnection::readForExchange()
{
    if (phase == Idle) {
        // Nothing was asked: a server that talks or closes now cannot be
        // trusted with the next request.
        discard();
        return false;
    }
    if (phase != Exchange)
        return false;
    readAvailable();
    return phase == Exchange;
}

void HttpConnection::onReadyRead()
{
    const InSocketSignal inSignal(this);
    if (!readForExchange())
        return;
    if (reader.state() == HttpReplyReader::Complete)
        end(!failureStatus(reader.status()));
    else if (reader.state() == HttpReplyReader::Failed)
        end(false);
}

void HttpConnection::onClosed()
{
    const InSocketSignal inSignal(this);
    if (!readForExchange())
        return;
    reader.closed();
    end(reader.state() == HttpReplyReader::Complete && !failureStatus(reader.status()));
}

void HttpConnection::readAvailable()
{
    const QByteArray bytes = socket->readAll();
    QByteArray body;
    reader.feed(bytes.constData(), bytes.size(), body);
    if (body.isEmpty())
        return;
    emit data(body);
    // The receiver may have ended the exchange.
    if (phase == Exchange && reader.declaredLength() >= 0)
        emit progress(reader.bodyBytes(), reader.declaredLength());
}

void HttpConnection::fail()
{
    // What came before the break still counts as received.
    readAvailable();
    if (phase == Exchange)
        end(false);
}

void HttpConnection::end(bool ok)
{
    phase = Idle;
    emit finished(ok);
}
