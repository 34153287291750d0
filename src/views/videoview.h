#pragma once

#include <QImage>
#include <QPoint>
#include <QWidget>

// Shows the microscope's current video frame. Each frame is stored as it
// arrives; a processed copy is derived from it through four display stages
// (level stretch with a choice of colour channel, gain, coloured filter,
// inversion) and painted over the whole view. A red 168 x 140 focus rectangle
// is placed with the mouse; every placement reports the distance of its centre
// from the view's centre in micrometres through offsetChanged().
class VideoView : public QWidget
{
    Q_OBJECT

public:
    explicit VideoView(QWidget *parent = nullptr, const char *name = nullptr);

    // Micrometres per video pixel in x and y.
    void setMPP(float x, float y);
    // 1: 640x480, 2: 800x600, 3: 1024x768, 4: 1280x960. Fixes the view to that
    // size; the stages pause until the next frame arrives.
    void setVideoFormat(int format);
    void setShowFAR(bool on);
    // The focus rectangle's top-left corner in view pixels.
    QPoint farTopLeft();
    void setContrast(int state);
    void toggleBrightness(int state);
    void setChannel(int index);
    void useInvert(int state);
    void setBrightness(int percent);
    void redraw();

    // The frame as received (converted to 32-bit colour) and its processed copy.
    const QImage &rawFrame() const { return rawImage; }
    const QImage &shownFrame() const { return shownImage; }

public slots:
    void setImage(QImage &image);
    void changeFilter(int newFilter);
    void filterOnScreen();
    void saveImage();

signals:
    void offsetChanged(float x, float y);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    bool anyStageOn() const;
    void runStages(const QImage &source, QImage &target) const;
    void reprocess();
    void placeMarker(const QPoint &pos);

    QImage rawImage;
    QImage shownImage;
    int filter = 0;
    int contrast = 2;
    QPoint markerCentre = QPoint(100, 100);
    bool showMarker = true;
    float brightness = 100.0f;
    bool haveImage = false;
    int redRange = 0, blueRange = 0, greenRange = 0;
    int redLow = 0, redHigh = 0, greenLow = 0, greenHigh = 0, blueLow = 0, blueHigh = 0;
    bool brightnessOn = false;
    int channel = 0;
    bool invert = false;
    int videoWidth = 640;
    int videoHeight = 480;
    float mppX = 0;
    float mppY = 0;
};
