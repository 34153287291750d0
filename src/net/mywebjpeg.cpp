#include "mywebjpeg.h"

#include "myhttp.h"

MyWebJPEG::MyWebJPEG() : http(new MyHTTP)
{
    connect(http, qOverload<>(&MyHTTP::done), this, &MyWebJPEG::dataReady);
}

MyWebJPEG::~MyWebJPEG()
{
    // Deleting the request object first abandons a running fetch silently.
    delete http;
    http = nullptr;
}

void MyWebJPEG::setUrl(const char *url)
{
    setUrl(QString::fromUtf8(url));
}

void MyWebJPEG::setUrl(const QString &url)
{
    address = url;
    http->setUrl(address);
}

void MyWebJPEG::get()
{
    http->get();
}

void MyWebJPEG::dataReady()
{
    if (!http->succeeded()) {
        emit fetchFailed();
        return;
    }
    const auto *bytes = reinterpret_cast<const uchar *>(http->data());
    const int size = http->length();
    // Decode into a fresh picture, so that a body that does not decode leaves
    // the kept one as it was.
    if (mode == 1) {
        QImage decoded;
        if (decoded.loadFromData(bytes, size, "JPEG"))
            image = decoded;
        emit newImageAvailable(image);
    } else if (mode == 0) {
        QPixmap decoded;
        if (decoded.loadFromData(bytes, size, "JPEG", Qt::AutoColor))
            pixmap = decoded;
        emit newPixmapAvailable(pixmap);
    }
}
