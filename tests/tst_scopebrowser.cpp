/*
 * Drives the scope browser dialog end to end against a local TestServer: each test opens the
 * window, fills in fields, clicks like a user and then checks widgets, the server's request log
 * and the message boxes that ModalCatcher records. init installs one handler for the gateway path
 * that answers by the request's f= value from byCode; f=cwt queries fall back to a per-microscope
 * reply from cwtByScope, or "*" when none is set. Tests change replies with answer, or with
 * setReply for one exact target, before or during a flow. The clock is pinned to T, so
 * control-time windows are stepped by moving the time and calling tickTock directly instead of
 * waiting on the browser's own timer.
 */
#include "browser/scopebrowser.h"
#include "modalcatcher.h"
#include "net/authmix.h"
#include "net/clock.h"
#include "tavro_config.h"
#include "testmain.h"
#include "testserver.h"

#include <QMessageBox>
#include <QUrlQuery>
#include <memory>

namespace {

// A banner line, then two microscopes: Scope A with slides s1 and s2, and Scope B with slide s3.
// The tests expect A to be reservable and B not.
const QByteArray kExampleList = "Welcome\n$Scope A\nText A^\ns1\ns2\n^\n#Scope B\nText B^\ns3\n^\n";
// Times in replies are offsets from T, so "-60 600" means a window from T-60 to T+540.
const qint64 T = 1800000000; // a fixed "now" for the clock
// Appended to the sign-in messages shown before the first list has loaded; the later messages omit
// it.
const QString kHint = "\n\nTo sign up for a free account, please visit the\nVelora website at " +
                      QString::fromUtf8(serviceWebAddress);

QString queryValue(const QByteArray &target, const char *name)
{
    // A target with no '?' yields an empty query, so every lookup returns an empty string.
    const int q = target.indexOf('?');
    const QUrlQuery query(QString::fromLatin1(q < 0 ? QByteArray() : target.mid(q + 1)));
    // FullyDecoded turns %20 and %26 back into a space and '&', so values compare as the user
    // typed them.
    return query.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
}

} // namespace

class TestScopeBrowser : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startState();
    void returnInAFieldPressesConnect_data();
    void returnInAFieldPressesConnect();
    void signInLoadsTheList();
    void loginMessages_data();
    void loginMessages();
    void rejectedSignIn_data();
    void rejectedSignIn();
    void connectionFailures();
    void twoQuickClicksSendOneRequest();
    void loginIsEncodedAndPasswordNeverSent();
    void refreshKeepsTheSelection();
    void refreshWithAVanishedSelection();
    void droppedRefreshKeepsTheSelection_data();
    void droppedRefreshKeepsTheSelection();
    void controlScopeFollowsTheLoadedSelection_data();
    void controlScopeFollowsTheLoadedSelection();

    void controlWindowReplies_data();
    void controlWindowReplies();
    void controlTimeCloses();
    void controlTimeOpensWithMessage();
    void skippedSecondStillOpens();
    void closedBrowserStaysQuiet_data();
    void closedBrowserStaysQuiet();
    void tickSpans_data();
    void tickSpans();
    void duplicateNamesMakeOneEntry();
    void emptyFirstListSendsNoQueries();

    void reserveNowGranted_data();
    void reserveNowGranted();
    void reserveNowRefused();
    void sticketRefused();
    void reserveTwoQuickClicks();
    void reserveNowKeepsTheClickedMicroscope();
    void grantDuringAReloadIsKept();

private:
    // Replies by request code (the f= value); f=cwt replies by microscope.
    void answer(const QByteArray &code, const TestServer::Reply &reply) { byCode[code] = reply; }
    // Shorthand for a 200 reply carrying the given text body.
    void answer(const QByteArray &code, const QByteArray &body)
    {
        byCode[code] = TestServer::Reply::text(body);
    }
    // Counts only requests already logged, so callers use QTRY_COMPARE while requests may still be
    // on their way.
    int count(const QString &code) const;
    // Keeps the logged targets whose f= value matches, in the order the server received them.
    QList<QByteArray> targets(const QString &code) const;
    std::unique_ptr<ScopeBrowser> open();
    void signIn(ScopeBrowser &b);
    // f=sticket answered with a seed that the server made for the password "secret".
    void grantSeeds();

    std::unique_ptr<TestServer> server;
    std::unique_ptr<ModalCatcher> boxes;
    // Keyed by the f= value; one entry serves every request with that code until it is replaced.
    QHash<QByteArray, TestServer::Reply> byCode;
    // Per-microscope f=cwt replies, looked up by the decoded s= value.
    QHash<QString, QByteArray> cwtByScope;
    // The seed that grantSeeds and reserveNowGranted send back for f=sticket; the token checks in
    // those tests depend on it.
    quint32 sticketSeed = 0x1234abcd;
};

void TestScopeBrowser::init()
{
    // Pinned before any widget exists, so every reading of the clock in the test starts at T.
    Clock::setNowForTesting(T);
    server = std::make_unique<TestServer>();
    boxes = std::make_unique<ModalCatcher>();
    byCode.clear();
    cwtByScope.clear();
    // By default the sign-in check succeeds and the example list is served.
    answer("checkauth", "+");
    answer("i", kExampleList);
    server->setHandler("/cgi-bin/rcgate", [this](const TestServer::Request &r) {
        const QByteArray code = queryValue(r.target, "f").toLatin1();
        // A "cwt" entry in byCode overrides the per-microscope replies; a microscope with no entry
        // gets "*", meaning no control time.
        if (code == "cwt" && !byCode.contains("cwt"))
            return TestServer::Reply::text(cwtByScope.value(queryValue(r.target, "s"), "*"));
        // Any code without a reply gets "-UNKNOWN".
        return byCode.value(code, TestServer::Reply::text("-UNKNOWN"));
    });
}

void TestScopeBrowser::cleanup()
{
    boxes.reset();
    server.reset();
    // Clears the pinned time; init pins it again for the next test.
    Clock::setNowForTesting(-1);
}

int TestScopeBrowser::count(const QString &code) const
{
    return int(targets(code).size());
}

QList<QByteArray> TestScopeBrowser::targets(const QString &code) const
{
    QList<QByteArray> out;
    for (const QByteArray &t : server->targets())
        if (queryValue(t, "f") == code)
            out << t;
    return out;
}

// The browser is pointed at the test server and shown, but the caller still owns it through the
// returned pointer.
std::unique_ptr<ScopeBrowser> TestScopeBrowser::open()
{
    auto b = std::make_unique<ScopeBrowser>();
    b->hostName->setText(server->host());
    b->show();
    return b;
}

// Waits for the button to read "Refresh", which it does only after the list has arrived, so
// callers can check the list at once.
void TestScopeBrowser::signIn(ScopeBrowser &b)
{
    b.loginBox->setText("jdoe");
    b.passwordBox->setText("secret");
    QTest::mouseClick(b.connectToServer, Qt::LeftButton);
    QTRY_COMPARE(b.connectToServer->text(), QString("Refresh"));
}

// Acts as the server: an Auth keyed with the same password scrambles the seed, which is sent in
// hex after "+OK " so that the seed reader finds it at the fifth byte.
void TestScopeBrowser::grantSeeds()
{
    Auth serverSide;
    serverSide.setKey("secret");
    answer("sticket", "+OK " + QByteArray::number(serverSide.scramble(sticketSeed), 16));
}

namespace {

// Selects a microscope the way the user does, with a click on its line.
void clickRow(ScopeBrowser &b, int row)
{
    // A real mouse click on the item's rectangle, so selection signals fire as they do for a user,
    // unlike setCurrentRow.
    QListWidget *list = b.scopeListBox;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
}

TestServer::Reply delayed(const QByteArray &body, int delayMs)
{
    TestServer::Reply r = TestServer::Reply::text(body);
    // The server holds the reply back for this long, so a test can act while a request is still
    // out.
    r.delayMs = delayMs;
    return r;
}

} // namespace

// ---------------------------------------------------------------------------

void TestScopeBrowser::startState()
{
    // Built without a server; only the initial state is checked.
    ScopeBrowser b;
    QCOMPARE(b.windowTitle(), QString("Tavro 2.1rc1 - New Scope Session"));
    QCOMPARE(b.objectName(), QString("ScopeBrowser"));
    QCOMPARE(b.hostName->text(), QString::fromUtf8(defaultServerHost));
    QVERIFY(b.loginBox->text().isEmpty());
    QVERIFY(b.passwordBox->text().isEmpty());
    QCOMPARE(b.passwordBox->echoMode(), QLineEdit::Password);
    QVERIFY(b.bannerBox->isReadOnly());
    QCOMPARE(b.connectionStatus->text(), QString("Ready to connect."));
    QCOMPARE(b.connectToServer->text(), QString("Connect"));
    QVERIFY(b.connectToServer->isDefault());
    QVERIFY(b.connectToServer->isEnabled());
    QCOMPARE(b.cancelButton->text(), QString("Exit"));
    QCOMPARE(b.reserveButton->toolTip(),
             QString("Schedule the next available control time for the microscope"));
    QCOMPARE(b.schedButton->toolTip(), QString("Schedule control time for later"));
    QCOMPARE(b.beginButton->toolTip(), QString("Start Controlling the Microscope"));
    QCOMPARE(b.connectToServer->toolTip(), QString("Connect to the Velora Server"));
    QVERIFY(!b.reserveButton->isEnabled());
    QVERIFY(!b.schedButton->isEnabled());
    QVERIFY(!b.beginButton->isEnabled());
    QCOMPARE(b.slideList->focusPolicy(), Qt::NoFocus);
    QVERIFY(b.isSizeGripEnabled());
    QVERIFY(b.width() >= 762 && b.height() >= 434);
    for (const char *layout : {"Layout3", "Layout14", "Layout20", "layout22"})
        QVERIFY2(b.findChild<QWidget *>(layout), layout);
    QCOMPARE(b.Layout14->objectName(), QString("Layout14"));
    QVERIFY(!b.isClockRunning());
    QVERIFY(b.isFirstConnect());

    // The tab order runs from the login name to "Exit".
    QWidget *w = b.loginBox;
    QStringList order{w->objectName()};
    for (int i = 0; i < 11; ++i) {
        w = w->nextInFocusChain();
        while (w->focusPolicy() == Qt::NoFocus || !w->objectName().size() ||
               w->objectName().startsWith("qt_"))
            w = w->nextInFocusChain();
        order << w->objectName();
    }
    QCOMPARE(order.first(), QString("loginBox"));
    QVERIFY(order.indexOf("passwordBox") < order.indexOf("reserveButton"));
    QVERIFY(order.indexOf("hostName") < order.indexOf("scopeListBox"));
}

void TestScopeBrowser::returnInAFieldPressesConnect_data()
{
    QTest::addColumn<QString>("field");
    QTest::newRow("login") << "loginBox";
    QTest::newRow("password") << "passwordBox";
    QTest::newRow("server") << "hostName";
}

void TestScopeBrowser::returnInAFieldPressesConnect()
{
    QFETCH(QString, field);
    auto b = open();
    // The window must be exposed before key events reach the field.
    QVERIFY(QTest::qWaitForWindowExposed(b.get()));
    b->loginBox->setText("jdoe");
    b->passwordBox->setText("secret");
    QLineEdit *edit = b->findChild<QLineEdit *>(field);
    edit->setFocus();
    // Return in any of the three fields triggers the default button, which sends the sign-in
    // check.
    QTest::keyClick(edit, Qt::Key_Return);
    QVERIFY(server->waitForRequests(1));
    QCOMPARE(queryValue(server->targets().first(), "f"), QString("checkauth"));
}

void TestScopeBrowser::signInLoadsTheList()
{
    auto b = open();
    cwtByScope["Scope A"] = "*";
    signIn(*b);

    const QByteArray check = targets("checkauth").value(0);
    QVERIFY(check.startsWith("/cgi-bin/rcgate?f=checkauth&l=jdoe&auth="));
    QVERIFY(check.contains("&rndsd="));
    // The first token: the scrambled random number, then the number itself.
    Auth a;
    a.setKey("secret");
    const quint32 r = queryValue(check, "rndsd").toUInt(nullptr, 16);
    QCOMPARE(queryValue(check, "auth"), QString::number(a.scramble(r), 16));
    // The list request carries neither the login nor a token.
    QCOMPARE(targets("i"), QList<QByteArray>{"/cgi-bin/rcgate?f=i"});

    QCOMPARE(b->connectionStatus->text(), QString("Connection Successful"));
    QCOMPARE(b->bannerBox->toPlainText(), QString("Welcome"));
    QCOMPARE(b->scopeListBox->count(), 2);
    QCOMPARE(b->scopeListBox->item(0)->text(), QString("Scope A"));
    QCOMPARE(b->scopeListBox->item(1)->text(), QString("Scope B"));
    QCOMPARE(b->scopeListBox->currentRow(), 0);
    QCOMPARE(b->descriptionBox->toPlainText(), QString("Text A"));
    QCOMPARE(b->slideList->count(), 2);
    QCOMPARE(b->slideList->item(1)->text(), QString("s2"));
    QVERIFY(b->reserveButton->isEnabled());
    QVERIFY(b->schedButton->isEnabled());
    QVERIFY(!b->beginButton->isEnabled());
    QVERIFY(!b->isFirstConnect());

    // The control-time queries run one after the other, and the clock runs.
    QTRY_COMPARE(count("cwt"), 2);
    QCOMPARE(targets("cwt"), (QList<QByteArray>{"/cgi-bin/rcgate?f=cwt&l=jdoe&s=Scope%20A",
                                                "/cgi-bin/rcgate?f=cwt&l=jdoe&s=Scope%20B"}));
    QVERIFY(b->isClockRunning());

    // Selecting the second microscope describes it; it cannot be reserved.
    b->scopeListBox->setCurrentRow(1);
    QCOMPARE(b->descriptionBox->toPlainText(), QString("Text B"));
    QVERIFY(!b->reserveButton->isEnabled());

    // "Refresh" only reloads the list.
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QTRY_COMPARE(count("i"), 2);
    QCOMPARE(count("checkauth"), 1);
    QVERIFY(boxes->boxes.isEmpty());
}

void TestScopeBrowser::loginMessages_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("afterFirstList");
    QTest::addColumn<QString>("text");

    QTest::newRow("login missing") << ""
                                   << "pw" << false << "Please provide a login name" + kHint;
    QTest::newRow("password missing") << "jdoe"
                                      << "" << false << "Please provide a password!" + kHint;
    QTest::newRow("both missing") << ""
                                  << "" << false
                                  << "Please provide a login name and password!" + kHint;
    // Fields holding only blanks count as filled, so a request goes out and no message box
    // appears.
    QTest::newRow("blanks are not empty") << " "
                                          << " " << false << QString();
    QTest::newRow("password missing after the list") << "jdoe"
                                                     << "" << true << "Please provide a password!";
    QTest::newRow("both missing after the list")
        << ""
        << "" << true << "Please provide a login name and password!";
}

void TestScopeBrowser::loginMessages()
{
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(bool, afterFirstList);
    QFETCH(QString, text);

    auto b = open();
    if (afterFirstList) {
        signIn(*b);
        QTRY_COMPARE(count("cwt"), 2);
    }
    // The log is cleared so that only requests caused by this click are counted.
    server->clearLog();
    b->loginBox->setText(login);
    b->passwordBox->setText(password);
    // Before the list "Connect" checks the fields; afterwards "Reserve Now" does.
    QTest::mouseClick(afterFirstList ? b->reserveButton : b->connectToServer, Qt::LeftButton);
    if (text.isEmpty()) {
        QVERIFY(server->waitForRequests(1));
        QVERIFY(boxes->boxes.isEmpty());
        return;
    }
    QCOMPARE(boxes->boxes.size(), 1);
    QCOMPARE(boxes->boxes[0].caption, QString("Info Entry Problem"));
    QCOMPARE(boxes->boxes[0].text, text);
    QCOMPARE(boxes->boxes[0].icon, int(QMessageBox::Warning));
    QCOMPARE(boxes->boxes[0].buttons, QStringList{"OK"});
    // Gives a stray request time to arrive before asserting that none was sent.
    QTest::qWait(50);
    QCOMPARE(server->requestCount(), 0);
}

void TestScopeBrowser::rejectedSignIn_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("refusal") << QByteArray("-NO_AUTHORIZATION");
    QTest::newRow("minus alone") << QByteArray("-");
    QTest::newRow("empty") << QByteArray();
    // Any reply other than "+" is a rejection, including "OK".
    QTest::newRow("anything else") << QByteArray("OK");
}

void TestScopeBrowser::rejectedSignIn()
{
    QFETCH(QByteArray, reply);
    answer("checkauth", reply);
    auto b = open();
    b->loginBox->setText("jdoe");
    b->passwordBox->setText("wrong");
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Authentication Failed"));
    QCOMPARE(boxes->boxes[0].text, "The server rejected your username and password." + kHint);
    QCOMPARE(count("i"), 0);
    QCOMPARE(b->connectToServer->text(), QString("Connect"));
    // A rejected sign-in leaves the browser in its first-connect state, so the next click signs in
    // again.
    QVERIFY(b->isFirstConnect());

    // The next click signs in again.
    answer("checkauth", "+");
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QTRY_COMPARE(b->connectToServer->text(), QString("Refresh"));
    QCOMPARE(count("checkauth"), 2);
}

void TestScopeBrowser::connectionFailures()
{
    const QString failure =
        "Error connecting to the Velora server.\nPlease contact the server administrator. (file "
        "scpbrwsr)";
    // An error status for the sign-in check.
    answer("checkauth", TestServer::Reply::text("broken", 500));
    auto b = open();
    b->loginBox->setText("jdoe");
    b->passwordBox->setText("secret");
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Connection Failure"));
    QCOMPARE(boxes->boxes[0].text, failure);
    QCOMPARE(boxes->boxes[0].icon, int(QMessageBox::Warning));

    // A failed list load.
    answer("checkauth", "+");
    // A failed list load has its own caption and text, and leaves the browser in first-connect
    // state.
    answer("i", TestServer::Reply::text("gone", 404));
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(2));
    QCOMPARE(boxes->boxes[1].caption, QString("Connection Failed"));
    QCOMPARE(boxes->boxes[1].text,
             QString("No Velora server could be found at the given hostname"));
    QCOMPARE(b->connectionStatus->text(), QString("Connection Failed."));
    // The host text is left selected so the user can type a new one at once.
    QCOMPARE(b->hostName->selectedText(), server->host());
    QCOMPARE(b->scopeListBox->count(), 0);
    QVERIFY(b->isFirstConnect());

    // Nothing listens on the host.
    const QString deadHost = server->host();
    // The port is closed, so the next connection attempt fails at the transport level.
    server->close();
    server = std::make_unique<TestServer>(); // keeps the old port closed
    b->hostName->setText(deadHost);
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(3));
    QCOMPARE(boxes->boxes[2].caption, QString("Connection Failure"));
    QCOMPARE(boxes->boxes[2].text, failure);
}

void TestScopeBrowser::twoQuickClicksSendOneRequest()
{
    TestServer::Reply slow = TestServer::Reply::text("+");
    // The 200 ms delay makes the second click land while the first check is still out.
    slow.delayMs = 200;
    answer("checkauth", slow);
    auto b = open();
    b->loginBox->setText("jdoe");
    b->passwordBox->setText("secret");
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QTRY_COMPARE(b->connectToServer->text(), QString("Refresh"));
    QCOMPARE(count("checkauth"), 1);
    QCOMPARE(count("i"), 1);
}

void TestScopeBrowser::loginIsEncodedAndPasswordNeverSent()
{
    auto b = open();
    // The login contains a space and '&', which must be percent-encoded in the target.
    b->loginBox->setText("j doe&co");
    b->passwordBox->setText("pa ss&word");
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QTRY_COMPARE(b->connectToServer->text(), QString("Refresh"));
    QTRY_COMPARE(count("cwt"), 2);
    QVERIFY(targets("checkauth")[0].startsWith("/cgi-bin/rcgate?f=checkauth&l=j%20doe%26co&auth="));
    QCOMPARE(queryValue(targets("checkauth")[0], "l"), QString("j doe&co"));
    QCOMPARE(targets("cwt")[0], QByteArray("/cgi-bin/rcgate?f=cwt&l=j%20doe%26co&s=Scope%20A"));
    // No target may contain any part of the password; only the login and derived tokens are sent.
    for (const QByteArray &t : server->targets()) {
        QVERIFY2(!t.contains("pa"), t.constData());
        QVERIFY2(!t.contains("word"), t.constData());
    }
}

void TestScopeBrowser::refreshKeepsTheSelection()
{
    auto b = open();
    signIn(*b);
    // The selected row survives a plain refresh when its microscope is still listed.
    b->scopeListBox->setCurrentRow(1);
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QTRY_COMPARE(count("i"), 2);
    QTRY_COMPARE(b->scopeListBox->count(), 2);
    QCOMPARE(b->scopeListBox->currentRow(), 1);
    QCOMPARE(b->descriptionBox->toPlainText(), QString("Text B"));
    QCOMPARE(b->slideList->item(0)->text(), QString("s3"));
    QVERIFY(b->schedButton->isEnabled());
}

void TestScopeBrowser::refreshWithAVanishedSelection()
{
    auto b = open();
    signIn(*b);
    b->scopeListBox->setCurrentRow(1);
    // The new list no longer has Scope B, so nothing is selected, the description and slide list
    // are cleared, and scheduling stays enabled.
    answer("i", "Welcome\n$Scope A\nText A^\ns1\n^\n");
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QTRY_COMPARE(count("i"), 2);
    QTRY_COMPARE(b->scopeListBox->count(), 1);
    QCOMPARE(b->scopeListBox->currentRow(), -1);
    QVERIFY(b->schedButton->isEnabled());
    QVERIFY(b->descriptionBox->toPlainText().isEmpty());
    QCOMPARE(b->slideList->count(), 0);
}

void TestScopeBrowser::droppedRefreshKeepsTheSelection_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("firstSlide");
    QTest::addColumn<bool>("reservable");
    QTest::newRow("first microscope") << 0 << "Text A"
                                      << "s1" << true;
    QTest::newRow("second microscope") << 1 << "Text B"
                                       << "s3" << false;
}

void TestScopeBrowser::droppedRefreshKeepsTheSelection()
{
    QFETCH(int, row);
    auto b = open();
    signIn(*b);
    QTRY_COMPARE(count("cwt"), 2);
    clickRow(*b, row);
    QCOMPARE(b->scopeListBox->currentRow(), row);

    // The second click comes while the first load is out, and is dropped.
    answer("i", delayed(kExampleList, 300));
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QTRY_COMPARE(b->scopeListBox->count(), 2);
    QCOMPARE(count("i"), 2);
    QCOMPARE(b->scopeListBox->currentRow(), row);
    QTEST(b->descriptionBox->toPlainText(), "description");
    // Scope A has two slides and Scope B one.
    QCOMPARE(b->slideList->count(), row == 0 ? 2 : 1);
    QTEST(b->slideList->item(0)->text(), "firstSlide");
    QTEST(b->reserveButton->isEnabled(), "reservable");
    QVERIFY(b->schedButton->isEnabled());
}

void TestScopeBrowser::controlScopeFollowsTheLoadedSelection_data()
{
    QTest::addColumn<QString>("scope");
    QTest::addColumn<bool>("endDuringTheLoad");
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<int>("rowAfter");

    // Scope A's control time ends while a doubled refresh is out.
    QTest::newRow("time ends during a doubled refresh") << "Scope A" << true << kExampleList << 0;
    // Scope B is selected and open, and the new list has no second line.
    QTest::newRow("selection gone from the new list")
        << "Scope B" << false << QByteArray("Welcome\n$Scope A\nText A^\ns1\n^\n") << -1;
}

void TestScopeBrowser::controlScopeFollowsTheLoadedSelection()
{
    QFETCH(QString, scope);
    QFETCH(bool, endDuringTheLoad);
    QFETCH(QByteArray, list);
    QFETCH(int, rowAfter);
    const int row = scope == "Scope A" ? 0 : 1;

    auto b = open();
    // Start T-60 plus length 600 gives an end at T+540, so the window is already open at T.
    cwtByScope[scope] = "-60 600"; // open now, ends at T+540
    signIn(*b);
    QTRY_COMPARE(count("cwt"), 2);
    // value() returns a default entry until the query for this row has been answered, hence the
    // retry.
    QTRY_VERIFY(b->scopeTimeList().value(row).active);
    clickRow(*b, row);
    QVERIFY(b->beginButton->isEnabled());

    answer("i", delayed(list, 300));
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    if (endDuringTheLoad) {
        QTest::mouseClick(b->connectToServer, Qt::LeftButton);
        // The tick at T+540 ends Scope A's window while the delayed reload is still out.
        Clock::setNowForTesting(T + 540);
        b->tickTock();
        QVERIFY(!b->scopeTimeList().at(row).active);
    }
    QTRY_VERIFY(b->scopeListBox->count() > 0);
    QCOMPARE(count("i"), 2);
    QCOMPARE(b->scopeListBox->currentRow(), rowAfter);
    // Nothing selected, or a microscope whose time is over: no control.
    QVERIFY(!b->beginButton->isEnabled());
    QCOMPARE(b->reserveButton->isEnabled(), rowAfter == 0);
    QVERIFY(b->schedButton->isEnabled());
}

// ---------------------------------------------------------------------------
// Control time

void TestScopeBrowser::controlWindowReplies_data()
{
    QTest::addColumn<TestServer::Reply>("reply");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<bool>("active");
    QTest::addColumn<int>("boxes");

    const int t = int(T);
    // "-60 600" gives start T-60 and end T+540, active because T lies inside.
    QTest::newRow("begun") << TestServer::Reply::text("-60 600") << t - 60 << t + 540 << true << 0;
    QTest::newRow("ahead") << TestServer::Reply::text("120 600") << t + 120 << t + 720 << false
                           << 0;
    // A window starting in the current second counts as open.
    QTest::newRow("starts this second")
        << TestServer::Reply::text("0 600") << t << t + 600 << true << 0;
    // "*" means no control time: start and end stay -1.
    QTest::newRow("none") << TestServer::Reply::text("*") << -1 << -1 << false << 0;
    // A refusal is handled like "*" and shows no message.
    QTest::newRow("refusal") << TestServer::Reply::text("-NO_AUTHORIZATION") << -1 << -1 << false
                             << 0;
    // Only a failed transfer shows a message box.
    QTest::newRow("failed transfer")
        << TestServer::Reply::text("oops", 500) << -1 << -1 << false << 1;
}

void TestScopeBrowser::controlWindowReplies()
{
    QFETCH(TestServer::Reply, reply);
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(bool, active);
    QFETCH(int, boxes);

    auto b = open();
    // Scope A gets the reply under test, Scope B a plain one.
    server->setReply("/cgi-bin/rcgate?f=cwt&l=jdoe&s=Scope%20A", reply);
    server->setReply("/cgi-bin/rcgate?f=cwt&l=jdoe&s=Scope%20B", "5 10");
    signIn(*b);
    // The queries go on to Scope B whatever Scope A's reply was.
    QTRY_COMPARE(count("cwt"), 2); // the chain goes on in every case
    // Scope B's "5 10" gives start T+5; waiting for it proves the second query has been handled.
    QTRY_COMPARE(b->scopeTimeList().value(1).start, int(T) + 5);

    const ScopeTime a = b->scopeTimeList().at(0);
    QCOMPARE(a.scopeName, QString("Scope A"));
    QCOMPARE(a.start, start);
    QCOMPARE(a.end, end);
    QCOMPARE(a.active, active);
    QCOMPARE(b->beginButton->isEnabled(), active); // Scope A is selected
    QCOMPARE(this->boxes->boxes.size(), boxes);

    // Opened at once: no message, and the tick of the same second adds none.
    b->tickTock();
    QCOMPARE(this->boxes->boxes.size(), boxes);
}

void TestScopeBrowser::controlTimeCloses()
{
    auto b = open();
    cwtByScope["Scope A"] = "-60 600";
    signIn(*b);
    QTRY_VERIFY(b->scopeTimeList().value(0).active);
    QTRY_COMPARE(count("cwt"), 2);
    QVERIFY(b->beginButton->isEnabled());

    // At T+539 the window (ending at T+540) is still open.
    Clock::setNowForTesting(T + 539);
    b->tickTock();
    QVERIFY(b->scopeTimeList().at(0).active);
    QCOMPARE(count("i"), 1);

    // The end second itself closes the window.
    Clock::setNowForTesting(T + 540);
    b->tickTock();
    QVERIFY(!b->scopeTimeList().at(0).active);
    QVERIFY(!b->beginButton->isEnabled());
    // Closing a window reloads the list and restores the selection.
    QTRY_COMPARE(count("i"), 2); // the list is reloaded
    QTRY_COMPARE(b->scopeListBox->currentRow(), 0);
    QVERIFY(boxes->boxes.isEmpty());

    // Each transition happens once.
    Clock::setNowForTesting(T + 541);
    b->tickTock();
    QTest::qWait(50);
    QCOMPARE(count("i"), 2);
}

void TestScopeBrowser::controlTimeOpensWithMessage()
{
    auto b = open();
    // Start T+120, end T+720.
    cwtByScope["Scope A"] = "120 600";
    signIn(*b);
    QTRY_COMPARE(count("cwt"), 2);
    QTRY_COMPARE(b->scopeTimeList().value(0).start, int(T) + 120);

    Clock::setNowForTesting(T + 119);
    b->tickTock();
    QVERIFY(!b->scopeTimeList().at(0).active);

    int listLoadsWhileOpen = -1;
    bool activeWhileOpen = false;
    // Runs while the box is still open, capturing the state at that moment.
    boxes->onBox = [&](const ModalCatcher::Box &) {
        listLoadsWhileOpen = count("i");
        activeWhileOpen = b->scopeTimeList().at(0).active;
    };
    Clock::setNowForTesting(T + 120);
    b->tickTock();
    QCOMPARE(boxes->boxes.size(), 1);
    QCOMPARE(boxes->boxes[0].caption, QString("Control Message"));
    QCOMPARE(boxes->boxes[0].text, QString("\nYou can now control the microscope: Scope A"));
    QCOMPARE(boxes->boxes[0].icon, int(QMessageBox::Information));
    QVERIFY(activeWhileOpen);
    // Only the sign-in load so far: the list is reloaded after the box is closed.
    QCOMPARE(listLoadsWhileOpen, 1); // reloaded only after the box is closed
    QTRY_COMPARE(count("i"), 2);
    QTRY_COMPARE(b->scopeListBox->currentRow(), 0);
    QVERIFY(b->beginButton->isEnabled());

    // The next tick does not open it again; its end closes it.
    Clock::setNowForTesting(T + 121);
    b->tickTock();
    QCOMPARE(boxes->boxes.size(), 1);
    // T+720 is 120 + 600, the end of the window.
    Clock::setNowForTesting(T + 720);
    b->tickTock();
    QVERIFY(!b->scopeTimeList().at(0).active);
    QVERIFY(!b->beginButton->isEnabled());
}

void TestScopeBrowser::skippedSecondStillOpens()
{
    auto b = open();
    cwtByScope["Scope B"] = "120 600";
    signIn(*b);
    QTRY_COMPARE(b->scopeTimeList().value(1).start, int(T) + 120);

    Clock::setNowForTesting(T + 119);
    b->tickTock();
    // The start second T+120 had no tick; the tick at T+121 still opens the window because its
    // start has passed.
    Clock::setNowForTesting(T + 121); // no tick ran in second T+120
    b->tickTock();
    QCOMPARE(boxes->boxes.size(), 1);
    QCOMPARE(boxes->boxes[0].text, QString("\nYou can now control the microscope: Scope B"));
    QVERIFY(b->scopeTimeList().at(1).active);
    // The message names Scope B, but Scope A is selected, so control stays disabled.
    QVERIFY(!b->beginButton->isEnabled()); // Scope A is selected

    // Ticks may also come late at the end.
    Clock::setNowForTesting(T + 719);
    b->tickTock();
    // T+725 is past the end at T+720, so the window closes even though no tick ran at T+720.
    Clock::setNowForTesting(T + 725);
    b->tickTock();
    QVERIFY(!b->scopeTimeList().at(1).active);
}

// The user closes the browser while another window keeps the program running:
// the browser goes, and no box of it appears when a control time it knew of
// begins.
void TestScopeBrowser::closedBrowserStaysQuiet_data()
{
    QTest::addColumn<bool>("escape"); // the Escape key instead of "Exit"
    QTest::newRow("Exit") << false;
    QTest::newRow("Escape") << true;
}

void TestScopeBrowser::closedBrowserStaysQuiet()
{
    QFETCH(bool, escape);
    // Another visible window, so closing the browser does not close the last window.
    QWidget other;
    other.show();
    // Starts one second after T, the time of the first tick the browser's own timer would run.
    cwtByScope["Scope A"] = "1 600";
    // Ownership leaves the unique_ptr; the QPointer becomes null once the browser is deleted after
    // closing.
    QPointer<ScopeBrowser> b = open().release();
    signIn(*b);
    QTRY_COMPARE(b->scopeTimeList().value(0).start, int(T) + 1);
    QVERIFY(b->isClockRunning());

    if (escape)
        QTest::keyClick(b->scopeListBox, Qt::Key_Escape);
    else
        QTest::mouseClick(b->cancelButton, Qt::LeftButton);
    QTRY_VERIFY(b.isNull());

    // A real tick of the browser's clock would have come by now.
    Clock::setNowForTesting(T + 1);
    // Longer than a second, so a tick of a still-running browser clock would have fired by now.
    QTest::qWait(1100);
    QVERIFY(boxes->boxes.isEmpty());
    QVERIFY(other.isVisible());
}

void TestScopeBrowser::tickSpans_data()
{
    // Scope A's control time runs from T+10 to T+60; the ticks come at the
    // given seconds, each after a gap of as many seconds without a tick (as
    // after a suspend).
    QTest::addColumn<QList<int>>("ticks");
    QTest::addColumn<bool>("active");
    QTest::addColumn<int>("messages");
    // A tick at 30 lies inside 10 to 60 and opens the window with one message; adding 100 closes
    // it again; a single tick at 100 skips both transitions and shows nothing; a tick at 5 comes
    // before the start.
    QTest::newRow("start only") << QList<int>{30} << true << 1;
    QTest::newRow("end only") << QList<int>{30, 100} << false << 1;
    QTest::newRow("start and end") << QList<int>{100} << false << 0;
    QTest::newRow("neither") << QList<int>{5} << false << 0;
}

void TestScopeBrowser::tickSpans()
{
    QFETCH(QList<int>, ticks);
    QFETCH(bool, active);
    QFETCH(int, messages);
    auto b = open();
    // Start T+10 plus length 50 gives an end at T+60.
    cwtByScope["Scope A"] = "10 50";
    signIn(*b);
    QTRY_COMPARE(count("cwt"), 2);
    QTRY_COMPARE(b->scopeTimeList().value(0).end, int(T) + 60);

    for (int second : ticks) {
        Clock::setNowForTesting(T + second);
        b->tickTock();
    }
    QCOMPARE(b->scopeTimeList().at(0).active, active);
    QCOMPARE(boxes->boxes.size(), messages);
    QTRY_COMPARE(b->scopeListBox->currentRow(), 0);
    QCOMPARE(b->beginButton->isEnabled(), active);

    // Long after its end the control time is closed, whatever came before,
    // and no message comes late.
    Clock::setNowForTesting(T + 1000);
    b->tickTock();
    QVERIFY(!b->scopeTimeList().at(0).active);
    QCOMPARE(boxes->boxes.size(), messages);
    QTRY_COMPARE(b->scopeListBox->currentRow(), 0);
    QVERIFY(!b->beginButton->isEnabled());
}

void TestScopeBrowser::duplicateNamesMakeOneEntry()
{
    // Both microscopes are named "Twin": the list shows two lines, but only one control-time entry
    // and one query are made.
    answer("i", "B\n$Twin\none^\na\n^\n#Twin\ntwo^\nb\n^\n");
    auto b = open();
    signIn(*b);
    QCOMPARE(b->scopeListBox->count(), 2);
    QCOMPARE(b->scopeTimeList().size(), 1);
    QTRY_COMPARE(count("cwt"), 1);
    // The next tick gives the second list position a filler entry.
    b->tickTock();
    QCOMPARE(b->scopeTimeList().size(), 2);
    QVERIFY(b->scopeTimeList().at(1).scopeName.isEmpty());
    QCOMPARE(b->scopeTimeList().at(1).start, -1);
}

void TestScopeBrowser::emptyFirstListSendsNoQueries()
{
    answer("i", "Nothing today\n");
    auto b = open();
    signIn(*b);
    QCOMPARE(b->bannerBox->toPlainText(), QString("Nothing today"));
    QTest::qWait(50);
    QCOMPARE(count("cwt"), 0);
    QVERIFY(!b->isClockRunning());
    QVERIFY(!b->schedButton->isEnabled());
}

// ---------------------------------------------------------------------------
// Reserve Now

void TestScopeBrowser::reserveNowGranted_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("text");
    // Minutes and seconds are written in width-two fields: 1800 gives "30 mins  0 secs", and 75
    // gives " 1 mins 15 secs".
    QTest::newRow("1800, none next")
        << QByteArray("+GRANTED 1800 -1")
        << "Your cotrol time: 30 mins  0 secs\nNext reserved time: <none>\nFor more control "
           "time, use the \"Scheduling...\" button.";
    QTest::newRow("75 seconds")
        << QByteArray("+GRANTED 75 -1")
        << "Your cotrol time:  1 mins 15 secs\nNext reserved time: <none>\nFor more control "
           "time, use the \"Scheduling...\" button.";
}

void TestScopeBrowser::reserveNowGranted()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, text);
    // Same server-side scramble as in grantSeeds.
    Auth serverSide;
    serverSide.setKey("secret");
    answer("sticket", "+OK " + QByteArray::number(serverSide.scramble(sticketSeed), 16));
    answer("schdnow", reply);

    auto b = open();
    signIn(*b);
    QTRY_COMPARE(count("cwt"), 2);
    bool activeWhileOpen = true;
    boxes->onBox = [&](const ModalCatcher::Box &) {
        activeWhileOpen = b->scopeTimeList().at(0).active;
    };
    QTest::mouseClick(b->reserveButton, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Success!"));
    QCOMPARE(boxes->boxes[0].text, text);
    QCOMPARE(boxes->boxes[0].icon, int(QMessageBox::Information));
    // The window is marked open only after the "Success!" box has been closed.
    QVERIFY(!activeWhileOpen); // marked open only after the box is closed

    // The seed request names the microscope before the login.
    QCOMPARE(targets("sticket"), QList<QByteArray>{"/cgi-bin/rcgate?f=sticket&s=Scope%20A&l=jdoe"});
    const QByteArray schdnow = targets("schdnow").value(0);
    QVERIFY(schdnow.startsWith("/cgi-bin/rcgate?f=schdnow&s=Scope%20A&l=jdoe&auth="));
    // The token is one that the server, knowing password and seed, accepts.
    const quint32 token = queryValue(schdnow, "auth").toUInt(nullptr, 16);
    // The server side unscrambles the token with the password, XORs it with the seed it handed
    // out, and the result must pass AuthMix::isMixed.
    QVERIFY(AuthMix::isMixed(serverSide.unscramble(token) ^ sticketSeed));

    QVERIFY(b->scopeTimeList().at(0).active);
    QVERIFY(b->isClockRunning());
    QTRY_COMPARE(count("i"), 2);
    QTRY_COMPARE(b->scopeListBox->currentRow(), 0);
    QVERIFY(b->beginButton->isEnabled());
}

void TestScopeBrowser::reserveNowRefused()
{
    answer("sticket", "+OK 1f");
    // "-TOO_SOON" has its own text; the refusal still reloads the list and the window stays
    // closed.
    answer("schdnow", "-TOO_SOON");
    auto b = open();
    signIn(*b);
    QTRY_COMPARE(count("cwt"), 2);
    QTest::mouseClick(b->reserveButton, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Reservation Failed"));
    QCOMPARE(boxes->boxes[0].text,
             QString("Reservation failed because there are fewer than\nfive minutes remaining "
                     "until the next reservation.\nPlease use the \"Scheduling...\" button and "
                     "reserve a time for later."));
    QTRY_COMPARE(count("i"), 2);
    QTRY_COMPARE(b->scopeListBox->currentRow(), 0);
    QVERIFY(!b->scopeTimeList().at(0).active);
    QVERIFY(!b->beginButton->isEnabled());

    // A failed transfer of the reservation does not reload the list.
    answer("schdnow", TestServer::Reply::text("down", 503));
    QTest::mouseClick(b->reserveButton, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(2));
    QCOMPARE(boxes->boxes[1].caption, QString("Connection Failure"));
    QTest::qWait(50);
    QCOMPARE(count("i"), 2);
}

void TestScopeBrowser::sticketRefused()
{
    // If the seed is refused, no reservation request is sent.
    answer("sticket", "-NO_AUTHORIZATION");
    auto b = open();
    signIn(*b);
    QTest::mouseClick(b->reserveButton, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Scheduling Failed"));
    QCOMPARE(boxes->boxes[0].text,
             QString("The server rejected your username as unauthorized for this microscope."));
    QTest::qWait(50);
    QCOMPARE(count("schdnow"), 0);
}

void TestScopeBrowser::reserveTwoQuickClicks()
{
    TestServer::Reply slow = TestServer::Reply::text("+OK 10");
    // The 200 ms delay makes the second click land while the seed request is still out.
    slow.delayMs = 200;
    answer("sticket", slow);
    answer("schdnow", "+GRANTED 600 -1");
    auto b = open();
    signIn(*b);
    QTest::mouseClick(b->reserveButton, Qt::LeftButton);
    QTest::mouseClick(b->reserveButton, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(count("sticket"), 1);
    QCOMPARE(count("schdnow"), 1);
}

void TestScopeBrowser::reserveNowKeepsTheClickedMicroscope()
{
    grantSeeds();
    // Reuses the body grantSeeds set, delivered 300 ms late.
    answer("sticket", delayed(byCode.value("sticket").body, 300));
    answer("schdnow", "+GRANTED 600 -1");
    auto b = open();
    signIn(*b);
    QTRY_COMPARE(count("cwt"), 2);

    // Reserve Now on Scope A, then Scope B chosen while the seed is out.
    QTest::mouseClick(b->reserveButton, Qt::LeftButton);
    // Scope B is chosen while the seed is still out; the reservation must still go to Scope A, the
    // microscope that was clicked.
    clickRow(*b, 1);
    QVERIFY(!b->reserveButton->isEnabled()); // Scope B cannot be reserved
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Success!"));

    QCOMPARE(targets("sticket"), QList<QByteArray>{"/cgi-bin/rcgate?f=sticket&s=Scope%20A&l=jdoe"});
    QCOMPARE(count("schdnow"), 1);
    QVERIFY(targets("schdnow")[0].startsWith("/cgi-bin/rcgate?f=schdnow&s=Scope%20A&l=jdoe&auth="));
    QVERIFY(b->scopeTimeList().at(0).active);
    QVERIFY(!b->scopeTimeList().at(1).active);

    // The reload keeps Scope B, which cannot be controlled; Scope A can.
    QTRY_COMPARE(count("i"), 2);
    // The reload keeps the user's later choice, Scope B.
    QTRY_COMPARE(b->scopeListBox->currentRow(), 1);
    QVERIFY(!b->beginButton->isEnabled());
    clickRow(*b, 0);
    QVERIFY(b->beginButton->isEnabled());
}

void TestScopeBrowser::grantDuringAReloadIsKept()
{
    grantSeeds();
    // The 200 ms delay leaves time to click "Refresh" before the grant arrives.
    answer("schdnow", delayed("+GRANTED 600 -1", 200));
    auto b = open();
    signIn(*b);
    QTRY_COMPARE(count("cwt"), 2);

    // "Refresh" while the reservation is out, and its list comes slowly: the
    // "Success!" box is closed while the list is still empty.
    QTest::mouseClick(b->reserveButton, Qt::LeftButton);
    QTRY_COMPARE(count("schdnow"), 1);
    // The slow list keeps the list empty while the "Success!" box is open.
    answer("i", delayed(kExampleList, 1000));
    int listLinesWhileOpen = -1;
    boxes->onBox = [&](const ModalCatcher::Box &) {
        listLinesWhileOpen = b->scopeListBox->count();
    };
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Success!"));
    // The list is already cleared while the reload is out, yet the grant is applied to Scope A by
    // name.
    QCOMPARE(listLinesWhileOpen, 0);
    QVERIFY(targets("schdnow")[0].contains("&s=Scope%20A&"));

    QTRY_COMPARE(b->scopeListBox->count(), 2);
    QCOMPARE(count("i"), 2);
    QCOMPARE(b->scopeListBox->currentRow(), 0);
    // Once the list arrives, Scope A keeps the window granted during the reload, and Scope B stays
    // closed.
    QVERIFY(b->scopeTimeList().at(0).active);
    QVERIFY(!b->scopeTimeList().at(1).active);
    QVERIFY(b->beginButton->isEnabled());
    QVERIFY(b->isClockRunning());
}

TAVRO_TEST_MAIN(TestScopeBrowser)
#include "tst_scopebrowser.moc"
