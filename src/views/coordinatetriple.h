#ifndef COORDINATETRIPLE_H
#define COORDINATETRIPLE_H

#include <QMetaType>

// A stage position in tenths of a micrometre (10000 units per millimetre).
// The previews never use z and give it 0 in every triple that they make.
struct CoordinateTriple
{
    float x = 0, y = 0, z = 0;
};

inline bool operator==(const CoordinateTriple &a, const CoordinateTriple &b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

inline bool operator!=(const CoordinateTriple &a, const CoordinateTriple &b)
{
    return !(a == b);
}

// For QVariant and data-driven tests.
Q_DECLARE_METATYPE(CoordinateTriple)

#endif
