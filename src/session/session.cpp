#include "session.h"

#include "browser/scopebrowser.h"
#include "net/clock.h"
#include "session/sessionreplies.h"
#include "session/sessionrequests.h"
#include "views/formsupport.h"
#include "views/videowindow.h"

#include <QDebug>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStyleHints>
#include <QTextCursor>

#include <climits>

namespace {

const char *const kExpiryText =
    QT_TRANSLATE_NOOP("Session", "\nYour control time has expired. If you wish to continue\n"
                                 "controlling the microscope, you may choose \"New Session\"\n"
                                 "from the File menu to schedule additional time.");

} // namespace

Session::Session(QWidget *parent, const char *name, Qt::WindowFlags fl) : QMainWindow(parent, fl)
{
    statusBar();
    setObjectName(name ? QString::fromUtf8(name) : QStringLiteral("Session"));
    setupUi(this);
    nameLayoutContainers(this);

    menubar = new QMenuBar(this);
    menubar->setObjectName(QStringLiteral("menubar"));
    setMenuBar(menubar);
    fileMenu = new QMenu(this);
    // Both separators are drawn, as the menu has always shown them.
    fileMenu->setSeparatorsCollapsible(false);
    fileMenu->addAction(newSessionAction);
    fileMenu->addSeparator();
    fileMenu->addSeparator();
    fileMenu->addAction(fileExitAction);
    menubar->addMenu(fileMenu);
    // The accelerators work whether or not their action stands in the menu.
    addActions(sessionActions());

    languageChange();
    resize(QSize(800, 586).expandedTo(minimumSizeHint()));

    connect(fileOpenAction, &QAction::triggered, this, &Session::fileOpen);
    connect(fileSaveAction, &QAction::triggered, this, &Session::fileSave);
    connect(fileSaveAsAction, &QAction::triggered, this, &Session::fileSaveAs);
    connect(filePrintAction, &QAction::triggered, this, &Session::filePrint);
    connect(fileExitAction, &QAction::triggered, this, &Session::fileExit);
    connect(editUndoAction, &QAction::triggered, this, &Session::editUndo);
    connect(editRedoAction, &QAction::triggered, this, &Session::editRedo);
    connect(editCutAction, &QAction::triggered, this, &Session::editCut);
    connect(editPasteAction, &QAction::triggered, this, &Session::editPaste);
    connect(editFindAction, &QAction::triggered, this, &Session::editFind);
    connect(newSessionAction, &QAction::triggered, this, &Session::newSession);
    connect(frameGrabButton, &QPushButton::clicked, this, &Session::updateVideo);
    connect(AFButton, &QPushButton::clicked, this, &Session::doCoarseAuto);
    connect(focusStackButton, &QPushButton::clicked, this, &Session::beginZAcquire);
    connect(zSlider, &QSlider::valueChanged, this, &Session::focusSliderChanged);
    connect(showCurrentPosition, &QPushButton::clicked, this, &Session::showCurrent);
    connect(slowFocusButton, &QPushButton::clicked, this, &Session::doSlowAccurate);
    connect(PushButton6, &QPushButton::clicked, this, &Session::setC1);
    connect(PushButton7, &QPushButton::clicked, this, &Session::setC2);
    connect(densityBox, &QSpinBox::valueChanged, this, &Session::calcNumMovies);
    connect(createJobButton, &QPushButton::clicked, this, &Session::handleCreateJob);
    connect(resetAcquisitionButton, &QPushButton::clicked, this, &Session::handleJobReset);

    init();
}

// The video window is a top-level window of its own; the session never deletes it.
Session::~Session() = default;

QList<QAction *> Session::sessionActions() const
{
    return {newSessionAction, fileOpenAction, fileSaveAction,  fileSaveAsAction,
            filePrintAction,  fileExitAction, editUndoAction,  editRedoAction,
            editCutAction,    editCopyAction, editPasteAction, editFindAction};
}

void Session::languageChange()
{
    retranslateUi(this);
    setWindowIconText(tr("Up"));
    fileMenu->setTitle(tr("&File"));
}

void Session::init()
{
    corner1.x = corner1.y = 0;
    corner2.x = corner2.y = 0;
}

// ---------------------------------------------------------------------------
// The File menu and the form's unused slots

void Session::fileOpen() {}
void Session::fileSaveAs() {}
void Session::filePrint() {}
void Session::editUndo() {}
void Session::editRedo() {}
void Session::editCut() {}
void Session::editPaste() {}
void Session::editFind() {}
void Session::upButtonPressed() {}
void Session::destroy() {}
void Session::nudgeUp() {}

void Session::fileSave()
{
    statusBar()->showMessage(tr("Saving is disabled in Tavro"), 2000);
}

void Session::fileExit()
{
    // Both windows are only hidden: the session's time, requests and
    // connections go on, and the program ends when no window is left.
    if (videoWindow)
        videoWindow->close();
    close();
}

void Session::newSession()
{
    auto *browser = new ScopeBrowser(nullptr, nullptr, false, {});
    browser->show();
}

// ---------------------------------------------------------------------------
// Beginning a session

QString Session::requestBase() const
{
    return QStringLiteral("http://") + info.host + info.queryPrefix;
}

void Session::showStatus(const QString &text)
{
    statusBar()->showMessage(text);
}

void Session::appendInfo(const QString &line)
{
    // A paragraph of plain text: what the server sends is shown as it stands
    // and never read as markup.
    QTextCursor cursor(sysInfoBox->document());
    cursor.movePosition(QTextCursor::End);
    if (!sysInfoBox->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(line);
}

void Session::begin(SessionInfo &si)
{
    info = si;
    setWindowTitle(QStringLiteral("Tavro: Controlling ") + info.scope.name +
                   QStringLiteral(" at <") + info.host + QChar('>'));
    timeExpired = false;
    auth.setKey(info.password);
    auth.setSeed(info.ticket);

    videoWindow = new VideoWindow(nullptr, nullptr, {});
    videoWindow->show();

    // Where one signal has several receivers the order matters: a frame is
    // shown before the controls come back, a pick fills the fields before the
    // close-up follows it, and the slider reaches the session before the view.
    connect(videoWindow, &VideoWindow::videoFormatChanged, this, &Session::changeVideoFormat);
    connect(&videoFrame, &MyWebJPEG::newImageAvailable, videoWindow, &VideoWindow::updateImage);
    connect(&videoFrame, &MyWebJPEG::newImageAvailable, this, &Session::enableControls);
    connect(&coordRequest, qOverload<>(&MyHTTP::done), this, &Session::newCoordsHere);
    connect(this, &Session::physicalLocationChanged, lowRes, &LowResPreview::setPhysical);
    connect(this, &Session::physicalLocationChanged, videoWindow, &VideoWindow::setPhysical);
    connect(lowRes, &LowResPreview::destinationChanged, this, &Session::changeDestination);
    connect(lowRes, &LowResPreview::destinationChanged, highRes, &HighResPreview::setLocation);
    connect(highRes, &HighResPreview::locationChanged, lowRes, &LowResPreview::setDestination);
    connect(highRes, &HighResPreview::locationChanged, this, &Session::changeDestination);
    connect(&insetFrame, &MyWebJPEG::newImageAvailable, insetStack, &VideoStack::addImage);
    connect(&insetFrame, &MyWebJPEG::newImageAvailable, this, &Session::startNextZImage);
    connect(&zMoveRequest, qOverload<>(&MyHTTP::done), this, &Session::zMoveComplete);
    connect(&sysInfoRequest, qOverload<>(&MyHTTP::done), this, &Session::sysInfoArrived);
    connect(zSlider, &QSlider::valueChanged, insetStack, &VideoStack::displayImage);
    connect(&timeRequest, qOverload<>(&MyHTTP::done), this, &Session::startTimer);
    // A focus stack whose inset cannot be fetched ends instead of waiting for good.
    connect(&insetFrame, &MyWebJPEG::fetchFailed, this, &Session::insetFailed);

    sysInfoRequest.setUrl(requestBase() + QStringLiteral("f=d"));
    sysInfoRequest.get();
    changeVideoFormat(1);
    timeRequest.setUrl(requestBase() + QStringLiteral("f=t"));
    timeRequest.get();

    lowRes->setServer(info.host);
    highRes->setServer(info.host);
    // A session always shows the first slide of the microscope.
    if (!info.scope.slides.isEmpty()) {
        QString slide = info.scope.slides.first();
        lowRes->slideChange(slide);
        highRes->slideChange(slide);
    }

    queryCoords();
    showStatus(tr("Ready."));
}

void Session::changeVideoFormat(int x)
{
    // A new address abandons a frame still on its way.
    videoFrame.setUrl(requestBase() + frameParameters(x));
    videoFrame.get();
}

// ---------------------------------------------------------------------------
// Stage moves, position replies and autofocus

void Session::sendCoordRequest(const QString &text)
{
    coordRequest.setUrl(requestBase() + text + QStringLiteral("&auth=") + auth.nextToken());
    coordRequest.get();
}

void Session::updateVideo()
{
    disableControls();
    const QString move = moveParameters(xCoord->text(), yCoord->text(), zCoord->text());
    showStatus(tr("Moving scope..."));
    sendCoordRequest(move);
}

void Session::queryCoords()
{
    sendCoordRequest(QStringLiteral("f=w"));
}

void Session::doCoarseAuto()
{
    showStatus(tr("Performing Autofocus..."));
    disableControls();
    sendCoordRequest(QStringLiteral("f=a"));
}

void Session::doSlowAccurate()
{
    showStatus(tr("This more accurate autofocus may take a while; please be patient."));
    disableControls();
    sendCoordRequest(QStringLiteral("f=r"));
}

void Session::newCoordsHere()
{
    if (!coordRequest.succeeded()) {
        appendInfo(tr("***Error fetching coordinates from microscope.  The server may be "
                      "malfunctioning.\n"));
        return;
    }
    const PositionReply reply = readPositionReply(
        QByteArray::fromRawData(coordRequest.data(), coordRequest.length()), currentPos);
    if (reply.status == PositionReply::Invalid) {
        appendInfo(tr("***Error fetching coordinates from microscope.  The server returned an "
                      "invalid sequence.\n"));
        return;
    }
    currentPos = reply.position;
    pointToScreen(currentPos);
    emit physicalLocationChanged(currentPos);

    if (reply.status == PositionReply::Arrived) {
        videoFrame.get();
        showCurrent();
        showStatus(tr("Ready."));
    } else {
        // Still moving: ask again at once, on this very request object.
        queryCoords();
    }
}

void Session::pointToScreen(CoordinateTriple it)
{
    const FieldTexts texts = positionFieldTexts(it);
    xCoord->setText(texts.x);
    yCoord->setText(texts.y);
    zCoord->setText(texts.z);
}

void Session::changeDestination(CoordinateTriple &it)
{
    const FieldTexts texts = destinationFieldTexts(it);
    xCoord->setText(texts.x);
    yCoord->setText(texts.y);
    if (!texts.z.isNull())
        zCoord->setText(texts.z);
}

void Session::showCurrent()
{
    pointToScreen(currentPos);
    highRes->setLocation(currentPos);
    lowRes->setDestination(currentPos);
}

QList<QWidget *> Session::motionControls() const
{
    return {showCurrentPosition, focusStackButton, frameGrabButton, AFButton,
            slowFocusButton,     zSlider};
}

void Session::disableControls()
{
    for (QWidget *w : motionControls())
        w->setEnabled(false);
}

void Session::enableControls()
{
    // Once the control time has run out the controls stay off for good.
    if (timeExpired)
        return;
    for (QWidget *w : motionControls())
        w->setEnabled(true);
}

// ---------------------------------------------------------------------------
// System information and the remaining-time countdown

void Session::sysInfoArrived()
{
    if (!sysInfoRequest.succeeded())
        return;
    const SystemInfoReply reply =
        readSystemInfo(QByteArray::fromRawData(sysInfoRequest.data(), sysInfoRequest.length()),
                       micronsPerPixelX, micronsPerPixelY);
    micronsPerPixelX = reply.micronsPerPixelX;
    micronsPerPixelY = reply.micronsPerPixelY;
    videoWindow->setMPP(micronsPerPixelX, micronsPerPixelY);
    appendInfo(QStringLiteral("\n-----------------------------------------------------------\n"
                              "Beginning control session.\n"
                              "-----------------------------------------------------------\n"));
    appendInfo(reply.text);
}

void Session::startTimer()
{
    if (!timeRequest.succeeded()) {
        appendInfo(tr("***Error - Unable to query server for remaining control time"));
        return;
    }
    const RemainingTimeReply reply =
        readRemainingTime(QByteArray::fromRawData(timeRequest.data(), timeRequest.length()));
    if (reply.hasNumber)
        secondsLeft = reply.seconds;
    if (controlTimer.isActive())
        return;
    // One connection, however often the countdown starts again.
    connect(&controlTimer, &QTimer::timeout, this, &Session::tickme, Qt::UniqueConnection);
    controlTimer.start(1000);
}

void Session::tickme()
{
    if (secondsLeft > INT_MIN)
        --secondsLeft;
    timeLabel->setText(countdownText(secondsLeft));

    if (secondsLeft <= 0) {
        secondsLeft = 0;
        timeExpired = true;
        disableControls();
        const QString expiry = tr(kExpiryText);
        appendInfo(expiry);
        controlTimer.stop();
        videoWindow->disableResSwitching();
        showMessage(this, QMessageBox::Warning, tr("Time Expired"), expiry);
    } else if (secondsLeft % 30 == 0) {
        timeRequest.setUrl(requestBase() + QStringLiteral("f=t"));
        timeRequest.get();
    }
}

// ---------------------------------------------------------------------------
// Focus stacks

void Session::beginZAcquire()
{
    zAcquiring = true;
    disableControls();
    showStatus(tr("Acquiring focus stack..."));
    zImagesLeft = frameCountSelector->value();
    insetStack->clear();
    zPositions.clear();
    zSlider->setMaximum(zImagesLeft - 1);
    stackStartPos = currentPos;
    {
        // An inset that an earlier stack still waits for is abandoned here;
        // its end belongs to no stack and must not end this one.
        const QSignalBlocker quiet(insetFrame);
        insetFrame.setUrl(insetAddress(videoFrame.url(), videoWindow->imageView->farTopLeft()));
    }
    QImage none;
    startNextZImage(none);
}

void Session::startNextZImage(QImage &)
{
    if (zImagesLeft <= 0) {
        endStack();
        return;
    }
    // Both boxes are read afresh for every image; the count was fixed at the start.
    const int interval = frameRangeSelector->value();
    const int frames = frameCountSelector->value();
    const double step = focusStep(interval, frames);
    const double z = nextStackZ(frames, step, stackStartPos.z, zImagesLeft);
    zSlider->setValue(frames - zImagesLeft);
    if (!zMoveIsSendable(stackStartPos, z)) {
        endStack();
        return;
    }
    zPositions.append(z);
    {
        // Likewise a z move of an earlier stack: its end would fetch an inset
        // for this stack's first z a second time.
        const QSignalBlocker quiet(zMoveRequest);
        zMoveRequest.setUrl(requestBase() + zMoveParameters(stackStartPos.x, stackStartPos.y, z) +
                            QStringLiteral("&auth=") + auth.nextToken());
    }
    zMoveRequest.get();
    --zImagesLeft;
}

void Session::zMoveComplete()
{
    // The inset is fetched whether or not the move succeeded.
    insetFrame.get();
}

void Session::endStack()
{
    zAcquiring = false;
    enableControls();
    statusBar()->clearMessage();
}

void Session::insetFailed()
{
    if (zAcquiring)
        endStack();
}

void Session::focusSliderChanged(int x)
{
    if (zAcquiring || x < 0 || x >= zPositions.size())
        return;
    currentPos.z = float(zPositions.at(x));
    pointToScreen(currentPos);
}

// ---------------------------------------------------------------------------
// Acquisition jobs

namespace {

CoordinateTriple cornerFromFields(const QLineEdit *x, const QLineEdit *y)
{
    CoordinateTriple c;
    c.x = x->text().toFloat();
    c.y = y->text().toFloat();
    return c;
}

} // namespace

void Session::setC1()
{
    corner1 = cornerFromFields(xCoord, yCoord);
    const bool corner2Set = corner2.x != 0 || corner2.y != 0;
    if (!cornerIsUsable(corner1) ||
        (corner2Set && (corner1.x > corner2.x || corner1.y > corner2.y))) {
        corner1.x = corner1.y = 0;
        return;
    }
    highRes->setCorner1(corner1);
    if (corner2.x != 0 && corner2.y != 0)
        calcNumMovies();
}

void Session::setC2()
{
    corner2 = cornerFromFields(xCoord, yCoord);
    if (!cornerIsUsable(corner2) || corner2.x < corner1.x || corner2.y < corner1.y) {
        qDebug("bad bottom right corner");
        corner2.x = corner2.y = 0;
        return;
    }
    highRes->setCorner2(corner2);
    calcNumMovies();
}

void Session::calcNumMovies()
{
    const int density = densityBox->value();
    highRes->setLinearDensity(density);
    numSamplePoints = samplePointCount(corner1, corner2, density);
    totalBox->setText(QString::number(numSamplePoints));
    highRes->updateSelection();
}

void Session::handleJobReset()
{
    corner1.x = corner1.y = 0;
    corner2.x = corner2.y = 0;
    highRes->setCorner2(corner2);
    highRes->setCorner1(corner1);
    highRes->setLinearDensity(0);
    highRes->corner1Set = false;
    highRes->corner2Set = false;
    totalBox->setText(QStringLiteral("0"));
    calcNumMovies();
    highRes->updateSelection();
}

void Session::handleCreateJob()
{
    // The second click of a double click comes after the job went out, often
    // after its reply too, and finds the name already cleared: it is not a
    // request of its own and must not report the job just sent as failed.
    if (jobSentAtMs) {
        const qint64 since = Clock::nowMs() - *jobSentAtMs;
        if (since >= 0 && since < QGuiApplication::styleHints()->mouseDoubleClickInterval())
            return;
    }
    const QString name = jobNameEdit->text().simplified();
    if (name.isEmpty()) {
        showMessage(this, QMessageBox::Warning, tr("Error: Cannot create job."),
                    tr("You must enter a name for your job."));
        return;
    }
    if (numSamplePoints <= 0)
        return;
    // The name goes as typed, percent-encoded.
    jobRequest.setUrl(requestBase() + QStringLiteral("f=cj&auth=") + auth.nextToken() +
                      jobParameters(densityBox->value(), corner1, corner2, jobNameEdit->text()));
    jobRequest.get();
    jobSentAtMs = Clock::nowMs();
    jobNameEdit->clear();
    handleJobReset();
}
