#pragma once

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QString>

class MyHTTP;

// Fetches one JPEG picture and hands it on decoded, as an image (mode 1, the
// default) or as a pixmap (mode 0). Any other mode fetches and emits nothing.
// A failed transfer emits only fetchFailed(); a body that does not decode emits the
// picture kept from before (a null picture at first).
//
// Usage: setMode() (if not 1), setUrl(address), get(); get() alone fetches the
// same address again.
class MyWebJPEG : public QObject
{
    Q_OBJECT

public:
    MyWebJPEG();
    ~MyWebJPEG() override;

    void setMode(int m) { mode = m; }
    void setUrl(const char *url);
    void setUrl(const QString &url);
    QString url() const { return address; }

public slots:
    void dataReady();
    void get();

signals:
    void newImageAvailable(QImage &image);
    void newPixmapAvailable(QPixmap &pixmap);
    // The transfer failed (nothing else is emitted then); a body that does not
    // decode is not a failure.
    void fetchFailed();

private:
    MyHTTP *http;
    QString address;
    QImage image;
    QPixmap pixmap;
    int mode = 1;
};
