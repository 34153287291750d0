#pragma once

#include "views/coordinatetriple.h"

#include <QPoint>
#include <QString>

// The texts of the control window: request parameters that follow the
// session's request base, and what goes into its fields and labels. Numbers
// are written as C's printf writes them, with a point whatever the locale.

// "f=p&ps=<format>": a video frame in format 1 (640 x 480) to 4 (1280 x 960).
QString frameParameters(int format);

// "f=m&x=X&y=Y&z=Z" for the texts of the X (mm), Y (mm) and Z (µm) fields,
// each read as its leading decimal number (cDecimal: never hexadecimal,
// infinite or NaN; 0 without one or beyond a float's range) and sent in whole
// tenths of a micrometre.
QString moveParameters(const QString &xField, const QString &yField, const QString &zField);

// The X, Y and Z field texts of a stage position: millimetres with three
// decimals and whole micrometres.
struct FieldTexts
{
    QString x, y, z; // z empty: the Z field keeps its text
};
FieldTexts positionFieldTexts(const CoordinateTriple &p);
// The same for a destination picked on a preview: four decimals, and Z only
// for a destination above the slide's surface.
FieldTexts destinationFieldTexts(const CoordinateTriple &p);

// The remaining control time as "mm:ss"; "00:00" once it has run out.
QString countdownText(int secondsLeft);

// A focus stack: the z step in tenths of a micrometre for a total interval in
// micrometres, the z of the next image, and the stage's allowed z range.
double focusStep(int intervalMicrons, int frames);
double nextStackZ(int frames, double step, double startZ, int imagesLeft);
bool zInStageRange(double z);
// Whether the z move of a stack that began at `start` can go to z: z within
// the stage's range, and the start's x and y, which a position reply brought
// and which go with every z move, finite numbers.
bool zMoveIsSendable(const CoordinateTriple &start, double z);
// The inset picture of the focus rectangle at `corner` (video pixels), built
// on the address of the current video frame.
QString insetAddress(const QString &frameAddress, const QPoint &corner);
// "f=m&b=y&x=...&y=...&z=..." with six decimals of tenths of a micrometre.
QString zMoveParameters(double x, double y, double z);

// An acquisition job's region: corners in millimetres as typed. A corner whose
// 10000-fold is not a finite number within the range of a 32-bit integer
// cannot be sent and is refused.
bool cornerIsUsable(const CoordinateTriple &corner);
// The number of sampling points at `density` per millimetre, counted from
// corner 1 (truncated to whole tenths of a micrometre) while below corner 2.
qint64 samplePointCount(const CoordinateTriple &corner1, const CoordinateTriple &corner2,
                        int density);
// "&ld=D&tlx=...&tly=...&brx=...&bry=...&n=<encoded name>", the coordinates
// in tenths of a micrometre with four decimals.
QString jobParameters(int density, const CoordinateTriple &corner1, const CoordinateTriple &corner2,
                      const QString &name);
