#pragma once

#include <QObject>
#include <QString>
#include <memory>

class RequestOperator;

// One HTTP GET at a time. The reply body is collected in a buffer that is
// always zero-terminated, so a handler connected to done() can read it as text.
//
// Usage: setUrl(address), get(); the done() handler tests succeeded() and reads
// data() and length(). setUrl() and get() may be called from inside done().
//
// A body that would grow past HttpReplyReader::maxBodySize (64 MiB) ends the
// transfer as failed, with the buffer given back: data() is then empty.
class MyHTTP : public QObject
{
    Q_OBJECT

public:
    MyHTTP();
    ~MyHTTP() override;

    void setUrl(QString address);
    void get();

    char *data() { return buffer.get(); }
    const char *data() const { return buffer.get(); }
    int length() const { return received; }
    bool busy() const { return running; }
    bool succeeded() const { return finishState == Done; }

    // Allocated size of the reply buffer; it grows and never shrinks.
    int bufferCapacity() const { return capacity; }
    QString url() const;

signals:
    void done(int id);
    void done();
    void progress(int bytesDone, int bytesTotal);

private slots:
    void opComplete(bool ok);
    void getData(const QByteArray &chunk);
    void updateProgress(qint64 bytesDone, qint64 bytesTotal);

private:
    enum FinishState
    {
        None,
        Done,
        Failed
    };

    void dispose(RequestOperator *op);

    int id = -1;
    RequestOperator *urlOperator = nullptr;
    std::unique_ptr<char[]> buffer;
    static constexpr int initialCapacity = 256;

    int capacity = initialCapacity;
    int received = 0;
    bool running = false;
    FinishState finishState = None;
};
