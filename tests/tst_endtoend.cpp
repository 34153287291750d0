// The scope browser against the simulated Velora server, as a new user meets it.
#include "browser/reservetimewin.h"
#include "browser/schedulereplies.h"
#include "browser/scopebrowser.h"
#include "modalcatcher.h"
#include "net/clock.h"
#include "simdata.h"
#include "simhttpserver.h"
#include "testmain.h"
#include "velorasim.h"

#include <QMessageBox>
#include <memory>

// Each slot gets a fresh simulator and HTTP server from init and loses them in cleanup, so no test
// sees another's reservations or clock.
class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void signInShowsTheList();
    void wrongPasswordIsRefused();
    void stoppedServerShowsTheConnectionBoxes();
    void reserveNowOpensControl();
    void heldReservationOpensWithMessage();
    void reservationAMinuteAheadOpensAtItsMinute();

private:
    std::unique_ptr<ScopeBrowser> openBrowser(const QString &login, const QString &password);

    // All expected times are offsets from this pinned second, such as start + 90 for demo's
    // reservation on Scope B.
    const qint64 start = 1800000000;
    std::unique_ptr<VeloraSim> sim;
    std::unique_ptr<SimHttpServer> http;
    std::unique_ptr<ModalCatcher> boxes;
    QString host;
};

void TestEndToEnd::init()
{
    // The clock is pinned before the simulator is built, so anything it reads from the clock while
    // being built sees start.
    Clock::setNowForTesting(start);
    SimData::Data data;
    QVERIFY(SimData::parse(SimData::bundled(), &data, nullptr));
    sim = std::make_unique<VeloraSim>(data);
    http = std::make_unique<SimHttpServer>(sim.get());
    // A logger that discards each line keeps the server's request log out of the test output.
    http->setLogger([](const QByteArray &) {});
    // Port 0 lets the system pick a free port; a returned 0 is treated as failure by the next
    // check.
    const quint16 port = http->listenLocal(0);
    QVERIFY(port != 0);
    host = QStringLiteral("127.0.0.1:%1").arg(port);
    // Created last, so the catcher records the boxes shown by the test's own steps.
    boxes = std::make_unique<ModalCatcher>();
}

void TestEndToEnd::cleanup()
{
    // Reverse order of creation: the server was given a raw pointer to the simulator, so it goes
    // before sim.
    boxes.reset();
    http.reset();
    sim.reset();
    Clock::setNowForTesting(-1);
}

std::unique_ptr<ScopeBrowser> TestEndToEnd::openBrowser(const QString &login,
                                                        const QString &password)
{
    // Only starts the sign-in: the click returns before any reply is handled, so callers wait with
    // QTRY_* or the box catcher.
    auto b = std::make_unique<ScopeBrowser>();
    b->show();
    b->hostName->setText(host);
    b->loginBox->setText(login);
    b->passwordBox->setText(password);
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    return b;
}

void TestEndToEnd::signInShowsTheList()
{
    auto b = openBrowser("demo", "velora");
    // The button turns to "Refresh" once the list has loaded, which marks sign-in as done;
    // QTRY_COMPARE keeps the event loop running until then.
    QTRY_COMPARE(b->connectToServer->text(), QString("Refresh"));
    QVERIFY(b->bannerBox->toPlainText().startsWith("Welcome to the Velora simulator."));
    QCOMPARE(b->scopeListBox->count(), 3);
    QCOMPARE(b->scopeListBox->item(0)->text(), QString("Scope A"));
    QCOMPARE(b->scopeListBox->currentRow(), 0);
    QVERIFY(b->descriptionBox->toPlainText().contains("motorised stage"));
    QCOMPARE(b->slideList->count(), 3);
    QCOMPARE(b->slideList->item(0)->text(), QString("kidney_HE_01"));
    QVERIFY(b->reserveButton->isEnabled());
    // The control-time queries ran for every microscope: demo holds Scope B later.
    QTRY_COMPARE(b->scopeTimeList().value(1).start, qint32(start + 90));
    // demo has no reservation on Scope A, which shows as a start of -1.
    QCOMPARE(b->scopeTimeList().at(0).start, -1);
    QVERIFY(boxes->boxes.isEmpty());
}

void TestEndToEnd::wrongPasswordIsRefused()
{
    auto b = openBrowser("demo", "not the password");
    // A refused password is reported in a box, caught here once it appears.
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Authentication Failed"));
    // The button keeps "Connect", so the user can sign in again.
    QCOMPARE(b->connectToServer->text(), QString("Connect"));
}

void TestEndToEnd::stoppedServerShowsTheConnectionBoxes()
{
    http.reset(); // the server stops; nothing listens on its port
    auto b = openBrowser("demo", "velora");
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Connection Failure"));
    // The "(file scpbrwsr)" ending marks the box as the browser's; the scheduling dialog's
    // failures end in "(file rtw)".
    QVERIFY(boxes->boxes[0].text.endsWith("(file scpbrwsr)"));
}

void TestEndToEnd::reserveNowOpensControl()
{
    auto b = openBrowser("demo", "velora");
    QTRY_COMPARE(b->connectToServer->text(), QString("Refresh"));
    QTRY_COMPARE(b->scopeTimeList().value(1).start, qint32(start + 90)); // queries done
    // Reserving only after the control-time queries are done means the first caught box comes from
    // the reservation, not from a query.
    QTest::mouseClick(b->reserveButton, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Success!"));
    // Matched exactly, spelling included; QVERIFY2 prints the whole text on a mismatch.
    QVERIFY2(boxes->boxes[0].text.startsWith("Your cotrol time: 30 mins  0 secs\n"),
             qPrintable(boxes->boxes[0].text));
    QTRY_VERIFY(b->beginButton->isEnabled());
    QCOMPARE(b->scopeListBox->currentRow(), 0);
}

void TestEndToEnd::heldReservationOpensWithMessage()
{
    auto b = openBrowser("demo", "velora");
    QTRY_COMPARE(b->scopeTimeList().value(1).start, qint32(start + 90));
    // Stepping the clock to start + 90 and calling tickTock by hand reaches demo's Scope B
    // reservation without waiting 90 real seconds.
    Clock::setNowForTesting(start + 90);
    b->tickTock();
    // The box is already there when tickTock returns, so no wait is needed before counting.
    QCOMPARE(boxes->boxes.size(), 1);
    QCOMPARE(boxes->boxes[0].caption, QString("Control Message"));
    QCOMPARE(boxes->boxes[0].text, QString("\nYou can now control the microscope: Scope B"));
    QCOMPARE(boxes->boxes[0].icon, int(QMessageBox::Information));
    QVERIFY(b->scopeTimeList().at(1).active);
    QTRY_COMPARE(b->scopeListBox->count(), 3); // the list is reloaded after the box
    b->scopeListBox->setCurrentRow(1);
    QVERIFY(b->beginButton->isEnabled());
}

// "Scheduling..." shows the microscope's schedule; a reservation a minute
// ahead is granted, listed, and opens in the browser when its minute comes.
void TestEndToEnd::reservationAMinuteAheadOpensAtItsMinute()
{
    auto b = openBrowser("demo", "velora");
    QTRY_COMPARE(b->scopeTimeList().value(1).start, qint32(start + 90)); // queries done
    QCOMPARE(b->scopeListBox->currentItem()->text(), QString("Scope A"));
    QTest::mouseClick(b->schedButton, Qt::LeftButton);
    std::unique_ptr<ReserveTimeWin> dialog;
    // The dialog is found among the top-level widgets; the unique_ptr takes ownership so it is
    // deleted when the test returns.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<ReserveTimeWin *>(w))
            dialog.reset(d);
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());

    // Another user holds Scope A an hour and a half after the server started.
    const QStringList held = scheduleCells({start + 5400, 1800});
    QTRY_COMPARE(dialog->scopeLabel->text(), QString("Schedule for Scope: Scope A"));
    QCOMPARE(dialog->schedTable->rowCount(), 1);
    QCOMPARE(dialog->schedTable->item(0, 0)->text(), held[0]);
    QCOMPARE(dialog->schedTable->item(0, 1)->text(), QString("30:00"));
    QCOMPARE(dialog->schedTable->item(0, 2)->text(), held[2]);

    // Asks for start + 60; the granted slot is one minute long ("1:00" below), so it runs to start
    // + 120.
    dialog->dateTimeEdit->setDateTime(QDateTime::fromSecsSinceEpoch(start + 60));
    QTest::mouseClick(dialog->reserveBtn, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(1));
    QCOMPARE(boxes->boxes[0].caption, QString("Scheduling Successful"));
    // The schedule is downloaded again after success; the new slot lists first, in row 0, ahead of
    // the held one.
    QTRY_COMPARE(dialog->schedTable->rowCount(), 2);
    QTRY_COMPARE(dialog->scopeLabel->text(), QString("Schedule for Scope: Scope A"));
    const QStringList mine = scheduleCells({start + 60, 60});
    QCOMPARE(dialog->schedTable->item(0, 0)->text(), mine[0]);
    QCOMPARE(dialog->schedTable->item(0, 1)->text(), QString("1:00"));
    QCOMPARE(dialog->schedTable->item(1, 0)->text(), held[0]);
    QCOMPARE(b->scopeTimeList().at(0).start, qint32(start + 60));
    QCOMPARE(b->scopeTimeList().at(0).end, qint32(start + 120));
    // Begin stays off while the new slot is still a minute ahead.
    QVERIFY(!b->beginButton->isEnabled());

    Clock::setNowForTesting(start + 60);
    b->tickTock();
    QCOMPARE(boxes->boxes.size(), 2);
    QCOMPARE(boxes->boxes[1].caption, QString("Control Message"));
    QCOMPARE(boxes->boxes[1].text, QString("\nYou can now control the microscope: Scope A"));
    QVERIFY(b->scopeTimeList().at(0).active);
    QTRY_COMPARE(b->scopeListBox->currentRow(), 0);
    QVERIFY(b->beginButton->isEnabled());

    // The same time overlaps itself when asked for again.
    QTest::mouseClick(dialog->reserveBtn, Qt::LeftButton);
    // The overlap refusal is the third box caught, after the success box and the control message.
    QVERIFY(boxes->waitForBoxes(3));
    QCOMPARE(boxes->boxes[2].caption, QString("Scheduling Problem"));
}

TAVRO_TEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
