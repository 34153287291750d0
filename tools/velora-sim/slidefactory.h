#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QRgb>
#include <QString>

#include "valuenoise.h"

class QPainter;
class QRandomGenerator;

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

// The stained tissue of one slide without its nuclei, as a function of the
// place on the whole-slide picture (in its pixels, fractions allowed): what
// the slide shows there at any magnification. The whole-slide picture is drawn
// from it, and so are the microscope's video frames. The same name always
// gives the same tissue.
class TissueMap
{
public:
    explicit TissueMap(const QString &slideName);

    struct Sample
    {
        QRgb colour = 0;
        float tissue = 0;  // 1 on stained tissue, 0 on glass and in lumina
        float density = 0; // how crowded with nuclei, relative (up to about 2.3)
        float core = 0;    // 1 deep inside the tissue, away from lumina
    };
    Sample at(float px, float py) const;

    // The middle of the middle section, in picture pixels.
    QPointF centre() const;

private:
    friend class SlideFactory;
    // Lays the sections out with the slide's own generator, which goes on to
    // place the nuclei.
    TissueMap(quint32 seed, QRandomGenerator &rng);
    void layOut(QRandomGenerator &rng);

    // One tissue section: an ellipse deformed by noise. All sections of a
    // slide share their noise pattern, as serial sections of one block do.
    struct Section
    {
        float cx, cy, rx, ry, angle;
        float cosine, sine; // of the angle
    };
    ValueNoise noise;
    QList<Section> sections;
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

    // The slide's glass edges, label and fiducial crosses, in picture pixels
    // (the painter's transform may place them in another picture). The label
    // is lettered only when `visible` (picture pixels) reaches it or is null.
    static void drawFurniture(QPainter &painter, const QString &name,
                              const QRectF &visible = QRectF());

    static QByteArray toJpeg(const QImage &image, int quality);
};
