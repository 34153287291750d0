#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QPointF>
#include <QString>

// Where the four fiducial marks of a slide picture lie, and how stage positions
// (tenths of a micrometre from the first fiducial, x right, y down) map to
// picture pixels. The fiducials form an upright rectangle, so the mapping is a
// scale and an offset.
struct SlideGeometry
{
    // Top-left, top-right, bottom-left, bottom-right, in picture pixels.
    QPoint fiducials[4];
    // Millimetres between the fiducials across and down, as the fiducials file
    // states them (four decimals).
    double widthMm = 0;
    double heightMm = 0;

    QPointF stageToPixel(double x, double y) const;
    QPointF pixelToStage(const QPointF &pixel) const;

    // The fiducials file: ten values, one per line.
    QByteArray fiducialsText() const;
};

struct SlideMark
{
    QString name;
    double x = 0; // stage position, tenths of a micrometre
    double y = 0;
};

// Draws synthetic stained tissue slides: a light glass slide with a frosted
// label, a cover slip, one to three H&E-coloured tissue sections and four
// fiducial crosses. The same name always gives the same picture.
class SlideFactory
{
public:
    static constexpr int kWholeWidth = 3060;
    static constexpr int kWholeHeight = 2036;
    static constexpr int kSmallWidth = 383;
    static constexpr int kSmallHeight = 255;

    // The fiducials are the same on every slide.
    static SlideGeometry geometry();

    // The whole-slide picture (kWholeWidth x kWholeHeight). When marks is given,
    // it receives a few stage positions that lie inside the tissue.
    static QImage render(const QString &name, QList<SlideMark> *marks = nullptr);

    static QByteArray toJpeg(const QImage &image, int quality);
};
