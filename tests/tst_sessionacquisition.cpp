// The control window's two acquisitions, driven as its user drives them:
// focus stacks ("Get Focus Stack", the focus slider) and acquisition jobs
// (the two corners, the density, "Create Job" and "Reset Selection").
#include "modalcatcher.h"
#include "net/clock.h"
#include "sessiondriving.h"
#include "testmain.h"
#include "views/videowindow.h"
#include "viewtesting.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStyleHints>

#include <cstdio>

// Registering TestServer::Reply as a metatype is what lets failedInsetEndsTheStack_data declare a
// Reply column and failedInsetEndsTheStack QFETCH it. Qt Test data columns only accept registered
// metatypes.
Q_DECLARE_METATYPE(TestServer::Reply)

namespace {

QString status(Session *s)
{
    // Stacks end with this message back at an empty QString. While a stack's first z move is on
    // its way, the tests read "Acquiring focus stack..." here.
    return s->statusBar()->currentMessage();
}

// printf's "%f", the format of a z move's numbers.
QByteArray sixDecimals(double value)
{
    // snprintf truncates at the buffer's end rather than writing past it. The z values compared
    // here are small, for example 160 gives "160.000000".
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return QByteArray(text);
}

// The requests of one code, in order of arrival.
QList<QByteArray> requestsOf(const SessionFixture &f, const QByteArray &code)
{
    QList<QByteArray> out;
    // Each stored request is the query alone, as in "f=m&b=y&...". A "?" is put in front so codeOf
    // reads it like a request target. Matching is by exact equality of the code.
    for (const QByteArray &r : f.controlRequests())
        if (SessionFixture::codeOf("?" + r) == code)
            out << r;
    return out;
}

// The colour the focus-stack view shows at its centre.
QColor shownInset(Session *s)
{
    // grab() renders the widget as it is shown now. So this reads the inset currently selected in
    // the view, not just one that was stored.
    return s->insetStack->grab().toImage().pixelColor(84, 70);
}

// A session whose position is x 50 mm, y 70 mm and the given z (tenths of a
// micrometre), with 20 inset pictures ready, each of its own colour, and the
// focus rectangle put at (216, 130) of the video view.
Session *stackReady(SessionDriver &d, float z)
{
    // Positions are in tenths of a micrometre: 50 mm is 500000 and 70 mm is 700000. The z is
    // written with one decimal, so 1200 becomes "1200.0".
    d.fixture.replies.insert(
        "w", TestServer::Reply::text("+OK 500000 700000 " + QByteArray::number(z, 'f', 1) + "\n"));
    QList<TestServer::Reply> insets;
    // Each picture is coloured by its index j. The colour shown later tells which reply, and so
    // which stack position, the view is displaying.
    for (int j = 0; j < 20; ++j)
        insets << TestServer::Reply::jpeg(SessionDriver::insetJpeg(j));
    d.queue("p&inset=1", insets);
    // A null session is passed back unchanged so that each caller's QVERIFY(s) reports it.
    Session *s = d.beginSettled();
    if (s)
        pressAt(s->sessionVideoWindow()->imageView, QPoint(300, 200));
    return s;
}

// This is the exact query every inset of a first stack from stackReady must carry.
// newStackWhileTheLastIsOnItsWay expects ps=2 in the insets of the stack that follows.
const QByteArray kInset = "f=p&ps=1&x=216&y=130&inset=1";

// Moves the focus slider with the keyboard, as a user does.
void slideTo(QSlider *slider, int value)
{
    // Home first puts the slider at its minimum, so the Right presses count from there. With a
    // minimum of 0 and a step of 1, as the tests assert, slideTo(8) ends at 8.
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Home);
    for (int i = 0; i < value; ++i)
        QTest::keyClick(slider, Qt::Key_Right);
}

void setCorner(Session *s, QPushButton *button, const QString &x, const QString &y)
{
    // The corner takes whatever X and Y hold at the click. Both fields are therefore typed before
    // the button is pressed.
    typeInto(s->xCoord, x);
    typeInto(s->yCoord, y);
    QTest::mouseClick(button, Qt::LeftButton);
}

void setTopLeft(Session *s, const QString &x, const QString &y)
{
    setCorner(s, s->PushButton6, x, y);
}

void setBottomRight(Session *s, const QString &x, const QString &y)
{
    setCorner(s, s->PushButton7, x, y);
}

// A double click as the window system delivers it: press and release, then a
// second press that the toolkit turns into a double click, and its release.
void doubleClickOn(QWidget *w)
{
    QWidget *top = w->window();
    // The double click goes to the top-level window handle at window coordinates, so mapTo
    // converts the widget's centre. This makes the events arrive through the window rather than
    // straight at the button.
    QTest::mouseDClick(top->windowHandle(), Qt::LeftButton, {}, w->mapTo(top, w->rect().center()));
}

int doubleClickInterval()
{
    // This is the platform's double-click span in milliseconds. Tests place a second click either
    // at interval - 1 (still inside the span) or at exactly the interval (a click of its own).
    return QGuiApplication::styleHints()->mouseDoubleClickInterval();
}

// The job clock's start in the tests that step it (milliseconds since 1970).
constexpr qint64 kJobTime = 1800000000000;

// A region of 40 sampling points and a name: "Create Job" would send it.
void prepareJob(Session *s, const QString &name)
{
    s->Stack_Acquisition->setCurrentIndex(2);
    // Corners (10, 20) and (12.5, 21) mm at density 4 give 10 x 4 = 40 points. This is the first
    // row of sampleCount_data.
    typeInto(s->densityBox, 4);
    setTopLeft(s, "10", "20");
    setBottomRight(s, "12.5", "21");
    typeInto(s->jobNameEdit, name);
}

// Pixels of exactly this colour in the close-up's picture (the grid's dots
// and the corner labels are blue).
int pixelsOf(const QPixmap &picture, QColor colour)
{
    // Conversion to RGB32 makes every pixel one opaque QRgb, comparable to colour.rgb(), which
    // also has full alpha. Blended edge pixels of any other shade are not counted.
    const QImage image = picture.toImage().convertToFormat(QImage::Format_RGB32);
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        // RGB32 stores 32 bits per pixel, so each scan line can be read as an array of QRgb of the
        // image's width.
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            n += line[x] == colour.rgb() ? 1 : 0;
    }
    return n;
}

} // namespace

// Each private slot is one test. A slot ending in _data supplies the rows that the slot of the
// same name fetches with QFETCH.
class TestSessionAcquisition : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls cleanup after every test function and every data row. A clock stepped with
    // setNowMsForTesting therefore never carries into the next test.
    void cleanup() { Clock::setNowForTesting(-1); }

    // Focus stacks
    void focusStack_data();
    void focusStack();
    void sliderPutsTheImageZIntoTheField();
    void sliderBeyondAStackCutByTheRange();
    void sliderDuringAStack();
    void failedInsetEndsTheStack_data();
    void failedInsetEndsTheStack();
    void failedZMoveStillFetchesTheInset();
    void newStackWhileTheLastIsOnItsWay_data();
    void newStackWhileTheLastIsOnItsWay();
    void stackFromAPositionThatIsNoNumber_data();
    void stackFromAPositionThatIsNoNumber();
    void hugeInsetsAreKeptSmall();

    // Acquisition jobs
    void sampleCount_data();
    void sampleCount();
    void createJobSendsTheRegion();
    void jobWithOnlyTheBottomRightCorner();
    void topLeftBeyondTheBottomRightIsDropped();
    void refusedTopLeft_data();
    void refusedTopLeft();
    void refusedBottomRight_data();
    void refusedBottomRight();
    void jobNeedsAName_data();
    void jobNeedsAName();
    void doubleClickCreatesOneJob_data();
    void doubleClickCreatesOneJob();
    void clickAfterTheDoubleClickInterval_data();
    void clickAfterTheDoubleClickInterval();
    void cornerFieldsAreNeverHexadecimal_data();
    void cornerFieldsAreNeverHexadecimal();
    void jobNameSentAsTyped_data();
    void jobNameSentAsTyped();
    void zeroCountSendsNothing();
    void densityRecountsAtOnce();
    void resetSelection();
};

// ---------------------------------------------------------------------------
// Focus stacks

void TestSessionAcquisition::focusStack_data()
{
    // startZ is in tenths of a micrometre, frames is the count asked for, and interval is in
    // micrometres. zs holds the positions expected, and sliderEnd is where the focus slider must
    // end up.
    QTest::addColumn<float>("startZ");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("interval");
    QTest::addColumn<QList<double>>("zs");
    QTest::addColumn<int>("sliderEnd");

    // run builds an evenly spaced list. For example, run(160, 130, 15) is 160, 290, ..., 160 + 130
    // * 14 = 1980.
    auto run = [](double first, double step, int n) {
        QList<double> zs;
        for (int j = 0; j < n; ++j)
            zs << first + step * j;
        return zs;
    };
    // A full stack of 15 leaves the slider on its last value, 14.
    QTest::newRow("15 over 200 um around z 1200") << 1200.f << 15 << 200 << run(160, 130, 15) << 14;
    // An empty zs means no z move and no inset are sent at all, and the slider stays at 0.
    QTest::newRow("z 500: the first z is below the slide")
        << 500.f << 15 << 200 << QList<double>() << 0;
    QTest::newRow("z 1040: the first z is on the slide")
        << 1040.f << 15 << 200 << QList<double>() << 0;
    // Only 12 of the 15 positions fit below the top. The slider ends on 12, one past the last
    // image's index 11, as sliderBeyondAStackCutByTheRange goes on to check.
    QTest::newRow("z 29500: cut at the top of the range")
        << 29500.f << 15 << 200 << run(28460, 130, 12) << 12;
    // The last of the 14 positions is 28180 + 130 * 13 = 29870.
    QTest::newRow("z 29220: the last z is on the top")
        << 29220.f << 15 << 200 << run(28180, 130, 14) << 14;
    // Step 0 puts all three positions at the start z, and the slider ends on 2.
    QTest::newRow("3 over 2 um: all at the start z") << 1200.f << 3 << 2 << run(1200, 0, 3) << 2;
    // The positions run 200, 400, ..., 2000, so the start z 1200 is 200 + 200 * 5, which is index
    // 5.
    QTest::newRow("10 over 200 um: the start z is image 5")
        << 1200.f << 10 << 200 << run(200, 200, 10) << 9;
}

void TestSessionAcquisition::focusStack()
{
    QFETCH(float, startZ);
    QFETCH(int, frames);
    QFETCH(int, interval);
    QFETCH(QList<double>, zs);
    QFETCH(int, sliderEnd);

    SessionFixture f;
    SessionDriver d(f);
    Session *s = stackReady(d, startZ);
    QVERIFY(s);
    typeInto(s->frameCountSelector, frames);
    typeInto(s->frameRangeSelector, interval);
    QCOMPARE(s->frameCountSelector->value(), frames);
    QCOMPARE(s->frameRangeSelector->value(), interval);
    // The field is captured before the click so the end of the test can show the stack never wrote
    // to it.
    const QString zField = s->zCoord->text();

    // The window as it is while the first z move is on its way.
    QByteArray controlsDuring;
    QString statusDuring;
    // The lambda snapshots the window on the first request whose code is "m&b=y". The isEmpty
    // guard ignores later moves. Passing s as the context object ties the connection's lifetime to
    // the session.
    QObject::connect(&f.server, &TestServer::requestReceived, s, [&](const QByteArray &target) {
        if (controlsDuring.isEmpty() && SessionFixture::codeOf(target) == "m&b=y") {
            controlsDuring = controlStates(s);
            statusDuring = status(s);
        }
    });
    // Seeding with 99 makes the auth tokens repeatable. tokensFrom(99, n) regenerates the same
    // sequence to build the expected queries.
    Auth::seedRandom(99);
    QTest::mouseClick(s->focusStackButton, Qt::LeftButton);
    // QTRY_VERIFY keeps the event loop running until the condition holds or its default timeout
    // passes. Replies can therefore arrive in the meantime.
    QTRY_VERIFY(!s->isAcquiringStack());

    QCOMPARE(s->stackPositions(), zs);
    const QList<QByteArray> tokens = d.tokensFrom(99, int(zs.size()));
    QList<QByteArray> moves;
    // x and y come from the position reply, formatted with "%f", so 500000 becomes 500000.000000.
    // The j-th move carries the j-th token.
    for (int j = 0; j < zs.size(); ++j)
        moves << "f=m&b=y&x=500000.000000&y=700000.000000&z=" + sixDecimals(zs.at(j)) +
                     "&auth=" + tokens.at(j);
    QCOMPARE(requestsOf(f, "m&b=y"), moves);
    // There is exactly one inset per z move, and every one has the same query.
    QCOMPARE(requestsOf(f, "p&inset=1"), QList<QByteArray>(zs.size(), kInset));
    QCOMPARE(s->insetStack->count(), int(zs.size()));
    QCOMPARE(s->insetStack->currentIndex(), int(zs.size()) - 1);
    // An empty stack has no picture, so the colour check only runs when some z was sent.
    if (!zs.isEmpty())
        QVERIFY(nearColour(shownInset(s), SessionDriver::frameColour(int(zs.size()) - 1)));
    if (!zs.isEmpty()) {
        // All six control states are off while a move is in flight. They are checked only when a
        // move was actually sent.
        QCOMPARE(controlsDuring, QByteArray("000000"));
        QCOMPARE(statusDuring, QStringLiteral("Acquiring focus stack..."));
    }

    // The slider's maximum is always frames - 1, even when the stack was cut short. For example,
    // it is 14 for the z 29500 row, which has 12 images.
    QCOMPARE(s->zSlider->maximum(), frames - 1);
    QCOMPARE(s->zSlider->value(), sliderEnd);
    QCOMPARE(controlStates(s), QByteArray("111111"));
    QCOMPARE(status(s), QString());
    // The stack itself leaves the Z field alone.
    QCOMPARE(s->zCoord->text(), zField);
}

void TestSessionAcquisition::sliderPutsTheImageZIntoTheField()
{
    SessionFixture f;
    SessionDriver d(f);
    Session *s = stackReady(d, 1200);
    QVERIFY(s);
    QTest::mouseClick(s->focusStackButton, Qt::LeftButton);
    QTRY_VERIFY(!s->isAcquiringStack());
    QCOMPARE(s->insetStack->count(), 15);
    // This count is recorded so the checks below can show that moving the slider sends no request.
    const qsizetype sent = f.controlRequests().size();

    slideTo(s->zSlider, 8);
    QCOMPARE(s->zSlider->value(), 8);
    QCOMPARE(s->insetStack->currentIndex(), 8);
    QVERIFY(nearColour(shownInset(s), SessionDriver::frameColour(8)));
    // Image 8 lies at 160 + 130 * 8 = 1200 tenths of a micrometre, which the field shows as "120"
    // micrometres.
    QCOMPARE(s->zCoord->text(), QStringLiteral("120"));
    QCOMPARE(s->xCoord->text(), QStringLiteral("50.000"));
    QCOMPARE(s->yCoord->text(), QStringLiteral("70.000"));

    QTest::keyClick(s->zSlider, Qt::Key_End);
    QCOMPARE(s->insetStack->currentIndex(), 14);
    // Image 14 lies at 1980 tenths, shown as "198". currentPosition keeps it in tenths, as 1980.
    QCOMPARE(s->zCoord->text(), QStringLiteral("198"));
    QCOMPARE(s->currentPosition().z, 1980.f);
    // The stage stays where it is until "Move".
    QTest::qWait(50);
    QCOMPARE(f.controlRequests().size(), sent);

    // The next stack lies around the chosen image's z.
    QTest::mouseClick(s->focusStackButton, Qt::LeftButton);
    QTRY_VERIFY(!s->isAcquiringStack());
    // The first position of the new stack is 1980 - 1040 = 940. It sits the same distance below
    // the chosen z as 160 was below 1200.
    QCOMPARE(s->stackPositions().value(0), 940.0);
    QCOMPARE(s->stackPositions().size(), 15);
}

void TestSessionAcquisition::sliderBeyondAStackCutByTheRange()
{
    SessionFixture f;
    SessionDriver d(f);
    Session *s = stackReady(d, 29500);
    QVERIFY(s);
    QTest::mouseClick(s->focusStackButton, Qt::LeftButton);
    QTRY_VERIFY(!s->isAcquiringStack());
    QCOMPARE(s->zSlider->value(), 12);
    QCOMPARE(s->insetStack->currentIndex(), 11);
    // "2950" is the start z of 29500, still in the field, because the stack leaves the field
    // alone.
    QCOMPARE(s->zCoord->text(), QStringLiteral("2950"));

    // Positions 12 to 14 have no image.
    s->zSlider->setFocus();
    const QList<std::pair<Qt::Key, int>> keys = {
        {Qt::Key_Right, 13}, {Qt::Key_Right, 14}, {Qt::Key_Left, 13}, {Qt::Key_Left, 12}};
    for (const auto &[key, value] : keys) {
        QTest::keyClick(s->zSlider, key);
        QCOMPARE(s->zSlider->value(), value);
        QCOMPARE(s->insetStack->currentIndex(), 11);
        QVERIFY(nearColour(shownInset(s), SessionDriver::frameColour(11)));
        QCOMPARE(s->zCoord->text(), QStringLiteral("2950"));
    }
    // Back on value 11, the slider names a real image. Its z is 28460 + 130 * 11 = 29890, shown as
    // "2989".
    QTest::keyClick(s->zSlider, Qt::Key_Left);
    QCOMPARE(s->insetStack->currentIndex(), 11);
    QCOMPARE(s->zCoord->text(), QStringLiteral("2989"));
}

void TestSessionAcquisition::sliderDuringAStack()
{
    SessionFixture f;
    SessionDriver d(f);
    Session *s = stackReady(d, 1200);
    QVERIFY(s);
    const QString zField = s->zCoord->text();

    // Runs after the window's and the view's own receivers of the slider.
    struct Step
    {
        int value, shown, images;
        QString z;
    };
    QList<Step> steps;
    // Qt calls the receivers of a signal in the order they were connected. Connected after setup,
    // this lambda sees the state the window's own handlers have just left.
    QObject::connect(s->zSlider, &QSlider::valueChanged, s, [&](int value) {
        steps << Step{value, s->insetStack->currentIndex(), s->insetStack->count(),
                      s->zCoord->text()};
    });
    QTest::mouseClick(s->focusStackButton, Qt::LeftButton);
    QTRY_VERIFY(!s->isAcquiringStack());

    // The slider runs ahead of the images: each value names the image being
    // asked for, which is not there yet, and the one before stays shown.
    QCOMPARE(steps.size(), 14);
    for (const Step &step : steps) {
        QCOMPARE(step.images, step.value);
        QCOMPARE(step.shown, step.value - 1);
        QCOMPARE(step.z, zField);
    }
    QCOMPARE(steps.last().value, 14);
}

void TestSessionAcquisition::failedInsetEndsTheStack_data()
{
    QTest::addColumn<TestServer::Reply>("failure");
    // The server answers with an error status.
    QTest::newRow("status 500") << TestServer::Reply::text("no picture", 500);
    // The connection is cut partway through sending a real picture's body.
    TestServer::Reply dropped = TestServer::Reply::jpeg(SessionDriver::insetJpeg(3));
    dropped.fault = TestServer::Reply::DropMidBody;
    QTest::newRow("connection dropped") << dropped;
}

void TestSessionAcquisition::failedInsetEndsTheStack()
{
    QFETCH(TestServer::Reply, failure);

    SessionFixture f;
    SessionDriver d(f);
    // The first three insets succeed, and the fourth request gets the failure of the row.
    d.queue("p&inset=1", {TestServer::Reply::jpeg(SessionDriver::insetJpeg(0)),
                          TestServer::Reply::jpeg(SessionDriver::insetJpeg(1)),
                          TestServer::Reply::jpeg(SessionDriver::insetJpeg(2)), failure});
    // The session is set up without stackReady, so the video view is never pressed.
    d.fixture.replies.insert("w", TestServer::Reply::text("+OK 500000 700000 1200\n"));
    Session *s = d.beginSettled();
    QVERIFY(s);
    QTest::mouseClick(s->focusStackButton, Qt::LeftButton);

    // The fourth inset fails: the stack ends there instead of waiting for good.
    QTRY_VERIFY(!s->isAcquiringStack());
    QCOMPARE(controlStates(s), QByteArray("111111"));
    QCOMPARE(status(s), QString());
    QCOMPARE(s->insetStack->count(), 3);
    QCOMPARE(s->insetStack->currentIndex(), 2);
    // Four positions are recorded, including 550 for the failed inset, yet only three images were
    // kept.
    QCOMPARE(s->stackPositions(), (QList<double>{160, 290, 420, 550}));
    // The wait gives a stack that had not ended time to send more requests. The counts stay at
    // four of each.
    QTest::qWait(100);
    QCOMPARE(f.countOf("m&b=y"), 4);
    QCOMPARE(f.countOf("p&inset=1"), 4);

    // The images taken are there to choose from.
    slideTo(s->zSlider, 1);
    QCOMPARE(s->insetStack->currentIndex(), 1);
    // Image 1 lies at 290 tenths of a micrometre, shown as "29".
    QCOMPARE(s->zCoord->text(), QStringLiteral("29"));
}

void TestSessionAcquisition::failedZMoveStillFetchesTheInset()
{
    SessionFixture f;
    SessionDriver d(f);
    // Every z move of the stack is answered with status 500.
    f.replies.insert("m&b=y", TestServer::Reply::text("failed", 500));
    Session *s = stackReady(d, 1200);
    QVERIFY(s);
    QTest::mouseClick(s->focusStackButton, Qt::LeftButton);
    QTRY_VERIFY(!s->isAcquiringStack());
    QCOMPARE(f.countOf("m&b=y"), 15);
    QCOMPARE(requestsOf(f, "p&inset=1"), QList<QByteArray>(15, kInset));
    QCOMPARE(s->insetStack->count(), 15);
    QCOMPARE(s->stackPositions().size(), 15);
    QCOMPARE(controlStates(s), QByteArray("111111"));
}

void TestSessionAcquisition::newStackWhileTheLastIsOnItsWay_data()
{
    QTest::addColumn<QByteArray>("hanging");
    QTest::newRow("an inset") << QByteArray("p&inset=1");
    QTest::newRow("a z move") << QByteArray("m&b=y");
}

void TestSessionAcquisition::newStackWhileTheLastIsOnItsWay()
{
    QFETCH(QByteArray, hanging);

    SessionFixture f;
    SessionDriver d(f);
    // The second inset or z move of the first stack is never answered.
    TestServer::Reply never;
    never.fault = TestServer::Reply::NoAnswer;
    // For a hanging z move, the first move gets the fixture's normal reply. For a hanging inset,
    // the first inset is a real picture.
    const TestServer::Reply first = hanging == "m&b=y"
                                        ? f.replies.value("m&b=y")
                                        : TestServer::Reply::jpeg(SessionDriver::insetJpeg(0));
    d.queue(hanging, {first, never});
    Session *s = stackReady(d, 1200);
    QVERIFY(s);
    QTest::mouseClick(s->focusStackButton, Qt::LeftButton);
    // The test waits until the second, unanswered request of that code has reached the server.
    QVERIFY(f.waitForCode(hanging, 2));
    // Later inset checks slice the request list from this point, so they only see the new stack's
    // insets.
    const int insetsBefore = f.countOf("p&inset=1");

    // A new video format brings a frame, which switches the controls on in
    // the middle of the stack ...
    const int frames = d.framesRequested();
    QComboBox *formats = s->sessionVideoWindow()->videoResComboBox;
    formats->setFocus();
    QTest::keyClick(formats, Qt::Key_Down);
    QVERIFY(d.waitForFrame(frames + 1));
    QCOMPARE(controlStates(s), QByteArray("111111"));

    // ... and the user starts a new stack, which abandons the inset still
    // on its way. The new stack runs as a stack: controls off, its status shown.
    QByteArray controlsDuring;
    QString statusDuring;
    bool acquiringDuring = false;
    const int movesBefore = f.countOf("m&b=y");
    // The lambda snapshots the window on the new stack's first z move. It is guarded and tied to s
    // the same way as in focusStack.
    QObject::connect(&f.server, &TestServer::requestReceived, s, [&](const QByteArray &target) {
        if (controlsDuring.isEmpty() && SessionFixture::codeOf(target) == "m&b=y") {
            controlsDuring = controlStates(s);
            statusDuring = status(s);
            acquiringDuring = s->isAcquiringStack();
        }
    });
    QTest::mouseClick(s->focusStackButton, Qt::LeftButton);
    QTRY_VERIFY(f.countOf("m&b=y") > movesBefore);
    QCOMPARE(controlsDuring, QByteArray("000000"));
    QCOMPARE(statusDuring, QStringLiteral("Acquiring focus stack..."));
    QVERIFY(acquiringDuring);

    QTRY_VERIFY(!s->isAcquiringStack());
    QTest::qWait(100);
    QCOMPARE(s->insetStack->count(), 15);
    QCOMPARE(s->stackPositions().size(), 15);
    // Exactly 15 further moves arrive, so the abandoned stack sends no more once the new one
    // starts.
    QCOMPARE(f.countOf("m&b=y"), movesBefore + 15);
    QCOMPARE(requestsOf(f, "p&inset=1").mid(insetsBefore),
             QList<QByteArray>(15, "f=p&ps=2&x=216&y=130&inset=1"));
    QCOMPARE(controlStates(s), QByteArray("111111"));
    QCOMPARE(status(s), QString());
}

void TestSessionAcquisition::stackFromAPositionThatIsNoNumber_data()
{
    // The server's position reply, whose x and y would go with every z move.
    QTest::addColumn<QByteArray>("position");
    QTest::newRow("x infinite") << QByteArray("+OK inf 700000 1200\n");
    QTest::newRow("y not a number") << QByteArray("+OK 500000 nan 1200\n");
    QTest::newRow("x minus infinity") << QByteArray("+OK -inf 700000 1200\n");
}

void TestSessionAcquisition::stackFromAPositionThatIsNoNumber()
{
    QFETCH(QByteArray, position);

    SessionFixture f;
    SessionDriver d(f);
    // The position reply replaces the default, so the stack starts from an x or y that is infinite
    // or not a number.
    f.replies.insert("w", TestServer::Reply::text(position));
    Session *s = d.beginSettled();
    QVERIFY(s);
    QTest::mouseClick(s->focusStackButton, Qt::LeftButton);

    // No z move can go there: the stack ends at once, as for a z out of range.
    QTRY_VERIFY(!s->isAcquiringStack());
    // The wait gives time for any stray move or inset to arrive. Both counts stay at 0.
    QTest::qWait(100);
    QCOMPARE(f.countOf("m&b=y"), 0);
    QCOMPARE(f.countOf("p&inset=1"), 0);
    QVERIFY(s->stackPositions().isEmpty());
    QCOMPARE(controlStates(s), QByteArray("111111"));
    QCOMPARE(status(s), QString());
}

// A server that answers every inset with a picture of 4000 x 4000 pixels
// (64 MB each when kept whole): the stack of 15 keeps each reduced to the
// largest video frame, and shows and browses them as before.
void TestSessionAcquisition::hugeInsetsAreKeptSmall()
{
    SessionFixture f;
    SessionDriver d(f);
    QList<TestServer::Reply> insets;
    // Each huge picture keeps its own frame colour, so browsing can still tell the images apart.
    for (int j = 0; j < 15; ++j)
        insets << TestServer::Reply::jpeg(
            SessionFixture::jpeg(QSize(4000, 4000), SessionDriver::frameColour(j)));
    d.queue("p&inset=1", insets);
    Session *s = stackReady(d, 1200);
    QVERIFY(s);
    QTest::mouseClick(s->focusStackButton, Qt::LeftButton);
    // Decoding and reducing fifteen large pictures is allowed up to 60 s, instead of QTRY's
    // default timeout.
    QTRY_VERIFY_WITH_TIMEOUT(!s->isAcquiringStack(), 60000);
    QCOMPARE(s->insetStack->count(), 15);

    qint64 kept = 0;
    for (int j = 0; j < 15; ++j) {
        const QImage image = s->insetStack->image(j);
        QCOMPARE(image.size(), QSize(960, 960));
        // At 4 bytes a pixel, one 960 x 960 image is 3,686,400 bytes, and fifteen are about 55.3
        // million.
        kept += image.sizeInBytes();
    }
    // Shift binds tighter than less-than, so the limit is 100 << 20 = 104,857,600 bytes.
    QVERIFY2(kept < 100 << 20, qPrintable(QString::number(kept)));

    QVERIFY(nearColour(shownInset(s), SessionDriver::frameColour(14)));
    slideTo(s->zSlider, 8);
    QCOMPARE(s->insetStack->currentIndex(), 8);
    QVERIFY(nearColour(shownInset(s), SessionDriver::frameColour(8)));
}

// ---------------------------------------------------------------------------
// Acquisition jobs

void TestSessionAcquisition::sampleCount_data()
{
    // The corners as typed into X and Y (none: not set), the density and the
    // count shown.
    QTest::addColumn<QStringList>("topLeft");
    QTest::addColumn<QStringList>("bottomRight");
    QTest::addColumn<int>("density");
    QTest::addColumn<QString>("total");

    const auto row = [](const char *name, const QStringList &topLeft,
                        const QStringList &bottomRight, int density, const char *total) {
        QTest::newRow(name) << topLeft << bottomRight << density << QString::fromLatin1(total);
    };
    // Corners (10, 20) and (12.5, 21) mm at density 4 give 10 x 4 points.
    row("10 x 4 at density 4", {"10", "20"}, {"12.5", "21"}, 4, "40");
    row("1 mm square at density 1", {"1", "1"}, {"2", "2"}, 1, "1");
    row("1 mm square at density 3", {"1", "1"}, {"2", "2"}, 3, "16");
    row("1 mm square at density 10", {"1", "1"}, {"2", "2"}, 10, "100");
    // With no top left corner set, the region is counted from (0, 0).
    row("only the bottom right corner", {}, {"1", "1"}, 1, "1");
    row("equal corners on whole tenths", {"10", "20"}, {"10", "20"}, 1, "0");
    row("equal corners between tenths", {"12.3456", "12.3456"}, {"12.3456", "12.3456"}, 1, "1");
    // The count exceeds 2^32, so samplePoints must yield a value wide enough for QString::number
    // to print all its digits.
    row("a count beyond 32 bits is shown in full", {"1", "1"}, {"200000", "200000"}, 10,
        "3999960000100");
}

void TestSessionAcquisition::sampleCount()
{
    QFETCH(QStringList, topLeft);
    QFETCH(QStringList, bottomRight);
    QFETCH(int, density);
    QFETCH(QString, total);

    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    s->Stack_Acquisition->setCurrentIndex(2);
    typeInto(s->densityBox, density);
    // An empty topLeft row leaves that corner unset, so only the bottom right button is pressed.
    if (!topLeft.isEmpty())
        setTopLeft(s, topLeft.at(0), topLeft.at(1));
    setBottomRight(s, bottomRight.at(0), bottomRight.at(1));

    QCOMPARE(s->totalBox->text(), total);
    QCOMPARE(QString::number(s->samplePoints()), total);
    QCOMPARE(s->highRes->corner1Set, !topLeft.isEmpty());
    QVERIFY(s->highRes->corner2Set);
    // Typed millimetres are stored in tenths of a micrometre: "12.5" becomes 125000.
    QCOMPARE(s->highRes->corner2.x, bottomRight.at(0).toFloat() * 10000.f);
    QCOMPARE(s->highRes->linearDensity, density);
}

void TestSessionAcquisition::createJobSendsTheRegion()
{
    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    // Unlike sampleCount, no page is switched here. The widgets are driven directly.
    typeInto(s->densityBox, 4);
    setTopLeft(s, "10", "20");
    setBottomRight(s, "12.5", "21");
    QCOMPARE(s->totalBox->text(), QStringLiteral("40"));

    typeInto(s->jobNameEdit, QStringLiteral("run1"));
    // Seed 555 and a fixed clock make the token and the click time known. The second click below
    // is then placed exactly one double-click span later.
    Auth::seedRandom(555);
    Clock::setNowMsForTesting(kJobTime);
    QTest::mouseClick(s->createJobButton, Qt::LeftButton);
    QVERIFY(f.waitForCode("cj"));
    const QByteArray job = requestsOf(f, "cj").value(0);
    // Corners are sent in tenths of a micrometre with four decimals: 10 mm is 100000.0000 and 12.5
    // mm is 125000.0000. n comes last.
    QCOMPARE(job, "f=cj&auth=" + d.tokensFrom(555, 1).value(0) +
                      "&ld=4&tlx=100000.0000&tly=200000.0000&brx=125000.0000&bry=210000.0000"
                      "&n=run1");
    QVERIFY(d.tokenAccepted(tokenOf(job)));

    // Sent: the region is cleared at once, the density stays.
    QCOMPARE(s->jobNameEdit->text(), QString());
    QCOMPARE(s->totalBox->text(), QStringLiteral("0"));
    QCOMPARE(s->samplePoints(), 0);
    QVERIFY(!s->highRes->corner1Set);
    QVERIFY(!s->highRes->corner2Set);
    QCOMPARE(show(s->highRes->corner1), show(triple(0, 0)));
    QCOMPARE(show(s->highRes->corner2), show(triple(0, 0)));
    QCOMPARE(s->densityBox->value(), 4);

    // Nothing is left to send again, also by a click of its own after a
    // double click's span.
    typeInto(s->jobNameEdit, QStringLiteral("run2"));
    // Stepping the clock by the whole interval makes this a click of its own. Nothing is sent only
    // because the region is empty, and the name "run2" stays.
    Clock::setNowMsForTesting(kJobTime + doubleClickInterval());
    QTest::mouseClick(s->createJobButton, Qt::LeftButton);
    QTest::qWait(100);
    QCOMPARE(f.countOf("cj"), 1);
    QCOMPARE(s->jobNameEdit->text(), QStringLiteral("run2"));
}

void TestSessionAcquisition::jobWithOnlyTheBottomRightCorner()
{
    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    // With the top left unset, the region runs from (0, 0) to 1 mm, which is 10000 tenths a side.
    // At the default density 1, that is 1 point.
    setBottomRight(s, "1", "1");
    QCOMPARE(s->totalBox->text(), QStringLiteral("1"));
    typeInto(s->jobNameEdit, QStringLiteral("corner"));
    QTest::mouseClick(s->createJobButton, Qt::LeftButton);
    QVERIFY(f.waitForCode("cj"));
    QVERIFY(requestsOf(f, "cj").value(0).endsWith(
        "&ld=1&tlx=0.0000&tly=0.0000&brx=10000.0000&bry=10000.0000&n=corner"));
}

void TestSessionAcquisition::topLeftBeyondTheBottomRightIsDropped()
{
    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    setTopLeft(s, "5", "5");
    setBottomRight(s, "12", "12");
    // The region from (5, 5) to (12, 12) mm at density 1 gives 7 x 7 = 49.
    QCOMPARE(s->totalBox->text(), QStringLiteral("49"));

    setTopLeft(s, "20", "5");
    // Dropped without a word: the close-up and the count keep the old region.
    QCOMPARE(s->totalBox->text(), QStringLiteral("49"));
    QCOMPARE(show(s->highRes->corner1), show(triple(50000, 50000)));
    QVERIFY(s->highRes->corner1Set);

    // A job made now starts at the zeroed corner with the count shown.
    typeInto(s->jobNameEdit, QStringLiteral("j"));
    QTest::mouseClick(s->createJobButton, Qt::LeftButton);
    QVERIFY(f.waitForCode("cj"));
    QVERIFY(requestsOf(f, "cj").value(0).endsWith(
        "&ld=1&tlx=0.0000&tly=0.0000&brx=120000.0000&bry=120000.0000&n=j"));
}

void TestSessionAcquisition::refusedTopLeft_data()
{
    QTest::addColumn<QStringList>("corner");
    QTest::addColumn<bool>("bottomRightFirst");
    // 214748.3647 mm is 2147483647 tenths of a micrometre, the largest 32-bit signed integer.
    // 300000 mm lies beyond it.
    QTest::newRow("beyond 214748.3647 mm, alone") << QStringList{"300000", "5"} << false;
    QTest::newRow("below -214748.3648 mm") << QStringList{"-300000", "5"} << true;
    // -1e39 is below the lowest finite float, about -3.4e38.
    QTest::newRow("beyond the float range") << QStringList{"5", "-1e39"} << true;
    QTest::newRow("minus infinity") << QStringList{"-inf", "5"} << true;
    QTest::newRow("infinity, alone") << QStringList{"inf", "5"} << false;
    QTest::newRow("not a number") << QStringList{"nan", "5"} << true;
}

void TestSessionAcquisition::refusedTopLeft()
{
    QFETCH(QStringList, corner);
    QFETCH(bool, bottomRightFirst);

    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    // A 12 mm square from (0, 0) at density 1 gives 12 x 12 = 144.
    if (bottomRightFirst) {
        // Counted from (0, 0) while the top left corner is not set.
        setBottomRight(s, "12", "12");
        QCOMPARE(s->totalBox->text(), QStringLiteral("144"));
    }
    // Whatever count was shown before the refused corner must still be shown after it.
    const QString total = s->totalBox->text();

    setTopLeft(s, corner.at(0), corner.at(1));
    QVERIFY(!s->highRes->corner1Set);
    QCOMPARE(s->totalBox->text(), total);

    // The refused corner counts and is sent as (0, 0).
    if (!bottomRightFirst)
        setBottomRight(s, "12", "12");
    QCOMPARE(s->totalBox->text(), QStringLiteral("144"));
    typeInto(s->jobNameEdit, QStringLiteral("j"));
    QTest::mouseClick(s->createJobButton, Qt::LeftButton);
    QVERIFY(f.waitForCode("cj"));
    QVERIFY(requestsOf(f, "cj").value(0).endsWith(
        "&ld=1&tlx=0.0000&tly=0.0000&brx=120000.0000&bry=120000.0000&n=j"));
}

void TestSessionAcquisition::refusedBottomRight_data()
{
    QTest::addColumn<QStringList>("corner");
    QTest::newRow("left of the top left corner") << QStringList{"4", "20"};
    QTest::newRow("above the top left corner") << QStringList{"20", "4"};
    QTest::newRow("beyond 214748.3647 mm") << QStringList{"300000", "20"};
    QTest::newRow("infinity") << QStringList{"20", "inf"};
    QTest::newRow("not a number") << QStringList{"nan", "20"};
}

void TestSessionAcquisition::refusedBottomRight()
{
    QFETCH(QStringList, corner);

    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    setTopLeft(s, "5", "5");
    setBottomRight(s, "12", "12");
    QCOMPARE(s->totalBox->text(), QStringLiteral("49"));

    // The debug line is expected. If it is never printed, Qt Test records a failure; if it is
    // printed, it is kept out of the log.
    QTest::ignoreMessage(QtDebugMsg, "bad bottom right corner");
    setBottomRight(s, corner.at(0), corner.at(1));
    QCOMPARE(s->totalBox->text(), QStringLiteral("49"));
    // The earlier bottom right corner, 12 mm or 120000 tenths a side, is kept unchanged.
    QCOMPARE(show(s->highRes->corner2), show(triple(120000, 120000)));
}

void TestSessionAcquisition::jobNeedsAName_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("empty") << "";
    // A name of blanks only is refused just like an empty one.
    QTest::newRow("blanks only") << "    ";
}

void TestSessionAcquisition::jobNeedsAName()
{
    QFETCH(QString, name);

    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    setTopLeft(s, "10", "20");
    setBottomRight(s, "12.5", "21");
    typeInto(s->jobNameEdit, name);

    // The catcher records the modal boxes shown during the click, so the test can read their
    // caption, text and buttons.
    ModalCatcher catcher;
    QTest::mouseClick(s->createJobButton, Qt::LeftButton);
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes.at(0).caption, QStringLiteral("Error: Cannot create job."));
    QCOMPARE(catcher.boxes.at(0).text, QStringLiteral("You must enter a name for your job."));
    QCOMPARE(catcher.boxes.at(0).buttons, QStringList{QStringLiteral("OK")});
    QTest::qWait(100);
    QCOMPARE(f.countOf("cj"), 0);
    QCOMPARE(s->jobNameEdit->text(), name);
    // The region from (10, 20) to (12.5, 21) counts 3 at the default density 1. It stays counted
    // because nothing was sent.
    QCOMPARE(s->totalBox->text(), QStringLiteral("3"));
    QVERIFY(s->highRes->corner1Set && s->highRes->corner2Set);
}

void TestSessionAcquisition::doubleClickCreatesOneJob_data()
{
    // How the second click comes: as the second half of one double click, or
    // as a click of its own this long after the first; and whether the job's
    // reply has reached the window before it.
    QTest::addColumn<bool>("doubleClick");
    QTest::addColumn<int>("secondAfterMs");
    QTest::addColumn<bool>("afterTheReply");
    // interval - 1 is the last millisecond still inside a double click's span.
    const int last = doubleClickInterval() - 1;
    QTest::newRow("double click, the reply still out") << true << 0 << false;
    QTest::newRow("second click at the end of the interval, the reply still out")
        << false << last << false;
    QTest::newRow("second click at once after the reply") << false << 0 << true;
    QTest::newRow("second click at the end of the interval, after the reply")
        << false << last << true;
}

void TestSessionAcquisition::doubleClickCreatesOneJob()
{
    QFETCH(bool, doubleClick);
    QFETCH(int, secondAfterMs);
    QFETCH(bool, afterTheReply);

    SessionFixture f;
    SessionDriver d(f);
    // With the reply held, the first job is still being sent when the second click comes.
    if (!afterTheReply) {
        TestServer::Reply held;
        held.fault = TestServer::Reply::NoAnswer;
        d.queue("cj", {held});
    }
    Session *s = d.beginSettled();
    QVERIFY(s);
    prepareJob(s, QStringLiteral("run1"));
    // The spy proves that both clicks reached the button, so a single job comes from the window's
    // own handling.
    QSignalSpy clicks(s->createJobButton, &QPushButton::clicked);
    ModalCatcher catcher;

    Clock::setNowMsForTesting(kJobTime);
    if (doubleClick) {
        doubleClickOn(s->createJobButton);
    } else {
        QTest::mouseClick(s->createJobButton, Qt::LeftButton);
        // The first job has reached the server before the second click is made.
        QVERIFY(f.waitForCode("cj"));
        if (afterTheReply)
            QTRY_VERIFY(!s->isSendingJob());
        Clock::setNowMsForTesting(kJobTime + secondAfterMs);
        QTest::mouseClick(s->createJobButton, Qt::LeftButton);
    }
    QCOMPARE(clicks.count(), 2);
    if (!afterTheReply) {
        QVERIFY(f.waitForCode("cj"));
        // The job stays in sending while its reply is held. answerHeld then lets the reply
        // through.
        QVERIFY(s->isSendingJob());
        f.server.answerHeld();
    }
    QTRY_VERIFY(!s->isSendingJob());

    // One job, and not a word that it failed.
    QTest::qWait(100);
    QCOMPARE(f.countOf("cj"), 1);
    QVERIFY(requestsOf(f, "cj").value(0).endsWith(
        "&ld=4&tlx=100000.0000&tly=200000.0000&brx=125000.0000&bry=210000.0000&n=run1"));
    // Neither click produces an error box, even though the second finds an empty region and name.
    QVERIFY(catcher.boxes.isEmpty());
    QCOMPARE(s->jobNameEdit->text(), QString());
    QCOMPARE(s->totalBox->text(), QStringLiteral("0"));
}

void TestSessionAcquisition::clickAfterTheDoubleClickInterval_data()
{
    // A click a double click's span after a job was sent is a click of its own.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("newRegion");
    // With the region cleared to 0 and no name, the box still shows. zeroCountSendsNothing shows
    // no box when a name is present.
    QTest::newRow("an empty name shows the box") << "" << false;
    QTest::newRow("an empty name with a new region shows the box") << "" << true;
    QTest::newRow("a new job goes out") << "run2" << true;
}

void TestSessionAcquisition::clickAfterTheDoubleClickInterval()
{
    QFETCH(QString, name);
    QFETCH(bool, newRegion);

    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    prepareJob(s, QStringLiteral("run1"));
    Clock::setNowMsForTesting(kJobTime);
    QTest::mouseClick(s->createJobButton, Qt::LeftButton);
    QVERIFY(f.waitForCode("cj"));
    QTRY_VERIFY(!s->isSendingJob());

    // The region is prepared again, with the row's name, which may be empty.
    if (newRegion)
        prepareJob(s, name);
    Clock::setNowMsForTesting(kJobTime + doubleClickInterval());
    ModalCatcher catcher;
    QTest::mouseClick(s->createJobButton, Qt::LeftButton);
    if (name.isEmpty()) {
        QCOMPARE(catcher.boxes.size(), 1);
        QCOMPARE(catcher.boxes.at(0).caption, QStringLiteral("Error: Cannot create job."));
        QCOMPARE(catcher.boxes.at(0).text, QStringLiteral("You must enter a name for your job."));
        QTest::qWait(100);
        QCOMPARE(f.countOf("cj"), 1);
    } else {
        // The test waits for the second "cj" request, which carries the new name.
        QVERIFY(f.waitForCode("cj", 2));
        QVERIFY(requestsOf(f, "cj").value(1).endsWith("&n=run2"));
        QVERIFY(catcher.boxes.isEmpty());
    }
}

void TestSessionAcquisition::cornerFieldsAreNeverHexadecimal_data()
{
    // The corners are read by the toolkit's conversion, which takes no
    // hexadecimal: such a field holds no number and reads as 0.
    QTest::addColumn<QString>("typedX");
    QTest::addColumn<QByteArray>("sent");
    // "0x10" reads as 0, so tlx is 0.0000. The Y field's "1" gives 10000.0000.
    QTest::newRow("hexadecimal") << "0x10" << QByteArray("&tlx=0.0000&tly=10000.0000");
    QTest::newRow("hexadecimal float") << "0x1p4" << QByteArray("&tlx=0.0000&tly=10000.0000");
    // "1e0" reads as 1 mm, which is 10000.0000 tenths.
    QTest::newRow("decimal with exponent") << "1e0" << QByteArray("&tlx=10000.0000&tly=10000.0000");
}

void TestSessionAcquisition::cornerFieldsAreNeverHexadecimal()
{
    QFETCH(QString, typedX);
    QFETCH(QByteArray, sent);

    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    setTopLeft(s, typedX, "1");
    setBottomRight(s, "2", "2");
    typeInto(s->jobNameEdit, QStringLiteral("j"));
    QTest::mouseClick(s->createJobButton, Qt::LeftButton);
    QVERIFY(f.waitForCode("cj"));
    QVERIFY2(requestsOf(f, "cj").value(0).contains(sent + "&brx=20000.0000&bry=20000.0000&n=j"),
             requestsOf(f, "cj").value(0).constData());
}

void TestSessionAcquisition::jobNameSentAsTyped_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("inner blank") << "my run" << QByteArray("my%20run");
    QTest::newRow("blanks kept as typed")
        << "  two  blanks " << QByteArray("%20%20two%20%20blanks%20");
    // &, = and ? are percent-encoded, so they cannot split or end the query.
    QTest::newRow("request separators") << "a&b=c?d" << QByteArray("a%26b%3Dc%3Fd");
    // ü is sent as its two UTF-8 bytes, C3 BC.
    QTest::newRow("beyond ASCII") << QStringLiteral("Z\u00fcrich") << QByteArray("Z%C3%BCrich");
}

void TestSessionAcquisition::jobNameSentAsTyped()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, sent);

    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    setTopLeft(s, "1", "1");
    setBottomRight(s, "2", "2");
    typeInto(s->jobNameEdit, name);
    QCOMPARE(s->jobNameEdit->text(), name);
    QTest::mouseClick(s->createJobButton, Qt::LeftButton);
    QVERIFY(f.waitForCode("cj"));
    const QByteArray job = requestsOf(f, "cj").value(0);
    // n is the last parameter, so everything after "&n=" is the name as sent.
    QCOMPARE(job.mid(job.indexOf("&n=") + 3), sent);
}

void TestSessionAcquisition::zeroCountSendsNothing()
{
    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    setTopLeft(s, "10", "20");
    // Equal corners on whole tenths count 0, as in sampleCount_data.
    setBottomRight(s, "10", "20");
    QCOMPARE(s->totalBox->text(), QStringLiteral("0"));
    typeInto(s->jobNameEdit, QStringLiteral("run1"));

    ModalCatcher catcher;
    QTest::mouseClick(s->createJobButton, Qt::LeftButton);
    QTest::qWait(100);
    QCOMPARE(f.countOf("cj"), 0);
    QVERIFY(catcher.boxes.isEmpty());
    // Nothing was sent, so the name and both corners stay, unlike after a sent job.
    QCOMPARE(s->jobNameEdit->text(), QStringLiteral("run1"));
    QVERIFY(s->highRes->corner1Set && s->highRes->corner2Set);
}

void TestSessionAcquisition::densityRecountsAtOnce()
{
    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    // The close-up must have a picture before blue pixels can be counted in it.
    QTRY_VERIFY(!s->highRes->picture.isNull());
    setTopLeft(s, "10", "10");
    setBottomRight(s, "12", "11");
    // The region from (10, 10) to (12, 11) mm at density 1 gives 2 points.
    QCOMPARE(s->totalBox->text(), QStringLiteral("2"));
    const int blueAtOne = pixelsOf(s->highRes->picture, Qt::blue);

    s->densityBox->setFocus();
    QTest::keyClick(s->densityBox, Qt::Key_Up);
    QCOMPARE(s->densityBox->value(), 2);
    // One Up press to density 2 recounts at once, giving 8.
    QCOMPARE(s->totalBox->text(), QStringLiteral("8"));
    QCOMPARE(s->highRes->linearDensity, 2);
    // The grid is drawn again, with more dots.
    const int blueAtTwo = pixelsOf(s->highRes->picture, Qt::blue);
    QVERIFY2(blueAtTwo > blueAtOne,
             QByteArray::number(blueAtOne) + " " + QByteArray::number(blueAtTwo));

    typeInto(s->densityBox, 10);
    // At density 10, the same region gives 200.
    QCOMPARE(s->totalBox->text(), QStringLiteral("200"));
}

void TestSessionAcquisition::resetSelection()
{
    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    typeInto(s->densityBox, 3);
    setTopLeft(s, "1", "1");
    setBottomRight(s, "2", "2");
    QCOMPARE(s->totalBox->text(), QStringLiteral("16"));
    typeInto(s->jobNameEdit, QStringLiteral("kept"));

    // Reset clears both corners and the count, but keeps the density and the job name.
    QTest::mouseClick(s->resetAcquisitionButton, Qt::LeftButton);
    QCOMPARE(s->totalBox->text(), QStringLiteral("0"));
    QCOMPARE(s->samplePoints(), 0);
    QVERIFY(!s->highRes->corner1Set);
    QVERIFY(!s->highRes->corner2Set);
    QCOMPARE(s->densityBox->value(), 3);
    QCOMPARE(s->highRes->linearDensity, 3);
    QCOMPARE(s->jobNameEdit->text(), QStringLiteral("kept"));

    // A new region counts from scratch.
    setBottomRight(s, "1", "1");
    // A bottom right corner at (1, 1), counted from (0, 0) at the kept density 3, gives 16, the
    // same as the earlier 1 mm square.
    QCOMPARE(s->totalBox->text(), QStringLiteral("16"));
}

TAVRO_TEST_MAIN(TestSessionAcquisition)
#include "tst_sessionacquisition.moc"
