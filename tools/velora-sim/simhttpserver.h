#pragma once

#include <QAbstractHttpServer>
#include <QByteArray>

#include <functional>

class VeloraSim;

// The HTTP side of the simulated server: listens on 127.0.0.1, logs every
// request line and answers GET requests with the replies of a VeloraSim.
class SimHttpServer : public QAbstractHttpServer
{
    Q_OBJECT

public:
    using Logger = std::function<void(const QByteArray &line)>;

    explicit SimHttpServer(VeloraSim *sim, QObject *parent = nullptr);

    // Listens on 127.0.0.1 only; port 0 takes a free port. Returns the port,
    // or 0 when the port cannot be had.
    quint16 listenLocal(quint16 port);

    // Receives one line per request (without line end); the default writes
    // it to standard output.
    void setLogger(Logger logger) { log = std::move(logger); }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    VeloraSim *sim;
    Logger log;
};
