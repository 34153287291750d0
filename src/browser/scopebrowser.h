#pragma once

#include "browser/scopeinfo.h"
#include "net/auth.h"
#include "net/requestaddress.h"
#include "ui_scopebrowser.h"

#include <QDialog>
#include <QList>
#include <QMessageBox>
#include <QTimer>

class QApplication;
class MyHTTP;

// The first window: signs in to a Velora server, lists its microscopes with
// their descriptions and slides, tracks the user's control time on each, takes
// control time at once ("Reserve Now") and hands a granted session over.
class ScopeBrowser : public QDialog, public Ui::ScopeBrowser
{
    Q_OBJECT

public:
    explicit ScopeBrowser(QWidget *parent = nullptr, const char *name = nullptr, bool modal = false,
                          Qt::WindowFlags fl = {});
    ~ScopeBrowser() override;

    virtual bool checkLoginEntries();
    virtual bool checkConnection(MyHTTP *request);

    void refreshScopeList(bool keep);

    // The window's state, for whoever needs to look at it.
    const QList<ScopeInfo> &scopeList() const { return scopes; }
    const QList<ScopeTime> &scopeTimeList() const { return scopeTimes; }
    bool isClockRunning() const { return clockTimer.isActive(); }
    bool isFirstConnect() const { return firstConnect; }

public slots:
    // Closing the browser ("Exit", the Escape key, the window's close button)
    // removes it: its clock, its requests and its boxes end with it. The
    // scheduling dialogs it opened live on.
    void done(int result) override;
    virtual void setAppRef(QApplication *appRef);
    virtual void initTimers();
    virtual void checkSchedEntries();
    virtual void startsession();
    virtual void authOrNot();
    virtual void connectBtn_clicked();
    virtual void fetchScopeList();
    virtual void addScopeTimer(char *name);
    virtual void describeScope(int x);
    virtual void ScopeBrowser_destroyed(QObject *);
    virtual void reserveNow();
    virtual void checkAuth();
    virtual void checkAuthResponse();
    virtual void startSchedTimer(long waitTime, long winTime);
    virtual void languageChange();
    virtual void parseTimersResponse();
    virtual void updateList();
    virtual void updateScopeTimers();
    virtual void updateScopeControlEnablers();
    virtual void reserveNowResponse();
    virtual void getSticket();
    virtual void gotSticket();
    virtual void schedButton_clicked();
    virtual void updateControlButton();
    virtual void tickTock();
    virtual void schedTimerHelper(long now, long start, long end);

protected:
    void init();
    void destroy();

private:
    void showBox(QMessageBox::Icon icon, const QString &caption, const QString &text);
    void warn(const QString &caption, const QString &text);
    void inform(const QString &caption, const QString &text);
    QString signUpHint() const;
    // "http://" + the server field + "/cgi-bin/rcgate?f=" + code
    RequestAddress rcgate(const char *code) const;
    int currentEntry() const; // current list item with a ScopeInfo, or -1
    // Opens the control window of a granted session and removes this window.
    void handOver(quint32 ticket);
    // Deletes this window once no box of its own is open.
    void removeWindow();
    void showSelectedScope();
    void startClock();

    int timerIndex = 0;
    bool firstConnect = true;
    QList<ScopeTime> scopeTimes;
    Auth auth;
    QList<ScopeInfo> scopes;
    bool keepSelection = false;
    bool listLoading = false;
    MyHTTP *ticketHttp = nullptr;
    MyHTTP *authHttp = nullptr;
    MyHTTP *reserveHttp = nullptr;
    MyHTTP *listHttp = nullptr;
    MyHTTP *sticketHttp = nullptr;
    MyHTTP *timersHttp = nullptr;
    int savedIndex = -1;
    // A microscope that Reserve Now was clicked for: its name, and its line in
    // the list at the click (-1: none chosen). The list may be reloaded or the
    // selection changed before the replies come.
    struct ChosenScope
    {
        QString name;
        int row = -1;
    };
    ChosenScope sticketScope;  // the seed request's microscope
    ChosenScope reservedScope; // the reservation request's microscope
    ChosenScope grantedScope;  // granted while the list was loading: marked when it is loaded
    // The chosen microscope's line in the list now: its line at the click when
    // the list still has it there, else the first line of that name; -1 when
    // the list does not hold it (while it loads).
    int rowOf(const ChosenScope &scope) const;
    // Opens the chosen microscope's control time; false when the list does not
    // hold it (while it loads).
    bool markGranted(const ChosenScope &scope);
    // A control time reserved in a scheduling dialog, for the dialog's
    // microscope, in seconds since 1970.
    struct TimedGrant
    {
        ChosenScope scope;
        long start = 0;
        long end = 0;
    };
    // A dialog's grant: from now + waitTime for winTime seconds.
    void reserveTimed(const ChosenScope &scope, long waitTime, long winTime);
    // Adds that time to those of the grant's microscope; kept for the next
    // list while the list does not hold it.
    void applyTimedGrant(const TimedGrant &grant);
    // Adds a control time the user holds to the entry at `row`; when it is the
    // entry's time and has begun by `now`, it is open at once, without a
    // message.
    void recordControlTime(int row, qint64 now, qint32 start, qint32 end);
    QList<TimedGrant> pendingGrants; // granted while the list was loading
    QTimer clockTimer;
    QApplication *appRef = nullptr;
    // Message boxes of this window open now, each in a nested event loop; a
    // session handed over or a close meanwhile removes the window only once
    // all are closed.
    int openBoxes = 0;
    bool removing = false;
    // The second of the previous clock tick: a control time opens or closes at
    // the first tick at or after its start or end second.
    qint64 lastTickSecond = 0;
};
