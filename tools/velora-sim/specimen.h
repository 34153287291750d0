#pragma once

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

#include "slidefactory.h"

// What the microscope's camera sees of the slide on the stage: the slide's
// stained tissue (its TissueMap, the same as on the whole-slide picture) at
// 0.65 micrometres per video pixel, with cells and their nuclei drawn in, the
// fiducial crosses and glass edges where the stage shows them, and the blur of
// a focus that is off. A frame is drawn on demand from the stage position; the
// same position always gives the same picture, and every frame format shows
// the slide at the same scale (a larger format sees more of it).
class Specimen
{
public:
    // Micrometres per video pixel, in x and in y.
    static constexpr double kMicronsPerPixel = 0.65;

    explicit Specimen(const QString &slideName);

    // The part `region` of a frame of `frame` pixels whose centre shows the
    // stage position x, y (tenths of a micrometre), with the focus off by
    // defocus tenths of a micrometre. The region may reach outside the frame:
    // the camera's field goes on there.
    QImage render(double x, double y, double defocus, const QSize &frame,
                  const QRect &region) const;

    // The Gaussian blur radius (sigma, in video pixels) of a focus off by
    // defocus tenths of a micrometre: 0.2 pixels per micrometre, at most 40.
    static double blurRadius(double defocus);

private:
    // The picture of `area` (pixels of the stage's grid) before any blur, at
    // 1 / factor of its size; smooth edges cost time that a blur would waste.
    QImage sharp(const QRect &area, int factor, bool smoothEdges) const;

    QString name;
    TissueMap tissue;
    ValueNoise detail; // the fine structure: glands, fibres
    SlideGeometry geometry;
};
