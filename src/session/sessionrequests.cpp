#include "sessionrequests.h"

#include "net/cnumbers.h"
#include "net/requestaddress.h"

#include <climits>
#include <cmath>
#include <cstdio>

namespace {

// Tenths of a micrometre in a millimetre and in a micrometre.
constexpr double kPerMillimetre = 10000;
constexpr double kPerMicrometre = 10;

QString whole(double value)
{
    return cFixed(value, 0);
}

// A coordinate field's decimal number narrowed to a 32-bit float; beyond the
// float's range it is no more a place to go than text without a number, 0.
float fieldValue(const QString &field)
{
    const float value = float(cDecimal(field));
    return std::isfinite(value) ? value : 0;
}

// How many of X0, X0 + s, X0 + 2s, ... lie below X2. The quotient gives the
// count up to rounding; the two checks settle the last position exactly
// (every product is a whole number far below 2^53, so exact in a double).
qint64 positionsBelow(double x0, double x2, int s)
{
    if (!(x2 > x0))
        return 0;
    auto n = qint64(std::ceil((x2 - x0) / s));
    while (x0 + double(n) * s < x2)
        ++n;
    while (n > 0 && x0 + double(n - 1) * s >= x2)
        --n;
    return n;
}

} // namespace

QString frameParameters(int format)
{
    return QStringLiteral("f=p&ps=") + QString::number(format);
}

QString moveParameters(const QString &xField, const QString &yField, const QString &zField)
{
    // The fields narrow to 32-bit floats before the products are taken.
    const float x = fieldValue(xField);
    const float y = fieldValue(yField);
    const float z = fieldValue(zField);
    return QStringLiteral("f=m&x=") + whole(double(x) * kPerMillimetre) + QStringLiteral("&y=") +
           whole(double(y) * kPerMillimetre) + QStringLiteral("&z=") +
           whole(double(z) * kPerMicrometre);
}

FieldTexts positionFieldTexts(const CoordinateTriple &p)
{
    return {cFixed(double(p.x) * 0.0001, 3), cFixed(double(p.y) * 0.0001, 3),
            cFixed(double(p.z) * 0.1, 0)};
}

FieldTexts destinationFieldTexts(const CoordinateTriple &p)
{
    FieldTexts texts{cFixed(double(p.x) * 0.0001, 4), cFixed(double(p.y) * 0.0001, 4), QString()};
    // The previews give z = 0: a pick keeps the focus the user has.
    if (double(p.z) > 0.00001)
        texts.z = cFixed(double(p.z) * 0.1, 4);
    return texts;
}

QString countdownText(int secondsLeft)
{
    if (secondsLeft <= 0)
        return QStringLiteral("00:00");
    char text[32];
    std::snprintf(text, sizeof text, "%02i:%02i", secondsLeft / 60, secondsLeft % 60);
    return QString::fromLatin1(text);
}

double focusStep(int intervalMicrons, int frames)
{
    if (frames <= 0)
        return 0;
    return (intervalMicrons / frames) * kPerMicrometre;
}

double nextStackZ(int frames, double step, double startZ, int imagesLeft)
{
    return (frames / 2) * step + (startZ - imagesLeft * step);
}

bool zInStageRange(double z)
{
    // Strictly between the slide's surface and 3 mm above it.
    return z > 0 && z < 30000;
}

bool zMoveIsSendable(const CoordinateTriple &start, double z)
{
    return zInStageRange(z) && std::isfinite(start.x) && std::isfinite(start.y);
}

QString insetAddress(const QString &frameAddress, const QPoint &corner)
{
    return frameAddress + QStringLiteral("&x=") + QString::number(corner.x()) +
           QStringLiteral("&y=") + QString::number(corner.y()) + QStringLiteral("&inset=1");
}

QString zMoveParameters(double x, double y, double z)
{
    return QStringLiteral("f=m&b=y&x=") + cFixed(x, 6) + QStringLiteral("&y=") + cFixed(y, 6) +
           QStringLiteral("&z=") + cFixed(z, 6);
}

bool cornerIsUsable(const CoordinateTriple &corner)
{
    for (const float mm : {corner.x, corner.y}) {
        const double v = double(mm) * kPerMillimetre;
        if (!std::isfinite(v) || v < double(INT_MIN) || v > double(INT_MAX))
            return false;
    }
    return true;
}

qint64 samplePointCount(const CoordinateTriple &corner1, const CoordinateTriple &corner2,
                        int density)
{
    if (density < 1 || !cornerIsUsable(corner1) || !cornerIsUsable(corner2))
        return 0;
    const int pitch = int(kPerMillimetre) / density;
    const double x0 = std::trunc(double(corner1.x) * kPerMillimetre);
    const double y0 = std::trunc(double(corner1.y) * kPerMillimetre);
    const double x2 = double(corner2.x) * kPerMillimetre;
    const double y2 = double(corner2.y) * kPerMillimetre;
    return positionsBelow(x0, x2, pitch) * positionsBelow(y0, y2, pitch);
}

QString jobParameters(int density, const CoordinateTriple &corner1, const CoordinateTriple &corner2,
                      const QString &name)
{
    auto tenths = [](float mm) { return cFixed(double(mm) * kPerMillimetre, 4); };
    return QStringLiteral("&ld=") + QString::number(density) + QStringLiteral("&tlx=") +
           tenths(corner1.x) + QStringLiteral("&tly=") + tenths(corner1.y) +
           QStringLiteral("&brx=") + tenths(corner2.x) + QStringLiteral("&bry=") +
           tenths(corner2.y) + QStringLiteral("&n=") + percentEncode(name);
}
