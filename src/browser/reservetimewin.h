#pragma once

#include "net/auth.h"
#include "net/requestaddress.h"
#include "ui_reservetimewin.h"

#include <QDialog>
#include <QString>

class MyHTTP;

// The scheduling dialog: the reservations of one microscope, one a row with
// its start, duration (minutes:seconds) and end in local time, and a form to
// reserve control time on it from a chosen start date and time for 1 to 60
// minutes. Each dialog talks to the server by itself with its own request
// objects and tokens; a granted reservation is announced with schedDone(),
// carrying the seconds from now to its start and its length in seconds.
//
// Opened by the scope browser's "Scheduling...": setInfo() with server,
// microscope, login and password, show(), then refreshBtn_clicked() for the
// first schedule.
class ReserveTimeWin : public QDialog, public Ui::ReserveTimeWin
{
    Q_OBJECT

public:
    explicit ReserveTimeWin(QWidget *parent = nullptr, const char *name = nullptr,
                            bool modal = false, Qt::WindowFlags fl = {});
    ~ReserveTimeWin() override;

    virtual bool checkConnection(MyHTTP *request);

public slots:
    virtual void refreshBtn_clicked();
    // The texts are UTF-8; copies are kept.
    virtual void setInfo(const char *phost, const char *pscope, const char *plogin,
                         const char *ppass);

protected slots:
    virtual void languageChange();

private slots:
    // date: the start in seconds since 1970; window: the length in minutes.
    virtual void schedTimeSlot(long date, int window);
    virtual void resTimeResponse();
    virtual void clearTable();
    virtual void getSchedResponse();
    virtual void getSticket();
    virtual void gotSticket();

signals:
    void schedDone(long waitTime, long winTime);

protected:
    void init();

private:
    void warn(const QString &caption, const QString &text);
    void inform(const QString &caption, const QString &text);
    // "http://" + host + "/cgi-bin/rcgate?f=" + code + "&s=" + microscope
    RequestAddress rcgate(const char *code) const;

    QString headerText;
    QString password;
    MyHTTP *reserveHttp = nullptr;
    Auth auth;
    QString host;
    QString login;
    QString scope;
    MyHTTP *scheduleHttp = nullptr;
    MyHTTP *sticketHttp = nullptr;
};
