#include "myhttp.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <climits>
#include <cstring>
#include <utility>

namespace {

// All request objects of the GUI thread share one access manager; it lives as
// long as the application object.
QNetworkAccessManager *accessManager()
{
    static QPointer<QNetworkAccessManager> manager;
    if (!manager)
        manager = new QNetworkAccessManager(QCoreApplication::instance());
    return manager;
}

// The access manager turns every status from 400 up into an error; for the
// request object only 400 to 599 are failures, and any other status is done.
// A connection that could not be made or broke off is a failure as well.
bool transferSucceeded(const QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return false;
    const int code = status.toInt();
    if (code >= 400 && code <= 599)
        return false;
    return reply->error() == QNetworkReply::NoError ||
           (code >= 600 && reply->error() == QNetworkReply::UnknownServerError);
}

} // namespace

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

    bool isRunning() const { return reply != nullptr; }

    // Ends a running transfer as failed, reporting it through finished().
    void abort()
    {
        if (!reply)
            return;
        takeReply()->abort();
        emit finished(false);
    }

    // Drops a pending or running fetch without a report.
    void cancel()
    {
        pending = false;
        if (QNetworkReply *r = takeReply())
            r->abort();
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
        if (url.scheme() != QLatin1String("http")) {
            emit finished(false);
            return;
        }
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::AlwaysNetwork);
        reply = accessManager()->get(request);
        connect(reply, &QNetworkReply::readyRead, this, [this] { emit data(reply->readAll()); });
        connect(reply, &QNetworkReply::downloadProgress, this,
                [this](qint64 bytesDone, qint64 bytesTotal) {
                    // Only a reply that declares its length reports progress.
                    if (reply->header(QNetworkRequest::ContentLengthHeader).isValid())
                        emit progress(bytesDone, bytesTotal);
                });
        connect(reply, &QNetworkReply::finished, this, &RequestOperator::replyFinished);
    }

    void replyFinished()
    {
        QNetworkReply *r = reply.data();
        if (!r)
            return;
        const QByteArray rest = r->readAll();
        if (!rest.isEmpty())
            emit data(rest);
        if (reply != r) // the data handler ended the transfer
            return;
        const bool ok = transferSucceeded(r);
        takeReply();
        // Redirects are not followed: a redirect is done, with its own body.
        emit finished(ok);
    }

    QNetworkReply *takeReply()
    {
        QNetworkReply *r = reply.data();
        reply = nullptr;
        if (r) {
            r->disconnect(this);
            r->deleteLater();
        }
        return r;
    }

    QPointer<QNetworkReply> reply;
    bool pending = false;
};

MyHTTP::MyHTTP() : buffer(new char[256])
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
    if (n > INT_MAX - 26 - capacity) {
        // More than the buffer can ever count: give the transfer up.
        urlOperator->abort();
        return;
    }
    if (received + n + 1 > capacity) {
        const int grown = capacity + int(n) + 25;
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
