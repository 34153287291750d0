#pragma once

#include "ui_videowindow.h"
#include "views/coordinatetriple.h"

#include <QImage>
#include <QWidget>

// The session's video window: the video image view with its display
// settings, the choice of video format, "Save Image", and the stage position
// under the centre of the focus rectangle in millimetres.
class VideoWindow : public QWidget, public Ui::VideoWindow
{
    Q_OBJECT

public:
    explicit VideoWindow(QWidget *parent = nullptr, const char *name = nullptr,
                         Qt::WindowFlags flags = {});

    float offsetX = 0;
    float offsetY = 0;
    CoordinateTriple physical;

public slots:
    virtual void filterChanged(int index);
    virtual void updateImage(QImage &image);
    virtual void showFARStateChanged(int state);
    virtual void brightnessChanged(int percent);
    virtual void contrastChanged(int state);
    virtual void toggleBrightness(int state);
    virtual void channelChanged(int index);
    virtual void useInvert(int state);
    virtual void vidSizeChanged(int index);
    virtual void setMPP(float x, float y);
    virtual void init();
    virtual void updateOffset(float x, float y);
    virtual void setPhysical(CoordinateTriple &position);
    virtual void disableResSwitching();
    virtual void coordsToScreen();
    virtual void handleSaveButton();
    virtual void languageChange();

signals:
    void videoFormatChanged(int format);
};
