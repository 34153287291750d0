// Every request the client sends, against every way a server can fail it.
//
// Two small tables make the rows: the request kinds (how a user sends each,
// what he sees when it fails, when it succeeds and while it waits) and the
// faults (nothing listening, 500 with a body, a body cut short, no answer at
// all, a close before any status line, a body that never ends, a length
// beyond any body; and two good replies: an HTTP/1.0 body ended by the close,
// and a reply on a kept-alive connection followed by a second one nobody asked
// for). Each row then checks that the next user action still works.
#include "browser/reservetimewin.h"
#include "browser/scopebrowser.h"
#include "modalcatcher.h"
#include "net/clock.h"
#include "sessiontesting.h"
#include "testmain.h"
#include "views/videowindow.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QStatusBar>
#include <QStyleHints>
#include <functional>

namespace {

const QByteArray kList = "Welcome\n$Scope A\nText A^\ns1\ns2\n^\n#Scope B\nText B^\ns3\n^\n";
const QString kConnectionFailure = QStringLiteral(
    "Error connecting to the Velora server.\nPlease contact the server administrator. (file "
    "scpbrwsr)");
const QString kGranted =
    QStringLiteral("Your cotrol time: 30 mins  0 secs\nNext reserved time: <none>\nFor more "
                   "control time, use the \"Scheduling...\" button.");
const QString kCoordFailure = QStringLiteral(
    "***Error fetching coordinates from microscope.  The server may be malfunctioning.");
const QString kTimeFailure =
    QStringLiteral("***Error - Unable to query server for remaining control time");
const QString kDialogFailure = QStringLiteral(
    "Error connecting to the Velora server.\nPlease contact the server administrator. (file rtw)");
const QString kDownloading = QStringLiteral("Downloading latest schedule...");
const QString kScheduleHeader = QStringLiteral("Schedule for Scope: Scope A");
const QString kScheduled =
    QStringLiteral("The time slot you requested has been successfuly reserved.");
const QString kBanner = QStringLiteral("Beginning control session.");
const QString kFiducialsFailed = QStringLiteral("Failed to get fiducials.\n");
const qint64 T = 1800000000; // the browser's clock stands still at this second

// ---------------------------------------------------------------------------
// The faults

enum class Fault
{
    Refused,
    Status500,
    CutMidBody,
    NoAnswer,
    NoStatusLine,
    EndlessBody,
    HugeLength,
    CloseDelimited,
    LateReply
};

struct FaultRow
{
    Fault fault;
    const char *name;
};

const FaultRow kFaults[] = {
    {Fault::Refused, "refused"},
    {Fault::Status500, "500 with a body"},
    {Fault::CutMidBody, "body cut mid-way"},
    {Fault::NoAnswer, "never answers"},
    {Fault::NoStatusLine, "closed without a status line"},
    {Fault::EndlessBody, "body that never ends"},
    {Fault::HugeLength, "length beyond any body"},
    {Fault::CloseDelimited, "HTTP/1.0 body ended by the close"},
    {Fault::LateReply, "a second reply nobody asked for"},
};

// The good reply turned into the fault: the failures carry the good body, so
// that a failure read as a success would show.
TestServer::Reply faulty(TestServer::Reply reply, Fault fault)
{
    switch (fault) {
    case Fault::Refused:
        break;
    case Fault::Status500:
        reply.status = 500;
        break;
    case Fault::CutMidBody:
        reply.fault = TestServer::Reply::DropMidBody;
        break;
    case Fault::NoAnswer:
        reply.fault = TestServer::Reply::NoAnswer;
        break;
    case Fault::NoStatusLine:
        reply.fault = TestServer::Reply::CloseWithoutStatus;
        break;
    case Fault::EndlessBody:
        reply.fault = TestServer::Reply::EndlessBody;
        break;
    case Fault::HugeLength:
        reply.fault = TestServer::Reply::HugeLength;
        break;
    case Fault::CloseDelimited:
        reply.contentLength = false;
        break;
    case Fault::LateReply:
        reply.fault = TestServer::Reply::LateReply;
        break;
    }
    return reply;
}

// Runs the event loop in small steps until the condition holds (QTRY_* steps
// by 50 ms, which adds up over many rows), up to the suite's deadline.
bool eventually(const std::function<bool()> &condition)
{
    QDeadlineTimer deadline(kDeadlineMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(2);
    }
    return true;
}

#define SOON_VERIFY(expr) QVERIFY2(eventually([&] { return bool(expr); }), #expr)
#define SOON_COMPARE(actual, expected)                                                             \
    do {                                                                                           \
        eventually([&] { return (actual) == (expected); });                                        \
        QCOMPARE(actual, expected);                                                                \
    } while (false)

// ---------------------------------------------------------------------------
// The rig of one row

// Records the debug lines written while it lives; other messages go on to
// the test's own handler.
class DebugLines
{
public:
    DebugLines()
    {
        current = this;
        previous = qInstallMessageHandler(record);
    }
    ~DebugLines()
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    int count(const QString &line) const { return int(lines.count(line)); }

private:
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (!current)
            return;
        if (type == QtDebugMsg)
            current->lines << text;
        else if (current->previous)
            current->previous(type, context, text);
    }

    static inline DebugLines *current = nullptr;
    QtMessageHandler previous = nullptr;
    QStringList lines;
};

struct Rig
{
    Rig()
    {
        Clock::setNowForTesting(T);
        good = f.replies;
        good.insert("checkauth", TestServer::Reply::text("+"));
        good.insert("i", TestServer::Reply::text(kList));
        good.insert("cwt", TestServer::Reply::text("-60 600"));
        good.insert("sticket", TestServer::Reply::text("+OK 1234abcd"));
        good.insert("schdnow", TestServer::Reply::text("+GRANTED 1800 -1"));
        good.insert("ticket", TestServer::Reply::text("+OK 1f"));
        good.insert("getschd", TestServer::Reply::text("1800000600 600\n"));
        good.insert("schdt", TestServer::Reply::text("+GRANTED 600 60\n"));
        for (const QByteArray path :
             {"/small_slides/slide1", "/fiducials/slide1", "/cgi-bin/rctally"})
            good.insert(path, f.server.reply(path));
        // A tenth of the whole-slide picture will do where its size does not
        // matter: the full one costs a fifth of a second in every row.
        good.insert("/whole_slides/slide1",
                    TestServer::Reply::jpeg(SessionFixture::jpeg(QSize(306, 204))));
        restore();
    }

    ~Rig()
    {
        QList<Session *> handedOver;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *s = qobject_cast<Session *>(w); s && s != f.session.get())
                handedOver << s;
        for (Session *s : handedOver) {
            delete s->sessionVideoWindow();
            delete s;
        }
        delete dialog.data();
        delete browser.data();
        Clock::setNowForTesting(-1);
    }

    TestServer &server() { return f.server; }

    // A reply by request code (the f= value, "m&b=y", "p&inset=1") or by path.
    void setReply(const QByteArray &code, const TestServer::Reply &reply)
    {
        if (code.startsWith('/'))
            f.server.setReply(code, reply);
        else
            f.replies.insert(code, reply);
    }
    void hold(const QByteArray &code) { setReply(code, faulty(good.value(code), Fault::NoAnswer)); }
    void restore()
    {
        for (auto it = good.cbegin(); it != good.cend(); ++it)
            setReply(it.key(), it.value());
    }

    int count(const QByteArray &code) const
    {
        int n = 0;
        for (const TestServer::Request &r : f.server.requests())
            if (code.startsWith('/')
                    ? r.path() == code
                    : r.path() == "/cgi-bin/rcgate" && SessionFixture::codeOf(r.target) == code)
                ++n;
        return n;
    }
    bool waitFor(const QByteArray &code, int n)
    {
        return eventually([&] { return count(code) >= n; });
    }

    // The control window: the fixture's, or the one a browser handed over to.
    Session *session() const
    {
        if (f.session)
            return f.session.get();
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *s = qobject_cast<Session *>(w))
                return s;
        return nullptr;
    }

    SessionFixture f;
    ModalCatcher catcher;
    DebugLines debug;
    QPointer<ScopeBrowser> browser;
    QPointer<ReserveTimeWin> dialog;           // the scheduling dialog the browser opened
    QHash<QByteArray, TestServer::Reply> good; // every request's reply when nothing fails
    int boxesSeen = 0;
};

// Runs the event loop a little: long enough for a reply on its way to have
// been handled, short enough to sit in every row.
void settle()
{
    QTest::qWait(50);
}

using Step = std::function<void(Rig &)>;
using Box = QPair<QString, QString>; // caption, text

// The boxes shown since the last look are exactly these.
void expectBoxes(Rig &rig, const QList<Box> &expected)
{
    const int want = rig.boxesSeen + int(expected.size());
    QVERIFY(rig.catcher.waitForBoxes(want));
    settle();
    QCOMPARE(rig.catcher.boxes.size(), want);
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(rig.catcher.boxes.at(rig.boxesSeen + i).caption, expected.at(i).first);
        QCOMPARE(rig.catcher.boxes.at(rig.boxesSeen + i).text, expected.at(i).second);
    }
    rig.boxesSeen = want;
}

void noNewBoxes(Rig &rig)
{
    QCOMPARE(rig.catcher.boxes.size(), rig.boxesSeen);
}

// ---------------------------------------------------------------------------
// Scope browser

void openBrowser(Rig &rig)
{
    rig.browser = new ScopeBrowser;
    rig.browser->hostName->setText(rig.server().host());
    rig.browser->loginBox->setText(QStringLiteral("jdoe"));
    rig.browser->passwordBox->setText(QStringLiteral("secret"));
    rig.browser->show();
}

void click(QAbstractButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

// The control time of microscope i is known to be open.
bool timeOpen(Rig &rig, int i)
{
    const QList<ScopeTime> &times = rig.browser->scopeTimeList();
    return i < times.size() && times.at(i).active;
}

void listShown(Rig &rig)
{
    SOON_COMPARE(rig.browser->scopeListBox->count(), 2);
    SOON_COMPARE(rig.browser->connectionStatus->text(), QStringLiteral("Connection Successful"));
    QCOMPARE(rig.browser->connectToServer->text(), QStringLiteral("Refresh"));
}

// Signed in, with the list and both control times known (both open).
void signIn(Rig &rig)
{
    openBrowser(rig);
    click(rig.browser->connectToServer);
    listShown(rig);
    SOON_VERIFY(timeOpen(rig, 1));
    QVERIFY(rig.browser->beginButton->isEnabled());
    noNewBoxes(rig);
}

// "Connect" or "Refresh" loads the list.
void listLoads(Rig &rig)
{
    const int lists = rig.count("i");
    click(rig.browser->connectToServer);
    SOON_VERIFY(rig.count("i") > lists);
    listShown(rig);
}

void reservationGranted(Rig &rig)
{
    expectBoxes(rig, {{QStringLiteral("Success!"), kGranted}});
    SOON_VERIFY(timeOpen(rig, 0));
}

void reserveNowWorks(Rig &rig)
{
    const int reservations = rig.count("schdnow");
    click(rig.browser->reserveButton);
    reservationGranted(rig);
    QCOMPARE(rig.count("schdnow"), reservations + 1);
}

void handedOver(Rig &rig)
{
    SOON_VERIFY(rig.session());
    SOON_VERIFY(!rig.browser);
    QCOMPARE(rig.session()->sessionInfo().ticket, 0x1fu);
    QCOMPARE(rig.session()->windowTitle(),
             "Tavro: Controlling Scope A at <" + rig.server().host() + ">");
}

// ---------------------------------------------------------------------------
// Scheduling dialog

// "Scheduling..." opens a dialog, which downloads the schedule at once.
void openDialog(Rig &rig)
{
    click(rig.browser->schedButton);
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<ReserveTimeWin *>(w); d && d->isVisible())
            rig.dialog = d;
    QVERIFY(rig.dialog);
}

void scheduleShown(Rig &rig)
{
    SOON_COMPARE(rig.dialog->scopeLabel->text(), kScheduleHeader);
    QVERIFY(rig.dialog->schedTable->item(0, 1));
    QCOMPARE(rig.dialog->schedTable->item(0, 1)->text(), QStringLiteral("10:00"));
}

// Signed in, with a dialog whose first schedule has arrived.
void dialogReady(Rig &rig)
{
    signIn(rig);
    openDialog(rig);
    scheduleShown(rig);
    noNewBoxes(rig);
}

// "Refresh Schedule" shows the schedule. A download still out of a server
// that never answered is abandoned by the click, which reports it as failed.
void scheduleRefreshes(Rig &rig)
{
    rig.dialog->scopeLabel->clear();
    click(rig.dialog->refreshBtn);
    scheduleShown(rig);
    settle();
    const int abandoned = int(rig.catcher.boxes.size()) - rig.boxesSeen;
    QVERIFY(abandoned == 0 || abandoned == 1);
    expectBoxes(rig, QList<Box>(abandoned, {QStringLiteral("Connection Failure"), kDialogFailure}));
}

void reservationScheduled(Rig &rig)
{
    const int downloads = rig.count("getschd");
    expectBoxes(rig, {{QStringLiteral("Scheduling Successful"), kScheduled}});
    SOON_VERIFY(rig.count("getschd") > downloads); // the schedule is downloaded again
}

void reserveWorks(Rig &rig)
{
    const int reservations = rig.count("schdt");
    click(rig.dialog->reserveBtn);
    reservationScheduled(rig);
    QCOMPARE(rig.count("schdt"), reservations + 1);
}

// ---------------------------------------------------------------------------
// Control window

QString statusOf(Session *s)
{
    return s->statusBar()->currentMessage();
}

int linesOf(Session *s, const QString &line)
{
    return int(s->sysInfoBox->toPlainText().count(line));
}

void chooseOtherResolution(Session *s)
{
    QComboBox *box = s->sessionVideoWindow()->videoResComboBox;
    QTest::keyClick(box, box->currentIndex() == 0 ? Qt::Key_Down : Qt::Key_Up);
}

// A session whose opening requests have all been answered and handled. The
// first position reply waits for the first frame, so that the frame it asks
// for always goes out too before any fault is set.
void openSession(Rig &rig)
{
    rig.hold("w");
    Session *s = rig.f.begin();
    SOON_VERIFY(!s->sessionVideoWindow()->imageView->rawFrame().isNull());
    SOON_COMPARE(rig.count("/cgi-bin/rctally"), 1);
    SOON_VERIFY(s->isCountdownRunning());
    SOON_COMPARE(linesOf(s, kBanner), 1);
    SOON_COMPARE(s->highRes->originX, 200.0);
    SOON_COMPARE(rig.count("w"), 1);
    rig.restore();
    rig.server().answerHeld();
    SOON_COMPARE(rig.count("p"), 2);
    SOON_COMPARE(s->xCoord->text(), QStringLiteral("12.500"));
    QCOMPARE(statusOf(s), QStringLiteral("Ready."));
    settle();
}

// After any fault the user can still get a frame, pick a destination on the
// whole-slide preview and move there.
void sessionGoesOn(Rig &rig)
{
    Session *s = rig.session();
    const int frames = rig.count("p");
    chooseOtherResolution(s);
    SOON_VERIFY(rig.count("p") > frames);
    SOON_VERIFY(s->frameGrabButton->isEnabled());

    QTest::mouseClick(s->lowRes, Qt::LeftButton, {}, QPoint(40, 30));
    QVERIFY(
        QRegularExpression(QStringLiteral("^\\d+\\.\\d{4}$")).match(s->xCoord->text()).hasMatch());
    const int moves = rig.count("m");
    click(s->frameGrabButton);
    QCOMPARE(statusOf(s), QStringLiteral("Moving scope..."));
    SOON_COMPARE(statusOf(s), QStringLiteral("Ready."));
    QCOMPARE(rig.count("m"), moves + 1);
    // The fields show the position the stage reported, in three decimals.
    QVERIFY(
        QRegularExpression(QStringLiteral("^\\d+\\.\\d{3}$")).match(s->xCoord->text()).hasMatch());
    SOON_VERIFY(s->frameGrabButton->isEnabled());
}

void controlsEnabled(Session *s, bool on)
{
    for (QWidget *w :
         QList<QWidget *>{s->showCurrentPosition, s->focusStackButton, s->frameGrabButton,
                          s->AFButton, s->slowFocusButton, s->zSlider})
        QVERIFY2(w->isEnabled() == on, qPrintable(w->objectName()));
}

// A position request out or failed: the controls stay off and the status
// keeps what was sent.
void positionPending(Rig &rig, const QString &status, int failures)
{
    Session *s = rig.session();
    SOON_COMPARE(linesOf(s, kCoordFailure), failures);
    QCOMPARE(statusOf(s), status);
    controlsEnabled(s, false);
}

void positionArrived(Rig &rig, const char *x, const char *z)
{
    Session *s = rig.session();
    SOON_COMPARE(statusOf(s), QStringLiteral("Ready."));
    QCOMPARE(s->xCoord->text(), QString::fromLatin1(x));
    QCOMPARE(s->zCoord->text(), QString::fromLatin1(z));
    QCOMPARE(linesOf(s, kCoordFailure), 0);
    SOON_VERIFY(s->frameGrabButton->isEnabled());
}

bool yellowish(const QImage &frame)
{
    return !frame.isNull() && qRed(frame.pixel(frame.width() / 2, frame.height() / 2)) > 100;
}

void prepareStack(Rig &rig)
{
    openSession(rig);
    Session *s = rig.session();
    s->Stack_Acquisition->setCurrentWidget(s->tab_2);
    s->frameCountSelector->setValue(3);
}

void stackEnded(Rig &rig, int images)
{
    Session *s = rig.session();
    SOON_VERIFY(!s->isAcquiringStack());
    QCOMPARE(s->insetStack->count(), images);
    QCOMPARE(statusOf(s), QString());
    controlsEnabled(s, true);
}

void stackWaiting(Rig &rig)
{
    Session *s = rig.session();
    QVERIFY(s->isAcquiringStack());
    QCOMPARE(statusOf(s), QStringLiteral("Acquiring focus stack..."));
    controlsEnabled(s, false);
    QCOMPARE(s->insetStack->count(), 0);
}

// A new stack runs whole, one exchange at a time, whatever the last one left.
void stackAgain(Rig &rig)
{
    Session *s = rig.session();
    if (!s->focusStackButton->isEnabled()) {
        chooseOtherResolution(s);
        SOON_VERIFY(s->focusStackButton->isEnabled());
    }
    const int before = rig.server().requestCount();
    click(s->focusStackButton);
    stackWaiting(rig);
    stackEnded(rig, 3);
    QCOMPARE(s->stackPositions().size(), 3);
    QList<QByteArray> order;
    for (const TestServer::Request &r : rig.server().requests().mid(before)) {
        const QByteArray code = SessionFixture::codeOf(r.target);
        if (code == "m&b=y" || code == "p&inset=1")
            order << code;
    }
    QCOMPARE(order,
             (QList<QByteArray>{"m&b=y", "p&inset=1", "m&b=y", "p&inset=1", "m&b=y", "p&inset=1"}));
}

void prepareJob(Rig &rig, const char *name)
{
    Session *s = rig.session();
    s->Stack_Acquisition->setCurrentWidget(s->tab_3);
    s->xCoord->setText(QStringLiteral("10"));
    s->yCoord->setText(QStringLiteral("20"));
    click(s->PushButton6);
    s->xCoord->setText(QStringLiteral("12.5"));
    s->yCoord->setText(QStringLiteral("21"));
    click(s->PushButton7);
    s->densityBox->setValue(4);
    QCOMPARE(s->totalBox->text(), QStringLiteral("40"));
    s->jobNameEdit->setText(QString::fromLatin1(name));
}

// Whatever becomes of the job request, the region is reset and the name
// cleared at once, and nothing is reported.
void jobSent(Rig &rig)
{
    Session *s = rig.session();
    QCOMPARE(s->totalBox->text(), QStringLiteral("0"));
    QCOMPARE(s->jobNameEdit->text(), QString());
    QVERIFY(!s->sysInfoBox->toPlainText().contains(QLatin1String("***")));
    noNewBoxes(rig);
}

void jobAgain(Rig &rig)
{
    // The rig's clock stands still: the next job comes a double click's span
    // after the first, as a click of its own does.
    Clock::setNowMsForTesting(Clock::nowMs() +
                              QGuiApplication::styleHints()->mouseDoubleClickInterval());
    prepareJob(rig, "run2");
    const int jobs = rig.count("cj");
    click(rig.session()->createJobButton);
    SOON_COMPARE(rig.count("cj"), jobs + 1);
    jobSent(rig);
}

void beginSession(Rig &rig)
{
    rig.f.begin();
}

// ---------------------------------------------------------------------------
// The request kinds

struct Kind
{
    Kind(const char *name, QByteArray code, Step prepare, Step act, Step failed, Step succeeded,
         Step waiting, Step next, Step repeat = {}, Step meanwhile = {},
         TestServer::Reply good = {})
        : name(name), code(std::move(code)), prepare(std::move(prepare)), act(std::move(act)),
          failed(std::move(failed)), succeeded(std::move(succeeded)), waiting(std::move(waiting)),
          next(std::move(next)), repeat(std::move(repeat)), meanwhile(std::move(meanwhile)),
          good(std::move(good))
    {
    }

    const char *name;
    QByteArray code;        // the request the fault is put on: its f= code, or its path
    Step prepare;           // brings the client to the step before that request
    Step act;               // sends it: a user action, or a held reply let go
    Step failed;            // what the user sees after a failed transfer
    Step succeeded;         // ... after the good reply
    Step waiting;           // ... while no answer comes
    Step next;              // the next user action, and that it works
    Step repeat;            // behind a busy test: the same click again, which is dropped
    Step meanwhile;         // another action that works while the request is out
    TestServer::Reply good; // the good reply, when not the usual one
};

QList<Kind> makeKinds()
{
    QList<Kind> kinds;

    // -- Scope browser -----------------------------------------------------

    kinds << Kind(
        "sign-in f=checkauth", "checkauth", openBrowser,
        [](Rig &rig) { click(rig.browser->connectToServer); },
        [](Rig &rig) {
            expectBoxes(rig, {{QStringLiteral("Connection Failure"), kConnectionFailure}});
            QCOMPARE(rig.browser->connectToServer->text(), QStringLiteral("Connect"));
            QVERIFY(rig.browser->isFirstConnect());
            QCOMPARE(rig.count("i"), 0);
        },
        listShown,
        [](Rig &rig) {
            noNewBoxes(rig);
            QCOMPARE(rig.browser->connectToServer->text(), QStringLiteral("Connect"));
            QCOMPARE(rig.count("i"), 0);
        },
        listLoads, [](Rig &rig) { click(rig.browser->connectToServer); });

    kinds << Kind(
        "microscope list f=i", "i", signIn, [](Rig &rig) { click(rig.browser->connectToServer); },
        [](Rig &rig) {
            expectBoxes(
                rig, {{QStringLiteral("Connection Failed"),
                       QStringLiteral("No Velora server could be found at the given hostname")}});
            QCOMPARE(rig.browser->connectionStatus->text(), QStringLiteral("Connection Failed."));
            QCOMPARE(rig.browser->scopeListBox->count(), 0);
            QCOMPARE(rig.browser->hostName->selectedText(), rig.server().host());
        },
        listShown,
        [](Rig &rig) {
            noNewBoxes(rig);
            QCOMPARE(rig.browser->connectionStatus->text(), QStringLiteral("Connecting..."));
            QCOMPARE(rig.browser->scopeListBox->count(), 0);
        },
        listLoads, [](Rig &rig) { click(rig.browser->connectToServer); });

    // The chain of control-time queries runs once, right after the first list.
    kinds << Kind(
        "control times f=cwt", "cwt",
        [](Rig &rig) {
            openBrowser(rig);
            rig.hold("i");
            click(rig.browser->connectToServer);
            QVERIFY(rig.waitFor("i", 1));
            rig.restore();
        },
        [](Rig &rig) { rig.server().answerHeld(); },
        [](Rig &rig) {
            // One box for each microscope: a failure does not stop the chain.
            expectBoxes(rig, {{QStringLiteral("Connection Failure"), kConnectionFailure},
                              {QStringLiteral("Connection Failure"), kConnectionFailure}});
            QCOMPARE(rig.browser->scopeTimeList().size(), 2);
            QCOMPARE(rig.browser->scopeTimeList().at(0).start, -1);
            QVERIFY(!rig.browser->beginButton->isEnabled());
            listShown(rig);
        },
        [](Rig &rig) {
            SOON_VERIFY(timeOpen(rig, 1));
            QVERIFY(rig.browser->beginButton->isEnabled());
            noNewBoxes(rig);
        },
        [](Rig &rig) {
            noNewBoxes(rig);
            QCOMPARE(rig.count("cwt"), 1);
            QCOMPARE(rig.browser->scopeTimeList().size(), 2);
            QCOMPARE(rig.browser->scopeTimeList().at(0).start, -1);
            QVERIFY(rig.browser->isClockRunning());
        },
        listLoads);

    kinds << Kind(
        "Reserve Now f=sticket", "sticket", signIn,
        [](Rig &rig) { click(rig.browser->reserveButton); },
        [](Rig &rig) {
            expectBoxes(rig, {{QStringLiteral("Connection Failure"), kConnectionFailure}});
            QCOMPARE(rig.count("schdnow"), 0);
        },
        reservationGranted,
        [](Rig &rig) {
            noNewBoxes(rig);
            QCOMPARE(rig.count("schdnow"), 0);
        },
        reserveNowWorks, [](Rig &rig) { click(rig.browser->reserveButton); }, listLoads);

    kinds << Kind(
        "Reserve Now f=schdnow", "schdnow",
        [](Rig &rig) {
            signIn(rig);
            rig.hold("sticket");
            click(rig.browser->reserveButton);
            QVERIFY(rig.waitFor("sticket", 1));
            rig.restore();
        },
        [](Rig &rig) { rig.server().answerHeld(); },
        [](Rig &rig) {
            expectBoxes(rig, {{QStringLiteral("Connection Failure"), kConnectionFailure}});
            QCOMPARE(rig.count("i"), 1); // no reload after a failed reservation
        },
        [](Rig &rig) {
            const int lists = rig.count("i");
            reservationGranted(rig);
            SOON_VERIFY(rig.count("i") > lists); // the list is reloaded after the box
        },
        [](Rig &rig) {
            noNewBoxes(rig);
            QCOMPARE(rig.count("i"), 1);
        },
        reserveNowWorks,
        // A second click fetches a second seed, whose reservation is dropped.
        [](Rig &rig) {
            const int seeds = rig.count("sticket");
            click(rig.browser->reserveButton);
            QVERIFY(rig.waitFor("sticket", seeds + 1));
        },
        listLoads);

    kinds << Kind(
        "Control Scope f=ticket", "ticket", signIn,
        [](Rig &rig) { click(rig.browser->beginButton); },
        [](Rig &rig) {
            expectBoxes(rig, {{QStringLiteral("Connection Failure"), kConnectionFailure}});
            QVERIFY(rig.browser);
            QVERIFY(!rig.session());
        },
        handedOver,
        [](Rig &rig) {
            noNewBoxes(rig);
            QVERIFY(rig.browser);
            QVERIFY(!rig.session());
        },
        // The control window opens and works.
        [](Rig &rig) {
            if (rig.browser)
                click(rig.browser->beginButton);
            handedOver(rig);
            SOON_COMPARE(rig.session()->xCoord->text(), QStringLiteral("12.500"));
        },
        [](Rig &rig) { click(rig.browser->beginButton); }, listLoads);

    // -- Scheduling dialog (ReserveTimeWin) ---------------------------------

    // "Refresh Schedule" has no busy test: a click replaces a running download.
    kinds << Kind(
        "schedule f=getschd", "getschd", signIn, openDialog,
        [](Rig &rig) {
            expectBoxes(rig, {{QStringLiteral("Connection Failure"), kDialogFailure}});
            QCOMPARE(rig.dialog->scopeLabel->text(), kDownloading);
            QVERIFY(!rig.dialog->schedTable->item(0, 0) ||
                    rig.dialog->schedTable->item(0, 0)->text().isEmpty());
        },
        scheduleShown,
        [](Rig &rig) {
            noNewBoxes(rig);
            QCOMPARE(rig.dialog->scopeLabel->text(), kDownloading);
        },
        scheduleRefreshes);

    // The dialog's own seed request: a failure is only a debug line.
    kinds << Kind(
        "scheduling seed f=sticket", "sticket", dialogReady,
        [](Rig &rig) { click(rig.dialog->reserveBtn); },
        [](Rig &rig) {
            SOON_COMPARE(rig.debug.count(QStringLiteral("sticket download failed")), 1);
            noNewBoxes(rig);
            QCOMPARE(rig.count("schdt"), 0);
        },
        reservationScheduled,
        [](Rig &rig) {
            noNewBoxes(rig);
            QCOMPARE(rig.count("schdt"), 0);
        },
        reserveWorks, [](Rig &rig) { click(rig.dialog->reserveBtn); }, scheduleRefreshes);

    // A reservation still out drops the next one: a second "Reserve" fetches
    // a seed, and its reservation is not sent.
    kinds << Kind(
        "timed reservation f=schdt", "schdt",
        [](Rig &rig) {
            dialogReady(rig);
            rig.hold("sticket");
            click(rig.dialog->reserveBtn);
            QVERIFY(rig.waitFor("sticket", 1));
            rig.restore();
        },
        [](Rig &rig) { rig.server().answerHeld(); },
        [](Rig &rig) {
            const int downloads = rig.count("getschd");
            expectBoxes(rig, {{QStringLiteral("Connection Failure"), kDialogFailure}});
            settle();
            QCOMPARE(rig.count("getschd"), downloads); // no refresh after a failure
        },
        reservationScheduled,
        [](Rig &rig) {
            noNewBoxes(rig);
            QCOMPARE(rig.dialog->scopeLabel->text(), kScheduleHeader);
        },
        reserveWorks,
        [](Rig &rig) {
            const int seeds = rig.count("sticket");
            click(rig.dialog->reserveBtn);
            QVERIFY(rig.waitFor("sticket", seeds + 1));
            settle();
        },
        scheduleRefreshes);

    // -- Control window: the opening requests -------------------------------

    kinds << Kind(
        "system information f=d", "d", {}, beginSession,
        [](Rig &rig) { QCOMPARE(linesOf(rig.session(), kBanner), 0); },
        [](Rig &rig) {
            SOON_COMPARE(linesOf(rig.session(), kBanner), 1);
            QCOMPARE(linesOf(rig.session(), QStringLiteral("Objective 10x")), 1);
        },
        [](Rig &rig) { QCOMPARE(linesOf(rig.session(), kBanner), 0); }, sessionGoesOn);

    kinds << Kind(
        "remaining time f=t", "t", {}, beginSession,
        [](Rig &rig) {
            Session *s = rig.session();
            SOON_COMPARE(linesOf(s, kTimeFailure), 1);
            QVERIFY(!s->isCountdownRunning());
            QCOMPARE(s->timeLabel->text(), QStringLiteral("Retrieving time..."));
        },
        [](Rig &rig) {
            Session *s = rig.session();
            SOON_VERIFY(s->isCountdownRunning());
            QVERIFY(s->remainingSeconds() > 590);
        },
        [](Rig &rig) {
            Session *s = rig.session();
            QCOMPARE(linesOf(s, kTimeFailure), 0);
            QVERIFY(!s->isCountdownRunning());
            QCOMPARE(s->timeLabel->text(), QStringLiteral("Retrieving time..."));
        },
        sessionGoesOn);

    // The countdown asks again when it reaches 30 seconds, a second after it starts.
    kinds << Kind(
        "remaining time again f=t", "t",
        [](Rig &rig) {
            rig.setReply("t", TestServer::Reply::text("31\n"));
            Session *s = rig.f.begin();
            SOON_VERIFY(s->isCountdownRunning());
        },
        [](Rig &rig) {
            SOON_VERIFY(rig.session()->remainingSeconds() <= 30 || rig.count("t") >= 2);
        },
        [](Rig &rig) {
            Session *s = rig.session();
            SOON_COMPARE(linesOf(s, kTimeFailure), 1);
            QVERIFY(s->isCountdownRunning());
            QVERIFY(s->remainingSeconds() <= 30);
        },
        [](Rig &rig) {
            Session *s = rig.session();
            SOON_VERIFY(s->remainingSeconds() > 30);
            QVERIFY(s->isCountdownRunning());
        },
        [](Rig &rig) {
            Session *s = rig.session();
            QCOMPARE(linesOf(s, kTimeFailure), 0);
            QVERIFY(s->isCountdownRunning());
            QVERIFY(s->remainingSeconds() <= 30);
        },
        sessionGoesOn, {}, {}, TestServer::Reply::text("45\n"));

    kinds << Kind(
        "slide picture /small_slides/", "/small_slides/slide1", {}, beginSession,
        [](Rig &rig) { QVERIFY(rig.session()->lowRes->currentPicture().isNull()); },
        [](Rig &rig) {
            SOON_COMPARE(rig.session()->lowRes->currentPicture().size(), QSize(383, 255));
        },
        [](Rig &rig) { QVERIFY(rig.session()->lowRes->currentPicture().isNull()); }, sessionGoesOn);

    kinds << Kind(
        "whole-slide picture /whole_slides/", "/whole_slides/slide1", {}, beginSession,
        [](Rig &rig) {
            QVERIFY(rig.session()->highRes->picture.isNull());
            QCOMPARE(rig.count("/cgi-bin/rctally"), 0);
        },
        [](Rig &rig) {
            SOON_COMPARE(rig.session()->highRes->picture.size(), QSize(3060, 2036));
            SOON_COMPARE(rig.count("/cgi-bin/rctally"), 1);
        },
        [](Rig &rig) {
            QVERIFY(rig.session()->highRes->picture.isNull());
            QCOMPARE(rig.count("/cgi-bin/rctally"), 0);
        },
        sessionGoesOn, {}, {}, TestServer::Reply::jpeg(SessionFixture::jpeg(QSize(3060, 2036))));

    kinds << Kind(
        "fiducials /fiducials/", "/fiducials/slide1", {}, beginSession,
        [](Rig &rig) {
            SOON_COMPARE(rig.debug.count(kFiducialsFailed), 1);
            QCOMPARE(rig.session()->highRes->originX, 0.0);
            QCOMPARE(rig.session()->highRes->slideWidthPx, 3060.0);
        },
        [](Rig &rig) {
            SOON_COMPARE(rig.session()->highRes->originX, 200.0);
            QCOMPARE(rig.debug.count(kFiducialsFailed), 0);
        },
        [](Rig &rig) {
            QCOMPARE(rig.debug.count(kFiducialsFailed), 0);
            QCOMPARE(rig.session()->highRes->slideWidthPx, 3060.0);
        },
        sessionGoesOn);

    // The marks are asked for once the whole-slide picture has arrived.
    kinds << Kind(
        "slide marks /cgi-bin/rctally", "/cgi-bin/rctally",
        [](Rig &rig) {
            rig.hold("/whole_slides/slide1");
            Session *s = rig.f.begin();
            SOON_VERIFY(!s->sessionVideoWindow()->imageView->rawFrame().isNull());
            SOON_VERIFY(s->isCountdownRunning());
            SOON_COMPARE(s->xCoord->text(), QStringLiteral("12.500"));
            SOON_COMPARE(s->highRes->originX, 200.0);
            QVERIFY(rig.waitFor("/whole_slides/slide1", 1));
            rig.restore();
            settle();
        },
        [](Rig &rig) { rig.server().answerHeld(); },
        [](Rig &rig) {
            SOON_VERIFY(!rig.session()->highRes->picture.isNull());
            QVERIFY(rig.session()->highRes->marks.isEmpty());
        },
        [](Rig &rig) { SOON_COMPARE(rig.session()->highRes->marks.size(), 1); },
        [](Rig &rig) {
            SOON_VERIFY(!rig.session()->highRes->picture.isNull());
            QVERIFY(rig.session()->highRes->marks.isEmpty());
        },
        sessionGoesOn, {}, {}, TestServer::Reply::text("a 350000 200000\n"));

    // -- Control window: what the user asks for -----------------------------

    kinds << Kind(
        "video frame f=p", "p", openSession, [](Rig &rig) { chooseOtherResolution(rig.session()); },
        [](Rig &rig) {
            QVERIFY(!yellowish(rig.session()->sessionVideoWindow()->imageView->rawFrame()));
            controlsEnabled(rig.session(), true);
        },
        [](Rig &rig) {
            SOON_VERIFY(yellowish(rig.session()->sessionVideoWindow()->imageView->rawFrame()));
        },
        [](Rig &rig) {
            QVERIFY(!yellowish(rig.session()->sessionVideoWindow()->imageView->rawFrame()));
        },
        [](Rig &rig) {
            sessionGoesOn(rig);
            QVERIFY(yellowish(rig.session()->sessionVideoWindow()->imageView->rawFrame()));
        },
        {}, {}, TestServer::Reply::jpeg(SessionFixture::jpeg(QSize(800, 600), Qt::darkYellow)));

    kinds << Kind(
        "Move f=m", "m", openSession, [](Rig &rig) { click(rig.session()->frameGrabButton); },
        [](Rig &rig) {
            positionPending(rig, QStringLiteral("Moving scope..."), 1);
            QCOMPARE(rig.session()->xCoord->text(), QStringLiteral("12.500"));
        },
        [](Rig &rig) { positionArrived(rig, "13.000", "1250"); },
        [](Rig &rig) { positionPending(rig, QStringLiteral("Moving scope..."), 0); }, sessionGoesOn,
        {}, {}, TestServer::Reply::text("+OK 130000.000000 310000.000000 12500.000000\n"));

    // The stage is still moving ('*'), so the client asks where it is.
    kinds << Kind(
        "position query f=w", "w",
        [](Rig &rig) {
            openSession(rig);
            const auto moving =
                TestServer::Reply::text("*OK 126000.000000 301000.000000 12000.000000\n");
            rig.setReply("m", faulty(moving, Fault::NoAnswer));
            click(rig.session()->frameGrabButton);
            QVERIFY(rig.waitFor("m", 1));
            rig.setReply("m", moving);
        },
        [](Rig &rig) { rig.server().answerHeld(); },
        [](Rig &rig) {
            positionPending(rig, QStringLiteral("Moving scope..."), 1);
            QCOMPARE(rig.session()->xCoord->text(), QStringLiteral("12.600"));
        },
        [](Rig &rig) { positionArrived(rig, "12.700", "1200"); },
        [](Rig &rig) {
            SOON_COMPARE(rig.session()->xCoord->text(), QStringLiteral("12.600"));
            positionPending(rig, QStringLiteral("Moving scope..."), 0);
        },
        sessionGoesOn, {}, {},
        TestServer::Reply::text("+OK 127000.000000 302000.000000 12000.000000\n"));

    kinds << Kind(
        "Quick autofocus f=a", "a", openSession, [](Rig &rig) { click(rig.session()->AFButton); },
        [](Rig &rig) { positionPending(rig, QStringLiteral("Performing Autofocus..."), 1); },
        [](Rig &rig) { positionArrived(rig, "12.500", "1180"); },
        [](Rig &rig) { positionPending(rig, QStringLiteral("Performing Autofocus..."), 0); },
        sessionGoesOn, {}, {},
        TestServer::Reply::text("+OK 125000.000000 300000.000000 11800.000000\n"));

    kinds << Kind(
        "Accurate autofocus f=r", "r", openSession,
        [](Rig &rig) { click(rig.session()->slowFocusButton); },
        [](Rig &rig) {
            positionPending(
                rig,
                QStringLiteral("This more accurate autofocus may take a while; please be patient."),
                1);
        },
        [](Rig &rig) { positionArrived(rig, "12.500", "1190"); },
        [](Rig &rig) {
            positionPending(
                rig,
                QStringLiteral("This more accurate autofocus may take a while; please be patient."),
                0);
        },
        sessionGoesOn, {}, {},
        TestServer::Reply::text("+OK 125000.000000 300000.000000 11900.000000\n"));

    // A failed z move goes unnoticed: the inset is fetched all the same.
    kinds << Kind(
        "focus-stack z move f=m&b=y", "m&b=y", prepareStack,
        [](Rig &rig) { click(rig.session()->focusStackButton); },
        [](Rig &rig) {
            // Every inset that came is shown; with nothing listening the
            // first inset fails too and ends the stack.
            SOON_VERIFY(!rig.session()->isAcquiringStack());
            stackEnded(rig, rig.count("p&inset=1"));
        },
        [](Rig &rig) { stackEnded(rig, 3); }, stackWaiting, stackAgain);

    kinds << Kind(
        "focus-stack inset f=p&inset=1", "p&inset=1",
        [](Rig &rig) {
            prepareStack(rig);
            rig.hold("m&b=y");
            click(rig.session()->focusStackButton);
            QVERIFY(rig.waitFor("m&b=y", 1));
            rig.restore();
        },
        [](Rig &rig) { rig.server().answerHeld(); },
        // A failed inset ends the stack with the images taken so far.
        [](Rig &rig) {
            stackEnded(rig, 0);
            QCOMPARE(rig.session()->stackPositions().size(), 1);
        },
        [](Rig &rig) { stackEnded(rig, 3); }, stackWaiting, stackAgain);

    kinds << Kind(
        "acquisition job f=cj", "cj",
        [](Rig &rig) {
            openSession(rig);
            prepareJob(rig, "run1");
        },
        [](Rig &rig) { click(rig.session()->createJobButton); }, jobSent, jobSent, jobSent,
        jobAgain);

    return kinds;
}

const QList<Kind> &kinds()
{
    static const QList<Kind> all = makeKinds();
    return all;
}

#define RUN_STEP(step, rig)                                                                        \
    do {                                                                                           \
        if (step)                                                                                  \
            step(rig);                                                                             \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

} // namespace

class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void everyRequestMeetsEveryFault_data();
    void everyRequestMeetsEveryFault();
};

void TestFaults::everyRequestMeetsEveryFault_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("fault");
    for (int k = 0; k < kinds().size(); ++k)
        for (int f = 0; f < int(std::size(kFaults)); ++f)
            QTest::addRow("%s / %s", kinds().at(k).name, kFaults[f].name) << k << f;
}

void TestFaults::everyRequestMeetsEveryFault()
{
    QFETCH(int, kind);
    QFETCH(int, fault);
    Kind k = kinds().at(kind);
    const Fault what = kFaults[fault].fault;

    Rig rig;
    RUN_STEP(k.prepare, rig);
    // The request's own good reply, where it has one, from here on.
    if (!k.good.body.isEmpty())
        rig.good.insert(k.code, k.good);

    const int before = rig.count(k.code);
    if (what == Fault::Refused)
        rig.server().close();
    else
        rig.setReply(k.code, faulty(rig.good.value(k.code), what));
    // A box stays open as long as a user takes to read it, so that the second
    // reply comes while a box shown by the first one's handler is still open.
    if (what == Fault::LateReply)
        rig.catcher.onBox = [](const ModalCatcher::Box &) { QTest::qWait(40); };
    RUN_STEP(k.act, rig);

    switch (what) {
    case Fault::CloseDelimited:
    case Fault::LateReply:
        RUN_STEP(k.succeeded, rig);
        break;

    case Fault::NoAnswer: {
        QVERIFY(rig.waitFor(k.code, before + 1));
        settle();
        RUN_STEP(k.waiting, rig);
        if (!k.repeat)
            break;
        // Behind a busy test: a second click while the request is out sends nothing.
        const int sent = rig.count(k.code);
        RUN_STEP(k.repeat, rig);
        settle();
        QCOMPARE(rig.count(k.code), sent);
        RUN_STEP(k.waiting, rig);
        // Other requests still work meanwhile, and an answer that comes late
        // is taken as it comes.
        rig.restore();
        RUN_STEP(k.meanwhile, rig);
        rig.server().answerHeld();
        RUN_STEP(k.succeeded, rig);
        break;
    }

    default:
        if (what == Fault::Refused)
            settle();
        else
            QVERIFY(rig.waitFor(k.code, before + 1));
        settle();
        RUN_STEP(k.failed, rig);
        if (what == Fault::Refused)
            QVERIFY(rig.server().reopen());
        break;
    }

    rig.restore();
    RUN_STEP(k.next, rig);
}

TAVRO_TEST_MAIN(TestFaults)
#include "tst_faults.moc"
