// The control window's motion loop, driven as its user drives it: "Move",
// "Quick" and "Accurate", the position replies that follow the stage, the
// picks on both previews, "Show Current Position", and the motion controls
// after the control time has run out.
#include "commalocale.h"
#include "modalcatcher.h"
#include "sessiondriving.h"
#include "testmain.h"
#include "views/videowindow.h"
#include "viewtesting.h"

#include <QElapsedTimer>
#include <QStatusBar>

#include <algorithm>
#include <clocale>
#include <cstdio>

// Registering TestServer::Reply as a metatype lets whole replies, with their status and faults, be
// used as a QTest data column.
Q_DECLARE_METATYPE(TestServer::Reply)

namespace {

// This is the line the window adds when a request fails: an HTTP 500 or 404, a dropped connection,
// or a query that is abandoned.
const QString kMalfunction = QStringLiteral(
    "***Error fetching coordinates from microscope.  The server may be malfunctioning.\n");
// This is the line for a reply that arrives but whose first byte is not a marker the window
// accepts, and for an empty body.
const QString kInvalid = QStringLiteral(
    "***Error fetching coordinates from microscope.  The server returned an invalid sequence.\n");

// What a reply's handling leaves in the X, Y and Z fields, as "x | y | z".
QString fields(const Session *s)
{
    // The three fields are joined with " | " so that each row compares against one string, such as
    // "12.500 | 30.000 | 1200".
    return s->xCoord->text() + QStringLiteral(" | ") + s->yCoord->text() + QStringLiteral(" | ") +
           s->zCoord->text();
}

QString status(Session *s)
{
    // The status bar reads "Moving scope..." while a command runs and "Ready." once a final
    // position reply has been handled.
    return s->statusBar()->currentMessage();
}

// printf's "%.4f", the format of a picked destination's fields.
QString fourDecimals(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", value);
    return QString::fromLatin1(text);
}

// The positions the window has reported to the previews and the video window.
// (The signal passes the triple by reference, which QSignalSpy cannot record.)
struct Reported
{
    explicit Reported(Session *s)
    {
        // The session is the context object, so the connection ends when the session is destroyed.
        // The lambda captures this, so a Reported object must not outlive its place on the stack
        // while the session can still emit.
        QObject::connect(s, &Session::physicalLocationChanged, s,
                         [this](CoordinateTriple &c) { list << show(c); });
    }
    QList<QByteArray> list;
};

TestServer::Reply reply(const QByteArray &body)
{
    // Builds a text reply with the fixture's default status; the bad-answer rows pass 500 and 404
    // explicitly.
    return TestServer::Reply::text(body);
}

// The position the fixture's opening query reports.
const CoordinateTriple kOpening = triple(125000, 300000, 12000);

// A picked destination (z 0) in the fields, on the whole-slide preview's
// circle and at the centre of the close-up; "777" was typed into Z before.
void checkPicked(Session *s, const CoordinateTriple &picked)
{
    // A picked X or Y is in tenths of a micrometre, so multiplying by 0.0001 gives millimetres:
    // 125000 becomes "12.5000".
    QCOMPARE(s->xCoord->text(), fourDecimals(double(picked.x) * 0.0001));
    QCOMPARE(s->yCoord->text(), fourDecimals(double(picked.y) * 0.0001));
    // The previews give no z, so the focus stays as typed.
    QCOMPARE(s->zCoord->text(), QStringLiteral("777"));
    QCOMPARE(show(s->lowRes->currentDestination()), show(picked));
    QCOMPARE(show(s->highRes->location), show(picked));
}

void clickMove(Session *s)
{
    // frameGrabButton is the window's "Move" button.
    QTest::mouseClick(s->frameGrabButton, Qt::LeftButton);
}

} // namespace

// Each slot builds its own SessionFixture and SessionDriver, so no row shares server, token or
// window state with another.
class TestSessionMotion : public QObject
{
    Q_OBJECT

private slots:
    void moveSendsTheFieldsInTenthsOfMicrometres_data();
    void moveSendsTheFieldsInTenthsOfMicrometres();
    void controlsStayOffUntilTheFrameArrives();
    void positionReplies_data();
    void positionReplies();
    void movingRepliesAreFollowedUntilArrival();
    void badAnswerLeavesTheWindowStuck_data();
    void badAnswerLeavesTheWindowStuck();
    void moveWhileTheFirstQueryRuns();
    void autofocus_data();
    void autofocus();
    void pickOnTheWholeSlideFillsTheFields();
    void dragOnTheCloseUpMovesTheDestination();
    void destinationWithZ_data();
    void destinationWithZ();
    void showCurrentPosition();
    void framesAfterExpiryLeaveTheControlsOff();
};

void TestSessionMotion::moveSendsTheFieldsInTenthsOfMicrometres_data()
{
    // What the user types into X, Y and Z, and the move that goes out; every
    // row once more under a locale that writes a decimal comma.
    QTest::addColumn<QStringList>("typed");
    QTest::addColumn<QByteArray>("move");
    QTest::addColumn<bool>("commaLocale");

    // Every row is added twice, the second time with commaLocale set and ", decimal-comma locale"
    // appended to its name.
    const auto row = [](const char *name, const QStringList &typed, const char *move) {
        QTest::newRow(name) << typed << QByteArray(move) << false;
        QTest::addRow("%s, decimal-comma locale", name) << typed << QByteArray(move) << true;
    };
    // X and Y are read as millimetres and multiplied by 10000, and Z is read as micrometres and
    // multiplied by 10: 12.5 mm gives 125000, and 1500 µm gives 15000.
    row("12.5 mm, 30 mm, 1500 um", {"12.5", "30", "1500"}, "f=m&x=125000&y=300000&z=15000");
    // Reading stops at the first character that cannot continue a number, so "7.25mm" gives 7.25
    // mm, which is 72500.
    row("a unit after the number", {"7.25mm", "30", "1500"}, "f=m&x=72500&y=300000&z=15000");
    row("blanks before, a unit after", {" 12.5mm", "30", "1500"}, "f=m&x=125000&y=300000&z=15000");
    row("no number is 0", {"abc", "30", "1500"}, "f=m&x=0&y=300000&z=15000");
    row("an empty field is 0", {"12.5", "", "1500"}, "f=m&x=125000&y=0&z=15000");
    // Leading blanks and a sign are accepted: "+2" mm gives 20000, and " 3" µm gives 30.
    row("blanks and a sign before the number", {"  -1.5", "+2", " 3"}, "f=m&x=-15000&y=20000&z=30");
    row("a sign before the point", {"-.5", "30", "1500"}, "f=m&x=-5000&y=300000&z=15000");
    // Exponents are read: "2.5E-1" mm is 0.25 mm, which gives 2500.
    row("an exponent", {"1e1", "2.5E-1", "1e3"}, "f=m&x=100000&y=2500&z=10000");
    // Large values are not capped: 1e5 mm gives 1000000000, and 1e5 µm gives 1000000.
    row("1e5", {"1e5", "30", "1e5"}, "f=m&x=1000000000&y=300000&z=1000000");
    row("hexadecimal is no number", {"0x10", "30", "1500"}, "f=m&x=0&y=300000&z=15000");
    row("infinity is no number", {"12.5", "inf", "1500"}, "f=m&x=125000&y=0&z=15000");
    row("NaN is no number", {"12.5", "30", "nan"}, "f=m&x=125000&y=300000&z=0");
    row("too large to be finite is 0", {"1e400", "-1e400", "1e400"}, "f=m&x=0&y=0&z=0");
    // 1e39 fits in a double but is above the largest float, so the field counts as 0.
    row("too large for a float is 0", {"1e39", "30", "-1e39"}, "f=m&x=0&y=300000&z=0");
    // A comma is not a decimal separator here, so "12,5" is read as 12, which gives 120000.
    row("a decimal comma ends the number", {"12,5", "30", "1500"}, "f=m&x=120000&y=300000&z=15000");
    // 0.25 µm times 10 is 2.5, and "%.0f" prints 2 under round-half-to-even.
    row("half a tenth rounds to even as printf does", {"0", "0", "0.25"}, "f=m&x=0&y=0&z=2");
    // 214748.3647 as a float is 214748.359375, and that times 10000 is 2147483593.75, printed as
    // 2147483594.
    row("the fields narrow to floats first", {"0.00005", "214748.3647", "0"},
        "f=m&x=0&y=2147483594&z=0");
    // -0.00001 mm times 10000 is -0.1, which "%.0f" prints as "-0".
    row("a tiny negative keeps printf's minus", {"-0.00001", "0", "0"}, "f=m&x=-0&y=0&z=0");
}

void TestSessionMotion::moveSendsTheFieldsInTenthsOfMicrometres()
{
    QFETCH(QStringList, typed);
    QFETCH(QByteArray, move);
    QFETCH(bool, commaLocale);

    // The C library and the toolkit both write a decimal comma: the fields
    // are still read with a point.
    const LocaleRestorer restore;
    if (commaLocale) {
        // The object is static, so the search for a comma locale runs once for all rows.
        static const CommaLocale comma;
        if (comma.name().isEmpty())
            QSKIP("No C library locale with a decimal comma could be had here");
        QVERIFY(std::setlocale(LC_ALL, comma.name().constData()));
        // This confirms that the C library now writes a comma before the toolkit default is also
        // switched.
        QCOMPARE(std::localeconv()->decimal_point, ",");
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }

    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    // controlStates gives one character per motion control: all six are on before the click and
    // all are off right after it.
    QCOMPARE(controlStates(s), QByteArray("111111"));

    typeInto(s->xCoord, typed.at(0));
    typeInto(s->yCoord, typed.at(1));
    typeInto(s->zCoord, typed.at(2));
    // The requests are counted before the click, so value(sent) is the move itself.
    const int sent = int(f.controlRequests().size());
    // Seeding just before the click makes the move's auth token the first one that
    // tokensFrom(0x1234, 1) predicts.
    Auth::seedRandom(0x1234);
    clickMove(s);
    QCOMPARE(status(s), QStringLiteral("Moving scope..."));
    QCOMPARE(controlStates(s), QByteArray("000000"));

    QVERIFY(f.waitForCode("m"));
    const QByteArray request = f.controlRequests().value(sent);
    QCOMPARE(request, move + "&auth=" + d.tokensFrom(0x1234, 1).value(0));
    // tokenOf takes the auth value out of the request; the driver confirms that the server
    // accepted that token.
    QVERIFY(d.tokenAccepted(tokenOf(request)));

    // The server's '+' brings the frame that switches the controls on again.
    QTRY_COMPARE(status(s), QStringLiteral("Ready."));
    // framesRequested now includes the frame that the '+' reply asked for, so this waits for that
    // frame to be shown.
    QVERIFY(d.waitForFrame(d.framesRequested()));
    QTRY_COMPARE(controlStates(s), QByteArray("111111"));
}

void TestSessionMotion::controlsStayOffUntilTheFrameArrives()
{
    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    const int frames = d.framesRequested();
    // Holding frames back for 400 ms opens a gap in which the position has arrived but the frame
    // has not.
    d.frameDelayMs = 400;

    clickMove(s);
    // "p" is the frame request, and frames + 1 waits for the one that follows the move's reply.
    QVERIFY(f.waitForCode("p", frames + 1));
    // The position has arrived and the frame is on its way.
    QCOMPARE(status(s), QStringLiteral("Ready."));
    // No reply was queued for "m", so the fields show the opening position in the display format.
    QCOMPARE(fields(s), QStringLiteral("12.500 | 30.000 | 1200"));
    QCOMPARE(controlStates(s), QByteArray("000000"));
    QVERIFY(!d.showsFrame(frames + 1));

    QVERIFY(d.waitForFrame(frames + 1));
    QCOMPARE(controlStates(s), QByteArray("111111"));
}

void TestSessionMotion::positionReplies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<CoordinateTriple>("position");

    QTest::newRow("arrived") << QByteArray("+OK 125000 300000 15000\n") << "12.500 | 30.000 | 1500"
                             << triple(125000, 300000, 15000);
    // The fields round the display: 125004 shows as 12.500 mm and 15004 as 1500 µm, while the
    // stored position keeps the exact values.
    QTest::newRow("fields keep three decimals and whole micrometres")
        << QByteArray("+OK 125004 300000 15004\n") << "12.500 | 30.000 | 1500"
        << triple(125004, 300000, 15004);
    // Only the first byte is checked as the marker; the numbers are read from the fifth byte on,
    // so "-9\t" is skipped.
    QTest::newRow("bytes 2 to 4 are not read")
        << QByteArray("+-9\t250000 300000 15000") << "25.000 | 30.000 | 1500"
        << triple(250000, 300000, 15000);
    // Nothing follows the marker, so the old position stays, but the reply still counts as
    // arrival.
    QTest::newRow("a single '+' keeps the position")
        << QByteArray("+") << "12.500 | 30.000 | 1200" << kOpening;
    QTest::newRow("four bytes keep the position")
        << QByteArray("+OK ") << "12.500 | 30.000 | 1200" << kOpening;
    // Reading stops at "text", so only X changes; Y and Z keep the opening values.
    QTest::newRow("x then text: y and z keep theirs")
        << QByteArray("+OK 250000 text") << "25.000 | 30.000 | 1200"
        << triple(250000, 300000, 12000);
    // -5000.5 tenths is -0.50005 mm, shown as "-0.500"; 25 tenths is 2.5 µm, shown as "2".
    QTest::newRow("half a micrometre rounds to even")
        << QByteArray("+OK -5000.5 0.4 25") << "-0.500 | 0.000 | 2" << triple(-5000.5f, 0.4f, 25);
}

void TestSessionMotion::positionReplies()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, shown);
    QFETCH(CoordinateTriple, position);

    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    const Reported reported(s);
    const int frames = d.framesRequested();
    // This becomes the answer to the next "m" request, which the click below sends.
    d.queue("m", {reply(body)});

    // Typed text is replaced by the reported position.
    typeInto(s->xCoord, QStringLiteral("99"));
    typeInto(s->yCoord, QStringLiteral("98"));
    typeInto(s->zCoord, QStringLiteral("97"));
    clickMove(s);
    QTRY_COMPARE(status(s), QStringLiteral("Ready."));

    QCOMPARE(fields(s), shown);
    QCOMPARE(show(s->currentPosition()), show(position));
    // Exactly one position is reported for the single reply.
    QCOMPARE(reported.list, QList<QByteArray>{show(position)});
    // The current-position rectangle and the video window have it ...
    QCOMPARE(show(s->lowRes->currentPhysical()), show(position));
    QCOMPARE(show(s->sessionVideoWindow()->physical), show(position));
    // ... the close-up is centred on it and the destination circle put on it.
    QCOMPARE(show(s->highRes->location), show(position));
    QCOMPARE(show(s->lowRes->currentDestination()), show(position));
    // One frame, which switches the controls on.
    QVERIFY(d.waitForFrame(frames + 1));
    QCOMPARE(d.framesRequested(), frames + 1);
    QCOMPARE(controlStates(s), QByteArray("111111"));
    // The only "w" is the session's opening query; a '+' reply to the move starts no further
    // query.
    QCOMPARE(f.countOf("w"), 1);
}

void TestSessionMotion::movingRepliesAreFollowedUntilArrival()
{
    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    const Reported reported(s);
    const int frames = d.framesRequested();
    // A reply starting with '*' means the stage is still moving: each one is followed by a "w"
    // query, until a '+' reply ends the loop.
    d.queue("m", {reply("*OK 100000 200000 12000\n")});
    d.queue("w", {reply("*OK 110000 210000 12000\n"), reply("*OK 120000 220000 13000\n"),
                  reply("+OK 130000 230000 14000\n")});

    // What the window shows when each further query reaches the server.
    QStringList shownAtQuery;
    QList<QByteArray> rectangleAtQuery;
    QList<int> framesAtQuery;
    // This runs when each "w" reaches the server, so it records what the window made of the reply
    // just before that query.
    QObject::connect(&f.server, &TestServer::requestReceived, s, [&](const QByteArray &target) {
        if (SessionFixture::codeOf(target) != "w")
            return;
        shownAtQuery << fields(s);
        rectangleAtQuery << show(s->lowRes->currentPhysical());
        framesAtQuery << d.framesRequested();
    });

    const qsizetype sent = f.controlRequests().size();
    Auth::seedRandom(77);
    clickMove(s);
    QTRY_COMPARE(status(s), QStringLiteral("Ready."));
    QVERIFY(d.waitForFrame(frames + 1));

    // Each snapshot shows the previous reply, starting with the move's reply; Z is in micrometres,
    // so 12000 shows as 1200.
    QCOMPARE(shownAtQuery, (QStringList{"10.000 | 20.000 | 1200", "11.000 | 21.000 | 1200",
                                        "12.000 | 22.000 | 1300"}));
    QCOMPARE(rectangleAtQuery, (QList<QByteArray>{show(triple(100000, 200000, 12000)),
                                                  show(triple(110000, 210000, 12000)),
                                                  show(triple(120000, 220000, 13000))}));
    // No frame is requested while the stage is still moving; the only frame comes after the '+'
    // reply.
    QCOMPARE(framesAtQuery, (QList<int>{frames, frames, frames}));
    QCOMPARE(fields(s), QStringLiteral("13.000 | 23.000 | 1400"));
    // Four reports: the move's reply plus the three "w" replies.
    QCOMPARE(reported.list.size(), 4);
    QCOMPARE(show(s->highRes->location), show(triple(130000, 230000, 14000)));

    // The move, three further queries, then the one frame; each request with
    // the next token.
    const QList<QByteArray> after = f.controlRequests().mid(sent);
    // Four tokens cover the move and the three queries; the frame request carries none.
    const QList<QByteArray> tokens = d.tokensFrom(77, 4);
    QCOMPARE(after.size(), 5);
    // Nothing was typed, so the move sends the opening position that the fields still show.
    QVERIFY(after.at(0).startsWith("f=m&x=125000&y=300000&z=12000&auth="));
    QCOMPARE(tokenOf(after.at(0)), tokens.at(0));
    for (int i = 1; i <= 3; ++i)
        QCOMPARE(after.at(i), "f=w&auth=" + tokens.at(i));
    QCOMPARE(after.at(4), QByteArray("f=p&ps=1"));
    QCOMPARE(d.framesRequested(), frames + 1);
    QCOMPARE(controlStates(s), QByteArray("111111"));
}

void TestSessionMotion::badAnswerLeavesTheWindowStuck_data()
{
    QTest::addColumn<TestServer::Reply>("answer");
    QTest::addColumn<QString>("line");

    const auto invalid = [](const char *name, const QByteArray &body) {
        // Each body here either is empty or has a first byte that is not an accepted marker: '-',
        // a blank, or a zero byte.
        QTest::newRow(name) << reply(body) << kInvalid;
    };
    invalid("minus", "-OK 1 2 3\n");
    invalid("empty body", QByteArray());
    invalid("blank before the plus", " +OK 1 2 3\n");
    invalid("zero byte first", QByteArray("\0+OK 1 2 3\n", 11));

    // An error status or a connection cut off mid-body gives the malfunction line, even when the
    // body would have been valid.
    QTest::newRow("status 500") << TestServer::Reply::text("+OK 1 2 3\n", 500) << kMalfunction;
    QTest::newRow("status 404") << TestServer::Reply::text("+OK 1 2 3\n", 404) << kMalfunction;
    TestServer::Reply dropped = reply("+OK 100000 200000 3000 and more\n");
    dropped.fault = TestServer::Reply::DropMidBody;
    QTest::newRow("connection dropped mid body") << dropped << kMalfunction;
}

void TestSessionMotion::badAnswerLeavesTheWindowStuck()
{
    QFETCH(TestServer::Reply, answer);
    QFETCH(QString, line);

    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    const Reported reported(s);
    const int frames = d.framesRequested();
    d.queue("m", {answer});

    typeInto(s->xCoord, QStringLiteral("12.5"));
    clickMove(s);
    QTRY_COMPARE(infoCount(s, line), 1);
    // A short wait gives any retry or second report time to appear before the counts are checked.
    QTest::qWait(100);

    // One line, nothing retried, and the window stays as the move left it.
    QCOMPARE(infoCount(s, kInvalid) + infoCount(s, kMalfunction), 1);
    QCOMPARE(controlStates(s), QByteArray("000000"));
    QCOMPARE(status(s), QStringLiteral("Moving scope..."));
    // The typed "12.5" is not reformatted, because no position was taken from the bad answer.
    QCOMPARE(fields(s), QStringLiteral("12.5 | 30.000 | 1200"));
    QCOMPARE(show(s->currentPosition()), show(kOpening));
    QVERIFY(reported.list.isEmpty());
    // No query follows the failure; the single "w" is the opening one.
    QCOMPARE(f.countOf("w"), 1);
    QCOMPARE(d.framesRequested(), frames);
}

void TestSessionMotion::moveWhileTheFirstQueryRuns()
{
    SessionFixture f;
    SessionDriver d(f);
    // The session's first position query is answered late, at a place the
    // client never reads.
    TestServer::Reply late = reply("+OK 10000 10000 10000\n");
    // The 800 ms delay keeps the opening query unanswered while Move is clicked.
    late.delayMs = 800;
    d.queue("w", {late});
    d.queue("m", {reply("+OK 125000 300000 15000\n")});
    Session *s = f.begin();
    QVERIFY(f.waitForCode("w"));
    QElapsedTimer sinceQuery;
    sinceQuery.start();
    // The first frame is shown even though the opening query has not been answered.
    QVERIFY(d.waitForFrame(1));
    // The form starts with the controls on.
    QCOMPARE(controlStates(s), QByteArray("111111"));

    typeInto(s->xCoord, QStringLiteral("12.5"));
    typeInto(s->yCoord, QStringLiteral("30"));
    typeInto(s->zCoord, QStringLiteral("1500"));
    clickMove(s);
    // The running query is abandoned and reported at once.
    QCOMPARE(infoCount(s, kMalfunction), 1);
    QCOMPARE(status(s), QStringLiteral("Moving scope..."));

    QVERIFY(f.waitForCode("m"));
    // The reply may already have been answered with a frame request by now.
    const QList<QByteArray> sent = f.controlRequests();
    // The move is found by its prefix instead of by its index, because a frame request may already
    // follow it.
    const auto move = std::find_if(sent.cbegin(), sent.cend(),
                                   [](const QByteArray &r) { return r.startsWith("f=m&"); });
    QVERIFY(move != sent.cend());
    QVERIFY(move->startsWith("f=m&x=125000&y=300000&z=15000&auth="));
    QTRY_COMPARE(status(s), QStringLiteral("Ready."));
    QCOMPARE(fields(s), QStringLiteral("12.500 | 30.000 | 1500"));
    QVERIFY(d.waitForFrame(2));
    QCOMPARE(controlStates(s), QByteArray("111111"));

    // The late answer to the abandoned query changes nothing.
    QTest::qWait(qMax<int>(0, 900 - int(sinceQuery.elapsed())));
    QCOMPARE(infoCount(s, kMalfunction), 1);
    QCOMPARE(fields(s), QStringLiteral("12.500 | 30.000 | 1500"));
    QCOMPARE(show(s->currentPosition()), show(triple(125000, 300000, 15000)));
    QCOMPARE(f.countOf("w"), 1);
}

void TestSessionMotion::autofocus_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("code");
    // "Quick" sends "a" and "Accurate" sends "r"; each shows its own status text while it runs.
    QTest::newRow("Quick") << "AFButton"
                           << "Performing Autofocus..." << QByteArray("a");
    QTest::newRow("Accurate") << "slowFocusButton"
                              << "This more accurate autofocus may take a while; please be patient."
                              << QByteArray("r");
}

void TestSessionMotion::autofocus()
{
    QFETCH(QString, button);
    QFETCH(QString, text);
    QFETCH(QByteArray, code);

    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    const int frames = d.framesRequested();
    // The '*' answer to the autofocus triggers one "w" query, and its '+' answer ends the loop
    // with Z at 13000, shown as 1300.
    d.queue(code, {reply("*OK 125000 300000 12500\n")});
    d.queue("w", {reply("+OK 125000 300000 13000\n")});

    auto *pushButton = s->findChild<QPushButton *>(button);
    QVERIFY(pushButton);
    const qsizetype sent = f.controlRequests().size();
    Auth::seedRandom(4242);
    QTest::mouseClick(pushButton, Qt::LeftButton);
    QCOMPARE(status(s), text);
    QCOMPARE(controlStates(s), QByteArray("000000"));

    QTRY_COMPARE(status(s), QStringLiteral("Ready."));
    const QList<QByteArray> tokens = d.tokensFrom(4242, 2);
    const QList<QByteArray> after = f.controlRequests().mid(sent);
    QCOMPARE(after.value(0), "f=" + code + "&auth=" + tokens.at(0));
    QCOMPARE(after.value(1), "f=w&auth=" + tokens.at(1));
    QVERIFY(d.tokenAccepted(tokens.at(0)));
    QCOMPARE(fields(s), QStringLiteral("12.500 | 30.000 | 1300"));
    QVERIFY(d.waitForFrame(frames + 1));
    QCOMPARE(controlStates(s), QByteArray("111111"));
}

void TestSessionMotion::pickOnTheWholeSlideFillsTheFields()
{
    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    const qsizetype sent = f.controlRequests().size();
    typeInto(s->zCoord, QStringLiteral("777"));

    const QPoint at(100, 60);
    // The physical point is computed before the press, from the same mapping the preview uses.
    const CoordinateTriple picked = s->lowRes->screenToPhysical(at);
    pressAt(s->lowRes, at);
    checkPicked(s, picked);
    // A failed QCOMPARE returns only from checkPicked, so the test has to stop here itself.
    if (QTest::currentTestFailed())
        return;
    // The current position is untouched.
    QCOMPARE(show(s->lowRes->currentPhysical()), show(kOpening));

    // Dragging on the preview picks all the way.
    const QPoint to(140, 90);
    const CoordinateTriple dragged = s->lowRes->screenToPhysical(to);
    // This is a move with the left button held, not a new press, so the preview treats it as a
    // drag.
    sendMouse(s->lowRes, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    checkPicked(s, dragged);
    if (QTest::currentTestFailed())
        return;

    // A pick only fills the fields: nothing goes to the server.
    QTest::qWait(50);
    QCOMPARE(f.controlRequests().size(), sent);
}

void TestSessionMotion::dragOnTheCloseUpMovesTheDestination()
{
    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    const qsizetype sent = f.controlRequests().size();
    typeInto(s->zCoord, QStringLiteral("777"));

    const QPoint press(100, 100);
    // The close-up's centre on screen is taken before the drag, because the drag moves its
    // location.
    const QPoint centre = s->highRes->physicalToScreen(s->highRes->location);
    sendMouse(s->highRes, QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
    sendMouse(s->highRes, QEvent::MouseMove, QPoint(110, 105), Qt::NoButton, Qt::LeftButton);
    sendMouse(s->highRes, QEvent::MouseButtonRelease, QPoint(110, 105), Qt::LeftButton,
              Qt::NoButton);

    // Twice the mouse's way from the press.
    checkPicked(s, s->highRes->screenToPhysical(centre + QPoint(20, 10)));
    if (QTest::currentTestFailed())
        return;
    QTest::qWait(50);
    QCOMPARE(f.controlRequests().size(), sent);
}

void TestSessionMotion::destinationWithZ_data()
{
    QTest::addColumn<CoordinateTriple>("destination");
    QTest::addColumn<QString>("shown");
    QTest::newRow("z 15000 is written")
        << triple(125000, 300000, 15000) << "12.5000 | 30.0000 | 1500.0000";
    // X and Y are always written with four decimals; Z is written only when it is above the
    // threshold.
    QTest::newRow("z 0 keeps the field") << triple(125000, 300000, 0) << "12.5000 | 30.0000 | 777";
    QTest::newRow("z at the threshold keeps the field")
        << triple(1, 2, 0.00001f) << "0.0001 | 0.0002 | 777";
    // 0.0001 tenths is 0.00001 µm, which passes the threshold but prints as "0.0000".
    QTest::newRow("z just above it is written")
        << triple(1, 2, 0.0001f) << "0.0001 | 0.0002 | 0.0000";
    QTest::newRow("negative z keeps the field")
        << triple(-125000, 300000, -15000) << "-12.5000 | 30.0000 | 777";
}

void TestSessionMotion::destinationWithZ()
{
    QFETCH(CoordinateTriple, destination);
    QFETCH(QString, shown);

    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    typeInto(s->zCoord, QStringLiteral("777"));
    s->changeDestination(destination);
    QCOMPARE(fields(s), shown);
}

void TestSessionMotion::showCurrentPosition()
{
    SessionFixture f;
    SessionDriver d(f);
    Session *s = d.beginSettled();
    QVERIFY(s);
    // Somewhere else on both previews and in the fields.
    pressAt(s->lowRes, QPoint(30, 40));
    typeInto(s->zCoord, QStringLiteral("5"));
    QVERIFY(show(s->highRes->location) != show(kOpening));
    const qsizetype sent = f.controlRequests().size();

    // The fields go back to the three-decimal display, and both previews go back to the current
    // position; no request is sent.
    QTest::mouseClick(s->showCurrentPosition, Qt::LeftButton);
    QCOMPARE(fields(s), QStringLiteral("12.500 | 30.000 | 1200"));
    QCOMPARE(show(s->highRes->location), show(kOpening));
    QCOMPARE(show(s->lowRes->currentDestination()), show(kOpening));
    QCOMPARE(controlStates(s), QByteArray("111111"));
    QTest::qWait(50);
    QCOMPARE(f.controlRequests().size(), sent);
}

void TestSessionMotion::framesAfterExpiryLeaveTheControlsOff()
{
    SessionFixture f;
    SessionDriver d(f);
    // The "t" answer of 1 gives the session a countdown that ends at its next tick.
    f.replies.insert("t", TestServer::Reply::text("1\n"));
    // The catcher is set up before the session starts, so it records the "Time Expired" box.
    ModalCatcher catcher;
    Session *s = d.beginSettled();
    QVERIFY(s);
    QTRY_VERIFY(s->isCountdownRunning());
    // The count of 1 runs out at the next tick.
    if (!s->hasExpired())
        s->tickme();
    QVERIFY(catcher.waitForBoxes(1));
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes.at(0).caption, QStringLiteral("Time Expired"));
    QVERIFY(s->hasExpired());
    QCOMPARE(controlStates(s), QByteArray("000000"));

    // A position reply still arrives and still fetches a frame ...
    const int frames = d.framesRequested();
    // queryCoords is called directly because the Move controls are off after expiry.
    s->queryCoords();
    QVERIFY(d.waitForFrame(frames + 1));
    QCOMPARE(status(s), QStringLiteral("Ready."));
    // ... and so does a change of format; neither switches the controls on.
    s->changeVideoFormat(2);
    QVERIFY(d.waitForFrame(frames + 2));
    QCOMPARE(controlStates(s), QByteArray("000000"));
    QVERIFY(!s->sessionVideoWindow()->videoResComboBox->isEnabled());
    // Neither frame raises a second "Time Expired" box.
    QCOMPARE(catcher.boxes.size(), 1);
}

TAVRO_TEST_MAIN(TestSessionMotion)
#include "tst_sessionmotion.moc"
