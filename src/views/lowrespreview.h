#pragma once

#include "net/mywebjpeg.h"
#include "views/coordinatetriple.h"

#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QWidget>

// The whole-slide preview: the small picture of the slide stretched over the
// widget, the stage's current position as a red rectangle and the destination
// as a green circle. Pressing or dragging the mouse picks a new destination,
// reported by destinationChanged(). The widget's full width and height stand
// for the 75.67 x 50.325 mm of the slide; pixel (0, 0) is stage position (0, 0).
class LowResPreview : public QWidget
{
    Q_OBJECT

public:
    explicit LowResPreview(QWidget *parent = nullptr, const char *name = nullptr);

    void setServer(const QString &host);

    // Stage position (tenths of a micrometre) <-> widget pixel, with the
    // widget's current size.
    QPoint physicalToScreen(const CoordinateTriple &p) const;
    CoordinateTriple screenToPhysical(const QPoint &pixel) const;

    const QImage &currentPicture() const { return picture; }
    const CoordinateTriple &currentPhysical() const { return physical; }
    const CoordinateTriple &currentDestination() const { return destination; }

public slots:
    void slideChange(QString &slide);
    void setPhysical(CoordinateTriple &p);
    void setDestination(CoordinateTriple &p);
    void loadImage(QImage &image);

signals:
    void destinationChanged(CoordinateTriple &destination);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void redraw();
    void pick(const QPoint &pos);
    const QPixmap &pictureAtWidgetSize();

    MyWebJPEG pictureFetch;
    QImage picture;
    QPixmap shownPicture; // picture stretched over the widget as it is now
    CoordinateTriple physical;
    CoordinateTriple destination;
    QString serverBase;
};
