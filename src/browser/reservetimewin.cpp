/*
 * Runs the scheduling dialog's three server exchanges, each on its own request object whose done()
 * signal lands in a matching slot: the schedule (refreshBtn_clicked to getSchedResponse), the seed
 * (getSticket to gotSticket) and the reservation (schedTimeSlot to resTimeResponse). A reservation
 * click is a chain: the password becomes the key, the seed reply sets the seed, and only then is a
 * token drawn for f=schdt. The readers in schedulereplies turn reply bodies into values, and this
 * file only decides what to show. A grant refreshes the schedule and, when its times are known,
 * emits schedDone with the wait corrected for the time its message box stayed open.
 */
#include "reservetimewin.h"

#include "browser/schedulereplies.h"
#include "net/clock.h"
#include "net/myhttp.h"
#include "views/formsupport.h"

#include <QDateTime>
#include <QDebug>
#include <QMessageBox>

#include <climits>

// The widgets exist only after setupUi(), so the connections are made after it; init() then
// creates the request objects that the slots use.
ReserveTimeWin::ReserveTimeWin(QWidget *parent, const char *name, bool modal, Qt::WindowFlags fl)
    : QDialog(parent, fl)
{
    setModal(modal);
    setObjectName(name ? QString::fromLatin1(name) : QStringLiteral("ReserveTimeWin"));
    setupUi(this);
    nameLayoutContainers(this);
    languageChange();
    resize(QSize(490, 292).expandedTo(minimumSizeHint()));

    connect(refreshBtn, &QPushButton::clicked, this, &ReserveTimeWin::refreshBtn_clicked);
    connect(reserveBtn, &QPushButton::clicked, this, &ReserveTimeWin::getSticket);
    connect(cancelButton, &QPushButton::clicked, this, &ReserveTimeWin::close);

    init();
}

ReserveTimeWin::~ReserveTimeWin()
{
    // Deleting the request objects abandons their transfers without a report.
    delete reserveHttp;
    delete scheduleHttp;
    delete sticketHttp;
}

void ReserveTimeWin::init()
{
    // Owned by the dialog and deleted in the destructor, so every slot can use them without a null
    // test.
    reserveHttp = new MyHTTP;
    scheduleHttp = new MyHTTP;
    sticketHttp = new MyHTTP;
    connect(reserveHttp, qOverload<>(&MyHTTP::done), this, &ReserveTimeWin::resTimeResponse);
    connect(scheduleHttp, qOverload<>(&MyHTTP::done), this, &ReserveTimeWin::getSchedResponse);
    connect(sticketHttp, qOverload<>(&MyHTTP::done), this, &ReserveTimeWin::gotSticket);

    // Wide enough for the widest dates (a Wednesday in May) on one line at
    // the toolkit's default font.
    schedTable->setColumnWidth(0, 180);
    schedTable->setColumnWidth(1, 60);
    schedTable->setColumnWidth(2, 180);
    // The form starts at the present second by Clock, the same clock that resTimeResponse measures
    // against.
    dateTimeEdit->setDateTime(QDateTime::fromSecsSinceEpoch(Clock::now()));
}

void ReserveTimeWin::languageChange()
{
    retranslateUi(this);
}

void ReserveTimeWin::setInfo(const char *phost, const char *pscope, const char *plogin,
                             const char *ppass)
{
    host = QString::fromUtf8(phost);
    scope = QString::fromUtf8(pscope);
    login = QString::fromUtf8(plogin);
    password = QString::fromUtf8(ppass);
    // Shown in scopeLabel each time a schedule has been read.
    headerText = tr("Schedule for Scope: ") + scope;
}

// ---------------------------------------------------------------------------
// Message boxes and addresses

void ReserveTimeWin::warn(const QString &caption, const QString &text)
{
    showMessage(this, QMessageBox::Warning, caption, text);
}

void ReserveTimeWin::inform(const QString &caption, const QString &text)
{
    showMessage(this, QMessageBox::Information, caption, text);
}

// Returns false only after the user has been warned, so callers just return.
bool ReserveTimeWin::checkConnection(MyHTTP *request)
{
    if (request->succeeded())
        return true;
    warn(tr("Connection Failure"), tr("Error connecting to the Velora server.\nPlease contact "
                                      "the server administrator. (file rtw)"));
    return false;
}

RequestAddress ReserveTimeWin::rcgate(const char *code) const
{
    return RequestAddress(host, QStringLiteral("/cgi-bin/rcgate"))
        .raw("f", QLatin1String(code))
        .value("s", scope);
}

// ---------------------------------------------------------------------------
// The schedule

void ReserveTimeWin::refreshBtn_clicked()
{
    scopeLabel->setText(tr("Downloading latest schedule..."));
    // A download still running is abandoned and reported as failed.
    scheduleHttp->setUrl(rcgate("getschd"));
    scheduleHttp->get();
}

void ReserveTimeWin::getSchedResponse()
{
    if (!checkConnection(scheduleHttp))
        return;
    const Schedule schedule =
        readSchedule(QByteArray(scheduleHttp->data(), scheduleHttp->length()));
    if (schedule.tooLong) {
        // Like a failed download: the table keeps the last schedule shown.
        warn(tr("Schedule Too Long"),
             tr("The schedule from the server is too long to show (more than %1 lines).\n"
                "Please contact the server administrator.")
                 .arg(maxScheduleLines));
        return;
    }
    // A reply without a line feed has no rows: the contents go, but the table keeps its row count.
    if (schedule.rows == 0) {
        clearTable();
    } else {
        // Rows are added as needed and never removed; rows past this schedule
        // are emptied, so that no reservation that is gone stays listed.
        if (schedTable->rowCount() < schedule.rows)
            schedTable->setRowCount(schedule.rows);
        // A refused schedule has no entries, so skipping the clear keeps the previous contents in
        // the rows.
        if (!schedule.refused)
            clearTable();
        for (int row = 0; row < schedule.entries.size(); ++row) {
            const QStringList cells = scheduleCells(schedule.entries.at(row));
            for (int column = 0; column < cells.size(); ++column)
                schedTable->setItem(row, column, new QTableWidgetItem(cells.at(column)));
        }
    }
    scopeLabel->setText(headerText);
}

void ReserveTimeWin::clearTable()
{
    schedTable->clearContents();
}

// ---------------------------------------------------------------------------
// Reservation: f=sticket for a seed, then f=schdt with a token

void ReserveTimeWin::getSticket()
{
    // The key follows the password at each click, even when a seed request is already out and this
    // click sends nothing.
    auth.setKey(password);
    if (sticketHttp->busy())
        return;
    sticketHttp->setUrl(rcgate("sticket").value("l", login));
    sticketHttp->get();
}

void ReserveTimeWin::gotSticket()
{
    // A failed seed download is only logged; a refusal is shown to the user.
    if (!sticketHttp->succeeded()) {
        qDebug("sticket download failed");
        return;
    }
    // The seed is the hexadecimal number from the fifth byte on; it must be set before
    // schedTimeSlot draws a token.
    const HexGrant seed = readScheduleSeed(QByteArray(sticketHttp->data(), sticketHttp->length()));
    if (!seed.granted) {
        warn(tr("Scheduling Failed"),
             tr("The server rejected you as unauthorized for scheduling."));
        return;
    }
    auth.setSeed(seed.number);
    // The start and length as the widgets hold them now, not at the click.
    schedTimeSlot(long(dateTimeEdit->dateTime().toSecsSinceEpoch()), durationSpinBox->value());
}

void ReserveTimeWin::schedTimeSlot(long date, int window)
{
    // While a reservation or a schedule download is out, this returns with no request and no
    // message.
    if (reserveHttp->busy() || scheduleHttp->busy())
        return;
    if (date < 0) {
        warn(tr("Scheduling Problem"),
             tr("The starting time you requested lies before January 1, 1970.\nPlease adjust "
                "your starting time."));
        return;
    }
    // Drawn from the seed that gotSticket has just set, since this slot is reached only from
    // there.
    const QString token = auth.nextToken();
    // The window goes out in seconds: a spin box value of 15 minutes is sent as win=900.
    reserveHttp->setUrl(rcgate("schdt")
                            .raw("date", date)
                            .raw("win", long(window) * 60)
                            .value("l", login)
                            .raw("auth", token));
    reserveHttp->get();
}

void ReserveTimeWin::resTimeResponse()
{
    if (!checkConnection(reserveHttp))
        return;
    const TimedReservation reply =
        readTimedReservation(QByteArray(reserveHttp->data(), reserveHttp->length()));
    switch (reply.kind) {
    case TimedReservation::Overlap:
        warn(tr("Scheduling Problem"),
             tr("The time slot you requested overlaps with an existing reservation.\nPlease "
                "adjust your starting or duration times. Also, refreshing the\nschedule may show "
                "new reservations that are blocking yours."));
        return;
    case TimedReservation::NotAuthorized:
        warn(tr("Authorization Problem"),
             tr("The server rejected your user name and password.\nPlease adjust them for any "
                "errors and try again"));
        return;
    case TimedReservation::Refused:
        warn(tr("Scheduling Failed"),
             tr("The server did not reserve the time slot you requested.\nIts reply was: %1")
                 .arg(reply.text.isEmpty() ? tr("(empty)") : reply.text));
        return;
    case TimedReservation::Granted:
        break;
    }
    // The server counts the wait from its answer; the box below may stay
    // open for a while before the browser hears of the grant.
    const qint64 answered = Clock::now();
    inform(tr("Scheduling Successful"),
           tr("The time slot you requested has been successfuly reserved."));
    // Asked for after the box has closed, so that the table shows the new reservation.
    refreshBtn_clicked();
    // Without both numbers the server has not said when: the browser's clock
    // is left alone.
    if (reply.hasTimes) {
        // Example: a wait of 300 s with the box open for 40 s emits 260; the result is held at
        // INT_MIN or above before the cast to long.
        const qint64 wait = qint64(reply.wait) - (Clock::now() - answered);
        emit schedDone(long(qMax<qint64>(wait, INT_MIN)), reply.length);
    }
}
