#pragma once

// Helpers for the tests and benchmarks of the views: stage positions, paint
// counting, mouse events at any point, looking into pictures and JPEG bytes.
// Header only, so that a benchmark can use it without the test support library.

#include "views/coordinatetriple.h"

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QEvent>
#include <QImage>
#include <QMouseEvent>
#include <QRect>
#include <QWidget>

inline CoordinateTriple triple(float x, float y, float z = 0)
{
    CoordinateTriple c;
    c.x = x;
    c.y = y;
    c.z = z;
    return c;
}

// A triple as text, for comparisons that name the values when they fail.
inline QByteArray show(const CoordinateTriple &c)
{
    return QByteArray::number(c.x, 'g', 12) + ", " + QByteArray::number(c.y, 'g', 12) + ", " +
           QByteArray::number(c.z, 'g', 12);
}

// Counts the paint events a widget receives from now on.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget *watched) { watched->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

// Sends a mouse event at any point of a widget, (0, 0) included (QTest takes a
// null point for the widget's centre).
inline void sendMouse(QWidget *widget, QEvent::Type type, QPoint pos, Qt::MouseButton button,
                      Qt::MouseButtons buttons)
{
    QMouseEvent event(type, QPointF(pos), QPointF(widget->mapToGlobal(pos)), button, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// A press and a release at any point, (0, 0) included.
inline void pressAt(QWidget *widget, QPoint pos, Qt::MouseButton button = Qt::LeftButton)
{
    sendMouse(widget, QEvent::MouseButtonPress, pos, button, button);
    sendMouse(widget, QEvent::MouseButtonRelease, pos, button, Qt::NoButton);
}

// A picture of one colour.
inline QImage uniform(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// The smallest rectangle holding every pixel of the colour inside the area
// (the whole image when none is given), or an empty one.
inline QRect boundsOf(const QImage &image, QColor colour, QRect area = QRect())
{
    // Pixels are compared as unpremultiplied 32-bit values; an image of any
    // other format is converted first.
    const QImage pixels =
        image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32
            ? image
            : image.convertToFormat(QImage::Format_ARGB32);
    if (area.isNull())
        area = pixels.rect();
    area &= pixels.rect();
    const QRgb want = colour.rgba();
    QRect bounds;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(pixels.constScanLine(y));
        for (int x = area.left(); x <= area.right(); ++x)
            if (line[x] == want)
                bounds |= QRect(x, y, 1, 1);
    }
    return bounds;
}

// The picture as JPEG bytes (quality 0 to 100, -1 for the writer's default);
// empty if it could not be written.
inline QByteArray jpegOf(const QImage &image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPEG", quality))
        return QByteArray();
    return bytes;
}
