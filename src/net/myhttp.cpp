#include "myhttp.h"

#include "net/httpconnection.h"
#include "net/requestaddress.h"

#include <QHostAddress>
#include <QPointer>
#include <QUrl>

#include <climits>
#include <cstring>
#include <utility>

// The operation behind one address: a fetch asked for with fetch() starts on the
// next pass of the event loop; until then cancel() drops it without a report.
// A running transfer reports its bytes, progress and end through the signals.
class RequestOperator : public QObject
{
    Q_OBJECT

public:
    explicit RequestOperator(const QString &address)
        : url(QUrl::fromEncoded(address.toUtf8(), QUrl::TolerantMode))
    {
    }
    ~RequestOperator() override { cancel(); }

    void fetch()
    {
        pending = true;
        QMetaObject::invokeMethod(this, &RequestOperator::start, Qt::QueuedConnection);
    }

    bool isRunning() const { return connection != nullptr; }

    // Ends a running transfer as failed, reporting it through finished().
    void abort()
    {
        if (!connection)
            return;
        dropConnection();
        emit finished(false);
    }

    // Drops a pending or running fetch without a report.
    void cancel()
    {
        pending = false;
        dropConnection();
    }

    QUrl url;

signals:
    void data(const QByteArray &chunk);
    void progress(qint64 bytesDone, qint64 bytesTotal);
    void finished(bool ok);

private:
    void start()
    {
        if (!pending)
            return;
        pending = false;
        // Only plain HTTP is spoken; anything else ends at once as failed.
        if (url.scheme() != QLatin1String("http") || !url.isValid() || url.host().isEmpty()) {
            emit finished(false);
            return;
        }
        begin(HttpConnection::take(url.host(), quint16(url.port(80))));
    }

    void begin(HttpConnection *c)
    {
        connection = c;
        connect(c, &HttpConnection::data, this, &RequestOperator::data);
        connect(c, &HttpConnection::progress, this, &RequestOperator::progress);
        connect(c, &HttpConnection::finished, this, &RequestOperator::exchangeFinished);
        c->send(target(), hostHeader());
    }

    void exchangeFinished(bool ok)
    {
        HttpConnection *c = connection.data();
        connection = nullptr;
        c->disconnect(this);
        if (!ok && c->closedWhileIdle()) {
            // The server closed the kept-alive connection as the request went
            // out, before answering anything: the request never reached it.
            // Sending it once more on a new connection is part of keeping
            // connections alive (a GET changes nothing), not a retry of a
            // transfer that failed; a failure there is reported as usual.
            c->discard();
            begin(HttpConnection::open(url.host(), quint16(url.port(80))));
            return;
        }
        if (ok)
            c->release();
        else
            c->discard();
        // Redirects are not followed: a redirect is done, with its own body.
        emit finished(ok);
    }

    void dropConnection()
    {
        if (HttpConnection *c = connection.data()) {
            connection = nullptr;
            c->disconnect(this);
            c->discard();
        }
    }

    // The path and query as the address holds them ("/" for none), the
    // path's dot segments resolved.
    QByteArray target() const
    {
        const QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
        QByteArray out = path.isEmpty() ? QByteArray("/") : removeDotSegments(path);
        if (url.hasQuery())
            out += '?' + url.query(QUrl::FullyEncoded).toLatin1();
        return out;
    }

    // The host as the address names it, with the port when it names one.
    QByteArray hostHeader() const
    {
        const QString name = url.host();
        QByteArray header;
        QHostAddress literal;
        if (literal.setAddress(name))
            header = literal.protocol() == QAbstractSocket::IPv6Protocol
                         ? '[' + name.toLatin1() + ']'
                         : name.toLatin1();
        else
            header = QUrl::toAce(name);
        if (url.port() != -1)
            header += ':' + QByteArray::number(url.port());
        return header;
    }

    QPointer<HttpConnection> connection;
    bool pending = false;
};

MyHTTP::MyHTTP() : buffer(new char[initialCapacity])
{
    buffer[0] = 0;
}

MyHTTP::~MyHTTP()
{
    // Abandon a running transfer without any report.
    if (urlOperator)
        dispose(std::exchange(urlOperator, nullptr));
}

QString MyHTTP::url() const
{
    return urlOperator ? QString::fromUtf8(urlOperator->url.toEncoded()) : QString();
}

void MyHTTP::dispose(RequestOperator *op)
{
    op->disconnect(this);
    op->cancel();
    op->deleteLater();
}

void MyHTTP::setUrl(QString address)
{
    if (RequestOperator *old = std::exchange(urlOperator, nullptr)) {
        // A running transfer ends as failed and is reported now; a fetch that
        // has not begun yet is dropped silently.
        if (old->isRunning())
            old->abort();
        else
            old->cancel();
        dispose(old);
        // Whatever a done() handler installed meanwhile gives way to this call.
        if (urlOperator)
            dispose(std::exchange(urlOperator, nullptr));
    }
    running = false;

    urlOperator = new RequestOperator(address);
    connect(urlOperator, &RequestOperator::progress, this, &MyHTTP::updateProgress);
    connect(urlOperator, &RequestOperator::data, this, &MyHTTP::getData);
    connect(urlOperator, &RequestOperator::finished, this, &MyHTTP::opComplete);
}

void MyHTTP::get()
{
    if (running || !urlOperator)
        return;
    received = 0;
    buffer[0] = 0;
    running = true;
    urlOperator->fetch();
}

void MyHTTP::getData(const QByteArray &chunk)
{
    const qsizetype n = chunk.size();
    if (n == 0)
        return;
    if (n > HttpReplyReader::maxBodySize - received) {
        // A body larger than any reply of the service is a broken or hostile
        // one: the transfer fails, and the memory it took is given back.
        buffer.reset(new char[initialCapacity]);
        buffer[0] = 0;
        capacity = initialCapacity;
        received = 0;
        urlOperator->abort();
        return;
    }
    if (received + n + 1 > capacity) {
        // Doubling keeps the copying in proportion to the body, however small
        // the pieces the network delivers; never beyond what the bound needs.
        const qint64 needed = received + n + 1;
        const int grown =
            int(qMax(needed, qMin(2 * qint64(capacity), HttpReplyReader::maxBodySize + 1)));
        std::unique_ptr<char[]> larger(new char[grown]);
        std::memcpy(larger.get(), buffer.get(), size_t(received) + 1);
        buffer = std::move(larger);
        capacity = grown;
    }
    std::memcpy(buffer.get() + received, chunk.constData(), size_t(n));
    received += int(n);
    buffer[received] = 0;
}

void MyHTTP::updateProgress(qint64 bytesDone, qint64 bytesTotal)
{
    if (bytesTotal < 0)
        return;
    emit progress(int(qMin<qint64>(bytesDone, INT_MAX)), int(qMin<qint64>(bytesTotal, INT_MAX)));
}

void MyHTTP::opComplete(bool ok)
{
    running = false;
    finishState = ok ? Done : Failed;
    emit done(id);
    emit done();
}

#include "myhttp.moc"
