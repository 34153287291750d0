// The scheduling dialog against a scripted server, alone and opened from the
// scope browser.
#include "browser/reservetimewin.h"
#include "browser/schedulereplies.h"
#include "browser/scopebrowser.h"
#include "modalcatcher.h"
#include "net/authmix.h"
#include "net/clock.h"
#include "testmain.h"
#include "testserver.h"

#include <QHeaderView>
#include <QMessageBox>
#include <QScrollBar>
#include <QSignalSpy>
#include <QUrlQuery>
#include <memory>

namespace {

// init() fixes the clock at T for every test, so a new dialog's start field equals T and the
// reservations and ticks below are given as offsets from it.
const qint64 T = 1800000000; // a fixed "now" for the clock
// Text of the warning box titled Connection Failure, expected for a failed transfer and for a
// refresh clicked while a download is out.
const QString kConnectionFailure =
    "Error connecting to the Velora server.\nPlease contact the server administrator. (file rtw)";
// Shown in scopeLabel from the click that starts a download until a schedule has been handled; it
// stays after a failed or too-long download.
const QString kDownloading = "Downloading latest schedule...";
// Shown once a schedule for Scope A has been handled, including a refusal or an empty schedule.
const QString kHeader = "Schedule for Scope: Scope A";
const QString kGranted = "The time slot you requested has been successfuly reserved.";
const QString kOverlap = "The time slot you requested overlaps with an existing reservation.\n"
                         "Please adjust your starting or duration times. Also, refreshing the\n"
                         "schedule may show new reservations that are blocking yours.";
const QString kNotAuthorized = "The server rejected your user name and password.\nPlease adjust "
                               "them for any errors and try again";
// Start of the text for any other refusal; the reply follows with its line feed removed, or
// (empty) for an empty body, as reservationReplies_data shows.
const QString kRefused = "The server did not reserve the time slot you requested.\nIts reply was: ";
// The seed in the scripted f=sticket reply; init sends it scrambled with the password, and
// reserveSendsThePresetValues checks the reservation token against it.
const quint32 kSeed = 0x1234abcd;

QString queryValue(const QByteArray &target, const char *name)
{
    // The query is the part after the first ?; without one it is empty and every value reads as
    // empty.
    const int q = target.indexOf('?');
    const QUrlQuery query(QString::fromLatin1(q < 0 ? QByteArray() : target.mid(q + 1)));
    // FullyDecoded turns Scope%20A back into Scope A, so tests compare plain text.
    return query.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
}

// The texts of a table row, one string per cell ("" for a cell never written).
QStringList rowTexts(const QTableWidget *table, int row)
{
    QStringList out;
    for (int c = 0; c < table->columnCount(); ++c)
        out << (table->item(row, c) ? table->item(row, c)->text() : QString());
    return out;
}

QList<ReserveTimeWin *> openDialogs()
{
    QList<ReserveTimeWin *> out;
    // topLevelWidgets includes hidden windows, so a dialog closed with Done is still found until
    // it is deleted.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<ReserveTimeWin *>(w))
            out << d;
    return out;
}

} // namespace

// Each test gets a fresh TestServer, ModalCatcher and fixed clock from init(). The server routes
// every /cgi-bin/rcgate request by its f parameter to byCode, or to cwtByScope for f=cwt, so a
// test changes a reply with answer() before the click that sends the request. Boxes are recorded
// instead of blocking, and onBox lets a test act while a box is open, as a user reading it would.
class TestReserveTimeWin : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startState();
    void formFitsItsSize();
    void scheduleFillsTheTable();
    void shorterScheduleEmptiesTheRowsPastIt_data();
    void shorterScheduleEmptiesTheRowsPastIt();
    void twoQuickRefreshes();
    void failedDownloadKeepsTheTable();
    void scheduleOfTooManyLines_data();
    void scheduleOfTooManyLines();
    void reserveSendsThePresetValues();
    void reservationReplies_data();
    void reservationReplies();
    void reservationTransferFails();
    void reserveWhileDownloadingIsDropped();
    void widgetsAreReadWhenTheSeedArrives();
    void seedFailures_data();
    void seedFailures();
    void startBefore1970IsRefused();

    void schedulingOpensIndependentDialogs();
    void schedulingNeedsEntriesAndASelection();
    void grantOpensInTheBrowserAtItsMinute();
    void grantBelongsToTheDialogsMicroscope_data();
    void grantBelongsToTheDialogsMicroscope();
    void everyControlTimeOpensWhileItRuns_data();
    void everyControlTimeOpensWhileItRuns();

private:
    // Sets the reply for one f value, replacing any earlier one; the new reply serves every later
    // request with that code.
    void answer(const QByteArray &code, const TestServer::Reply &reply) { byCode[code] = reply; }
    void answer(const QByteArray &code, const QByteArray &body)
    {
        byCode[code] = TestServer::Reply::text(body);
    }
    // Targets of the requests with that f value, in the order the server saw them.
    QList<QByteArray> targets(const QString &code) const;
    int count(const QString &code) const { return int(targets(code).size()); }
    // Opens and shows a dialog for Scope A on the test server with password secret, the key the
    // scripted server scrambles with.
    std::unique_ptr<ReserveTimeWin> open(const char *login = "jdoe");
    // Signs in through the browser's own widgets; returns null if the sign-in does not finish
    // before kDeadlineMs, so every caller QVERIFYs the result.
    std::unique_ptr<ScopeBrowser> signedInBrowser();

    std::unique_ptr<TestServer> server;
    std::unique_ptr<ModalCatcher> boxes;
    // Replies by f value; the handler answers -UNKNOWN for any code missing here.
    QHash<QByteArray, TestServer::Reply> byCode;
    // f=cwt replies by microscope; "*" for one not named
    QHash<QString, QByteArray> cwtByScope;
    // The text format of every box, read while it is open.
    QList<Qt::TextFormat> boxFormats;
};

void TestReserveTimeWin::init()
{
    // Fixed before any widget is made, so every dialog's start field begins at T.
    Clock::setNowForTesting(T);
    server = std::make_unique<TestServer>();
    boxes = std::make_unique<ModalCatcher>();
    boxFormats.clear();
    // Runs while each box is open; the Box record as used here holds no text format, so the format
    // is read from the active modal widget.
    boxes->onBox = [this](const ModalCatcher::Box &) {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            boxFormats << box->textFormat();
    };
    byCode.clear();
    cwtByScope.clear();
    // A second Auth with the same key plays the server: the seed goes out scrambled, in hex, after
    // +OK.
    Auth serverSide;
    serverSide.setKey("secret");
    answer("sticket", "+OK " + QByteArray::number(serverSide.scramble(kSeed), 16) + "\n");
    // Defaults: an empty schedule, an accepted sign-in, and a list naming Scope A and Scope B.
    answer("getschd", "");
    answer("checkauth", "+");
    answer("i", "Welcome\n$Scope A\nText A^\ns1\n^\n#Scope B\nText B^\ns3\n^\n");
    // f=cwt is answered per microscope from cwtByScope by its s value, with * where none is set;
    // any other code comes from byCode.
    server->setHandler("/cgi-bin/rcgate", [this](const TestServer::Request &r) {
        const QByteArray code = queryValue(r.target, "f").toLatin1();
        if (code == "cwt")
            return TestServer::Reply::text(cwtByScope.value(queryValue(r.target, "s"), "*"));
        return byCode.value(code, TestServer::Reply::text("-UNKNOWN"));
    });
}

void TestReserveTimeWin::cleanup()
{
    // Dialogs opened by the browser are never deleted by the program.
    qDeleteAll(openDialogs());
    // The catcher goes after the dialogs and before the server; the clock is reset with -1 last.
    boxes.reset();
    server.reset();
    Clock::setNowForTesting(-1);
}

QList<QByteArray> TestReserveTimeWin::targets(const QString &code) const
{
    QList<QByteArray> out;
    for (const QByteArray &t : server->targets())
        if (queryValue(t, "f") == code)
            out << t;
    return out;
}

std::unique_ptr<ReserveTimeWin> TestReserveTimeWin::open(const char *login)
{
    auto d = std::make_unique<ReserveTimeWin>();
    // The host is passed as UTF-8 bytes that live only for the call.
    d->setInfo(server->host().toUtf8().constData(), "Scope A", login, "secret");
    d->show();
    return d;
}

std::unique_ptr<ScopeBrowser> TestReserveTimeWin::signedInBrowser()
{
    auto b = std::make_unique<ScopeBrowser>();
    b->hostName->setText(server->host());
    b->show();
    b->loginBox->setText("jdoe");
    b->passwordBox->setText("secret");
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    // Signed in means one f=cwt request for each of the two listed microscopes and a running clock
    // in the browser.
    if (!QTest::qWaitFor([&] { return count("cwt") == 2 && b->isClockRunning(); }, kDeadlineMs))
        return nullptr;
    return b;
}

// ---------------------------------------------------------------------------
// The dialog alone

void TestReserveTimeWin::startState()
{
    // Made but never shown, so its size and widgets are as constructed.
    ReserveTimeWin d;
    d.setInfo("host", "Scope A", "jdoe", "secret");
    QCOMPARE(d.objectName(), QString("ReserveTimeWin"));
    QCOMPARE(d.windowTitle(), QString("Schedule Scope Time"));
    QVERIFY(!d.isModal());
    QVERIFY(!d.isSizeGripEnabled());
    QCOMPARE(d.size(), QSize(490, 292));
    // setInfo alone leaves the label: the header comes with a schedule.
    QCOMPARE(d.scopeLabel->text(), QString("Schedule for Scope:"));

    // One row, empty in every cell, before any schedule.
    QCOMPARE(d.schedTable->rowCount(), 1);
    QCOMPARE(d.schedTable->columnCount(), 3);
    QCOMPARE(rowTexts(d.schedTable, 0), (QStringList{"", "", ""}));
    QStringList headers;
    for (int c = 0; c < 3; ++c)
        headers << d.schedTable->horizontalHeaderItem(c)->text();
    QCOMPARE(headers, (QStringList{"Start", "Duration", "End"}));
    // Start and End columns are 180 pixels wide, Duration 60.
    QCOMPARE(d.schedTable->columnWidth(0), 180);
    QCOMPARE(d.schedTable->columnWidth(1), 60);
    QCOMPARE(d.schedTable->columnWidth(2), 180);
    QCOMPARE(d.schedTable->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(d.schedTable->showGrid());
    QVERIFY(!d.schedTable->isSortingEnabled());
    QCOMPARE(d.schedTable->frameShadow(), QFrame::Sunken);
    QCOMPARE(d.schedTable->lineWidth(), 2);

    // Duration in minutes from 1 to 60, starting at 1; a reservation sends it as seconds in win.
    QCOMPARE(d.durationSpinBox->value(), 1);
    QCOMPARE(d.durationSpinBox->minimum(), 1);
    QCOMPARE(d.durationSpinBox->maximum(), 60);
    // The start field holds the fixed clock's moment.
    QCOMPARE(d.dateTimeEdit->dateTime().toSecsSinceEpoch(), T);

    QCOMPARE(d.reserveBtn->text(), QString("Reserve"));
    QCOMPARE(d.reserveBtn->toolTip(), QString("Reserve the requested time."));
    QCOMPARE(d.cancelButton->text(), QString("Done"));
    QCOMPARE(d.cancelButton->toolTip(), QString("Exit Scheduling"));
    QCOMPARE(d.refreshBtn->text(), QString("Refresh Schedule"));
    QCOMPARE(d.refreshBtn->toolTip(), QString("Gets the latest schedule"));
    QCOMPARE(d.TextLabel3->text(), QString("Desired start date and time (MM/DD/YYYY):"));
    QCOMPARE(d.TextLabel3_2->text(), QString("Duration of scope use (minutes, maximum 60):"));
    QCOMPARE(d.line2->frameShape(), QFrame::HLine);
    QCOMPARE(d.Layout8->objectName(), QString("Layout8"));
    QCOMPARE(d.dateTimeEdit->parentWidget()->objectName(), QString("Layout8"));

    // Tab order: start, duration, Reserve, Refresh, table, Done.
    QStringList order;
    // Follows the focus chain from the start field, skipping unnamed widgets, Qt's own qt_
    // children and widgets that take no focus, and records the first six names.
    QWidget *w = d.dateTimeEdit;
    for (int i = 0; i < 6; ++i) {
        order << w->objectName();
        do
            w = w->nextInFocusChain();
        while (w->objectName().isEmpty() || w->objectName().startsWith("qt_") ||
               w->focusPolicy() == Qt::NoFocus);
    }
    QCOMPARE(order, (QStringList{"dateTimeEdit", "durationSpinBox", "reserveBtn", "refreshBtn",
                                 "schedTable", "cancelButton"}));
}

// Every widget lies inside the dialog, no two overlap, every text fits its
// widget and a date fills its column without being cut.
void TestReserveTimeWin::formFitsItsSize()
{
    // The widest dates of a year at the default font: Wednesdays in May.
    answer("getschd", "1779912000 3600\n1779307200   90\n1057445400 1800\n1057449000  600\n");
    // Exposed before checking, so geometry and size hints are final.
    auto d = open();
    QVERIFY(QTest::qWaitForWindowExposed(d.get()));
    QTest::mouseClick(d->refreshBtn, Qt::LeftButton);
    // The header means the four-line schedule has been written into the table.
    QTRY_COMPARE(d->scopeLabel->text(), kHeader);
    QCOMPARE(d->schedTable->rowCount(), 4);

    // Every placed widget must lie in the dialog and overlap none of the others; the start field
    // is checked through its container.
    QList<QWidget *> placed{d->line2,        d->Layout8Container, d->reserveBtn,
                            d->TextLabel3_2, d->durationSpinBox,  d->schedTable,
                            d->scopeLabel,   d->cancelButton,     d->refreshBtn};
    for (QWidget *w : placed) {
        QVERIFY2(d->rect().contains(w->geometry()), qPrintable(w->objectName()));
        for (QWidget *other : placed)
            QVERIFY2(w == other || !w->geometry().intersects(other->geometry()),
                     qPrintable(w->objectName() + " / " + other->objectName()));
    }
    for (QWidget *w :
         {static_cast<QWidget *>(d->TextLabel3), static_cast<QWidget *>(d->TextLabel3_2),
          static_cast<QWidget *>(d->dateTimeEdit), static_cast<QWidget *>(d->durationSpinBox),
          static_cast<QWidget *>(d->scopeLabel), static_cast<QWidget *>(d->reserveBtn),
          static_cast<QWidget *>(d->cancelButton), static_cast<QWidget *>(d->refreshBtn)}) {
        // Widths must reach the size hint so no text is cut; heights need only the minimum hint.
        QVERIFY2(w->width() >= w->sizeHint().width(), qPrintable(w->objectName()));
        QVERIFY2(w->height() >= w->minimumSizeHint().height(), qPrintable(w->objectName()));
    }
    for (int row = 0; row < 4; ++row) {
        for (int c = 0; c < 3; ++c) {
            // Each cell's text must fit its column with 8 pixels to spare.
            const int need = d->schedTable->fontMetrics().horizontalAdvance(
                                 d->schedTable->item(row, c)->text()) +
                             8;
            QVERIFY2(need <= d->schedTable->columnWidth(c),
                     qPrintable(d->schedTable->item(row, c)->text()));
        }
    }
    // No horizontal scroll bar: the three columns fit the table.
    QVERIFY(!d->schedTable->horizontalScrollBar()->isVisible());

    const QImage picture = d->grab().toImage();
    // grab() gives device pixels; dividing by the pixel ratio gives the dialog's 490 x 292 logical
    // size.
    QCOMPARE(picture.size() / picture.devicePixelRatio(), QSize(490, 292));
    // Saved only when TAVRO_GRAB_DIR is set, for looking at the form.
    const QString dir = qEnvironmentVariable("TAVRO_GRAB_DIR");
    if (!dir.isEmpty())
        QVERIFY(picture.save(dir + "/reservetimewin.png"));
}

void TestReserveTimeWin::scheduleFillsTheTable()
{
    const ScheduleEntry first{1056618000, 600};
    const ScheduleEntry second{1056621600, 90};
    answer("getschd", "1056618000 600\n1056621600  90\n");
    // A login with a blank and an ampersand; the getschd target below shows that the schedule
    // download does not send it.
    auto d = open("j doe&co");
    QTest::mouseClick(d->refreshBtn, Qt::LeftButton);
    // Set during the click, before the reply.
    QCOMPARE(d->scopeLabel->text(), kDownloading);
    QTRY_COMPARE(d->scopeLabel->text(), kHeader);
    // The download carries only f and the microscope's name, percent-encoded.
    QCOMPARE(targets("getschd"), QList<QByteArray>{"/cgi-bin/rcgate?f=getschd&s=Scope%20A"});
    QCOMPARE(d->schedTable->rowCount(), 2);
    QCOMPARE(rowTexts(d->schedTable, 0), scheduleCells(first));
    QCOMPARE(rowTexts(d->schedTable, 1), scheduleCells(second));
    // Traced: a duration of 90 seconds is shown as 1:30.
    QCOMPARE(rowTexts(d->schedTable, 1)[1], QString("1:30"));

    // A shorter schedule rewrites its rows and empties the others.
    const ScheduleEntry third{1056625200, 3600};
    answer("getschd", "1056625200 3600\n");
    QTest::mouseClick(d->refreshBtn, Qt::LeftButton);
    // Waits for the second download, then for the header it leaves.
    QTRY_COMPARE(count("getschd"), 2);
    QTRY_COMPARE(d->scopeLabel->text(), kHeader);
    QCOMPARE(d->schedTable->rowCount(), 2);
    QCOMPARE(rowTexts(d->schedTable, 0), scheduleCells(third));
    QCOMPARE(rowTexts(d->schedTable, 1), (QStringList{"", "", ""}));

    // A refusal writes no cell, yet shows the header.
    answer("getschd", "-\n");
    QTest::mouseClick(d->refreshBtn, Qt::LeftButton);
    QCOMPARE(d->scopeLabel->text(), kDownloading);
    QTRY_COMPARE(d->scopeLabel->text(), kHeader);
    QCOMPARE(d->schedTable->rowCount(), 2);
    // The row from the last good schedule stays.
    QCOMPARE(rowTexts(d->schedTable, 0), scheduleCells(third));

    // An empty schedule empties every cell and keeps the rows.
    answer("getschd", "");
    QTest::mouseClick(d->refreshBtn, Qt::LeftButton);
    // Four downloads: two schedules, the refusal and this empty one.
    QTRY_COMPARE(count("getschd"), 4);
    QTRY_COMPARE(d->scopeLabel->text(), kHeader);
    QCOMPARE(d->schedTable->rowCount(), 2);
    QCOMPARE(rowTexts(d->schedTable, 0), (QStringList{"", "", ""}));
    QCOMPARE(rowTexts(d->schedTable, 1), (QStringList{"", "", ""}));
    // Emptying the cells leaves the header labels alone.
    QCOMPARE(d->schedTable->horizontalHeaderItem(2)->text(), QString("End"));
    // None of these replies opened a box.
    QVERIFY(boxes->boxes.isEmpty());
}

// Reservations that are gone from the server's schedule leave the table at
// the next "Refresh Schedule"; the table keeps its number of rows.
void TestReserveTimeWin::shorterScheduleEmptiesTheRowsPastIt_data()
{
    QTest::addColumn<QByteArray>("next"); // the schedule after one of three reservations
    QTest::newRow("three, then one") << QByteArray("1056625200 3600\n");
    QTest::newRow("three, then two") << QByteArray("1056625200 3600\n1056632400  600\n");
}

void TestReserveTimeWin::shorterScheduleEmptiesTheRowsPastIt()
{
    QFETCH(QByteArray, next);
    answer("getschd", "1056618000  600\n1056621600   90\n1056625200 3600\n");
    auto d = open();
    QTest::mouseClick(d->refreshBtn, Qt::LeftButton);
    QTRY_COMPARE(d->scopeLabel->text(), kHeader);
    QCOMPARE(d->schedTable->rowCount(), 3);
    QCOMPARE(rowTexts(d->schedTable, 2), scheduleCells({1056625200, 3600}));

    answer("getschd", next);
    QTest::mouseClick(d->refreshBtn, Qt::LeftButton);
    QCOMPARE(d->scopeLabel->text(), kDownloading);
    QTRY_COMPARE(d->scopeLabel->text(), kHeader);
    // The expected rows come from readSchedule on the same bytes, so the table is checked against
    // the program's own parse.
    const QList<ScheduleEntry> entries = readSchedule(next).entries;
    QCOMPARE(d->schedTable->rowCount(), 3);
    // Rows past the new schedule's entries are empty, and the row count stays 3.
    for (int row = 0; row < 3; ++row) {
        const QStringList cells =
            row < entries.size() ? scheduleCells(entries.at(row)) : QStringList{"", "", ""};
        QCOMPARE(rowTexts(d->schedTable, row), cells);
    }
    QVERIFY(boxes->boxes.isEmpty());
}

void TestReserveTimeWin::twoQuickRefreshes()
{
    int served = 0;
    // The handler counts requests: the first is held 500 ms, each later one is answered at once.
    server->setHandler("/cgi-bin/rcgate", [&served](const TestServer::Request &) {
        TestServer::Reply r = TestServer::Reply::text(++served == 1 ? "1000 60\n" : "2000 90\n");
        if (served == 1)
            r.delayMs = 500;
        return r;
    });
    auto d = open();
    QTest::mouseClick(d->refreshBtn, Qt::LeftButton);
    QVERIFY(server->waitForRequests(1)); // the first download is under way
    QTest::mouseClick(d->refreshBtn, Qt::LeftButton);
    QCOMPARE(boxes->boxes.size(), 1); // reported before the click returns
    QCOMPARE(boxes->boxes[0].caption, QString("Connection Failure"));
    QCOMPARE(boxes->boxes[0].text, kConnectionFailure);
    QCOMPARE(boxes->boxes[0].icon, int(QMessageBox::Warning));
    // The label still shows the download.
    QCOMPARE(d->scopeLabel->text(), kDownloading);

    QTRY_COMPARE(d->scopeLabel->text(), kHeader);
    // The table shows the second reply, so the second click also started a download, whose data
    // alone reaches the table.
    QCOMPARE(rowTexts(d->schedTable, 0), scheduleCells({2000, 90}));
    QTest::qWait(600); // the first reply's time has passed: nothing more happens
    QCOMPARE(rowTexts(d->schedTable, 0), scheduleCells({2000, 90}));
    // No second box once the first reply's time has passed.
    QCOMPARE(boxes->boxes.size(), 1);
}

void TestReserveTimeWin::failedDownloadKeepsTheTable()
{
    answer("getschd", "1000 60\n");
    auto d = open();
    QTest::mouseClick(d->refreshBtn, Qt::LeftButton);
    QTRY_COMPARE(d->scopeLabel->text(), kHeader);
    // The second argument is the HTTP status: a 500 makes this download fail even though the body
    // is a schedule.
    answer("getschd", TestServer::Reply::text("2000 90\n", 500));
    QTest::mouseClick(d->refreshBtn, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Connection Failure"));
    QCOMPARE(boxes->boxes[0].text, kConnectionFailure);
    // After the failure the label stays on kDownloading and the table keeps the row of the earlier
    // schedule.
    QCOMPARE(d->scopeLabel->text(), kDownloading);
    QCOMPARE(rowTexts(d->schedTable, 0), scheduleCells({1000, 60}));
}

void TestReserveTimeWin::scheduleOfTooManyLines_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("shown");
    // Rows at 10,000 lines must be shown; 10,001 line feeds, even after a refusal's -, and 1 MB
    // must be refused.
    QTest::newRow("10,000 line feeds") << QByteArray(10000, '\n') << true;
    QTest::newRow("10,000 lines") << QByteArray("2000 90\n").repeated(10000) << true;
    QTest::newRow("10,001 line feeds") << QByteArray(10001, '\n') << false;
    // Though it begins with -, it gets the too-long box rather than the quiet handling of a
    // refusal.
    QTest::newRow("a refusal of 10,001 lines") << "-" + QByteArray(10001, '\n') << false;
    QTest::newRow("1 MB of line feeds") << QByteArray(1 << 20, '\n') << false;
}

// A schedule of up to 10,000 lines fills the table as any other; a longer one
// is refused in a warning box, and the table keeps what it showed.
void TestReserveTimeWin::scheduleOfTooManyLines()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, shown);
    answer("getschd", "1000 60\n3000 120\n");
    auto d = open();
    QTest::mouseClick(d->refreshBtn, Qt::LeftButton);
    QTRY_COMPARE(d->scopeLabel->text(), kHeader);
    const QStringList first = rowTexts(d->schedTable, 0);
    const QStringList second = rowTexts(d->schedTable, 1);

    answer("getschd", reply);
    QTest::mouseClick(d->refreshBtn, Qt::LeftButton);
    // Waits for the second download before reading its outcome.
    QTRY_COMPARE(count("getschd"), 2);
    if (shown) {
        QTRY_COMPARE(d->scopeLabel->text(), kHeader);
        // Every line gives a row; the last row matches readSchedule's last entry.
        QCOMPARE(d->schedTable->rowCount(), 10000);
        const ScheduleEntry last = readSchedule(reply).entries.last();
        QCOMPARE(rowTexts(d->schedTable, 9999), scheduleCells(last));
        QVERIFY(boxes->boxes.isEmpty());
        return;
    }
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Schedule Too Long"));
    QCOMPARE(boxes->boxes[0].text,
             QString("The schedule from the server is too long to show (more than 10000 "
                     "lines).\nPlease contact the server administrator."));
    QCOMPARE(boxes->boxes[0].icon, int(QMessageBox::Warning));
    // The refused schedule leaves the label on kDownloading and the two earlier rows in place.
    QCOMPARE(d->scopeLabel->text(), kDownloading);
    QCOMPARE(d->schedTable->rowCount(), 2);
    QCOMPARE(rowTexts(d->schedTable, 0), first);
    QCOMPARE(rowTexts(d->schedTable, 1), second);
    // Exactly one box in all.
    QCOMPARE(boxes->boxes.size(), 1);
}

void TestReserveTimeWin::reserveSendsThePresetValues()
{
    // The schdt reply grants; its numbers are not checked here.
    answer("schdt", "+GRANTED 0 60");
    auto d = open("j doe&co");
    Clock::setNowForTesting(T + 100); // the edit keeps the moment the dialog opened
    QTest::mouseClick(d->reserveBtn, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Scheduling Successful"));

    // The seed request carries the microscope and the login, both percent-encoded: blank as %20, &
    // as %26.
    QCOMPARE(targets("sticket"),
             QList<QByteArray>{"/cgi-bin/rcgate?f=sticket&s=Scope%20A&l=j%20doe%26co"});
    const QByteArray schdt = targets("schdt").value(0);
    // Parameters in the order f, s, date, win, l, auth; date is T, the moment the edit took at
    // opening, and win is the default 1 minute as 60 seconds.
    QVERIFY2(schdt.startsWith("/cgi-bin/rcgate?f=schdt&s=Scope%20A&date=" + QByteArray::number(T) +
                              "&win=60&l=j%20doe%26co&auth="),
             schdt.constData());
    // A token that the server, knowing the password and its seed, accepts.
    Auth serverSide;
    serverSide.setKey("secret");
    // The token is read as hex.
    const quint32 token = queryValue(schdt, "auth").toUInt(nullptr, 16);
    // Unscrambled with the password and XORed with the seed, the token must be a value
    // AuthMix::isMixed accepts.
    QVERIFY(AuthMix::isMixed(serverSide.unscramble(token) ^ kSeed));
    // The password itself appears in no request.
    for (const QByteArray &t : server->targets())
        QVERIFY2(!t.contains("secret"), t.constData());
}

void TestReserveTimeWin::reservationReplies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("granted");
    QTest::addColumn<QList<long>>("signal"); // empty: no schedDone

    // The two numbers after +GRANTED are schedDone's arguments.
    QTest::newRow("grant") << QByteArray("+GRANTED 120 600\n") << "Scheduling Successful"
                           << kGranted << true << QList<long>{120, 600};
    // A + reply without numbers is a grant, yet no schedDone follows.
    QTest::newRow("grant without numbers")
        << QByteArray("+OK") << "Scheduling Successful" << kGranted << true << QList<long>{};
    // -C alone and -CONFLICT with numbers give the same overlap box; -N and -NO_AUTHORIZATION
    // likewise give the same authorization box.
    QTest::newRow("overlap") << QByteArray("-C") << "Scheduling Problem" << kOverlap << false
                             << QList<long>{};
    QTest::newRow("overlap word") << QByteArray("-CONFLICT 1 2") << "Scheduling Problem" << kOverlap
                                  << false << QList<long>{};
    QTest::newRow("user refused") << QByteArray("-N") << "Authorization Problem" << kNotAuthorized
                                  << false << QList<long>{};
    QTest::newRow("user refused word")
        << QByteArray("-NO_AUTHORIZATION\n") << "Authorization Problem" << kNotAuthorized << false
        << QList<long>{};
    // An empty body is named (empty) in the box.
    QTest::newRow("empty") << QByteArray() << "Scheduling Failed" << kRefused + "(empty)" << false
                           << QList<long>{};
    // A lone - is shown as it is; in the next row the trailing line feed is removed.
    QTest::newRow("minus alone") << QByteArray("-") << "Scheduling Failed" << kRefused + "-"
                                 << false << QList<long>{};
    QTest::newRow("other refusal") << QByteArray("-PAST_TIME\n") << "Scheduling Failed"
                                   << kRefused + "-PAST_TIME" << false << QList<long>{};
    // Markup is shown as text, since the box is in plain-text format.
    QTest::newRow("markup shown as it is") << QByteArray("-<b>busy</b>") << "Scheduling Failed"
                                           << kRefused + "-<b>busy</b>" << false << QList<long>{};
}

void TestReserveTimeWin::reservationReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, caption);
    QFETCH(QString, text);
    QFETCH(bool, granted);
    QFETCH(QList<long>, signal);
    answer("schdt", reply);
    auto d = open();
    QSignalSpy done(d.get(), &ReserveTimeWin::schedDone);
    QString labelAtSignal;
    // Records the label at the moment of the signal, to tell whether the new download was already
    // running.
    connect(d.get(), &ReserveTimeWin::schedDone, this,
            [&] { labelAtSignal = d->scopeLabel->text(); });

    QTest::mouseClick(d->reserveBtn, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, caption);
    QCOMPARE(boxes->boxes[0].text, text);
    QCOMPARE(boxes->boxes[0].icon, int(granted ? QMessageBox::Information : QMessageBox::Warning));
    // One OK button only.
    QCOMPARE(boxes->boxes[0].buttons, QStringList{"OK"});
    QCOMPARE(boxFormats, QList<Qt::TextFormat>{Qt::PlainText});

    if (granted) {
        // The schedule is downloaded again once the box is closed, and the
        // signal follows.
        QTRY_COMPARE(count("getschd"), 1);
        QTRY_COMPARE(d->scopeLabel->text(), kHeader);
    } else {
        // A short wait in which no download may start.
        QTest::qWait(50);
        QCOMPARE(count("getschd"), 0);
        // A refused reservation leaves the label as setInfo left it.
        QCOMPARE(d->scopeLabel->text(), QString("Schedule for Scope:"));
    }
    QCOMPARE(done.size(), signal.isEmpty() ? 0 : 1);
    if (!signal.isEmpty()) {
        QCOMPARE(done[0][0].value<long>(), signal[0]);
        QCOMPARE(done[0][1].value<long>(), signal[1]);
        // schedDone comes while the new download is out, since the label shows kDownloading.
        QCOMPARE(labelAtSignal, kDownloading);
    }
    // No further box, neither from the download nor from the signal.
    QCOMPARE(boxes->boxes.size(), 1);
}

void TestReserveTimeWin::reservationTransferFails()
{
    // A 503 status with a grant in the body: the status decides, giving a failure box, no download
    // and no signal.
    answer("schdt", TestServer::Reply::text("+GRANTED 60 60", 503));
    auto d = open();
    QSignalSpy done(d.get(), &ReserveTimeWin::schedDone);
    QTest::mouseClick(d->reserveBtn, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Connection Failure"));
    QCOMPARE(boxes->boxes[0].text, kConnectionFailure);
    QTest::qWait(50);
    QCOMPARE(count("getschd"), 0);
    QCOMPARE(done.size(), 0);
}

void TestReserveTimeWin::reserveWhileDownloadingIsDropped()
{
    TestServer::Reply slow = TestServer::Reply::text("1000 60\n");
    // Held 400 ms so the Reserve click lands while the download runs.
    slow.delayMs = 400;
    answer("getschd", slow);
    answer("schdt", "+GRANTED 60 60");
    auto d = open();
    QTest::mouseClick(d->refreshBtn, Qt::LeftButton);
    QTest::mouseClick(d->reserveBtn, Qt::LeftButton);
    QTRY_COMPARE(d->scopeLabel->text(), kHeader); // the download has ended
    QCOMPARE(count("sticket"), 1);                // the seed went out and came back
    QTest::qWait(50);
    // Yet no reservation request follows the seed.
    QCOMPARE(count("schdt"), 0);
    // Dropped without a box.
    QVERIFY(boxes->boxes.isEmpty());

    // The next click reserves.
    QTest::mouseClick(d->reserveBtn, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Scheduling Successful"));
    QCOMPARE(count("schdt"), 1);
}

void TestReserveTimeWin::widgetsAreReadWhenTheSeedArrives()
{
    // A copy of init's seed reply, held 300 ms.
    TestServer::Reply slowSeed = byCode.value("sticket");
    slowSeed.delayMs = 300;
    answer("sticket", slowSeed);
    answer("schdt", "+GRANTED 3600 900");
    auto d = open();
    QTest::mouseClick(d->reserveBtn, Qt::LeftButton);
    QTest::mouseClick(d->reserveBtn, Qt::LeftButton); // dropped: the seed is still out
    // Both changes are made after the click, while the seed is still out.
    d->durationSpinBox->setValue(15);
    d->dateTimeEdit->setDateTime(QDateTime::fromSecsSinceEpoch(T + 3600));
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(count("sticket"), 1);
    const QByteArray schdt = targets("schdt").value(0);
    // The request uses the values read when the seed arrived: start T+3600 and 15 minutes sent as
    // 900 seconds.
    QCOMPARE(queryValue(schdt, "date"), QString::number(T + 3600));
    QCOMPARE(queryValue(schdt, "win"), QString("900"));
}

void TestReserveTimeWin::seedFailures_data()
{
    QTest::addColumn<TestServer::Reply>("reply");
    QTest::addColumn<QStringList>("captions");
    // A 500 status: no box, only a debug line, and no reservation.
    QTest::newRow("transfer failed") << TestServer::Reply::text("+OK 1f", 500) << QStringList{};
    QTest::newRow("refused") << TestServer::Reply::text("-NO_AUTHORIZATION")
                             << QStringList{"Scheduling Failed"};
    // An empty seed reply is refused like -NO_AUTHORIZATION.
    QTest::newRow("empty") << TestServer::Reply::text("") << QStringList{"Scheduling Failed"};
}

void TestReserveTimeWin::seedFailures()
{
    QFETCH(TestServer::Reply, reply);
    QFETCH(QStringList, captions);
    answer("sticket", reply);
    auto d = open();
    // For the failed transfer the debug line is declared expected, so the test fails if it is
    // missing and the log stays quiet.
    if (captions.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, "sticket download failed");
    QTest::mouseClick(d->reserveBtn, Qt::LeftButton);
    QTRY_COMPARE(count("sticket"), 1);
    // Time for any box to appear.
    QTest::qWait(100);
    QStringList seen;
    for (const ModalCatcher::Box &b : boxes->boxes) {
        seen << b.caption;
        // Every box of these rows bears the same text.
        QCOMPARE(b.text, QString("The server rejected you as unauthorized for scheduling."));
    }
    QCOMPARE(seen, captions);
    // No reservation is sent after a failed seed.
    QCOMPARE(count("schdt"), 0);
}

void TestReserveTimeWin::startBefore1970IsRefused()
{
    auto d = open();
    // A start before epoch second 0.
    d->dateTimeEdit->setDateTime(QDateTime(QDate(1969, 12, 31), QTime(12, 0)));
    QTest::mouseClick(d->reserveBtn, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Scheduling Problem"));
    QCOMPARE(boxes->boxes[0].text, QString("The starting time you requested lies before January "
                                           "1, 1970.\nPlease adjust your starting time."));
    QCOMPARE(boxes->boxes[0].icon, int(QMessageBox::Warning));
    QTest::qWait(50);
    // Refused before any reservation request.
    QCOMPARE(count("schdt"), 0);

    // The first second of 1970 can be reserved.
    answer("schdt", "-PAST_TIME");
    // Any reply that ends in a box will do; the -PAST_TIME refusal lets this request end in one.
    d->dateTimeEdit->setDateTime(QDateTime::fromSecsSinceEpoch(0));
    QTest::mouseClick(d->reserveBtn, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(2));
    // Epoch second 0 is sent as date=0.
    QCOMPARE(queryValue(targets("schdt").value(0), "date"), QString("0"));
}

// ---------------------------------------------------------------------------
// Opened from the scope browser

void TestReserveTimeWin::schedulingOpensIndependentDialogs()
{
    // The one schedule both dialogs will show.
    answer("getschd", "1000 60\n");
    auto b = signedInBrowser();
    QVERIFY(b);
    QTest::mouseClick(b->schedButton, Qt::LeftButton);
    // A second click opens a second dialog rather than reusing the first.
    QTest::mouseClick(b->schedButton, Qt::LeftButton);
    QList<ReserveTimeWin *> dialogs = openDialogs();
    QCOMPARE(dialogs.size(), 2);
    for (ReserveTimeWin *d : dialogs) {
        QVERIFY(d->isVisible());
        // Top-level windows without a parent; cleanup() deletes them through openDialogs().
        QVERIFY(!d->parentWidget());
        QCOMPARE(d->scopeLabel->text(), kDownloading); // the download starts at once
    }
    QTRY_COMPARE(count("getschd"), 2);
    // The second dialog asks the same way.
    QCOMPARE(targets("getschd").value(1), QByteArray("/cgi-bin/rcgate?f=getschd&s=Scope%20A"));
    for (ReserveTimeWin *d : dialogs) {
        QTRY_COMPARE(d->scopeLabel->text(), kHeader);
        QCOMPARE(rowTexts(d->schedTable, 0), scheduleCells({1000, 60}));
    }
    QVERIFY(b->isVisible()); // modeless: the browser goes on

    // Another microscope selected afterwards leaves the open dialogs alone.
    b->scopeListBox->setCurrentRow(1);
    // The dialogs keep the microscope and login they were opened with: a refresh still asks for
    // Scope A and a Reserve sends l=jdoe.
    b->loginBox->setText("someone");
    QTest::mouseClick(dialogs[0]->refreshBtn, Qt::LeftButton);
    QTRY_COMPARE(count("getschd"), 3);
    QCOMPARE(targets("getschd").value(2), QByteArray("/cgi-bin/rcgate?f=getschd&s=Scope%20A"));
    QTRY_COMPARE(dialogs[0]->scopeLabel->text(), kHeader);
    QTest::mouseClick(dialogs[0]->reserveBtn, Qt::LeftButton);
    QTRY_COMPARE(count("sticket"), 1);
    QCOMPARE(queryValue(targets("sticket")[0], "l"), QString("jdoe"));

    // "Done" hides a dialog; the next click opens a new one for Scope B.
    QTest::mouseClick(dialogs[1]->cancelButton, Qt::LeftButton);
    // Done hides the dialog.
    QVERIFY(!dialogs[1]->isVisible());
    QTest::mouseClick(b->schedButton, Qt::LeftButton);
    const QList<ReserveTimeWin *> now = openDialogs();
    // The hidden dialog is still a top-level window, so three are found.
    QCOMPARE(now.size(), 3);
    QVERIFY(!dialogs[1]->isVisible());
    for (ReserveTimeWin *d : now) {
        if (!dialogs.contains(d)) {
            QVERIFY(d->isVisible());
            // The new dialog is for the row now selected, Scope B.
            QTRY_COMPARE(d->scopeLabel->text(), QString("Schedule for Scope: Scope B"));
        }
    }
}

void TestReserveTimeWin::schedulingNeedsEntriesAndASelection()
{
    auto b = signedInBrowser();
    QVERIFY(b);
    // An empty password stops the dialog with a box.
    b->passwordBox->clear();
    QTest::mouseClick(b->schedButton, Qt::LeftButton);
    QCOMPARE(boxes->boxes.size(), 1);
    QCOMPARE(boxes->boxes[0].caption, QString("Info Entry Problem"));
    QCOMPARE(boxes->boxes[0].text, QString("Please provide a password!"));
    QVERIFY(openDialogs().isEmpty());

    // A reload that loses the selection leaves no current item.
    b->passwordBox->setText("secret");
    // Row 1 is selected, then the reload brings a list of Scope A alone.
    b->scopeListBox->setCurrentRow(1);
    answer("i", "Welcome\n$Scope A\nText A^\ns1\n^\n");
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QTRY_COMPARE(b->scopeListBox->count(), 1);
    QCOMPARE(b->scopeListBox->currentRow(), -1);
    // The button stays enabled, but with no current row the click opens nothing, shows no box and
    // sends no request.
    QVERIFY(b->schedButton->isEnabled());
    QTest::mouseClick(b->schedButton, Qt::LeftButton);
    QVERIFY(openDialogs().isEmpty());
    QCOMPARE(boxes->boxes.size(), 1);
    QCOMPARE(count("getschd"), 0);
}

// A reservation a minute ahead: granted, the schedule downloaded again, and
// the browser's clock opens it at its minute with the "Control Message" box.
void TestReserveTimeWin::grantOpensInTheBrowserAtItsMinute()
{
    answer("schdt", "+GRANTED 60 600\n");
    auto b = signedInBrowser();
    QVERIFY(b);
    QTest::mouseClick(b->schedButton, Qt::LeftButton);
    QCOMPARE(openDialogs().size(), 1);
    ReserveTimeWin *d = openDialogs().first();
    QTRY_COMPARE(d->scopeLabel->text(), kHeader);

    // A start one minute after T.
    d->dateTimeEdit->setDateTime(QDateTime::fromSecsSinceEpoch(T + 60));
    int downloadsDuringBox = -1;
    // The user reads the box for 20 seconds: the start stays where the
    // server put it.
    boxes->onBox = [&](const ModalCatcher::Box &) {
        // Notes the download count while the grant box is open, then moves the clock.
        downloadsDuringBox = count("getschd");
        Clock::setNowForTesting(T + 20);
    };
    answer("getschd", QByteArray::number(T + 60) + " 600\n");
    QTest::mouseClick(d->reserveBtn, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Scheduling Successful"));
    // During the box only the dialog's first download has happened; the next one starts after the
    // box closes.
    QCOMPARE(downloadsDuringBox, 1);
    // The request asks for T+60, the time in the edit.
    QCOMPARE(queryValue(targets("schdt").value(0), "date"), QString::number(T + 60));
    QTRY_COMPARE(count("getschd"), 2);
    QTRY_COMPARE(d->scopeLabel->text(), kHeader);
    // The schedule downloaded after the box holds the granted time.
    QCOMPARE(rowTexts(d->schedTable, 0), scheduleCells({T + 60, 600}));

    // The browser learns of the grant: T+60 to T+660, the start plus the 600 seconds the grant
    // names, not yet open.
    const ScopeTime entry = b->scopeTimeList().at(0);
    QCOMPARE(entry.start, qint32(T + 60));
    QCOMPARE(entry.end, qint32(T + 660));
    QVERIFY(!entry.active);
    // Control Scope is off until the time opens.
    QVERIFY(!b->beginButton->isEnabled());

    // Cleared so the ticks below move no clock.
    boxes->onBox = nullptr;
    Clock::setNowForTesting(T + 59);
    b->tickTock();
    // One second early nothing opens.
    QCOMPARE(boxes->boxes.size(), 1);
    Clock::setNowForTesting(T + 60);
    b->tickTock();
    QCOMPARE(boxes->boxes.size(), 2);
    QCOMPARE(boxes->boxes[1].caption, QString("Control Message"));
    QCOMPARE(boxes->boxes[1].text, QString("\nYou can now control the microscope: Scope A"));
    QCOMPARE(boxes->boxes[1].icon, int(QMessageBox::Information));
    QVERIFY(b->scopeTimeList().at(0).active);
    QTRY_COMPARE(b->scopeListBox->currentRow(), 0); // the list was reloaded
    QVERIFY(b->beginButton->isEnabled());
}

namespace {

QString show(const ScopeTime &t)
{
    // Start, end and open or closed in one string, so a whole entry can be compared in one
    // QCOMPARE.
    return QStringLiteral("%1 %2 %3").arg(t.start).arg(t.end).arg(t.active ? "open" : "closed");
}

// Selects a microscope the way the user does, with a click on its line.
void clickRow(ScopeBrowser *b, int row)
{
    QListWidget *list = b->scopeListBox;
    // A left click at the middle of the row's rectangle in the list's viewport.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
}

} // namespace

// Scope A's dialog reserves T+60 to T+660 while the browser does other things;
// at T+60 the time opens on Scope A, whatever is selected, and Scope B's entry
// stays as it was.
void TestReserveTimeWin::grantBelongsToTheDialogsMicroscope_data()
{
    QTest::addColumn<QByteArray>("cwtA");   // what the server said of Scope A at sign-in
    QTest::addColumn<bool>("selectB");      // Scope B selected while A's dialog is open
    QTest::addColumn<bool>("dialogForB");   // a second dialog opened for Scope B
    QTest::addColumn<bool>("reloadOut");    // a list reload out when the box closes
    QTest::addColumn<QString>("entryA");    // Scope A's entry after the grant
    QTest::addColumn<bool>("opensAtMinute"); // a "Control Message" at T+60

    // Scope A's entry as the grant should leave it: T+60 to T+660, closed.
    const QString reserved = show({"Scope A", qint32(T + 60), qint32(T + 660), false, {}});
    QTest::newRow("the other microscope selected meanwhile")
        << QByteArray("*") << true << false << false << reserved << true;
    QTest::newRow("a second dialog for the other microscope")
        << QByteArray("*") << true << true << false << reserved << true;
    QTest::newRow("a list reload out when the box closes")
        << QByteArray("*") << false << false << true << reserved << true;
    QTest::newRow("a reload with the other microscope selected")
        << QByteArray("*") << true << false << true << reserved << true;
    // In f=cwt replies the first number is an offset from now and the second a length: -60 600
    // runs from T-60 to T+540, as the last row expects, and -600 300 ended at T-300.
    QTest::newRow("an ended control time before the dialog opened")
        << QByteArray("-600 300") << true << false << false << reserved << true;
    // The grant does not move the running entry's start, and that entry is open already, so no
    // Control Message comes at T+60.
    QTest::newRow("a running control time keeps its earlier start")
        << QByteArray("-60 600") << false << false << false
        << show({"Scope A", qint32(T - 60), qint32(T + 540), true, {}}) << false;
}

void TestReserveTimeWin::grantBelongsToTheDialogsMicroscope()
{
    QFETCH(QByteArray, cwtA);
    QFETCH(bool, selectB);
    QFETCH(bool, dialogForB);
    QFETCH(bool, reloadOut);
    QFETCH(QString, entryA);
    QFETCH(bool, opensAtMinute);

    // Scope B gets a later time so its entry can be checked to stay as it was.
    cwtByScope["Scope A"] = cwtA;
    cwtByScope["Scope B"] = "3600 600";
    answer("schdt", "+GRANTED 60 600\n");
    auto b = signedInBrowser();
    QVERIFY(b);
    // Waits until Scope B's entry holds T+3600.
    QTRY_COMPARE(b->scopeTimeList().value(1).start, qint32(T + 3600));
    const ScopeTime entryB = b->scopeTimeList().at(1);

    QTest::mouseClick(b->schedButton, Qt::LeftButton);
    QCOMPARE(openDialogs().size(), 1);
    ReserveTimeWin *d = openDialogs().first();
    // The click moves the browser's selection to Scope B while A's dialog is open.
    if (selectB)
        clickRow(b.get(), 1);
    if (dialogForB) {
        QTest::mouseClick(b->schedButton, Qt::LeftButton);
        QCOMPARE(openDialogs().size(), 2);
    }
    QTRY_COMPARE(d->scopeLabel->text(), kHeader);

    if (reloadOut) {
        // The user pressed "Refresh" while the reservation was under way; the
        // list comes back only after the grant has reached the browser.
        TestServer::Reply list = byCode.value("i");
        list.delayMs = 300;
        answer("i", list);
        // The reload is started from inside the grant box, so the list is out when the box closes.
        boxes->onBox = [&](const ModalCatcher::Box &) { b->refreshScopeList(true); };
    }
    d->dateTimeEdit->setDateTime(QDateTime::fromSecsSinceEpoch(T + 60));
    QTest::mouseClick(d->reserveBtn, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Scheduling Successful"));
    boxes->onBox = nullptr;
    if (reloadOut) {
        // The list is empty until the held reply comes, then holds both microscopes.
        QCOMPARE(b->scopeListBox->count(), 0);
        QTRY_COMPARE(b->scopeListBox->count(), 2);
    }
    // Scope A's entry reaches the expected state whatever the browser did meanwhile.
    QTRY_COMPARE(show(b->scopeTimeList().at(0)), entryA);
    QCOMPARE(show(b->scopeTimeList().at(1)), show(entryB));

    Clock::setNowForTesting(T + 59);
    b->tickTock();
    Clock::setNowForTesting(T + 60);
    // The tick at T+60 is the one that opens A's time.
    b->tickTock();
    if (opensAtMinute) {
        QCOMPARE(boxes->boxes.size(), 2);
        QCOMPARE(boxes->boxes[1].caption, QString("Control Message"));
        QCOMPARE(boxes->boxes[1].text, QString("\nYou can now control the microscope: Scope A"));
        // List requests: one at sign-in and one after the Control Message, plus one from the
        // reload when it was out.
        QTRY_COMPARE(count("i"), reloadOut ? 3 : 2); // reloaded after the box
        QTRY_COMPARE(b->scopeListBox->count(), 2);
    } else {
        QCOMPARE(boxes->boxes.size(), 1);
    }
    // A's time is open in every row, and B's entry is unchanged.
    QVERIFY(b->scopeTimeList().at(0).active);
    QCOMPARE(show(b->scopeTimeList().at(1)), show(entryB));

    // Control Scope follows the selection: enabled on A, disabled on B.
    clickRow(b.get(), 0);
    QVERIFY(b->beginButton->isEnabled());
    clickRow(b.get(), 1);
    QVERIFY(!b->beginButton->isEnabled());
}

// A microscope's control times as the user meets them: the time the server
// reported at sign-in, a Reserve Now, and a time reserved in the dialog, whose
// "Scheduling Successful" box the user may read for a while. Each is open
// from its start to its end and keeps none of the others from opening: at its
// start with a "Control Message", or at once and without one when the browser
// hears of it after its start; one that is over by then opens nothing. "seen" lists, at the grant, after a "Refresh" and at each tick
// (seconds after T), whether the microscope's time is open, as its entry and
// "Control Scope" say, with a "!" for each "Control Message" since the last.
void TestReserveTimeWin::everyControlTimeOpensWhileItRuns_data()
{
    QTest::addColumn<int>("row");          // 0: Scope A, 1: Scope B
    QTest::addColumn<QByteArray>("cwt");   // the server's f=cwt reply for it at sign-in
    QTest::addColumn<bool>("reserveNow");  // Reserve Now granted on it first
    QTest::addColumn<int>("booked");       // the start asked for in the dialog
    QTest::addColumn<QByteArray>("grant"); // the f=schdt reply
    QTest::addColumn<int>("reading");      // seconds the user reads the box
    QTest::addColumn<bool>("reloadOut");   // a slow list reload out when the box closes
    QTest::addColumn<QList<int>>("ticks");
    QTest::addColumn<QString>("seen");

    // A grant starting now and lasting 60 seconds.
    const QByteArray now = "+GRANTED 0 60\n";
    // The box stays open past the end: at the first look, T+120, the time is already over and
    // never opens.
    QTest::newRow("box open 120 s of a 60 s time")
        << 0 << QByteArray("*") << false << 0 << now << 120 << false << QList<int>{121, 180}
        << "120 closed | refresh closed | 121 closed | 180 closed";
    // Traced: the first look at T+30 finds the time open with no !, and the tick at T+60 closes
    // it.
    QTest::newRow("box open 30 s of a 60 s time")
        << 0 << QByteArray("*") << false << 0 << now << 30 << false << QList<int>{59, 60}
        << "30 open | refresh open | 59 open | 60 closed";
    // The grant waits for the list and opens when it has come.
    QTest::newRow("box open 30 s of a 60 s time, the list reloading")
        << 0 << QByteArray("*") << false << 0 << now << 30 << true << QList<int>{59, 60}
        << "30 open | refresh open | 59 open | 60 closed";
    QTest::newRow("box closed at once")
        << 0 << QByteArray("*") << false << 0 << now << 0 << false << QList<int>{59, 60}
        << "0 open | refresh open | 59 open | 60 closed";
    // Scope B runs from T-60 to T+60 and the booking from T+180 to T+240: closed in the gap, open
    // with a message at T+180.
    QTest::newRow("a booking after a running time")
        << 1 << QByteArray("-60 120") << false << 180 << QByteArray("+GRANTED 180 60\n") << 0
        << false << QList<int>{60, 180, 240}
        << "0 open | refresh open | 60 closed | 180 open! | 240 closed";
    // The booking starts the second the running time ends: it opens with a message at T+60 and
    // closes at T+120.
    QTest::newRow("a booking right at the end of a running time")
        << 1 << QByteArray("-60 120") << false << 60 << QByteArray("+GRANTED 60 60\n") << 0 << false
        << QList<int>{60, 120} << "0 open | refresh open | 60 open! | 120 closed";
    // A booking at T+60 before the known time at T+600: each opens with its own message.
    QTest::newRow("an earlier booking before a known time")
        << 0 << QByteArray("600 60") << false << 60 << QByteArray("+GRANTED 60 60\n") << 0 << false
        << QList<int>{60, 120, 600, 660}
        << "0 closed | refresh closed | 60 open! | 120 closed | 600 open! | 660 closed";
    // After a Reserve Now, a booking at T+120 still opens with a message.
    QTest::newRow("a booking after Reserve Now")
        << 0 << QByteArray("*") << true << 120 << QByteArray("+GRANTED 120 60\n") << 0 << false
        << QList<int>{120, 180} << "0 open | refresh open | 120 open! | 180 closed";
}

void TestReserveTimeWin::everyControlTimeOpensWhileItRuns()
{
    QFETCH(int, row);
    QFETCH(QByteArray, cwt);
    QFETCH(bool, reserveNow);
    QFETCH(int, booked);
    QFETCH(QByteArray, grant);
    QFETCH(int, reading);
    QFETCH(bool, reloadOut);
    QFETCH(QList<int>, ticks);
    const QString name = row == 0 ? "Scope A" : "Scope B";

    cwtByScope[name] = cwt;
    // Reserve Now is granted with this reply whenever a row asks for it.
    answer("schdnow", "+GRANTED 60 -1");
    answer("schdt", grant);
    auto b = signedInBrowser();
    QVERIFY(b);
    // Waits until the row's entry has a start other than -1, so the sign-in time has reached it.
    if (cwt != "*")
        QTRY_VERIFY(b->scopeTimeList().value(row).start != -1);
    if (reserveNow) {
        QTest::mouseClick(b->reserveButton, Qt::LeftButton);
        QVERIFY(boxes->waitForBoxes(1));
        QCOMPARE(boxes->boxes[0].caption, QString("Success!"));
        QTRY_COMPARE(b->scopeListBox->count(), 2);
    }
    // Selects the row so currentRow and Control Scope can be checked against it.
    clickRow(b.get(), row);

    QStringList seen;
    int messages = 0;
    auto look = [&](const QString &when) {
        // The list is reloaded after each opening and closing.
        QVERIFY(QTest::qWaitFor([&] { return b->scopeListBox->count() == 2; }, kDeadlineMs));
        // The selection must survive each reload.
        QCOMPARE(b->scopeListBox->currentRow(), row);
        const bool open = b->scopeTimeList().at(row).active;
        QString line = when + (open ? " open" : " closed");
        // Control Scope must agree with the entry; a difference is written into the line.
        if (b->beginButton->isEnabled() != open)
            line += " (Control Scope differs)";
        // Only boxes since the last look are scanned; each Control Message must name this
        // microscope and adds a !.
        for (const ModalCatcher::Box &box : boxes->boxes.mid(messages)) {
            if (box.caption == "Control Message") {
                QCOMPARE(box.text, "\nYou can now control the microscope: " + name);
                line += '!';
            }
        }
        messages = int(boxes->boxes.size());
        seen << line;
    };

    QTest::mouseClick(b->schedButton, Qt::LeftButton);
    QCOMPARE(openDialogs().size(), 1);
    ReserveTimeWin *d = openDialogs().first();
    QTRY_COMPARE(d->scopeLabel->text(), "Schedule for Scope: " + name);
    // The booked start is T plus the row's offset.
    d->dateTimeEdit->setDateTime(QDateTime::fromSecsSinceEpoch(T + booked));
    // The browser's clock ticks on while the user reads the box.
    boxes->onBox = [&](const ModalCatcher::Box &box) {
        // Only the grant box moves the clock or starts the reload.
        if (box.caption != "Scheduling Successful")
            return;
        // The clock jumps by the reading time and the browser ticks while the box is still open.
        if (reading > 0) {
            Clock::setNowForTesting(T + reading);
            b->tickTock();
        }
        if (reloadOut) {
            // The list reply is held 300 ms, so the reload is still out when the box closes.
            answer("i", TestServer::Reply::delayed(byCode.value("i").body, 300));
            b->refreshScopeList(true);
        }
    };
    // Boxes before the grant, such as Reserve Now's, are not looked at.
    messages = int(boxes->boxes.size());
    QTest::mouseClick(d->reserveBtn, Qt::LeftButton);
    QTRY_COMPARE(count("getschd"), 2); // the box is closed and the grant handed on
    // The first new box is the grant.
    QCOMPARE(boxes->boxes.value(messages).caption, QString("Scheduling Successful"));
    ++messages;
    QCOMPARE(queryValue(targets("schdt").value(0), "date"), QString::number(T + booked));
    if (reloadOut) {
        QCOMPARE(b->scopeListBox->count(), 0);
        QTRY_COMPARE(b->scopeListBox->count(), 2);
        // A tick after the list has come lets the grant that waited for it open.
        b->tickTock();
    }
    // The first look is labelled with the reading time in seconds.
    look(QString::number(reading));

    // The browser's "Refresh" changes none of it.
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    look("refresh");

    // Each tick moves the clock to T plus its seconds, then looks.
    for (int second : ticks) {
        Clock::setNowForTesting(T + second);
        b->tickTock();
        look(QString::number(second));
    }
    // QTEST compares the joined lines with the row's seen column.
    QTEST(seen.join(" | "), "seen");
}

// main() for the test class; the moc include is needed for the Q_OBJECT class defined in this
// file.
TAVRO_TEST_MAIN(TestReserveTimeWin)
#include "tst_reservetimewin.moc"
