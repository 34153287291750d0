// The whole journey of a user, against the simulated Velora server: sign in,
// Reserve Now, Control Scope, a move, both autofocus variants, a focus stack,
// a job, a saved frame, a scheduled reservation, and the end of the control
// time. Each step checks what the user sees and what the server received.
#include "browser/reservetimewin.h"
#include "browser/scopebrowser.h"
#include "filedialogdriver.h"
#include "modalcatcher.h"
#include "net/clock.h"
#include "session/session.h"
#include "simcontrol.h"
#include "simdata.h"
#include "simhttpserver.h"
#include "testmain.h"
#include "velorasim.h"
#include "views/videowindow.h"

#include <QImageReader>
#include <QPointer>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <memory>

namespace {

// A fixed "now", so that reservations and counts are exact.
constexpr qint64 kStart = 1800000000;
// Another user takes Scope A this long after the server starts, which bounds
// the demo account's Reserve Now to a short control time.
constexpr qint64 kOtherUserAt = 400;

template <typename W> W *topLevel()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *found = qobject_cast<W *>(w); found && found->isVisible())
            return found;
    return nullptr;
}

} // namespace

class TestJourney : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void signIn();
    void reserveNow();
    void controlScope();
    void moveWithSeveralReplies();
    void quickAndAccurateFocus();
    void focusStack();
    void createJob();
    void saveFrame();
    void scheduledReservation();
    void controlTimeRunsOut();

private:
    // Requests the server received since the last call, as their targets.
    QStringList takeRequests();
    bool waitForReady(int timeoutMs = kDeadlineMs);
    void signInWith(ScopeBrowser *b);

    std::unique_ptr<VeloraSim> sim;
    std::unique_ptr<SimHttpServer> http;
    std::unique_ptr<ModalCatcher> boxes;
    QStringList received; // request targets, as the server logged them
    QString host;
    QPointer<ScopeBrowser> browser;
    QPointer<Session> session;
};

void TestJourney::initTestCase()
{
    Clock::setNowForTesting(kStart);
    SimData::Data data;
    QVERIFY(SimData::parse(SimData::bundled(), &data, nullptr));
    for (SimData::Account &a : data.accounts)
        if (a.login == QLatin1String("lab user"))
            a.reservations.append({QStringLiteral("Scope A"), kOtherUserAt, 600});
    sim = std::make_unique<VeloraSim>(data);
    http = std::make_unique<SimHttpServer>(sim.get());
    http->setLogger([this](const QByteArray &line) {
        // "hh:mm:ss GET <target> -> ..." as the server logs it
        const QList<QByteArray> words = line.split(' ');
        if (words.value(1) == "GET")
            received << QString::fromLatin1(words.value(2));
    });
    const quint16 port = http->listenLocal(0);
    QVERIFY(port != 0);
    host = QStringLiteral("127.0.0.1:%1").arg(port);
    boxes = std::make_unique<ModalCatcher>();
}

void TestJourney::cleanupTestCase()
{
    // Deleting one window can take others with it: hold them by QPointer.
    QList<QPointer<QWidget>> windows;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<Session *>(w) || qobject_cast<ScopeBrowser *>(w) ||
            qobject_cast<VideoWindow *>(w) || qobject_cast<ReserveTimeWin *>(w))
            windows << w;
    for (const QPointer<QWidget> &w : windows)
        delete w.data();
    boxes.reset();
    http.reset();
    sim.reset();
    Clock::setNowForTesting(-1);
}

QStringList TestJourney::takeRequests()
{
    return std::exchange(received, {});
}

bool TestJourney::waitForReady(int timeoutMs)
{
    // "Ready." and the motion controls on again: the final frame has arrived.
    return QTest::qWaitFor(
        [this] {
            return session && session->statusBar()->currentMessage() == QLatin1String("Ready.") &&
                   session->frameGrabButton->isEnabled();
        },
        timeoutMs);
}

void TestJourney::signInWith(ScopeBrowser *b)
{
    b->hostName->setText(host);
    QTest::keyClicks(b->loginBox, QStringLiteral("demo"));
    QTest::keyClicks(b->passwordBox, QStringLiteral("velora"));
    QTest::mouseClick(b->connectToServer, Qt::LeftButton);
    QTRY_COMPARE(b->scopeListBox->count(), 3);
}

void TestJourney::signIn()
{
    browser = new ScopeBrowser();
    browser->show();
    signInWith(browser);
    QCOMPARE(browser->connectToServer->text(), QStringLiteral("Refresh"));
    QVERIFY(browser->bannerBox->toPlainText().startsWith(QStringLiteral("Welcome to the Velora")));
    QCOMPARE(browser->scopeListBox->currentRow(), 0);
    QVERIFY(browser->descriptionBox->toPlainText().contains(QStringLiteral("motorised stage")));
    QCOMPARE(browser->slideList->count(), 3);
    QVERIFY(browser->reserveButton->isEnabled());
    QVERIFY(!browser->beginButton->isEnabled());
    // The control-time queries run one after the other, one per microscope.
    QTRY_COMPARE(received.filter("f=cwt&l=demo&s=").size(), 3);
    QVERIFY(browser->isClockRunning());
    const QStringList sent = takeRequests();
    QCOMPARE(int(sent.filter("/cgi-bin/rcgate?f=checkauth&l=demo&auth=").size()), 1);
    QCOMPARE(int(sent.filter("/cgi-bin/rcgate?f=i").size()), 1);
    QVERIFY(sent.filter("velora").isEmpty()); // the password never travels
}

void TestJourney::reserveNow()
{
    const int boxesBefore = int(boxes->boxes.size());
    QTest::mouseClick(browser->reserveButton, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(boxesBefore + 1));
    const ModalCatcher::Box success = boxes->boxes.last();
    QCOMPARE(success.caption, QStringLiteral("Success!"));
    // Scope A is free until the other user's reservation.
    QVERIFY2(success.text.contains(QStringLiteral(" 6 mins 40 secs")), qPrintable(success.text));
    QTRY_VERIFY(browser->beginButton->isEnabled());
    const QStringList sent = takeRequests();
    QVERIFY(!sent.filter("f=sticket&s=Scope%20A&l=demo").isEmpty());
    QVERIFY(!sent.filter("f=schdnow&s=Scope%20A&l=demo&auth=").isEmpty());
}

void TestJourney::controlScope()
{
    QTest::mouseClick(browser->beginButton, Qt::LeftButton);
    QTRY_VERIFY(!browser); // the browser goes once the session is handed over
    session = topLevel<Session>();
    QVERIFY(session);
    QCOMPARE(session->windowTitle(),
             QStringLiteral("Tavro: Controlling Scope A at <") + host + '>');
    VideoWindow *video = session->sessionVideoWindow();
    QVERIFY(video && video->isVisible());
    QCOMPARE(session->statusBar()->currentMessage(), QStringLiteral("Ready."));

    // The opening replies: first frame, both previews, the position, the time.
    QTRY_VERIFY(!session->lowRes->currentPicture().isNull());
    QTRY_VERIFY(!session->highRes->picture.isNull());
    QTRY_VERIFY(!video->imageView->grab().toImage().isNull());
    QTRY_VERIFY(!session->xCoord->text().isEmpty());
    QTRY_VERIFY(session->isCountdownRunning());
    QVERIFY(
        session->sysInfoBox->toPlainText().contains(QStringLiteral("Beginning control session.")));
    QVERIFY(session->sysInfoBox->toPlainText().contains(
        QStringLiteral("Scope A (simulated by velora-sim)")));
    // The server's count, less the ticks of the countdown so far.
    QVERIFY(session->remainingSeconds() <= int(kOtherUserAt));
    QVERIFY(session->remainingSeconds() > int(kOtherUserAt) - 10);

    const SimStage::Position at = sim->control().stage(QStringLiteral("Scope A"))->position();
    QCOMPARE(session->currentPosition().x, float(at.x));
    QCOMPARE(session->currentPosition().y, float(at.y));

    const QStringList sent = takeRequests();
    QVERIFY(!sent.filter("f=ticket&s=Scope%20A&l=demo").isEmpty());
    const QString prefix = QStringLiteral("/cgi-bin/rcgate?l=demo&s=Scope%20A&");
    for (const char *code : {"f=d", "f=p&ps=1", "f=t", "f=w&auth="})
        QVERIFY2(!sent.filter(prefix + QLatin1String(code)).isEmpty(), code);
    QVERIFY(!sent.filter("/whole_slides/kidney_HE_01").isEmpty());
    QVERIFY(!sent.filter("/small_slides/kidney_HE_01").isEmpty());
    QVERIFY(!sent.filter("/fiducials/kidney_HE_01").isEmpty());
}

void TestJourney::moveWithSeveralReplies()
{
    QVERIFY(waitForReady());
    const CoordinateTriple from = session->currentPosition();
    // 4 mm to the right and 2 mm down: a move of several steps.
    const QString x = QString::number(double(from.x) / 10000 + 4, 'f', 3);
    const QString y = QString::number(double(from.y) / 10000 + 2, 'f', 3);
    const QString z = session->zCoord->text();
    for (auto [field, text] : {std::pair{session->xCoord, x}, {session->yCoord, y}}) {
        field->clear();
        QTest::keyClicks(field, text);
    }
    QSignalSpy positions(session.data(), &Session::physicalLocationChanged);
    takeRequests();
    QTest::mouseClick(session->frameGrabButton, Qt::LeftButton);
    QCOMPARE(session->statusBar()->currentMessage(), QStringLiteral("Moving scope..."));
    QVERIFY(!session->frameGrabButton->isEnabled());
    QVERIFY(waitForReady());

    QCOMPARE(session->xCoord->text(), x);
    QCOMPARE(session->yCoord->text(), y);
    QCOMPARE(session->zCoord->text(), z);
    const SimStage::Position at = sim->control().stage(QStringLiteral("Scope A"))->position();
    QCOMPARE(at.x, double(qRound64(x.toDouble() * 10000)));
    QCOMPARE(at.y, double(qRound64(y.toDouble() * 10000)));
    // One move, then a query for every '*' reply; each reply moved the rectangle.
    const QStringList sent = takeRequests();
    const int queries = int(sent.filter("&f=w&auth=").size());
    QCOMPARE(int(sent.filter("&f=m&x=").size()), 1);
    QVERIFY2(queries >= 2, QByteArray::number(queries));
    QCOMPARE(int(positions.size()), queries + 1);
    QCOMPARE(session->lowRes->currentPhysical(), session->currentPosition());
    QCOMPARE(session->highRes->location, session->currentPosition());
    // The arrival asks for a frame, unless the frame of the position before
    // is still on its way and stands for it: one at most.
    QVERIFY(sent.filter("&f=p&ps=1").size() <= 1);
    QVERIFY(!session->sessionVideoWindow()->imageView->rawFrame().isNull());

    // Both windows as the user sees them now (TAVRO_GRAB_DIR keeps them).
    const QImage control = session->grab().toImage();
    const QImage video = session->sessionVideoWindow()->grab().toImage();
    QCOMPARE(control.size() / control.devicePixelRatio(), QSize(800, 586));
    const QString dir = qEnvironmentVariable("TAVRO_GRAB_DIR");
    if (!dir.isEmpty()) {
        QVERIFY(control.save(dir + "/session.png"));
        QVERIFY(video.save(dir + "/videowindow.png"));
    }
}

void TestJourney::quickAndAccurateFocus()
{
    const SimStage *stage = sim->control().stage(QStringLiteral("Scope A"));
    const double focus = SimStage::focusAt(stage->position().x, stage->position().y);

    QTest::mouseClick(session->AFButton, Qt::LeftButton);
    QCOMPARE(session->statusBar()->currentMessage(), QStringLiteral("Performing Autofocus..."));
    QVERIFY(waitForReady());
    const double quickZ = stage->position().z;
    QVERIFY(quickZ > focus && quickZ <= focus + SimStage::kQuickErrorMax);

    QTest::mouseClick(session->slowFocusButton, Qt::LeftButton);
    QCOMPARE(session->statusBar()->currentMessage(),
             QStringLiteral("This more accurate autofocus may take a while; please be patient."));
    QVERIFY(waitForReady());
    QCOMPARE(stage->position().z, focus);
    QVERIFY(qAbs(session->zCoord->text().toDouble() - focus / 10) <= 0.5);
    const QStringList sent = takeRequests();
    QCOMPARE(int(sent.filter("&f=a&auth=").size()), 1);
    QCOMPARE(int(sent.filter("&f=r&auth=").size()), 1);
}

void TestJourney::focusStack()
{
    session->Stack_Acquisition->setCurrentWidget(session->tab_2);
    // 100 micrometres around the focus: steps of 6 micrometres, all above the slide.
    session->frameRangeSelector->setValue(100);
    const float startZ = session->currentPosition().z;
    QTest::mouseClick(session->focusStackButton, Qt::LeftButton);
    QCOMPARE(session->statusBar()->currentMessage(), QStringLiteral("Acquiring focus stack..."));
    QTRY_VERIFY_WITH_TIMEOUT(!session->isAcquiringStack(), 15000);
    QCOMPARE(session->insetStack->count(), 15);
    QCOMPARE(session->statusBar()->currentMessage(), QString());
    QVERIFY(session->focusStackButton->isEnabled());
    QCOMPARE(session->zSlider->value(), 14);
    QCOMPARE(session->stackPositions().size(), 15);
    QVERIFY(qFuzzyCompare(session->stackPositions().at(8), double(startZ)));

    // The slider puts each image's z into the Z field.
    session->zSlider->setValue(3);
    QCOMPARE(session->insetStack->currentIndex(), 3);
    QVERIFY(qAbs(session->zCoord->text().toDouble() - (double(startZ) - 5 * 60) / 10) <= 0.5);
    const QStringList sent = takeRequests();
    QCOMPARE(int(sent.filter("&f=m&b=y&x=").size()), 15);
    QCOMPARE(int(sent.filter("&inset=1").size()), 15);
}

void TestJourney::createJob()
{
    session->Stack_Acquisition->setCurrentWidget(session->tab_3);
    auto typeCorner = [this](const char *x, const char *y, QPushButton *button) {
        session->xCoord->clear();
        QTest::keyClicks(session->xCoord, QString::fromLatin1(x));
        session->yCoord->clear();
        QTest::keyClicks(session->yCoord, QString::fromLatin1(y));
        QTest::mouseClick(button, Qt::LeftButton);
    };
    typeCorner("30", "20", session->PushButton6);
    typeCorner("31.5", "21", session->PushButton7);
    session->densityBox->setValue(2);
    QCOMPARE(session->totalBox->text(), QStringLiteral("6"));
    QVERIFY(session->highRes->corner1Set && session->highRes->corner2Set);

    QTest::keyClicks(session->jobNameEdit, QStringLiteral("journey run"));
    QTest::mouseClick(session->createJobButton, Qt::LeftButton);
    QTRY_COMPARE(sim->control().jobs().size(), 1);
    const SimJob job = sim->control().jobs().first();
    QCOMPARE(job.name, QStringLiteral("journey run"));
    QCOMPARE(job.density, 2);
    QCOMPARE(job.left, 300000.0);
    QCOMPARE(job.bottom, 210000.0);
    QCOMPARE(session->jobNameEdit->text(), QString());
    QCOMPARE(session->totalBox->text(), QStringLiteral("0"));
    QVERIFY(!takeRequests().filter("&f=cj&auth=").isEmpty());
}

void TestJourney::saveFrame()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("frame.jpg"));
    FileDialogDriver driver(file);
    QTest::mouseClick(session->sessionVideoWindow()->PushButton14, Qt::LeftButton);
    QVERIFY(driver.seen);
    QImageReader reader(file);
    QCOMPARE(reader.format(), QByteArray("jpeg"));
    QCOMPARE(reader.read().size(), QSize(640, 480));
}

void TestJourney::scheduledReservation()
{
    // A second browser from the control window's File menu, as a user would
    // schedule more time: the teaching microscope, twenty minutes ahead.
    const int boxesBefore = int(boxes->boxes.size());
    session->newSessionAction->trigger();
    ScopeBrowser *second = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *b = qobject_cast<ScopeBrowser *>(w); b && b->isVisible())
            second = b;
    QVERIFY(second);
    signInWith(second);
    second->scopeListBox->setCurrentRow(2);
    QTest::mouseClick(second->schedButton, Qt::LeftButton);
    ReserveTimeWin *dialog = topLevel<ReserveTimeWin>();
    QVERIFY(dialog);
    QTRY_COMPARE(dialog->scopeLabel->text(), QStringLiteral("Schedule for Scope: Teaching Scope"));
    // The other user's reservation of the data file is in the table.
    QVERIFY(dialog->schedTable->item(0, 0));
    QVERIFY(!dialog->schedTable->item(0, 0)->text().isEmpty());

    const qint64 start = kStart + 1200;
    dialog->dateTimeEdit->setDateTime(QDateTime::fromSecsSinceEpoch(start));
    QTest::mouseClick(dialog->reserveBtn, Qt::LeftButton);
    QVERIFY(boxes->waitForBoxes(boxesBefore + 1));
    QCOMPARE(boxes->boxes.last().caption, QStringLiteral("Scheduling Successful"));
    QVERIFY(!takeRequests()
                 .filter("f=schdt&s=Teaching%20Scope&date=1800001200&win=60&l=demo&auth=")
                 .isEmpty());

    // The browser's clock opens it at its minute.
    Clock::setNowForTesting(start);
    second->tickTock();
    QVERIFY(boxes->waitForBoxes(boxesBefore + 2));
    QCOMPARE(boxes->boxes.last().caption, QStringLiteral("Control Message"));
    QVERIFY(boxes->boxes.last().text.contains(QStringLiteral("Teaching Scope")));
    QTRY_VERIFY(second->beginButton->isEnabled());
    Clock::setNowForTesting(kStart);
}

void TestJourney::controlTimeRunsOut()
{
    // The count follows the server at every 30 seconds; step the clock with
    // the ticks until the other user's time comes.
    const int boxesBefore = int(boxes->boxes.size());
    for (qint64 s = 1; s <= kOtherUserAt + 40 && !session->hasExpired(); ++s) {
        Clock::setNowForTesting(kStart + s);
        session->tickme();
        QCoreApplication::processEvents();
    }
    QVERIFY(session->hasExpired());
    QVERIFY(boxes->waitForBoxes(boxesBefore + 1));
    QCOMPARE(boxes->boxes.last().caption, QStringLiteral("Time Expired"));
    QCOMPARE(session->timeLabel->text(), QStringLiteral("00:00"));
    QVERIFY(!session->frameGrabButton->isEnabled());
    QVERIFY(!session->sessionVideoWindow()->videoResComboBox->isEnabled());
    QVERIFY(session->sysInfoBox->toPlainText().contains(
        QStringLiteral("Your control time has expired.")));

    // A frame arriving afterwards leaves the controls off.
    takeRequests();
    session->changeVideoFormat(2);
    QTRY_VERIFY(!received.filter("&f=p&ps=2").isEmpty());
    QTest::qWait(300);
    QVERIFY(!session->frameGrabButton->isEnabled());
    QVERIFY(!session->zSlider->isEnabled());
    Clock::setNowForTesting(kStart);
}

TAVRO_TEST_MAIN(TestJourney)
#include "tst_journey.moc"
