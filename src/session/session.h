#pragma once

#include "browser/sessioninfo.h"
#include "net/auth.h"
#include "net/myhttp.h"
#include "net/mywebjpeg.h"
#include "ui_session.h"
#include "views/coordinatetriple.h"

#include <QList>
#include <QMainWindow>
#include <QTimer>

#include <optional>

class VideoWindow;

// The control window of one session: the user drives one microscope from it
// for as long as the server grants control time. It shows the whole slide and
// a close-up of it, the stage position in millimetres (X, Y) and micrometres
// (Z), autofocus, the focus-stack browser, the system information with the
// remaining time, and the region of an acquisition job. Its video window is a
// separate top-level window that it creates in begin() and never deletes.
//
// Every request goes to "http://" + host + the session's request prefix, both
// from the hand-over record; the request texts and the replies' readers live
// in sessionrequests.h and sessionreplies.h, so the slots here only read,
// decide and show.
class Session : public QMainWindow, public Ui::Session
{
    Q_OBJECT

public:
    explicit Session(QWidget *parent = nullptr, const char *name = nullptr,
                     Qt::WindowFlags fl = Qt::Window);
    ~Session() override;

    // State a user sees only through its effects, for the tests.
    VideoWindow *sessionVideoWindow() const { return videoWindow; }
    const SessionInfo &sessionInfo() const { return info; }
    const CoordinateTriple &currentPosition() const { return currentPos; }
    const QList<double> &stackPositions() const { return zPositions; }
    bool isAcquiringStack() const { return zAcquiring; }
    bool hasExpired() const { return timeExpired; }
    int remainingSeconds() const { return secondsLeft; }
    qint64 samplePoints() const { return numSamplePoints; }
    bool isCountdownRunning() const { return controlTimer.isActive(); }
    bool isSendingJob() const { return jobRequest.busy(); }

    QMenuBar *menubar = nullptr;
    QMenu *fileMenu = nullptr;

public slots:
    virtual void fileOpen();
    virtual void fileSave();
    virtual void fileSaveAs();
    virtual void filePrint();
    virtual void fileExit();
    virtual void editUndo();
    virtual void editRedo();
    virtual void editCut();
    virtual void begin(SessionInfo &si);
    virtual void editPaste();
    virtual void editFind();
    virtual void upButtonPressed();
    virtual void newSession();
    virtual void init();
    virtual void updateVideo();
    virtual void newCoordsHere();
    virtual void destroy();
    virtual void pointToScreen(CoordinateTriple it);
    virtual void queryCoords();
    virtual void changeDestination(CoordinateTriple &it);
    virtual void beginZAcquire();
    virtual void zMoveComplete();
    virtual void startNextZImage(QImage &);
    virtual void focusSliderChanged(int x);
    virtual void nudgeUp();
    virtual void doCoarseAuto();
    virtual void sysInfoArrived();
    virtual void showCurrent();
    virtual void disableControls();
    virtual void enableControls();
    virtual void startTimer();
    virtual void tickme();
    virtual void doSlowAccurate();
    virtual void changeVideoFormat(int x);
    virtual void setC1();
    virtual void setC2();
    virtual void calcNumMovies();
    virtual void handleJobReset();
    virtual void handleCreateJob();

signals:
    void physicalLocationChanged(CoordinateTriple &position);

protected slots:
    virtual void languageChange();

private:
    // "http://" + host + request prefix: every request of the session starts so.
    QString requestBase() const;
    // Sends one position request (move, query or autofocus) with a fresh token.
    void sendCoordRequest(const QString &text);
    void endStack();
    void insetFailed();
    void showStatus(const QString &text);
    void appendInfo(const QString &line);

    // The twelve actions, whose shortcuts are live also outside any menu.
    QList<QAction *> sessionActions() const;
    // "Show Current Position", "Get Focus Stack", "Move", "Quick", "Accurate"
    // and the focus slider, in the order they are switched.
    QList<QWidget *> motionControls() const;

    MyHTTP jobRequest;
    Auth auth;
    QList<double> zPositions;
    QTimer controlTimer;
    MyHTTP timeRequest;
    bool zAcquiring = false;
    VideoWindow *videoWindow = nullptr;
    int zImagesLeft = 0;
    CoordinateTriple currentPos;
    CoordinateTriple stackStartPos;
    CoordinateTriple corner1;
    CoordinateTriple corner2;
    MyHTTP coordRequest;
    SessionInfo info;
    MyWebJPEG videoFrame;
    MyWebJPEG insetFrame;
    MyHTTP zMoveRequest;
    MyHTTP sysInfoRequest;
    int secondsLeft = 0;
    bool timeExpired = false;
    float micronsPerPixelX = 0;
    float micronsPerPixelY = 0;
    qint64 numSamplePoints = 0; // 64-bit: a large region's count is shown in full
    // When the last job went out (Clock::nowMs), to tell the second click of
    // a double click on "Create Job" from a click of its own.
    std::optional<qint64> jobSentAtMs;
};
