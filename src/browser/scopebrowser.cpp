#include "scopebrowser.h"

#include "browser/browserreplies.h"
#include "browser/reservetimewin.h"
#include "net/clock.h"
#include "net/myhttp.h"
#include "net/requestaddress.h"
#include "session/session.h"
#include "tavro_config.h"
#include "views/formsupport.h"

#include <QApplication>
#include <QDebug>
#include <QMessageBox>

#include <algorithm>
#include <utility>

ScopeBrowser::ScopeBrowser(QWidget *parent, const char *name, bool modal, Qt::WindowFlags fl)
    : QDialog(parent, fl)
{
    setModal(modal);
    setObjectName(name ? QString::fromLatin1(name) : QStringLiteral("ScopeBrowser"));
    setupUi(this);
    nameLayoutContainers(this);
    languageChange();
    resize(QSize(762, 434).expandedTo(minimumSizeHint()));

    connect(beginButton, &QPushButton::clicked, this, &ScopeBrowser::startsession);
    connect(scopeListBox, &QListWidget::itemActivated, this,
            [this](QListWidgetItem *item) { describeScope(scopeListBox->row(item)); });
    connect(cancelButton, &QPushButton::clicked, this, &ScopeBrowser::close);
    connect(connectToServer, &QPushButton::clicked, this, &ScopeBrowser::connectBtn_clicked);
    connect(schedButton, &QPushButton::clicked, this, &ScopeBrowser::schedButton_clicked);
    connect(reserveButton, &QPushButton::clicked, this, &ScopeBrowser::getSticket);
    connect(scopeListBox, &QListWidget::itemActivated, this, &ScopeBrowser::updateControlButton);
    connect(scopeListBox, &QListWidget::currentRowChanged, this, &ScopeBrowser::describeScope);
    connect(scopeListBox, &QListWidget::currentRowChanged, this,
            &ScopeBrowser::updateControlButton);

    init();
}

ScopeBrowser::~ScopeBrowser()
{
    destroy();
}

void ScopeBrowser::init()
{
    listHttp = new MyHTTP;
    ticketHttp = new MyHTTP;
    authHttp = new MyHTTP;
    reserveHttp = new MyHTTP;
    timersHttp = new MyHTTP;
    sticketHttp = new MyHTTP;

    connect(listHttp, qOverload<>(&MyHTTP::done), this, &ScopeBrowser::updateList);
    connect(ticketHttp, qOverload<>(&MyHTTP::done), this, &ScopeBrowser::authOrNot);
    connect(authHttp, qOverload<>(&MyHTTP::done), this, &ScopeBrowser::checkAuthResponse);
    connect(reserveHttp, qOverload<>(&MyHTTP::done), this, &ScopeBrowser::reserveNowResponse);
    connect(timersHttp, qOverload<>(&MyHTTP::done), this, &ScopeBrowser::parseTimersResponse);
    connect(sticketHttp, qOverload<>(&MyHTTP::done), this, &ScopeBrowser::gotSticket);
    clockTimer.setTimerType(Qt::PreciseTimer);
    connect(&clockTimer, &QTimer::timeout, this, &ScopeBrowser::tickTock);

    keepSelection = false;
    firstConnect = true;
}

void ScopeBrowser::destroy()
{
    // Deleting the request objects abandons their transfers without a report.
    delete listHttp;
    delete ticketHttp;
    delete authHttp;
    delete reserveHttp;
    delete timersHttp;
    delete sticketHttp;
    listHttp = ticketHttp = authHttp = reserveHttp = timersHttp = sticketHttp = nullptr;
}

void ScopeBrowser::languageChange()
{
    retranslateUi(this);
    loginBox->clear();
    passwordBox->clear();
    bannerBox->clear();
    hostName->setText(QString::fromUtf8(defaultServerHost));
}

void ScopeBrowser::setAppRef(QApplication *app)
{
    appRef = app;
}

void ScopeBrowser::ScopeBrowser_destroyed(QObject *) {}

// ---------------------------------------------------------------------------
// Message boxes

void ScopeBrowser::showBox(QMessageBox::Icon icon, const QString &caption, const QString &text)
{
    ++openBoxes;
    showMessage(this, icon, caption, text);
    // Back in the outermost loop: a session granted while boxes were open
    // removes this window now, once the slot that showed the box has finished.
    if (--openBoxes == 0 && removing)
        deleteLater();
}

void ScopeBrowser::removeWindow()
{
    // Never from inside the nested loop of one of this window's boxes: the
    // slot that opened it still runs on this window when the box closes.
    removing = true;
    if (openBoxes == 0)
        deleteLater();
}

void ScopeBrowser::done(int result)
{
    QDialog::done(result);
    // The user cannot reach a closed browser: it must not go on announcing
    // control times while another window keeps the program running.
    clockTimer.stop();
    removeWindow();
}

void ScopeBrowser::warn(const QString &caption, const QString &text)
{
    showBox(QMessageBox::Warning, caption, text);
}

void ScopeBrowser::inform(const QString &caption, const QString &text)
{
    showBox(QMessageBox::Information, caption, text);
}

QString ScopeBrowser::signUpHint() const
{
    return tr("\n\nTo sign up for a free account, please visit the\nVelora website at ") +
           QString::fromUtf8(serviceWebAddress);
}

RequestAddress ScopeBrowser::rcgate(const char *code) const
{
    return RequestAddress(hostName->text(), QStringLiteral("/cgi-bin/rcgate"))
        .raw("f", QLatin1String(code));
}

int ScopeBrowser::currentEntry() const
{
    const int row = scopeListBox->currentRow();
    return row >= 0 && row < scopes.size() ? row : -1;
}

// ---------------------------------------------------------------------------
// Sign-in

void ScopeBrowser::connectBtn_clicked()
{
    if (firstConnect) {
        if (checkLoginEntries())
            checkAuth();
        return;
    }
    refreshScopeList(true);
}

bool ScopeBrowser::checkLoginEntries()
{
    QString message = tr("Please provide a ");
    const bool noLogin = loginBox->text().isEmpty();
    const bool noPassword = passwordBox->text().isEmpty();
    if (noLogin)
        message += tr("login name");
    if (noPassword)
        message += noLogin ? tr(" and password!") : tr("password!");
    if (!noLogin && !noPassword)
        return true;
    if (firstConnect)
        message += signUpHint();
    warn(tr("Info Entry Problem"), message);
    return false;
}

void ScopeBrowser::checkAuth()
{
    auth.setKey(passwordBox->text());
    if (authHttp->busy())
        return;
    authHttp->setUrl(
        rcgate("checkauth").value("l", loginBox->text()).raw("auth", auth.firstToken()));
    authHttp->get();
}

void ScopeBrowser::checkAuthResponse()
{
    if (!checkConnection(authHttp))
        return;
    if (authHttp->data()[0] == '+') {
        refreshScopeList(false);
        return;
    }
    warn(tr("Authentication Failed"),
         tr("The server rejected your username and password.") + signUpHint());
}

bool ScopeBrowser::checkConnection(MyHTTP *request)
{
    if (request->succeeded())
        return true;
    warn(tr("Connection Failure"), tr("Error connecting to the Velora server.\nPlease contact "
                                      "the server administrator. (file scpbrwsr)"));
    return false;
}

// ---------------------------------------------------------------------------
// Microscope list

void ScopeBrowser::refreshScopeList(bool keep)
{
    // A refresh asked for while a load is out is dropped whole: that load
    // keeps the selection it was asked to keep (the list is empty meanwhile,
    // so there would be none to save).
    if (listHttp->busy())
        return;
    keepSelection = keep;
    savedIndex = scopeListBox->currentRow();
    fetchScopeList();
}

void ScopeBrowser::fetchScopeList()
{
    if (listHttp->busy())
        return;
    scopeListBox->clear();
    slideList->clear();
    descriptionBox->clear();
    reserveButton->setEnabled(false);
    schedButton->setEnabled(false);
    scopes.clear();

    listHttp->setUrl(rcgate("i"));
    connectionStatus->setText(tr("Connecting..."));
    listLoading = true;
    listHttp->get();
}

void ScopeBrowser::updateList()
{
    if (!listHttp->succeeded()) {
        hostName->selectAll();
        connectionStatus->setText(tr("Connection Failed."));
        warn(tr("Connection Failed"), tr("No Velora server could be found at the given hostname"));
        return;
    }
    connectionStatus->setText(tr("Connection Successful"));
    connectToServer->setText(tr("Refresh"));

    const ScopeList list = readScopeList(QByteArray(listHttp->data(), listHttp->length()));
    scopeListBox->clear();
    bannerBox->setText(list.banner);
    for (const ScopeInfo &info : list.scopes) {
        scopeListBox->addItem(info.name);
        scopes << info;
        if (firstConnect) {
            QByteArray name = info.name.toLatin1();
            addScopeTimer(name.data());
        }
    }
    if (grantedScope.row >= 0)
        markGranted(std::exchange(grantedScope, ChosenScope()));
    // Reservations granted while the list was loading; one for a microscope
    // that this list no longer holds is dropped.
    for (const TimedGrant &grant : std::exchange(pendingGrants, {}))
        if (rowOf(grant.scope) >= 0)
            applyTimedGrant(grant);

    if (keepSelection) {
        qDebug("refresing!!!");
        listLoading = false;
        if (savedIndex >= 0 && savedIndex < scopeListBox->count())
            scopeListBox->setCurrentRow(savedIndex);
        keepSelection = false;
        schedButton->setEnabled(true);
    } else if (scopeListBox->count() > 0) {
        listLoading = false;
        scopeListBox->setCurrentRow(0);
        schedButton->setEnabled(true);
    }

    showSelectedScope();

    if (firstConnect) {
        initTimers();
        firstConnect = false;
    }
}

void ScopeBrowser::showSelectedScope()
{
    // The selection made above has already done this through the list's
    // signals, but a load can end with no microscope selected, or with one
    // whose control time has no entry yet: the buttons must not keep what
    // they said of a microscope selected before the load.
    const int row = currentEntry();
    reserveButton->setEnabled(row >= 0 && scopes.at(row).reservable);
    beginButton->setEnabled(row >= 0 && row < scopeTimes.size() && scopeTimes.at(row).active);
}

void ScopeBrowser::describeScope(int x)
{
    if (x < 0 || x >= scopes.size() || listLoading)
        return;
    const ScopeInfo &info = scopes.at(x);
    reserveButton->setEnabled(info.reservable);
    descriptionBox->setHtml(info.description);
    slideList->clear();
    slideList->addItems(info.slides);
}

// ---------------------------------------------------------------------------
// Control-time tracking

namespace {

// The next control time of the entry takes the place of one that has ended,
// and of one whose end is not known (Reserve Now) once it has begun: a user's
// times on one microscope do not overlap. Later times that are over are gone.
void takeNextTime(ScopeTime &t, qint64 now)
{
    t.later.removeIf([now](const ControlTime &c) { return c.end <= now; });
    if (t.later.isEmpty())
        return;
    const bool endAhead = t.start != -1 && t.end > now; // running or still to come
    if (endAhead || (t.active && t.later.first().start > now))
        return;
    const ControlTime next = t.later.takeFirst();
    t.start = next.start;
    t.end = next.end;
    t.active = false;
}

// Records a control time the user holds on the entry's microscope: the entry
// keeps an open time and the earliest of those to come, and the others among
// its later times. A time that is over, or known already, changes nothing.
void addControlTime(ScopeTime &t, qint64 now, qint32 start, qint32 end)
{
    const ControlTime time{start, end};
    if (end <= now || time == ControlTime{t.start, t.end} || t.later.contains(time))
        return;
    auto keep = [&t](const ControlTime &c) {
        const auto place = std::upper_bound(
            t.later.begin(), t.later.end(), c,
            [](const ControlTime &a, const ControlTime &b) { return a.start < b.start; });
        t.later.insert(place, c);
    };
    const bool toCome = !t.active && t.start != -1 && t.end > now;
    if (t.active || (toCome && t.start <= start)) {
        keep(time);
    } else {
        if (toCome)
            keep({t.start, t.end});
        t.start = start;
        t.end = end;
    }
    takeNextTime(t, now);
}

} // namespace

void ScopeBrowser::addScopeTimer(char *name)
{
    const QString scopeName = QString::fromLatin1(name);
    for (const ScopeTime &t : std::as_const(scopeTimes))
        if (t.scopeName == scopeName)
            return;
    scopeTimes << ScopeTime{scopeName, -1, -1, false, {}};
}

void ScopeBrowser::initTimers()
{
    timerIndex = 0;
    checkSchedEntries();
}

void ScopeBrowser::startClock()
{
    if (clockTimer.isActive())
        return;
    lastTickSecond = Clock::now();
    clockTimer.start(1000);
}

void ScopeBrowser::checkSchedEntries()
{
    if (scopeTimes.isEmpty())
        return;
    // The chain never has two of these out, so there is no busy test.
    timersHttp->setUrl(
        rcgate("cwt").value("l", loginBox->text()).value("s", scopeTimes.at(timerIndex).scopeName));
    timersHttp->get();
    startClock();
}

void ScopeBrowser::parseTimersResponse()
{
    if (checkConnection(timersHttp) && timerIndex < scopeTimes.size()) {
        const qint64 now = Clock::now();
        const ControlWindowReply reply =
            readControlWindow(QByteArray(timersHttp->data(), timersHttp->length()));
        if (reply.kind == ControlWindowReply::Times) {
            const qint32 start = qint32(quint32(now) + quint32(reply.offset));
            recordControlTime(timerIndex, now, start,
                              qint32(quint32(start) + quint32(reply.length)));
        }
    }
    if (timerIndex < scopeTimes.size() - 1) {
        ++timerIndex;
        checkSchedEntries();
    }
}

void ScopeBrowser::recordControlTime(int row, qint64 now, qint32 start, qint32 end)
{
    ScopeTime &t = scopeTimes[row];
    addControlTime(t, now, start, end);
    // This control time, when it has already begun, is open at once and
    // without a message.
    if (!t.active && t.start == start && t.end == end && start <= now && now < end) {
        t.active = true;
        updateControlButton();
    }
}

void ScopeBrowser::updateScopeTimers()
{
    if (scopeTimes.size() == scopes.size())
        return;
    if (scopes.size() > scopeTimes.size()) {
        while (scopeTimes.size() < scopes.size())
            scopeTimes << ScopeTime{QString(), -1, -1, false, {}};
    } else {
        qDebug("warning. there are more scopeTimes than scopes. <scopebrowser>");
    }
}

void ScopeBrowser::tickTock()
{
    if (!scopeTimes.isEmpty())
        updateScopeControlEnablers();
}

void ScopeBrowser::updateScopeControlEnablers()
{
    updateScopeTimers();
    const qint64 now = Clock::now();
    const qint64 previous = lastTickSecond;
    lastTickSecond = now;
    // Ticks are not exactly one second apart, and none come while the
    // computer sleeps: every second since the previous tick counts, so that no
    // end is missed. A control time opens at the first tick after its start,
    // also the next time of an entry that takes the place of one just ended;
    // one whose end has come as well is over, and is not opened.
    auto reached = [previous, now](qint32 second) { return second > previous && second <= now; };

    for (int i = 0; i < scopeTimes.size(); ++i) {
        if (reached(scopeTimes.at(i).end)) {
            scopeTimes[i].active = false;
            updateControlButton();
            refreshScopeList(true);
        }
        takeNextTime(scopeTimes[i], now);
        const ScopeTime &t = scopeTimes.at(i);
        const bool over = t.end != -1 && t.end <= now;
        if (!t.active && t.start != -1 && t.start <= now && !over) {
            scopeTimes[i].active = true;
            updateControlButton();
            QApplication::beep();
            // The box runs the event loop: further ticks go on meanwhile.
            inform(tr("Control Message"),
                   tr("\nYou can now control the microscope: ") + scopeTimes.at(i).scopeName);
            refreshScopeList(true);
        }
    }
}

void ScopeBrowser::updateControlButton()
{
    if (scopeListBox->count() < 1)
        return;
    const int row = scopeListBox->currentRow();
    if (row < 0 || row >= scopeTimes.size())
        return;
    beginButton->setEnabled(scopeTimes.at(row).active);
}

void ScopeBrowser::startSchedTimer(long waitTime, long winTime)
{
    // A time for the current item; a dialog's grant names its own microscope
    // (schedButton_clicked).
    const int entry = currentEntry();
    if (entry >= 0)
        reserveTimed({scopes.at(entry).name, entry}, waitTime, winTime);
}

void ScopeBrowser::reserveTimed(const ChosenScope &scope, long waitTime, long winTime)
{
    const long start = long(Clock::now()) + waitTime;
    applyTimedGrant({scope, start, start + winTime});
}

void ScopeBrowser::applyTimedGrant(const TimedGrant &grant)
{
    const int row = rowOf(grant.scope);
    if (row < 0) {
        pendingGrants << grant;
        return;
    }
    if (row >= scopeTimes.size())
        return;
    startClock();
    recordControlTime(row, Clock::now(), qint32(grant.start), qint32(grant.end));
}

void ScopeBrowser::schedTimerHelper(long now, long start, long end)
{
    startClock();
    const int row = scopeListBox->currentRow();
    if (row >= 0 && row < scopeTimes.size())
        recordControlTime(row, now, qint32(start), qint32(end));
}

// ---------------------------------------------------------------------------
// Reserve Now

void ScopeBrowser::getSticket()
{
    if (!checkLoginEntries())
        return;
    auth.setKey(passwordBox->text());
    if (sticketHttp->busy())
        return;
    const int entry = currentEntry();
    if (entry < 0)
        return;
    // The time is reserved for the microscope clicked for, whatever is
    // selected when the seed comes.
    sticketScope = {scopes.at(entry).name, entry};
    sticketHttp->setUrl(
        rcgate("sticket").value("s", sticketScope.name).value("l", loginBox->text()));
    sticketHttp->get();
}

void ScopeBrowser::gotSticket()
{
    if (!checkConnection(sticketHttp))
        return;
    const HexGrant grant = readHexGrant(QByteArray(sticketHttp->data(), sticketHttp->length()), 4);
    if (grant.granted) {
        auth.setSeed(grant.number);
        reserveNow();
        return;
    }
    warn(tr("Scheduling Failed"),
         tr("The server rejected your username as unauthorized for this microscope."));
}

void ScopeBrowser::reserveNow()
{
    ChosenScope scope = std::exchange(sticketScope, ChosenScope());
    if (reserveHttp->busy())
        return;
    if (scope.row < 0) {
        // Not reached through a seed request: the selected microscope.
        const int entry = currentEntry();
        if (entry < 0)
            return;
        scope = {scopes.at(entry).name, entry};
    }
    const QString token = auth.nextToken();
    reservedScope = scope;
    reserveHttp->setUrl(
        rcgate("schdnow").value("s", scope.name).value("l", loginBox->text()).raw("auth", token));
    reserveHttp->get();
}

int ScopeBrowser::rowOf(const ChosenScope &scope) const
{
    if (scope.row >= 0 && scope.row < scopes.size() && scopes.at(scope.row).name == scope.name)
        return scope.row;
    for (int i = 0; i < scopes.size(); ++i)
        if (scopes.at(i).name == scope.name)
            return i;
    return -1;
}

bool ScopeBrowser::markGranted(const ChosenScope &scope)
{
    const int row = rowOf(scope);
    if (row < 0)
        return false;
    if (row < scopeTimes.size())
        scopeTimes[row].active = true;
    return true;
}

void ScopeBrowser::reserveNowResponse()
{
    if (!checkConnection(reserveHttp))
        return;
    const ReserveNowReply reply =
        readReserveNow(QByteArray(reserveHttp->data(), reserveHttp->length()));
    if (reply.granted) {
        inform(tr("Success!"), reserveNowSuccessText(reply));
        // The microscope reserved is marked, not the line selected now. The
        // list may be reloading while the box is open: then it is marked
        // when the list is back.
        if (!markGranted(reservedScope))
            grantedScope = reservedScope;
        startClock();
    } else {
        warn(tr("Reservation Failed"),
             tr("Reservation failed because there are fewer than\nfive minutes remaining until "
                "the next reservation.\nPlease use the \"Scheduling...\" button and reserve a "
                "time for later."));
    }
    refreshScopeList(true);
}

// ---------------------------------------------------------------------------
// Session hand-over

void ScopeBrowser::startsession()
{
    if (!checkLoginEntries() || ticketHttp->busy())
        return;
    const int entry = currentEntry();
    if (entry < 0)
        return;
    ticketHttp->setUrl(
        rcgate("ticket").value("s", scopes.at(entry).name).value("l", loginBox->text()));
    ticketHttp->get();
    keepSelection = false;
    listLoading = true;
}

void ScopeBrowser::authOrNot()
{
    if (!checkConnection(ticketHttp))
        return;
    const QByteArray body(ticketHttp->data(), ticketHttp->length());
    const TicketReply reply = readTicket(body);
    switch (reply.kind) {
    case TicketReply::NoAuthorization:
        warn(tr("Authorization Failed"),
             tr("The server rejected the username and password pair you supplied."));
        return;
    case TicketReply::Unscheduled: {
        const int entry = currentEntry();
        const QString name = entry < 0 ? QString() : scopes.at(entry).name;
        warn(tr("User Not Scheduled on Scope \"") + name + QChar('"'),
             tr("The server reported that you were not scheduled for access at this time."));
        return;
    }
    case TicketReply::Granted:
        handOver(reply.ticket);
        return;
    case TicketReply::Unreadable:
        break;
    }
    qDebug().noquote() << QStringLiteral("Reply string was ") +
                              QString::fromLatin1(body.constData(),
                                                  qstrnlen(body.constData(), body.size()));
    warn(tr("Connection Failure"),
         tr("Error connecting to the Velora server. Please contact the server administrator"));
}

void ScopeBrowser::handOver(quint32 ticket)
{
    // The session is for the microscope selected when the grant arrives.
    const int entry = currentEntry();
    if (entry < 0)
        return;
    auto *session = new Session(nullptr, nullptr, Qt::Window);
    SessionInfo si;
    si.host = hostName->text();
    si.scope = scopes.at(entry);
    si.login = loginBox->text();
    si.password = passwordBox->text();
    si.ticket = ticket;
    si.fillQueryPrefix();
    session->show();
    session->begin(si);
    removeWindow();
}

void ScopeBrowser::schedButton_clicked()
{
    if (!checkLoginEntries())
        return;
    const int entry = currentEntry();
    if (entry < 0)
        return;
    // Every click opens a dialog of its own; it lives on after it is closed,
    // so that a reservation under way still reaches this window.
    auto *dialog = new ReserveTimeWin(nullptr, nullptr, false, {});
    dialog->setInfo(
        hostName->text().toUtf8().constData(), scopes.at(entry).name.toUtf8().constData(),
        loginBox->text().toUtf8().constData(), passwordBox->text().toUtf8().constData());
    // The time is the dialog's microscope's, whatever is selected when the
    // grant comes.
    const ChosenScope scope{scopes.at(entry).name, entry};
    connect(dialog, &ReserveTimeWin::schedDone, this,
            [this, scope](long waitTime, long winTime) { reserveTimed(scope, waitTime, winTime); });
    dialog->show();
    dialog->refreshBtn_clicked();
}
