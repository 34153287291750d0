#pragma once

#include "net/myhttp.h"
#include "net/mywebjpeg.h"
#include "views/coordinatetriple.h"

#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QWidget>

// The close-up preview: the whole-slide picture (3060 x 2036 pixels) at full
// resolution, centred on the stage position `location`, with a small green
// circle at the widget's centre. A calibration fitted to the slide's four
// fiducials converts stage positions (tenths of a micrometre, (0, 0) at the
// first fiducial) to picture pixels and back. Dragging moves the location in
// the direction of the drag by twice the mouse's movement and reports it with
// locationChanged().
//
// The slide marks, the job region's corners and outline and its grid of
// sampling points are painted into the picture itself, so they move with it.
class HighResPreview : public QWidget
{
    Q_OBJECT

public:
    explicit HighResPreview(QWidget *parent = nullptr, const char *name = nullptr);

    void setServer(const QString &host);

    // Stage position -> picture pixel, held so that the widget-sized view
    // around it stays on the picture; picture pixel -> stage position.
    QPoint physicalToScreen(const CoordinateTriple &p) const;
    CoordinateTriple screenToPhysical(const QPoint &pixel) const;

    // The three measures of the calibration fit.
    static double fiducialDistance(const QPoint &a, const QPoint &b);
    static double horizontalEdgeAngle(const QPoint &a, const QPoint &b);
    static double verticalEdgeAngle(const QPoint &a, const QPoint &b);

    // Installs the calibration of a fiducials file (the body of a successful
    // reply), or the fallback calibration when the fit is degenerate.
    void applyFiducials(const QByteArray &body);
    // Reads a slide-marks reply into `marks` and paints them into the picture.
    void applyMarks(const QByteArray &body);

    // The job corners are open to the control window, which clears the flags
    // to end a selection.
    bool corner1Set = false;
    bool corner2Set = false;

public slots:
    void slideChange(QString &slide);
    void setLocation(CoordinateTriple &p);
    void loadFiducials();
    void markUpPixmap();
    void setCorner1(CoordinateTriple c);
    void setCorner2(CoordinateTriple c);
    void setLinearDensity(int density);
    void updateSelection();
    void loadPixmap(QPixmap &pixmap);

signals:
    void locationChanged(CoordinateTriple &location);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

public:
    // The whole-slide picture's size, which the view's clamp uses.
    static constexpr int pictureWidth = 3060;
    static constexpr int pictureHeight = 2036;

    MyWebJPEG pictureFetch;
    QPixmap picture;       // shown, with the marks and the job region
    QPixmap markedPicture; // with the marks only
    CoordinateTriple location;
    CoordinateTriple corner1, corner2;
    QPoint pressPos;
    QPoint pressCentre;
    MyHTTP fiducialFetch;
    MyHTTP marksFetch;

    // The calibration.
    double angle = 0;
    double slideWidthPx = pictureWidth, slideHeightPx = pictureHeight;
    float slideWidthMm = 75.67f, slideHeightMm = 50.325f;
    double originX = 0, originY = 0;

    QPoint fiducial1, fiducial2, fiducial3, fiducial4;
    QList<QPoint> marks;
    QString slideName;
    QString serverBase;
    int linearDensity = 1;

private:
    void redraw();
    void useFallbackCalibration();
    void drawSelection();
};
