#pragma once

#include "views/coordinatetriple.h"

#include <QByteArray>
#include <QList>
#include <QPoint>

// Readers of the slide files the server sends, kept free of any widget so that
// they can be checked on their own. Neither reads past the end of the body.

// The fiducials file: the four fiducials in picture pixels (top-left,
// top-right, bottom-left, bottom-right) and the millimetres between them across
// and down.
struct FiducialValues
{
    QPoint fiducial[4];
    float widthMm = 75.67f;
    float heightMm = 50.325f;
};

// Reads a fiducials file as the format "%i\n%i\n%i\n%i\n%i\n%i\n%i\n%i\n%f\n%f\n"
// would: eight integers (a leading 0x is hexadecimal, a leading 0 octal), then
// two decimal numbers. Reading stops at the first value that does not convert;
// the values before it take their new contents and the others keep those of
// `previous`. With fewer than ten values converted the two millimetre values
// are 75.67 and 50.325. `converted`, when given, receives the number of values
// converted (0 for an empty body).
FiducialValues readFiducials(const QByteArray &body, const FiducialValues &previous,
                             int *converted = nullptr);

// Reads a slide-marks reply: lines of a word and two decimal numbers (x and y
// in tenths of a micrometre), read as "%*s %f %f" from the first byte of each
// line. One position record receives the numbers of every line, so a number
// that does not convert keeps the value of the line before (zero before the
// first). Every line adds one position, also an empty one, where the reading
// runs on into the next line (or, at the end of the body, converts nothing).
// A last line without a line feed is read too; an empty body gives no marks.
QList<CoordinateTriple> readSlideMarks(const QByteArray &body);

// a / b as IEEE arithmetic gives it (an infinity, or no number for 0 / 0),
// without dividing by zero.
double quotient(double a, double b);

// Truncates toward zero into an int that can be drawn with: no number gives
// 0, and values beyond +-2^30 are held there. Two such values can add up to
// 2^31, one past the largest int: add them in 64 bits.
int truncateToPixel(double value);
