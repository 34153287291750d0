// The session hand-over: "Control Scope" in the scope browser asks for a
// session ticket; a grant opens the control window and removes the browser.
#include "browsertesting.h"
#include "modalcatcher.h"
#include "net/authmix.h"
#include "net/clock.h"
#include "sessiontesting.h"
#include "testmain.h"
#include "views/videowindow.h"

#include <QMessageBox>
#include <QPointer>
#include <QUrlQuery>
#include <memory>

namespace {

const qint64 T = 1800000000; // a fixed "now" for the browser's clock
const QByteArray kList = "Welcome\n$Scope A\nText A^\nslide1\ns2\n^\n#Scope B\nText B^\ns3\n^\n";
const QByteArray kScopeA = "/cgi-bin/rcgate?l=jdoe&s=Scope%20A&";

} // namespace

class TestHandOver : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void grantOpensTheControlWindow_data();
    void grantOpensTheControlWindow();
    void grantIsForTheSelectionWhenItArrives();
    void grantWithoutSelectionOpensNothing();
    void refusals_data();
    void refusals();
    void afterARefusalTheSelectionIsNotDescribed();
    void grantWhileABoxOfTheBrowserIsOpen_data();
    void grantWhileABoxOfTheBrowserIsOpen();

private:
    // A browser signed in to the fixture's server, "Scope A" selected and its
    // control time open, so that "Control Scope" can be pressed, and the
    // control time of "Scope B" known.
    ScopeBrowser *readyBrowser();
    // Requests of the browser or the session with this f= code.
    int requests(const QByteArray &code) const;

    std::unique_ptr<SessionFixture> f;
    std::unique_ptr<ModalCatcher> boxes;
};

void TestHandOver::init()
{
    Clock::setNowForTesting(T);
    f = std::make_unique<SessionFixture>();
    // The fixture answers the browser's requests as well, by their f= code;
    // both microscopes hold control time from a minute ago for ten minutes.
    f->replies.insert("checkauth", TestServer::Reply::text("+"));
    f->replies.insert("i", TestServer::Reply::text(kList));
    f->replies.insert("cwt", TestServer::Reply::text("-60 600"));
    f->replies.insert("ticket", TestServer::Reply::text("+OK 1f"));
    boxes = std::make_unique<ModalCatcher>();
}

void TestHandOver::cleanup()
{
    boxes.reset();
    deleteSessionWindows();
    f.reset();
    Clock::setNowForTesting(-1);
}

ScopeBrowser *TestHandOver::readyBrowser()
{
    ScopeBrowser *b = openBrowser(f->server.host());
    // Ready once the control time of every microscope is known.
    const auto known = [b] {
        const QList<ScopeTime> &times = b->scopeTimeList();
        return times.size() == 2 && times[0].start != -1 && times[1].start != -1 &&
               b->beginButton->isEnabled();
    };
    if (!signIn(b) || !QTest::qWaitFor(known, kDeadlineMs))
        return nullptr;
    return b;
}

int TestHandOver::requests(const QByteArray &code) const
{
    int n = 0;
    for (const QByteArray &t : f->server.targets())
        n += SessionFixture::codeOf(t) == code;
    return n;
}

// ---------------------------------------------------------------------------

void TestHandOver::grantOpensTheControlWindow_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<quint32>("ticket");
    QTest::newRow("blank before the ticket") << QByteArray("+OK 1f") << 31u;
    QTest::newRow("ticket from the fourth byte") << QByteArray("+OK1f") << 31u;
    QTest::newRow("line feed after the ticket") << QByteArray("+OK 1f\n") << 31u;
    QTest::newRow("capital digits") << QByteArray("+OK 1F") << 31u;
    QTest::newRow("largest ticket") << QByteArray("+OK ffffffff") << 0xffffffffu;
}

void TestHandOver::grantOpensTheControlWindow()
{
    QFETCH(QByteArray, reply);
    QFETCH(quint32, ticket);
    f->replies["ticket"] = TestServer::Reply::text(reply);
    QPointer<ScopeBrowser> b = readyBrowser();
    QVERIFY(b);
    QVERIFY(openSessions().isEmpty());

    QTest::mouseClick(b->beginButton, Qt::LeftButton);
    QTRY_COMPARE(openSessions().size(), 1);
    QTRY_VERIFY(b.isNull()); // removed once control is back in the event loop
    QVERIFY(boxes->boxes.isEmpty());

    Session *s = openSessions().first();
    QVERIFY(s->isVisible());
    QVERIFY(!s->parentWidget());
    QVERIFY(s->sessionVideoWindow() && s->sessionVideoWindow()->isVisible());
    const QString host = f->server.host();
    QCOMPARE(s->windowTitle(), "Tavro: Controlling Scope A at <" + host + ">");
    const SessionInfo &info = s->sessionInfo();
    QCOMPARE(info.host, host);
    QCOMPARE(info.scope.name, QStringLiteral("Scope A"));
    QCOMPARE(info.scope.description, QStringLiteral("Text A"));
    QCOMPARE(info.scope.slides, QStringList({"slide1", "s2"}));
    QVERIFY(info.scope.reservable);
    QCOMPARE(info.login, QStringLiteral("jdoe"));
    QCOMPARE(info.password, QStringLiteral("secret"));
    QCOMPARE(info.ticket, ticket);
    QCOMPARE(info.queryPrefix, QString::fromLatin1(kScopeA));

    QList<QByteArray> tickets;
    for (const QByteArray &t : f->server.targets())
        if (SessionFixture::codeOf(t) == "ticket")
            tickets << t;
    QCOMPARE(tickets, QList<QByteArray>{"/cgi-bin/rcgate?f=ticket&s=Scope%20A&l=jdoe"});

    // The session begins: its opening requests go out on its own prefix, and
    // the server, knowing the password and the ticket, accepts its tokens.
    QVERIFY(f->waitForCode("w"));
    QVERIFY(f->waitForCode("d") && f->waitForCode("t") && f->waitForCode("p"));
    QByteArray position;
    for (const QByteArray &t : f->server.targets())
        if (t.startsWith(kScopeA + "f=w&auth="))
            position = t;
    QVERIFY2(!position.isEmpty(), f->server.targets().join(' ').constData());
    Auth serverSide;
    serverSide.setKey(QStringLiteral("secret"));
    const quint32 token = position.mid(position.indexOf("auth=") + 5).toUInt(nullptr, 16);
    QVERIFY(AuthMix::isMixed(serverSide.unscramble(token) ^ serverSide.unscramble(ticket)));
    QTRY_COMPARE(s->xCoord->text(), QStringLiteral("12.500"));
}

// The user picked another microscope, and pressed "Control Scope" again,
// while the ticket was on its way.
void TestHandOver::grantIsForTheSelectionWhenItArrives()
{
    f->replies["ticket"] = TestServer::Reply::delayed("+OK 1f", 300);
    QPointer<ScopeBrowser> b = readyBrowser();
    QVERIFY(b);
    QTest::mouseClick(b->beginButton, Qt::LeftButton);
    QTRY_COMPARE(requests("ticket"), 1);
    clickScope(b, 1);
    QCOMPARE(b->scopeListBox->currentRow(), 1);
    // A second press while the ticket is out is dropped.
    QVERIFY(b->beginButton->isEnabled());
    QTest::mouseClick(b->beginButton, Qt::LeftButton);

    QTRY_COMPARE(openSessions().size(), 1);
    QTRY_VERIFY(b.isNull());
    QTest::qWait(50);
    QCOMPARE(openSessions().size(), 1);
    QCOMPARE(requests("ticket"), 1);
    Session *s = openSessions().first();
    QCOMPARE(s->sessionInfo().scope.name, QStringLiteral("Scope B"));
    QCOMPARE(s->sessionInfo().queryPrefix, QStringLiteral("/cgi-bin/rcgate?l=jdoe&s=Scope%20B&"));
    QCOMPARE(s->windowTitle(), "Tavro: Controlling Scope B at <" + f->server.host() + ">");
    QVERIFY(f->server.targets().contains("/cgi-bin/rcgate?f=ticket&s=Scope%20A&l=jdoe"));
    QTRY_VERIFY(f->server.targets().contains("/small_slides/s3"));
}

// "Refresh" emptied the list while the ticket was on its way: there is no
// microscope to control, so nothing opens and the browser stays.
void TestHandOver::grantWithoutSelectionOpensNothing()
{
    f->replies["ticket"] = TestServer::Reply::delayed("+OK 1f", 200);
    QPointer<ScopeBrowser> b = readyBrowser();
    QVERIFY(b);
    f->replies["i"] = TestServer::Reply::delayed(kList, 700);
    QTest::mouseClick(b->beginButton, Qt::LeftButton);
    QTRY_COMPARE(requests("ticket"), 1);
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QCOMPARE(b->scopeListBox->count(), 0);

    QTRY_COMPARE(b->scopeListBox->count(), 2); // the ticket came long before
    QTest::qWait(20);
    QVERIFY(b);
    QVERIFY(b->isVisible());
    QVERIFY(openSessions().isEmpty());
    QVERIFY(boxes->boxes.isEmpty());
}

void TestHandOver::refusals_data()
{
    QTest::addColumn<TestServer::Reply>("reply");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("debugLine"); // empty: none expected

    const QString failure = "Connection Failure";
    const QString failureText =
        "Error connecting to the Velora server. Please contact the server administrator";
    auto text = [](const QByteArray &body) { return TestServer::Reply::text(body); };

    QTest::newRow("not authorized")
        << text("-NO_AUTHORIZATION") << "Authorization Failed"
        << "The server rejected the username and password pair you supplied." << QByteArray();
    QTest::newRow("not scheduled")
        << text("-UNSCHEDULED") << "User Not Scheduled on Scope \"Scope A\""
        << "The server reported that you were not scheduled for access at this time."
        << QByteArray();
    // The refusals are compared with the whole reply.
    QTest::newRow("not authorized, line feed")
        << text("-NO_AUTHORIZATION\n") << failure << failureText
        << QByteArray("Reply string was -NO_AUTHORIZATION\n");
    QTest::newRow("not scheduled, line feed") << text("-UNSCHEDULED\n") << failure << failureText
                                              << QByteArray("Reply string was -UNSCHEDULED\n");
    QTest::newRow("grant without a ticket")
        << text("+OK") << failure << failureText << QByteArray("Reply string was +OK");
    QTest::newRow("grant without hexadecimal digits")
        << text("+OK zz") << failure << failureText << QByteArray("Reply string was +OK zz");
    QTest::newRow("text up to a zero byte")
        << text(QByteArray("-UNSCHEDULED\0x", 14)) << "User Not Scheduled on Scope \"Scope A\""
        << "The server reported that you were not scheduled for access at this time."
        << QByteArray();
    QTest::newRow("empty reply") << text("") << failure << failureText
                                 << QByteArray("Reply string was ");
    QTest::newRow("failed transfer")
        << TestServer::Reply::text("oops", 500) << failure
        << "Error connecting to the Velora server.\nPlease contact the server administrator. "
           "(file scpbrwsr)"
        << QByteArray();
}

void TestHandOver::refusals()
{
    QFETCH(TestServer::Reply, reply);
    QFETCH(QString, caption);
    QFETCH(QString, text);
    QFETCH(QByteArray, debugLine);
    f->replies["ticket"] = reply;
    QPointer<ScopeBrowser> b = readyBrowser();
    QVERIFY(b);
    if (!debugLine.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, debugLine.constData());

    QTest::mouseClick(b->beginButton, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, caption);
    QCOMPARE(boxes->boxes[0].text, text);
    QCOMPARE(boxes->boxes[0].icon, int(QMessageBox::Warning));
    QCOMPARE(boxes->boxes[0].buttons, QStringList{"OK"});

    // The browser stays and can ask again.
    QTest::qWait(20);
    QVERIFY(b);
    QVERIFY(b->isVisible());
    QVERIFY(openSessions().isEmpty());
    QVERIFY(b->beginButton->isEnabled());
    f->replies["ticket"] = TestServer::Reply::text("+OK 1f");
    QTest::mouseClick(b->beginButton, Qt::LeftButton);
    QTRY_COMPARE(openSessions().size(), 1);
    QTRY_VERIFY(b.isNull());
    QCOMPARE(requests("ticket"), 2);
}

// While the ticket was out, selecting another microscope does not describe it
// until the next list load.
void TestHandOver::afterARefusalTheSelectionIsNotDescribed()
{
    f->replies["ticket"] = TestServer::Reply::text("-NO_AUTHORIZATION");
    QPointer<ScopeBrowser> b = readyBrowser();
    QVERIFY(b);
    QCOMPARE(b->descriptionBox->toPlainText(), QStringLiteral("Text A"));
    QTest::mouseClick(b->beginButton, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QStringLiteral("Authorization Failed"));

    clickScope(b, 1);
    QCOMPARE(b->scopeListBox->currentRow(), 1);
    QCOMPARE(b->descriptionBox->toPlainText(), QStringLiteral("Text A"));
    QCOMPARE(b->slideList->count(), 2);
    QCOMPARE(b->slideList->item(0)->text(), QStringLiteral("slide1"));

    QTest::mouseClick(b->connectToServer, Qt::LeftButton); // "Refresh"
    QTRY_COMPARE(b->descriptionBox->toPlainText(), QStringLiteral("Text B"));
    QCOMPARE(b->slideList->count(), 1);
    QCOMPARE(b->slideList->item(0)->text(), QStringLiteral("s3"));
}

// A grant that arrives while a box of the browser waits for the user opens the
// control window at once; the browser goes only when the box is closed, and
// the slot that opened the box finishes on a whole browser.
void TestHandOver::grantWhileABoxOfTheBrowserIsOpen_data()
{
    QTest::addColumn<QString>("caption");
    QTest::newRow("control time opens") << "Control Message";
    QTest::newRow("reserve now") << "Success!";
}

void TestHandOver::grantWhileABoxOfTheBrowserIsOpen()
{
    QFETCH(QString, caption);
    const bool fromClock = caption == QLatin1String("Control Message");
    // Scope B's control time opens in two minutes (its "Control Message").
    f->server.setReply("/cgi-bin/rcgate?f=cwt&l=jdoe&s=Scope%20B", QByteArray("120 600"));
    Auth serverSide;
    serverSide.setKey(QStringLiteral("secret"));
    f->replies.insert("sticket", TestServer::Reply::text(
                                     "+OK " + QByteArray::number(serverSide.scramble(77), 16)));
    f->replies.insert("schdnow", TestServer::Reply::text("+OK 600 0"));
    f->replies["ticket"] = TestServer::Reply::delayed("+OK 1f", fromClock ? 200 : 700);

    QPointer<ScopeBrowser> b = readyBrowser();
    QVERIFY(b);
    QTRY_COMPARE(requests("cwt"), 2);
    QTRY_COMPARE(b->scopeTimeList().value(1).start, int(T) + 120);

    bool sessionBeforeBox = true;
    bool sessionWhileOpen = false;
    bool browserWhileOpen = false;
    boxes->onBox = [&](const ModalCatcher::Box &) {
        sessionBeforeBox = !openSessions().isEmpty();
        sessionWhileOpen = QTest::qWaitFor([] { return !openSessions().isEmpty(); }, kDeadlineMs);
        QTest::qWait(50); // deferred deletions of this nested loop run here
        browserWhileOpen = !b.isNull();
    };

    QTest::mouseClick(b->beginButton, Qt::LeftButton);
    QTRY_COMPARE(requests("ticket"), 1);
    if (fromClock) {
        Clock::setNowForTesting(T + 120);
        b->tickTock(); // returns when the box has been closed
    } else {
        QTest::mouseClick(b->reserveButton, Qt::LeftButton);
    }
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, caption);
    QVERIFY(!sessionBeforeBox);
    QVERIFY(sessionWhileOpen);
    QVERIFY(browserWhileOpen);

    QTRY_VERIFY(b.isNull());
    QCOMPARE(openSessions().size(), 1);
    Session *s = openSessions().first();
    QVERIFY(s->isVisible());
    QCOMPARE(s->sessionInfo().scope.name, QStringLiteral("Scope A"));
    QCOMPARE(s->sessionInfo().ticket, 31u);
    QTRY_COMPARE(s->xCoord->text(), QStringLiteral("12.500"));
    QCOMPARE(boxes->boxes.size(), 1);
}

TAVRO_TEST_MAIN(TestHandOver)
#include "tst_handover.moc"
