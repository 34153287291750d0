// The control window: its form, the beginning of a session, the File menu,
// the system information and the remaining-time countdown.
#include "browsertesting.h"
#include "commalocale.h"
#include "modalcatcher.h"
#include "net/authmix.h"
#include "sessiontesting.h"
#include "testmain.h"
#include "views/highrespreview.h"
#include "views/lowrespreview.h"
#include "views/videostack.h"
#include "views/videowindow.h"
#include "viewtesting.h"

#include <QAbstractItemView>
#include <QClipboard>
#include <QComboBox>
#include <QGridLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTimer>
#include <clocale>
#include <utility>

namespace {

// Every control request of the default "Scope A" session begins with this target, with the space
// in the name percent-encoded; tests append a function code such as "f=p&ps=4" to set the reply
// for one exact request, or strip it to tell control requests from picture fetches.
const QByteArray kScopeA = "/cgi-bin/rcgate?l=jdoe&s=Scope%20A&";
const QString kRule = QString(59, QLatin1Char('-'));
// The window appends this block when the f=d reply arrives: a newline, a rule of 59 hyphens, the
// greeting and the rule again. systemInfoReplies expects it after one more newline, followed by a
// newline and the reply's text.
const QString kBanner = "\n" + kRule + "\nBeginning control session.\n" + kRule + "\n";
// Shown as the text of the expiry box and also appended, after a newline, to the system
// information when the countdown reaches zero.
const QString kExpiry =
    "\nYour control time has expired. If you wish to continue\ncontrolling the microscope, you "
    "may choose \"New Session\"\nfrom the File menu to schedule additional time.";
// Appended after a newline whenever a remaining-time query fails; if the first query fails, the
// countdown never starts.
const QString kTimeError = "***Error - Unable to query server for remaining control time";
// startState compares this with the system information from its fourth line on, after the name,
// credit and empty lines.
const QString kGuide =
    "To begin, choose a destination on the slide by clicking on either preview image to the "
    "left.  You can drag the mouse for fine positioning.  When you are satisfied with your "
    "selection, press \"Move\" to move the microscope.\n\nThe red square in the low-resolution "
    "preview shows the current location of the microscope.  The green circle is your current "
    "destination, which can be altered by clicking and dragging on the slide.\n\nThe Autofocus "
    "buttons can be used to find tissue which is out of focus.  For manual focusing, click on "
    "the \"Focus Assist\" tab to acquire a small image stack.";
// Compared exactly with TextLabel1 on the Focus Assist page, both in startState and in the
// formWidgets row of that label.
const QString kFocusHelp =
    "Press \"Get Focus Stack\" to acquire a series of small images at regular intervals along "
    "the Z axis, centered around the current Z position.  After acquiring the stack, you can "
    "use the focus slider to focus the image and press \"Move\" to acquire a full video "
    "frame.\n\nThe sampling region within the image is visible in the video window as a red "
    "rectangle.  This rectangle can be dragged with the mouse to change the sampling region.";
// Compared exactly with TextLabel1_6 on the Image Acquisition page.
const QString kJobHelp =
    "Use the \"Set Top Left Corner\" and \"Set Bottom Right Corner\" buttons to define a "
    "rectangular region to sample on the high-res preview image in the bottom right of this "
    "window. Enter a name for the job, select a linear sample density, and then click \"Create "
    "Job\" to put your job in the queue. Once the job is complete, it will show up in Kessa 3-D "
    "with the name you give it here.";

// Holds back the one-second tick of every control window, so that a test
// drives the countdown alone through tickme(), however slowly it runs. The
// countdown timer is a member of the window without a parent; it is told
// apart from every other timer by its address inside a control window.
class CountdownHold : public QObject
{
public:
    // Installed on the application object, so the filter sees events sent to every object,
    // including timers that have no parent.
    CountdownHold() { qApp->installEventFilter(this); }
    // Removed again when the test's cleanup resets the hold, so no filter is left behind for the
    // next test.
    ~CountdownHold() override { qApp->removeEventFilter(this); }

protected:
    // Swallowing a QEvent::Timer keeps the QTimer from emitting its timeout; every event that is
    // not a timer event goes through untouched.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Timer || !qobject_cast<QTimer *>(watched))
            return false;
        // Address test: a timer held by value inside a Session lies in the bytes from the
        // session's address up to sizeof(Session). Timers allocated on their own lie outside that
        // range, so they still fire.
        const auto *at = reinterpret_cast<const char *>(watched);
        // openSessions() is asked again on each event, so sessions built after the filter was
        // installed are held back too.
        for (const Session *s : openSessions()) {
            const auto *begin = reinterpret_cast<const char *>(s);
            if (at >= begin && at < begin + sizeof(Session))
                return true;
        }
        return false;
    }
};

// The opening replies have all been handled: the first frame is shown, the
// position is in the fields, the system information is in and the countdown
// runs. A position reply that comes after the first frame asks for a fresh
// one, so the server has also been quiet for a while.
bool settled(SessionFixture &f)
{
    // Phase one waits for the four signs of an opened session. Phase two waits for the server to
    // go quiet. Each phase has its own deadline of kDeadlineMs, and a timeout returns false so
    // callers can QVERIFY the result.
    Session *s = f.session.get();
    const bool opened = QTest::qWaitFor(
        [s] {
            return !s->sessionVideoWindow()->imageView->rawFrame().isNull() &&
                   !s->xCoord->text().isEmpty() &&
                   s->sysInfoBox->toPlainText().contains(
                       QLatin1String("Beginning control session.")) &&
                   s->isCountdownRunning();
        },
        kDeadlineMs);
    // If the first frame, the position, the banner or the countdown never came, quiet traffic
    // would prove nothing.
    if (!opened)
        return false;
    // No request count is ever -1, so the first pass always records the count and starts the quiet
    // clock.
    int seen = -1;
    QElapsedTimer quiet;
    QDeadlineTimer deadline(kDeadlineMs);
    // The count is polled every 10 ms, and each new request restarts the quiet clock. For example,
    // requests seen at 0 and 40 ms make it return at about 140 ms, once 100 ms have passed with no
    // change.
    while (!deadline.hasExpired()) {
        if (f.server.requestCount() != seen) {
            seen = f.server.requestCount();
            quiet.restart();
        } else if (quiet.elapsed() >= 100) {
            return true;
        }
        QTest::qWait(10);
    }
    return false;
}

// Key clicks and window accelerators reach only the active window; this fails if the platform
// never reports the window active within QTest's wait.
bool activate(QWidget *w)
{
    w->activateWindow();
    return QTest::qWaitForWindowActive(w);
}

// The controls that move or image the microscope. expiryEndsControl expects each of them enabled
// while time remains and disabled after expiry.
QList<QWidget *> motionControls(Session *s)
{
    return {s->showCurrentPosition, s->focusStackButton, s->frameGrabButton, s->AFButton,
            s->slowFocusButton,     s->zSlider};
}

// The micrometres per video pixel that the video window uses: a click at the
// top-left corner puts the focus rectangle's centre at (84, 70), and the
// window reports its offset from the view's centre in micrometres.
std::pair<float, float> scaleOf(VideoWindow *w)
{
    VideoView *view = w->imageView;
    // Pressing the top-left corner also moves the focus rectangle, so callers read the video
    // window's fields after this with the rectangle in that place.
    pressAt(view, QPoint(0, 0));
    // For a 640x480 view the centre is (320, 240), so dx = 84 - 320 = -236 and dy = 70 - 240 =
    // -170. An offsetX of -153.4 then gives 0.65, and an offset of 0 gives a scale of 0.
    const float dx = float(84 - view->width() / 2);
    const float dy = float(70 - view->height() / 2);
    return {w->offsetX / dx, w->offsetY / dy};
}

// Opens the list of the combo box and picks the item with the keyboard.
void choose(QComboBox *box, const QString &text)
{
    // The item is reached through the opened list with arrow keys and Return, so the pick arrives
    // as a user's choice rather than as a programmatic index change.
    const int index = box->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    box->showPopup();
    QAbstractItemView *list = box->view();
    QVERIFY(QTest::qWaitForWindowExposed(list->window()));
    // The sign picks the key and the size the count. For example, going from index 0 to index 2
    // gives two Down presses, then Return.
    const int steps = index - box->currentIndex();
    for (int i = 0; i < qAbs(steps); ++i)
        QTest::keyClick(list, steps > 0 ? Qt::Key_Down : Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Return);
}

// Picks the entry of the File menu as a user does, through the menu bar.
void chooseFromFileMenu(Session *s, const QString &entry)
{
    QMenuBar *bar = s->menuBar();
    // The File menu is opened by a click at the centre of its title in the menu bar, as a user
    // would open it.
    QTest::mouseClick(bar, Qt::LeftButton, {},
                      bar->actionGeometry(s->fileMenu->menuAction()).center());
    // actionGeometry gives usable rectangles only once the menu is shown and laid out.
    QVERIFY(QTest::qWaitForWindowExposed(s->fileMenu));
    QAction *chosen = nullptr;
    // Entries are matched by their full text including the mnemonic, such as "E&xit". If two
    // entries carried the same text, the last one would be clicked.
    for (QAction *a : s->fileMenu->actions())
        if (a->text() == entry)
            chosen = a;
    QVERIFY2(chosen, qPrintable(entry));
    QTest::mouseClick(s->fileMenu, Qt::LeftButton, {},
                      s->fileMenu->actionGeometry(chosen).center());
}

// What a user can see of the session and its server, as comparable lines.
QStringList visibleState(Session *s, const SessionFixture &f)
{
    // Each line carries a label, so different kinds of state cannot be mistaken for one another
    // when two snapshots are compared.
    QStringList out;
    out << "status: " + s->statusBar()->currentMessage();
    out << "title: " + s->windowTitle();
    // Every line edit and spin box under the window is listed by object name, so a change in any
    // field shows up.
    for (QLineEdit *e : s->findChildren<QLineEdit *>())
        out << e->objectName() + ": " + e->text();
    for (QSpinBox *b : s->findChildren<QSpinBox *>())
        out << b->objectName() + ": " + QString::number(b->value());
    out << "slider: " + QString::number(s->zSlider->value());
    out << "tab: " + QString::number(s->Stack_Acquisition->currentIndex());
    out << "time: " + s->timeLabel->text();
    out << "info: " + s->sysInfoBox->toPlainText();
    // Only visible top-level windows are listed, so a dialog or browser opened by a key shows up
    // as an extra line.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible())
            out << QStringLiteral("window: ") + w->metaObject()->className() + " " +
                       w->windowTitle();
    // The request count and the clipboard are included, so an accelerator that sent a request or
    // copied text also makes a difference.
    out << "requests: " + QString::number(f.server.requestCount());
    out << "clipboard: " + QApplication::clipboard()->text();
    // Sorting removes any dependence on the order of findChildren and of the top-level window
    // list.
    out.sort();
    return out;
}

// The control requests that start with `prefix` ("f=p", "f=t&" ...).
QList<QByteArray> startingWith(const QList<QByteArray> &requests, const QByteArray &prefix)
{
    QList<QByteArray> out;
    // The match is a plain byte prefix, so "f=p" would also take any other code that begins with
    // p.
    for (const QByteArray &r : requests)
        if (r.startsWith(prefix))
            out << r;
    return out;
}

} // namespace

// QTest runs each private slot as one test, with init before it and cleanup after it, once per
// data row.
class TestSession : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    // The window as built.
    void startState();
    void formWidgets_data();
    void formWidgets();
    void fileMenuAndAccelerators();
    void saveNoticeLastsTwoSeconds();
    void saveNoticeGivesWayToAStatusText();
    void emptyAcceleratorsDoNothing_data();
    void emptyAcceleratorsDoNothing();
    void exitHidesOnlyItsOwnWindows_data();
    void exitHidesOnlyItsOwnWindows();
    void newSessionOpensABrowser_data();
    void newSessionOpensABrowser();

    // Beginning a session and video frames.
    void openingRequestsGoOutInOrder();
    void slidesOfTheMicroscope_data();
    void slidesOfTheMicroscope();
    void formatChoicesAskForTheirFrames();
    void twoQuickFormatChangesShowTheSecond();

    // System information and the countdown.
    void systemInfoReplies_data();
    void systemInfoReplies();
    void firstRemainingTimeReply_data();
    void firstRemainingTimeReply();
    void countdownAsksAgainEveryThirtySeconds();
    void expiryEndsControl();

    void numbersKeepThePoint_data();
    void numbersKeepThePoint();

private:
    // Built anew for each test, so countdown ticks are held back only while a test runs.
    std::unique_ptr<CountdownHold> hold;
};

void TestSession::init()
{
    // Made before any session exists in the test, so no one-second tick ever reaches a window;
    // countdowns move only through tickme().
    hold = std::make_unique<CountdownHold>();
}

void TestSession::cleanup()
{
    // Browsers opened through New Session are deleted, so openBrowsers() starts empty in the next
    // test, as newSessionOpensABrowser checks.
    deleteBrowsers();
    hold.reset();
}

// ---------------------------------------------------------------------------
// The window as built

void TestSession::startState()
{
    // A window built without a fixture and never begun: it has no video window and sends nothing.
    Session s;
    QCOMPARE(s.windowTitle(), QStringLiteral("Tavro v2.03"));
    QCOMPARE(s.windowIconText(), QStringLiteral("Up"));
    QCOMPARE(s.objectName(), QStringLiteral("Session"));
    QVERIFY(s.statusBar()->currentMessage().isEmpty());
    QCOMPARE(s.timeLabel->text(), QStringLiteral("Retrieving time..."));
    QVERIFY(!s.sessionVideoWindow());
    QCOMPARE(s.size(), QSize(800, 586));
    QCOMPARE(s.minimumSize(), QSize(21, 50));
    QCOMPARE(s.maximumSize(), QSize(800, 600));
    QCOMPARE(s.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(s.sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(s.centralWidget()->objectName(), QStringLiteral("qt_central_widget"));
    // The central widget carries no layout of its own; its children sit in the named layout
    // containers checked below.
    QVERIFY(!s.centralWidget()->layout());

    // Two lines of name, version and credit, an empty line, then the guide.
    const QStringList info = s.sysInfoBox->toPlainText().split('\n');
    // At least the name, credit and empty lines, plus one line of the guide.
    QVERIFY(info.size() > 3);
    QVERIFY2(info[0].contains("Tavro") && (info[0] + info[1]).contains("2.03"),
             qPrintable(info[0] + '|' + info[1]));
    // The credit line must not be empty, and the third line separates it from the guide.
    QVERIFY(!info[1].isEmpty());
    QVERIFY(info[2].isEmpty());
    QCOMPARE(info.mid(3).join('\n'), kGuide);
    QVERIFY(s.sysInfoBox->isReadOnly());
    QCOMPARE(s.TextLabel1->text(), kFocusHelp);
    QCOMPARE(s.TextLabel1->textFormat(), Qt::PlainText);
    QVERIFY(s.TextLabel1->wordWrap());
    QCOMPARE(s.TextLabel1_6->text(), kJobHelp);
    QVERIFY(s.TextLabel1_6->wordWrap());
    for (QWidget *w : {static_cast<QWidget *>(s.sysInfoBox), static_cast<QWidget *>(s.TextLabel1),
                       static_cast<QWidget *>(s.TextLabel1_6)})
        QCOMPARE(w->font().pointSize(), 10);

    for (QLineEdit *e : {s.xCoord, s.yCoord, s.zCoord, s.jobNameEdit, s.totalBox})
        QVERIFY2(e->text().isEmpty(), qPrintable(e->objectName()));
    QVERIFY(s.totalBox->isReadOnly());
    for (QLineEdit *e : {s.xCoord, s.yCoord, s.zCoord, s.jobNameEdit})
        QVERIFY2(!e->isReadOnly(), qPrintable(e->objectName()));
    // Typing into the total changes nothing.
    s.show();
    // The window must be active and the box focused before key clicks reach it as typing.
    QVERIFY(activate(&s));
    s.totalBox->setFocus();
    QTest::keyClicks(s.totalBox, "12");
    QVERIFY(s.totalBox->text().isEmpty());

    // Images per stack, the stack's interval in micrometres, samples per millimetre.
    const QList<std::tuple<QSpinBox *, int, int, int>> spins{{s.frameCountSelector, 15, 3, 120},
                                                             {s.frameRangeSelector, 200, 1, 1000},
                                                             {s.densityBox, 1, 1, 10}};
    // The value, minimum and maximum are compared as one list, so a failure prints all three at
    // once.
    for (const auto &[box, value, lowest, highest] : spins)
        QCOMPARE(QList<int>({box->value(), box->minimum(), box->maximum()}),
                 QList<int>({value, lowest, highest}));
    QCOMPARE(s.zSlider->value(), 0);
    QCOMPARE(s.zSlider->minimum(), 0);
    // The slider has 30 positions, from 0 through 29.
    QCOMPARE(s.zSlider->maximum(), 29);
    QCOMPARE(s.zSlider->orientation(), Qt::Horizontal);

    QCOMPARE(s.Stack_Acquisition->count(), 3);
    const QStringList tabs{"System Info", "Focus Assist", "Image Acquisition"};
    const QList<QWidget *> pages{s.tab, s.tab_2, s.tab_3};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(s.Stack_Acquisition->tabText(i), tabs[i]);
        QCOMPARE(s.Stack_Acquisition->widget(i), pages[i]);
    }

    // The sizes the previews and the focus-stack view draw and map with.
    QCOMPARE(s.lowRes->size(), QSize(383, 255));
    // The two previews differ only in height.
    QCOMPARE(s.highRes->size(), QSize(383, 246));
    // Equal minimum and maximum sizes fix the focus-stack view at 168x140.
    QCOMPARE(s.insetStack->minimumSize(), QSize(168, 140));
    QCOMPARE(s.insetStack->maximumSize(), QSize(168, 140));

    // The layouts carry their names and sit in containers of the same name.
    const QList<std::pair<QLayout *, const char *>> layouts{{s.Layout26, "QVBoxLayout"},
                                                            {s.Layout29, "QVBoxLayout"},
                                                            {s.Layout8, "QGridLayout"},
                                                            {s.Layout6, "QHBoxLayout"}};
    // Each layout's parent widget carries the layout's own name, which is why formWidgets lists
    // Layout26, Layout29, Layout8 and Layout6 as QWidget containers.
    for (const auto &[layout, kind] : layouts) {
        QCOMPARE(layout->metaObject()->className(), kind);
        QCOMPARE(layout->parentWidget()->objectName(), layout->objectName());
        QCOMPARE(layout->spacing(), 6);
        QCOMPARE(layout->contentsMargins(), QMargins());
    }
    // The density grid: two rows of four columns.
    const QList<std::tuple<QWidget *, int, int, int>> cells{
        {s.TextLabel1_4, 0, 0, 2}, {s.densityBox, 0, 2, 1}, {s.TextLabel2_4, 0, 3, 1},
        {s.TextLabel3, 1, 0, 1},   {s.totalBox, 1, 1, 2},   {s.TextLabel4, 1, 3, 1}};
    for (const auto &[w, row, column, span] : cells) {
        int r = -1, c = -1, rs = 0, cs = 0;
        // getItemPosition reports the row, column, row span and column span of the widget's item
        // in the grid.
        s.Layout8->getItemPosition(s.Layout8->indexOf(w), &r, &c, &rs, &cs);
        // Every cell spans one row; only the column span varies. For example, TextLabel1_4 sits at
        // (0, 0) across two columns, and densityBox sits at column 2.
        QCOMPARE(QList<int>({r, c, rs, cs}), QList<int>({row, column, 1, span}));
    }
}

void TestSession::formWidgets_data()
{
    // Each row's tag is the widget's object name. The text column is compared only when it is not
    // null.
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("container");
    QTest::addColumn<QString>("text");
    const QString central = "qt_central_widget";
    // Passing {} as the text makes a null QString, so no text is compared for widgets without one.
    auto row = [](const char *name, const char *cls, const QString &in, const QString &text) {
        QTest::newRow(name) << QString::fromLatin1(cls) << in << text;
    };
    row("highRes", "HighResPreview", central, {});
    row("lowRes", "LowResPreview", central, {});
    row("TextLabel2", "QLabel", central, "Control Time Remaining:");
    row("timeLabel", "QLabel", central, "Retrieving time...");
    row("Layout26", "QWidget", central, {});
    row("TextLabel1_3", "QLabel", "Layout26", "Find Tissue (Autofocus)");
    row("AFButton", "QPushButton", "Layout26", "Quick");
    row("Line2", "QFrame", "Layout26", {});
    row("slowFocusButton", "QPushButton", "Layout26", "Accurate");
    row("TextLabel1_3_3_2_2", "QLabel", central, QString::fromUtf8("µm"));
    row("TextLabel1_3_2_2_2", "QLabel", central, "mm");
    row("TextLabel1_2", "QLabel", central, "X:");
    row("TextLabel1_3_4_2", "QLabel", central, "mm");
    row("TextLabel2_3", "QLabel", central, "Z:");
    row("TextLabel1_2_2_2", "QLabel", central, "Y:");
    row("Layout29", "QWidget", central, {});
    row("xCoord", "QLineEdit", "Layout29", {});
    row("yCoord", "QLineEdit", "Layout29", {});
    row("zCoord", "QLineEdit", "Layout29", {});
    row("showCurrentPosition", "QPushButton", central, "Show Current Position");
    row("frameGrabButton", "QPushButton", central, "Move");
    row("Stack_Acquisition", "QTabWidget", central, {});
    // The tab pages are reparented into the tab widget's internal stacked widget, which carries
    // this object name.
    row("tab", "QWidget", "qt_tabwidget_stackedwidget", {});
    row("sysInfoBox", "QTextEdit", "tab", {});
    row("tab_2", "QWidget", "qt_tabwidget_stackedwidget", {});
    row("insetStack", "VideoStack", "tab_2", {});
    row("zSlider", "QSlider", "tab_2", {});
    row("TextLabel2_2_2", "QLabel", "tab_2", QString::fromUtf8("µm total interval"));
    row("TextLabel2_2", "QLabel", "tab_2", "frames");
    row("frameCountSelector", "QSpinBox", "tab_2", {});
    row("frameRangeSelector", "QSpinBox", "tab_2", {});
    row("TextLabel1", "QLabel", "tab_2", kFocusHelp);
    row("focusStackButton", "QPushButton", "tab_2", "Get Focus Stack");
    row("tab_3", "QWidget", "qt_tabwidget_stackedwidget", {});
    row("createJobButton", "QPushButton", "tab_3", "Create Job");
    row("Layout8", "QWidget", "tab_3", {});
    row("densityBox", "QSpinBox", "Layout8", {});
    row("TextLabel1_4", "QLabel", "Layout8", "Linear Sample Density:");
    row("totalBox", "QLineEdit", "Layout8", {});
    row("TextLabel3", "QLabel", "Layout8", "Add a total of");
    row("TextLabel4", "QLabel", "Layout8", "sampling points");
    row("TextLabel2_4", "QLabel", "Layout8", "samples / mm");
    row("Layout6", "QWidget", "tab_3", {});
    row("TextLabel1_5", "QLabel", "Layout6", "Job name");
    row("jobNameEdit", "QLineEdit", "Layout6", {});
    row("TextLabel1_6", "QLabel", "tab_3", kJobHelp);
    row("PushButton7", "QPushButton", "tab_3", "Set Bottom Right Corner");
    row("PushButton6", "QPushButton", "tab_3", "Set Top Left Corner");
    row("resetAcquisitionButton", "QPushButton", "tab_3", "Reset Selection");
}

// Every widget of the form by its object name, class, place and text.
void TestSession::formWidgets()
{
    QFETCH(QString, className);
    QFETCH(QString, container);
    QFETCH(QString, text);
    Session s;
    // The data tag doubles as the object name, so tags must spell the names exactly.
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    const QList<QWidget *> found = s.findChildren<QWidget *>(name);
    // Exactly one match also catches two widgets that share a name.
    QCOMPARE(found.size(), 1);
    QWidget *w = found.first();
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    QCOMPARE(w->parentWidget()->objectName(), container);
    // The text is read through the "text" property, which QLabel, QPushButton and QLineEdit all
    // have.
    if (!text.isNull())
        QCOMPARE(w->property("text").toString(), text);
    QVERIFY(w->isEnabled());
    QVERIFY(w->toolTip().isEmpty());
    QVERIFY(w->whatsThis().isEmpty());
}

void TestSession::fileMenuAndAccelerators()
{
    Session s;
    // The window's menu bar is its own menubar member, not one made on demand.
    QCOMPARE(s.menuBar(), s.menubar);
    QCOMPARE(s.menubar->objectName(), QStringLiteral("menubar"));
    QCOMPARE(s.menubar->actions().size(), 1);
    QCOMPARE(s.menubar->actions().first()->text(), QStringLiteral("&File"));
    QCOMPARE(s.menubar->actions().first()->menu(), s.fileMenu);

    // "&New Session", two separators, "E&xit", and nothing else.
    const QList<QAction *> entries = s.fileMenu->actions();
    // Exactly four entries, so any extra or missing entry fails here.
    QCOMPARE(entries.size(), 4);
    QCOMPARE(entries[0], s.newSessionAction);
    QCOMPARE(entries[0]->text(), QStringLiteral("&New Session"));
    QVERIFY(entries[1]->isSeparator());
    QVERIFY(entries[2]->isSeparator());
    QCOMPARE(entries[3], s.fileExitAction);
    QCOMPARE(entries[3]->text(), QStringLiteral("E&xit"));
    // Both separators are drawn, one under the other.
    s.show();
    // The menu is shown at the window's top-left corner only so that its entries get geometry.
    s.fileMenu->popup(s.mapToGlobal(QPoint(0, 0)));
    QVERIFY(QTest::qWaitForWindowExposed(s.fileMenu));
    const QRect first = s.fileMenu->actionGeometry(entries[1]);
    const QRect second = s.fileMenu->actionGeometry(entries[2]);
    QVERIFY(first.height() > 0);
    QVERIFY(second.height() > 0);
    // The second separator starts at or below the bottom of the first, so they neither overlap nor
    // merge.
    QVERIFY(second.top() >= first.bottom());
    s.fileMenu->close();

    struct Expected
    {
        QAction *action;
        const char *text;
        const char *shortcut;
    };
    // iconText is compared because the text carries the mnemonic: the menu shows "&New Session"
    // while the icon text is "New Session...". An empty shortcut string makes an empty
    // QKeySequence, so those actions must have no shortcut at all.
    const QList<Expected> actions{{s.newSessionAction, "New Session...", "Ctrl+N"},
                                  {s.fileOpenAction, "Open", "Ctrl+O"},
                                  {s.fileSaveAction, "Save", "Ctrl+S"},
                                  {s.fileSaveAsAction, "Save As", ""},
                                  {s.filePrintAction, "Print", "Ctrl+P"},
                                  {s.fileExitAction, "Exit", ""},
                                  {s.editUndoAction, "Undo", "Ctrl+Z"},
                                  {s.editRedoAction, "Redo", "Ctrl+Y"},
                                  {s.editCutAction, "Cut", "Ctrl+X"},
                                  {s.editCopyAction, "Copy", "Ctrl+C"},
                                  {s.editPasteAction, "Paste", "Ctrl+V"},
                                  {s.editFindAction, "Draw Oval", ""}};
    // The list holds the two File menu actions and ten actions that are not in the menu.
    for (const Expected &e : actions) {
        QCOMPARE(e.action->iconText(), QString::fromLatin1(e.text));
        QCOMPARE(e.action->shortcut(), QKeySequence(QString::fromLatin1(e.shortcut)));
        QVERIFY(!e.action->isCheckable());
        // Each action belongs to the window, not to the menu.
        QCOMPARE(e.action->parent(), &s);
        // Live whether or not the action stands in the menu.
        QVERIFY(s.actions().contains(e.action));
    }
    QCOMPARE(s.newSessionAction->toolTip(), QStringLiteral("Control another microscope"));
}

void TestSession::saveNoticeLastsTwoSeconds()
{
    SessionFixture f;
    Session *s = f.begin();
    QVERIFY(settled(f));
    QCOMPARE(s->statusBar()->currentMessage(), QStringLiteral("Ready."));
    QVERIFY(activate(s));
    // Counted after the session settles, so opening traffic is not counted.
    const int sent = f.server.requestCount();

    QTest::keyClick(s, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(s->statusBar()->currentMessage(), QStringLiteral("Saving is disabled in Tavro"));
    QList<QTimer *> running;
    // The window's status bar is expected to have exactly one running timer, lasting 2000 ms,
    // while the notice is shown.
    for (QTimer *t : s->statusBar()->findChildren<QTimer *>())
        if (t->isActive())
            running << t;
    QCOMPARE(running.size(), 1);
    QCOMPARE(running[0]->interval(), 2000);
    // Restarting the timer with an interval of 0 makes it fire on the next pass of the event loop,
    // without waiting two seconds.
    running[0]->start(0); // the two seconds are up
    QTRY_VERIFY(s->statusBar()->currentMessage().isEmpty());
    // Gives any later status change time to happen, so a return of "Ready." would be seen.
    QTest::qWait(20);
    QVERIFY(s->statusBar()->currentMessage().isEmpty()); // not back to "Ready."
    QCOMPARE(f.server.requestCount(), sent);             // nothing was sent
}

void TestSession::saveNoticeGivesWayToAStatusText()
{
    SessionFixture f;
    // With no answer to f=a, the autofocus stays pending and its status text is never replaced by
    // "Ready.".
    f.replies["a"].fault = TestServer::Reply::NoAnswer; // the autofocus takes its time
    Session *s = f.begin();
    QVERIFY(settled(f));
    QVERIFY(activate(s));
    QTest::keyClick(s, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(s->statusBar()->currentMessage(), QStringLiteral("Saving is disabled in Tavro"));

    QTest::mouseClick(s->AFButton, Qt::LeftButton);
    // A status text set later replaces the save notice.
    QCOMPARE(s->statusBar()->currentMessage(), QStringLiteral("Performing Autofocus..."));
    // Whatever timer the notice had no longer clears the bar.
    for (QTimer *t : s->statusBar()->findChildren<QTimer *>())
        if (t->isActive())
            t->start(0);
    // Firing every active timer covers whichever one the notice started.
    QTest::qWait(20);
    QCOMPARE(s->statusBar()->currentMessage(), QStringLiteral("Performing Autofocus..."));
}

void TestSession::emptyAcceleratorsDoNothing_data()
{
    // Each row holds one key, pressed with Control in the test; the tag names the combination.
    QTest::addColumn<int>("key");
    QTest::newRow("Ctrl+O") << int(Qt::Key_O);
    QTest::newRow("Ctrl+P") << int(Qt::Key_P);
    QTest::newRow("Ctrl+Z") << int(Qt::Key_Z);
    QTest::newRow("Ctrl+Y") << int(Qt::Key_Y);
    QTest::newRow("Ctrl+X") << int(Qt::Key_X);
    QTest::newRow("Ctrl+V") << int(Qt::Key_V);
    QTest::newRow("Ctrl+C") << int(Qt::Key_C);
}

void TestSession::emptyAcceleratorsDoNothing()
{
    // Each row begins its own session.
    QFETCH(int, key);
    SessionFixture f;
    Session *s = f.begin();
    QVERIFY(settled(f));
    // A selection, clipboard text and focus on a button give cut, copy, paste and undo something
    // to act on. Any effect would change visibleState.
    s->jobNameEdit->setText(QStringLiteral("typed"));
    s->jobNameEdit->selectAll();
    QApplication::clipboard()->setText(QStringLiteral("on the clipboard"));
    QVERIFY(activate(s));
    s->frameGrabButton->setFocus();
    const QStringList before = visibleState(s, f);

    QTest::keyClick(s, Qt::Key(key), Qt::ControlModifier);
    // Time for any request, dialog or timer that the key started to show up in the snapshot.
    QTest::qWait(50);
    QCOMPARE(visibleState(s, f), before);

    // The same keys reach the window's accelerators: Ctrl+S does.
    QTest::keyClick(s, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(s->statusBar()->currentMessage(), QStringLiteral("Saving is disabled in Tavro"));
}

void TestSession::exitHidesOnlyItsOwnWindows_data()
{
    // "session" adds a second begun session, "browser" opens a New Session browser, and an empty
    // value uses a window that was never begun.
    QTest::addColumn<QString>("besides");
    QTest::newRow("another session") << "session";
    QTest::newRow("a browser of New Session") << "browser";
    QTest::newRow("nothing, before begin") << "";
}

void TestSession::exitHidesOnlyItsOwnWindows()
{
    QFETCH(QString, besides);
    SessionFixture f;
    // The second fixture is begun only in the "session" row.
    SessionFixture g;
    Session *s = nullptr;
    // In the unbegun row this owns the window; begun sessions come from their fixture.
    std::unique_ptr<Session> unbegun;
    if (besides.isEmpty()) {
        unbegun = std::make_unique<Session>();
        s = unbegun.get();
        s->show();
    } else {
        s = f.begin();
        QVERIFY(settled(f));
    }
    QWidget *other = nullptr;
    QWidget *otherVideo = nullptr;
    // other and otherVideo stay null in the unbegun row, so only the exiting window is checked
    // there.
    if (besides == QLatin1String("session")) {
        Session *t = g.begin();
        QVERIFY(settled(g));
        other = t;
        otherVideo = t->sessionVideoWindow();
    } else if (besides == QLatin1String("browser")) {
        QVERIFY(activate(s));
        // Ctrl+N opens the browser that must survive the exit.
        QTest::keyClick(s, Qt::Key_N, Qt::ControlModifier);
        QCOMPARE(openBrowsers().size(), 1);
        other = openBrowsers().first();
    }

    QVERIFY(activate(s));
    chooseFromFileMenu(s, QStringLiteral("E&xit"));
    QTRY_VERIFY(!s->isVisible());
    // A window that was never begun has no video window, so this block runs only for begun
    // sessions.
    if (VideoWindow *video = s->sessionVideoWindow()) {
        QVERIFY(!video->isVisible());
        // Only hidden: the session goes on counting its time.
        QVERIFY(s->isCountdownRunning());
        QVERIFY(!s->hasExpired());
    }
    if (other)
        QVERIFY(other->isVisible());
    if (otherVideo)
        QVERIFY(otherVideo->isVisible());
    // Waits before checking again, so a delayed re-show of the window would be caught.
    QTest::qWait(20);
    QVERIFY(!s->isVisible());
}

void TestSession::newSessionOpensABrowser_data()
{
    // how picks between the File menu and the Ctrl+N accelerator; expired runs the same steps
    // after the time has run out.
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("expired");
    QTest::newRow("menu") << "menu" << false;
    QTest::newRow("Ctrl+N") << "key" << false;
    QTest::newRow("menu after expiry") << "menu" << true;
    QTest::newRow("Ctrl+N after expiry") << "key" << true;
}

void TestSession::newSessionOpensABrowser()
{
    QFETCH(QString, how);
    QFETCH(bool, expired);
    SessionFixture f;
    ModalCatcher boxes;
    // With a count of "1", the first tick reaches 00:00 and the session expires with one box.
    if (expired)
        f.replies["t"] = TestServer::Reply::text("1");
    Session *s = f.begin();
    QVERIFY(settled(f));
    if (expired) {
        s->tickme();
        QVERIFY(s->hasExpired());
        // The expiry box is already caught before New Session is picked, which is why the final
        // count stays at 1.
        QCOMPARE(boxes.boxes.size(), 1);
    }
    const QString title = s->windowTitle();
    QVERIFY(openBrowsers().isEmpty());

    // Picking New Session twice must open a second browser, not reuse the first, so the count goes
    // 1, then 2.
    for (int n = 1; n <= 2; ++n) {
        QVERIFY(activate(s));
        if (how == QLatin1String("menu"))
            chooseFromFileMenu(s, QStringLiteral("&New Session"));
        else
            QTest::keyClick(s, Qt::Key_N, Qt::ControlModifier);
        QTRY_COMPARE(openBrowsers().size(), n);
    }
    for (ScopeBrowser *b : openBrowsers()) {
        QVERIFY(b->isVisible());
        QVERIFY(!b->parentWidget());
        QVERIFY(!b->isModal());
        // The browser's title names its own version, not the control window's.
        QCOMPARE(b->windowTitle(), QStringLiteral("Tavro 2.1rc1 - New Scope Session"));
        QVERIFY(b->isFirstConnect());
    }
    // The session goes on as it was.
    QVERIFY(s->isVisible());
    QCOMPARE(s->windowTitle(), title);
    QCOMPARE(s->hasExpired(), expired);
    // Picking New Session opens no box of its own.
    QCOMPARE(boxes.boxes.size(), expired ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Beginning a session and video frames

void TestSession::openingRequestsGoOutInOrder()
{
    SessionFixture f;
    // A name with a space and an ampersand shows how it is written: raw in the title, and as %20
    // and %26 in every request.
    Session *s = f.begin(f.info(QStringLiteral("Scope A&B"), {QStringLiteral("slide1")}));
    QCOMPARE(s->windowTitle(), "Tavro: Controlling Scope A&B at <" + f.server.host() + ">");
    QCOMPARE(s->statusBar()->currentMessage(), QStringLiteral("Ready."));
    QVERIFY(s->sessionVideoWindow()->isVisible());
    // In order: f=d, f=p&ps=1, f=t, the three pictures of the first slide, then f=w with a token.
    QVERIFY(f.server.waitForRequests(7));
    const QList<QByteArray> targets = f.server.targets();
    QVERIFY2(targets.size() >= 7, targets.join(' ').constData());
    QCOMPARE(targets.at(0), QByteArray("/cgi-bin/rcgate?l=jdoe&s=Scope%20A%26B&f=d"));
    QCOMPARE(targets.at(1), QByteArray("/cgi-bin/rcgate?l=jdoe&s=Scope%20A%26B&f=p&ps=1"));
    QCOMPARE(targets.at(2), QByteArray("/cgi-bin/rcgate?l=jdoe&s=Scope%20A%26B&f=t"));
    QCOMPARE(targets.at(3), QByteArray("/small_slides/slide1"));
    QCOMPARE(targets.at(4), QByteArray("/whole_slides/slide1"));
    QCOMPARE(targets.at(5), QByteArray("/fiducials/slide1"));
    QVERIFY(targets.at(6).startsWith("/cgi-bin/rcgate?l=jdoe&s=Scope%20A%26B&f=w&auth="));
    // The first frame is drawn, not merely received.
    QTRY_VERIFY(!s->sessionVideoWindow()->imageView->grab().isNull());

    // The token comes from the password and the ticket (0x1f): the server,
    // which knows both, accepts it.
    Auth serverSide;
    // The server side is keyed with the same password that the fixture gives the session.
    serverSide.setKey(QStringLiteral("secret"));
    // The token follows "auth=" as hexadecimal digits and is read as an unsigned 32-bit number.
    const quint32 token = targets.at(6).mid(targets.at(6).indexOf("auth=") + 5).toUInt(nullptr, 16);
    QVERIFY(AuthMix::isMixed(serverSide.unscramble(token) ^ serverSide.unscramble(0x1f)));
    QCOMPARE(s->sessionInfo().ticket, 0x1fu);
}

void TestSession::slidesOfTheMicroscope_data()
{
    // pictures lists the non-control targets expected, in order.
    QTest::addColumn<QStringList>("slides");
    QTest::addColumn<QList<QByteArray>>("pictures");
    // Without slides, no picture is fetched at all.
    QTest::newRow("no slides") << QStringList() << QList<QByteArray>();
    QTest::newRow("three slides, the first shown")
        << QStringList{"slide1", "s2", "s3"}
        << QList<QByteArray>{"/small_slides/slide1", "/whole_slides/slide1", "/fiducials/slide1"};
}

// A session shows the first slide of its microscope; without slides it asks
// for none, and everything else goes out as usual.
void TestSession::slidesOfTheMicroscope()
{
    QFETCH(QStringList, slides);
    QFETCH(QList<QByteArray>, pictures);
    SessionFixture f;
    // The session is begun with the given slide list.
    f.begin(f.info(QStringLiteral("Scope A"), slides));
    QVERIFY(settled(f));
    // Time for any late request to arrive before the lists are compared.
    QTest::qWait(50);
    QList<QByteArray> control;
    // Tokens differ from run to run, so everything from "&auth=" on is cut off before comparing.
    for (const QByteArray &r : f.controlRequests())
        control << (r.contains("&auth=") ? r.left(r.indexOf("&auth=")) : r);
    // The position reply may ask for a fresh frame after the first.
    if (control.size() == 5 && control.last() == "f=p&ps=1")
        control.removeLast();
    // All four opening requests go out even when the slide list is empty.
    QCOMPARE(control, QList<QByteArray>({"f=d", "f=p&ps=1", "f=t", "f=w"}));
    QList<QByteArray> others;
    // Control requests and requests to rctally are left out; what remains are picture fetches.
    for (const QByteArray &t : f.server.targets())
        if (!t.startsWith(kScopeA) && !t.startsWith("/cgi-bin/rctally"))
            others << t;
    QCOMPARE(others, pictures);
    // Only the first slide's pictures are fetched, so no target names the other two slides.
    for (const QByteArray &t : f.server.targets())
        QVERIFY2(!t.contains("s2") && !t.contains("s3"), t.constData());
}

void TestSession::formatChoicesAskForTheirFrames()
{
    SessionFixture f;
    Session *s = f.begin();
    QVERIFY(settled(f));
    VideoWindow *video = s->sessionVideoWindow();
    // The opening format asks with ps=1 and yields 640x480 frames.
    QCOMPARE(video->imageView->rawFrame().size(), QSize(640, 480));
    // ps=4 answers with a 1280x960 JPEG. From this test and the next, the codes are ps=1 for
    // 640x480, ps=2 for 800x600 and ps=4 for 1280x960.
    f.server.setReply(kScopeA + "f=p&ps=4",
                      TestServer::Reply::jpeg(SessionFixture::jpeg(QSize(1280, 960))));
    // The earlier f=p count lets the comparison take only the requests that the two choices sent.
    const int earlier = f.countOf("p");

    choose(video->videoResComboBox, QStringLiteral("1280x960"));
    QTRY_COMPARE(video->imageView->rawFrame().size(), QSize(1280, 960));
    choose(video->videoResComboBox, QStringLiteral("640x480"));
    // Both new f=p requests are served before the second frame is checked.
    QVERIFY(f.waitForCode("p", earlier + 2));
    QTRY_COMPARE(video->imageView->rawFrame().size(), QSize(640, 480));
    QCOMPARE(startingWith(f.controlRequests(), "f=p").mid(earlier),
             QList<QByteArray>({"f=p&ps=4", "f=p&ps=1"}));
}

// The second choice abandons the frame of the first, which never shows.
void TestSession::twoQuickFormatChangesShowTheSecond()
{
    SessionFixture f;
    Session *s = f.begin();
    QVERIFY(settled(f));
    VideoWindow *video = s->sessionVideoWindow();
    // The 1280x960 reply is held back 300 ms, so the second choice is made while it is still in
    // flight.
    const int delay = 300;
    f.server.setReply(kScopeA + "f=p&ps=4",
                      TestServer::Reply::jpeg(SessionFixture::jpeg(QSize(1280, 960)), delay));
    f.server.setReply(kScopeA + "f=p&ps=2",
                      TestServer::Reply::jpeg(SessionFixture::jpeg(QSize(800, 600))));
    // Only the f=p requests sent after this count belong to the two choices.
    const int earlier = f.countOf("p");
    QElapsedTimer clock;
    clock.start();
    choose(video->videoResComboBox, QStringLiteral("1280x960"));
    // The second choice is made only once the first request has reached the server.
    QVERIFY(f.waitForCode("p", earlier + 1)); // the first request is out
    choose(video->videoResComboBox, QStringLiteral("800x600"));
    QTRY_COMPARE(video->imageView->rawFrame().size(), QSize(800, 600));
    // Until well after the first frame would have come.
    QTest::qWait(int(qMax<qint64>(0, 2 * delay - clock.elapsed())));
    // The wait lasts until 600 ms after the first choice; for example, if 150 ms have passed it
    // waits 450 ms more, and qMax keeps the wait from going negative.
    QCOMPARE(video->imageView->rawFrame().size(), QSize(800, 600));
    // The view takes the size of the frame it shows.
    QCOMPARE(video->imageView->size(), QSize(800, 600));
    QCOMPARE(video->videoResComboBox->currentText(), QStringLiteral("800x600"));
    // No request for the abandoned format follows the second.
    QCOMPARE(startingWith(f.controlRequests(), "f=p").last(), QByteArray("f=p&ps=2"));
}

// ---------------------------------------------------------------------------
// System information and the countdown

void TestSession::systemInfoReplies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // mppX and mppY are the scale that scaleOf must read back from the window.
    QTest::addColumn<float>("mppX");
    QTest::addColumn<float>("mppY");
    QTest::addColumn<QString>("shown"); // null: nothing is appended

    // The first line gives the x and y scale; the lines after it are shown as plain text.
    QTest::newRow("scale and two lines") << QByteArray("0.65 0.65\nObjective 10x\nLamp on") << 200
                                         << 0.65f << 0.65f << "Objective 10x\nLamp on";
    // An empty but not null text means the banner is appended with nothing after it.
    QTest::newRow("only the numbers") << QByteArray("0.65 0.70") << 200 << 0.65f << 0.70f << "";
    QTest::newRow("numbers and a line feed")
        << QByteArray("0.5 0.25\n") << 200 << 0.5f << 0.25f << "";
    QTest::newRow("markup shown as text") << QByteArray("1 1\n<b>x</b> &amp; <i>y</i>") << 200
                                          << 1.0f << 1.0f << "<b>x</b> &amp; <i>y</i>";
    // A missing second number leaves the y scale at 0, while the text still shows.
    QTest::newRow("one number") << QByteArray("0.8\nText") << 200 << 0.8f << 0.0f << "Text";
    QTest::newRow("no numbers") << QByteArray("n/a\nText") << 200 << 0.0f << 0.0f << "Text";
    // A comma is not a decimal separator here, so neither number is read.
    QTest::newRow("decimal commas")
        << QByteArray("0,65 0,65\nText") << 200 << 0.0f << 0.0f << "Text";
    // The explicit length 13 keeps the zero byte and "cd" in the body; the shown text stops at the
    // zero byte.
    QTest::newRow("text ends at a zero byte")
        << QByteArray("0.5 0.5\nab\0cd", 13) << 200 << 0.5f << 0.5f << "ab";
    // The non-ASCII bytes are read as Latin-1.
    QTest::newRow("Latin-1 text") << QByteArray("1 1\nR\xe9solution 0.5 \xb5m") << 200 << 1.0f
                                  << 1.0f << QString::fromUtf8("Résolution 0.5 µm");
    // A 500 status appends nothing and sets no scale, even though the body holds numbers.
    QTest::newRow("failed transfer")
        << QByteArray("0.65 0.65\nText") << 500 << 0.0f << 0.0f << QString();
}

void TestSession::systemInfoReplies()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(float, mppX);
    QFETCH(float, mppY);
    QFETCH(QString, shown);
    SessionFixture f;
    // Only f=d is given this reply; every other code gets the fixture's defaults.
    f.replies["d"] = TestServer::Reply::text(body, status);
    Session *s = f.begin();
    const QString before = s->sysInfoBox->toPlainText();
    VideoWindow *video = s->sessionVideoWindow();

    // When nothing is appended there is no text to wait for, so the test waits for the first
    // frame, the countdown, the serving of f=d, and another 50 ms.
    if (shown.isNull()) {
        QTRY_VERIFY(!video->imageView->rawFrame().isNull() && s->isCountdownRunning());
        QVERIFY(f.waitForCode("d"));
        QTest::qWait(50);
        QCOMPARE(s->sysInfoBox->toPlainText(), before);
    } else {
        // The expected text is the text before, a newline, the banner (which itself begins and
        // ends with a newline), a newline, then the shown text.
        QTRY_COMPARE(s->sysInfoBox->toPlainText(), before + "\n" + kBanner + "\n" + shown);
    }
    const auto [x, y] = scaleOf(video);
    QCOMPARE(x, mppX);
    QCOMPARE(y, mppY);
    // The system information is asked for exactly once.
    QCOMPARE(f.countOf("d"), 1);
}

void TestSession::firstRemainingTimeReply_data()
{
    // The reply is served to f=t. firstTick is the label after one tickme: the count minus one, as
    // minutes and seconds.
    QTest::addColumn<TestServer::Reply>("reply");
    QTest::addColumn<QString>("firstTick"); // empty: the countdown does not start
    QTest::addColumn<bool>("expires");
    auto text = [](const QByteArray &body) { return TestServer::Reply::text(body); };

    // 90 counts down to 89 seconds, which shows as 01:29.
    QTest::newRow("ninety seconds") << text("90\n") << "01:29" << false;
    QTest::newRow("sign and blanks") << text("  +90") << "01:29" << false;
    // 0x5A and 0132 are both 90 in hexadecimal and octal notation, so they are read like "90".
    QTest::newRow("hexadecimal") << text("0x5A") << "01:29" << false;
    QTest::newRow("octal") << text("0132") << "01:29" << false;
    QTest::newRow("text after the number") << text("90 seconds") << "01:29" << false;
    // 6001 counts down to 6000 seconds, which shows as 100:00; minutes are not limited to two
    // digits.
    QTest::newRow("over 99 minutes") << text("6001") << "100:00" << false;
    // 2147483647 counts down to 2147483646 = 35791394 * 60 + 6, which shows as 35791394:06.
    QTest::newRow("largest count") << text("2147483647") << "35791394:06" << false;
    // A count too large for the type is held at the largest count.
    QTest::newRow("beyond the largest count") << text("99999999999") << "35791394:06" << false;
    // Any count of one second or less, negative, missing or empty reaches 00:00 on the first tick
    // and expires.
    QTest::newRow("one second") << text("1") << "00:00" << true;
    QTest::newRow("zero") << text("0") << "00:00" << true;
    QTest::newRow("negative") << text("-5") << "00:00" << true;
    QTest::newRow("smallest count") << text("-2147483648") << "00:00" << true;
    QTest::newRow("no number") << text("soon") << "00:00" << true;
    QTest::newRow("empty") << text("") << "00:00" << true;
    // A failed or cut-off transfer leaves the countdown stopped and appends the time error.
    QTest::newRow("failed transfer") << TestServer::Reply::text("90", 500) << "" << false;
    TestServer::Reply dropped = text("90\n");
    dropped.fault = TestServer::Reply::DropMidBody;
    QTest::newRow("dropped connection") << dropped << "" << false;
}

void TestSession::firstRemainingTimeReply()
{
    QFETCH(TestServer::Reply, reply);
    QFETCH(QString, firstTick);
    QFETCH(bool, expires);
    SessionFixture f;
    f.replies["t"] = reply;
    ModalCatcher boxes;
    Session *s = f.begin();
    const QString before = s->sysInfoBox->toPlainText();

    // An empty firstTick marks the rows whose transfer fails.
    if (firstTick.isEmpty()) {
        // The countdown never starts and the time never runs out here.
        QTRY_VERIFY(s->sysInfoBox->toPlainText().contains("\n" + kTimeError));
        QVERIFY(!s->isCountdownRunning());
        QCOMPARE(s->timeLabel->text(), QStringLiteral("Retrieving time..."));
        QTest::qWait(50);
        // A failed first query is not retried.
        QCOMPARE(f.countOf("t"), 1);
        QVERIFY(!s->hasExpired());
        return;
    }
    QTRY_VERIFY(s->isCountdownRunning());
    // The reply starts the countdown, but the label changes only on the first tick.
    QCOMPARE(s->timeLabel->text(), QStringLiteral("Retrieving time..."));
    QVERIFY(!s->sysInfoBox->toPlainText().contains(kTimeError));
    s->tickme();
    QCOMPARE(s->timeLabel->text(), firstTick);
    QCOMPARE(s->hasExpired(), expires);
    QCOMPARE(s->isCountdownRunning(), !expires);
    QCOMPARE(boxes.boxes.size(), expires ? 1 : 0);
    // A negative count is shown and kept as 0, not below it.
    if (expires)
        QCOMPARE(s->remainingSeconds(), 0);
}

// 90 seconds: f=t again at 60 (the reply, 45, replaces the count) and at 30
// (the transfer fails: a line in the box, the count goes on), then expiry.
void TestSession::countdownAsksAgainEveryThirtySeconds()
{
    SessionFixture f;
    f.replies["t"] = TestServer::Reply::text("90\n");
    ModalCatcher boxes;
    Session *s = f.begin();
    QVERIFY(settled(f));
    const QString before = s->sysInfoBox->toPlainText();
    // Set before any tick, so the query at 60 seconds gets 45.
    f.replies["t"] = TestServer::Reply::text("45\n");

    s->tickme();
    QCOMPARE(s->timeLabel->text(), QStringLiteral("01:29"));
    // From 89, ticks go down to 61; the next tick reaches 60 and sends the second f=t.
    while (s->remainingSeconds() > 61)
        s->tickme();
    QTest::qWait(50);
    // No query goes out before the count reaches 60.
    QCOMPARE(f.countOf("t"), 1);
    s->tickme();
    QCOMPARE(s->timeLabel->text(), QStringLiteral("01:00"));
    QVERIFY(f.waitForCode("t", 2));
    // The reply replaces the count with 45, but the label keeps 01:00 until the next tick shows
    // 00:44.
    QTRY_COMPARE(s->remainingSeconds(), 45);
    QCOMPARE(s->timeLabel->text(), QStringLiteral("01:00")); // until the next tick
    s->tickme();
    QCOMPARE(s->timeLabel->text(), QStringLiteral("00:44"));

    // The third query, at 30 seconds, gets a 500 status.
    f.replies["t"] = TestServer::Reply::text("500", 500);
    // Stops at 31, so the next tick reaches 30 and sends the third query.
    while (s->remainingSeconds() > 31)
        s->tickme();
    QTest::qWait(50);
    QCOMPARE(f.countOf("t"), 2);
    s->tickme();
    QVERIFY(f.waitForCode("t", 3));
    QTRY_COMPARE(s->sysInfoBox->toPlainText(), before + "\n" + kTimeError);
    // A failed query later in the session only adds a line; the countdown goes on from 30, so the
    // next tick shows 00:29.
    QVERIFY(s->isCountdownRunning());
    s->tickme();
    QCOMPARE(s->timeLabel->text(), QStringLiteral("00:29"));

    // Ticks down to one second left, still without expiry or a box.
    while (s->remainingSeconds() > 1)
        s->tickme();
    QCOMPARE(s->timeLabel->text(), QStringLiteral("00:01"));
    QVERIFY(!s->hasExpired());
    QVERIFY(boxes.boxes.isEmpty());
    s->tickme();
    QCOMPARE(s->timeLabel->text(), QStringLiteral("00:00"));
    QVERIFY(s->hasExpired());
    QCOMPARE(boxes.boxes.size(), 1);
    // Time for any stray query to be counted before the list is compared.
    QTest::qWait(50);
    // Each query went to the session's address, without a token.
    QCOMPARE(startingWith(f.controlRequests(), "f=t"), QList<QByteArray>(3, "f=t"));
}

void TestSession::expiryEndsControl()
{
    SessionFixture f;
    // A count of 2: the first tick shows 00:01 and the second reaches zero.
    f.replies["t"] = TestServer::Reply::text("2\n");
    // The autofocus reply comes 300 ms late, so it arrives after the expiry.
    f.replies["a"] =
        TestServer::Reply::delayed("+OK 125000.000000 300000.000000 12000.000000\n", 300);
    ModalCatcher boxes;
    Session *s = f.begin();
    QVERIFY(settled(f));
    VideoWindow *video = s->sessionVideoWindow();
    for (QWidget *w : motionControls(s))
        QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
    QVERIFY(video->videoResComboBox->isEnabled());

    // An autofocus is on its way when the time runs out.
    QTest::mouseClick(s->AFButton, Qt::LeftButton);
    // The autofocus request has reached the server before the time runs out.
    QVERIFY(f.waitForCode("a"));
    const QString before = s->sysInfoBox->toPlainText();
    s->tickme();
    QCOMPARE(s->timeLabel->text(), QStringLiteral("00:01"));
    QVERIFY(!s->hasExpired());

    QStringList whileOpen;
    // Runs while the box is up and records anything not yet in its expired state. The window must
    // already have disabled its controls, stopped the countdown, appended the expiry text and
    // shown 00:00 before it opened the box.
    boxes.onBox = [&](const ModalCatcher::Box &) {
        for (QWidget *w : motionControls(s))
            if (w->isEnabled())
                whileOpen << w->objectName() + " enabled";
        if (video->videoResComboBox->isEnabled())
            whileOpen << "resolution enabled";
        if (s->isCountdownRunning())
            whileOpen << "counting";
        if (s->sysInfoBox->toPlainText() != before + "\n" + kExpiry)
            whileOpen << "info: " + s->sysInfoBox->toPlainText();
        if (s->timeLabel->text() != QLatin1String("00:00"))
            whileOpen << "time: " + s->timeLabel->text();
    };
    s->tickme(); // returns when the box is closed
    QCOMPARE(boxes.boxes.size(), 1);
    // The box has the caption "Time Expired", the expiry text, a warning icon and a single OK
    // button.
    QCOMPARE(boxes.boxes[0].caption, QStringLiteral("Time Expired"));
    QCOMPARE(boxes.boxes[0].text, kExpiry);
    QCOMPARE(boxes.boxes[0].icon, int(QMessageBox::Warning));
    QCOMPARE(boxes.boxes[0].buttons, QStringList{"OK"});
    QCOMPARE(whileOpen, QStringList());
    QVERIFY(s->hasExpired());
    QCOMPARE(s->remainingSeconds(), 0);

    // The autofocus reply brings a new frame: it shows, the controls stay off.
    f.replies["p"] = TestServer::Reply::jpeg(SessionFixture::jpeg(QSize(640, 480), Qt::red));
    // A red frame tells the new frame apart from the earlier ones: the centre pixel's red channel
    // must exceed 200.
    QTRY_COMPARE(video->imageView->rawFrame().pixelColor(320, 240).red() > 200, true);
    // The late reply still finishes its work and sets "Ready.", but it does not turn the controls
    // back on.
    QCOMPARE(s->statusBar()->currentMessage(), QStringLiteral("Ready."));
    for (QWidget *w : motionControls(s))
        QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    QVERIFY(!video->videoResComboBox->isEnabled());
    QCOMPARE(s->sysInfoBox->toPlainText(), before + "\n" + kExpiry);
    QCOMPARE(boxes.boxes.size(), 1);
    // After expiry, no further remaining-time query is sent.
    QCOMPARE(f.countOf("t"), 1);
    // Expiry leaves both windows open.
    QVERIFY(s->isVisible() && video->isVisible());
}

// Numbers in fields and requests are written and read with a point, whatever
// the locale of the toolkit or of the C library.
void TestSession::numbersKeepThePoint_data()
{
    // One row sets only Qt's default locale to German; the other also switches the C library to a
    // locale that writes a decimal comma.
    QTest::addColumn<bool>("cLibrary");
    QTest::newRow("German toolkit locale") << false;
    QTest::newRow("C library with a decimal comma") << true;
}

void TestSession::numbersKeepThePoint()
{
    QFETCH(bool, cLibrary);
    // Puts both locales back when the test ends, so other tests run with the locales they started
    // with.
    const LocaleRestorer restore;
    if (cLibrary) {
        // Static, so the locale is looked for once across both rows; an empty name means none
        // could be had.
        static const CommaLocale comma;
        if (comma.name().isEmpty())
            QSKIP("No C library locale with a decimal comma could be had here (none installed, "
                  "localedef failed); the row with the German toolkit locale still ran");
        std::setlocale(LC_ALL, comma.name().constData());
        // Confirms that the C library now really writes a comma.
        QCOMPARE(std::localeconv()->decimal_point, ",");
    }
    // Both rows run with German as Qt's default locale.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));

    SessionFixture f;
    f.replies["d"] = TestServer::Reply::text("0.65 0.70\nText\n");
    // 6001 makes the final tick show 100:00.
    f.replies["t"] = TestServer::Reply::text("6001");
    Session *s = f.begin();
    QVERIFY(settled(f));
    VideoWindow *video = s->sessionVideoWindow();

    // The position reply, in the control window's and the video window's fields.
    QCOMPARE(s->xCoord->text(), QStringLiteral("12.500"));
    // The control window shows x and y with three decimals and z as a whole number; the video
    // window shows four decimals.
    QCOMPARE(s->yCoord->text(), QStringLiteral("30.000"));
    QCOMPARE(s->zCoord->text(), QStringLiteral("1200"));
    QCOMPARE(video->xCoord->text(), QStringLiteral("12.5000"));
    QCOMPARE(video->yCoord->text(), QStringLiteral("30.0000"));
    // The scale read from f=d, and the focus rectangle's place in millimetres.
    const auto [x, y] = scaleOf(video);
    // 0.65 and 0.70 are read from "0.65 0.70" despite the locale.
    QCOMPARE(x, 0.65f);
    QCOMPARE(y, 0.70f);
    // The press in scaleOf put the rectangle's centre 236 pixels left of the view's centre and 170
    // above it: 12.5 - 0.65 * 236 / 1000 = 12.3466, and 30 - 0.70 * 170 / 1000 = 29.8810.
    QCOMPARE(video->xCoord->text(), QStringLiteral("12.3466"));
    QCOMPARE(video->yCoord->text(), QStringLiteral("29.8810"));

    // A pick on the whole-slide preview: four decimals.
    pressAt(s->lowRes, QPoint(150, 120));
    // Exactly four digits after a point, with no comma.
    const QRegularExpression fourDecimals(QStringLiteral("^\\d+\\.\\d{4}$"));
    QVERIFY2(fourDecimals.match(s->xCoord->text()).hasMatch(), qPrintable(s->xCoord->text()));
    QVERIFY2(fourDecimals.match(s->yCoord->text()).hasMatch(), qPrintable(s->yCoord->text()));

    // A move to typed numbers, in tenths of a micrometre.
    s->xCoord->setText(QStringLiteral("1.5"));
    // The line edits are set directly; the move reads them when Move is clicked.
    s->yCoord->setText(QStringLiteral("2.25"));
    s->zCoord->setText(QStringLiteral("3.5"));
    QTest::mouseClick(s->frameGrabButton, Qt::LeftButton);
    QVERIFY(f.waitForCode("m"));
    const QByteArray move = startingWith(f.controlRequests(), "f=m").last();
    // x and y are in millimetres and z in micrometres, and all are sent in tenths of a micrometre:
    // 1.5 mm becomes 15000, 2.25 mm becomes 22500 and 3.5 µm becomes 35.
    QCOMPARE(move.left(move.indexOf("&auth=")), QByteArray("f=m&x=15000&y=22500&z=35"));
    // The move finishes before the job is set up.
    QTRY_COMPARE(s->statusBar()->currentMessage(), QStringLiteral("Ready."));

    // A job region typed with points.
    s->densityBox->setValue(10);
    // PushButton6 takes these as the top-left corner and PushButton7 takes the next pair as the
    // bottom-right corner.
    s->xCoord->setText(QStringLiteral("10.5"));
    s->yCoord->setText(QStringLiteral("20.25"));
    QTest::mouseClick(s->PushButton6, Qt::LeftButton);
    s->xCoord->setText(QStringLiteral("11"));
    s->yCoord->setText(QStringLiteral("21"));
    QTest::mouseClick(s->PushButton7, Qt::LeftButton);
    // The total of sampling points is filled in once both corners are set.
    QCOMPARE(s->totalBox->text(), QStringLiteral("40"));
    s->jobNameEdit->setText(QStringLiteral("j"));
    QTest::mouseClick(s->createJobButton, Qt::LeftButton);
    QVERIFY(f.waitForCode("cj"));
    const QByteArray job = startingWith(f.controlRequests(), "f=cj").last();
    // The corners go out in tenths of a micrometre with four decimals and a point: 10.5 mm becomes
    // 105000.0000.
    QCOMPARE(job.mid(job.indexOf("&ld=")),
             QByteArray("&ld=10&tlx=105000.0000&tly=202500.0000&brx=110000.0000&bry=210000.0000"
                        "&n=j"));

    // The tick shows that the countdown's label is unaffected by the locale.
    s->tickme();
    QCOMPARE(s->timeLabel->text(), QStringLiteral("100:00"));
}

TAVRO_TEST_MAIN(TestSession)
#include "tst_session.moc"
