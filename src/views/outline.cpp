/*
 * Draws one-pixel outlines that stay within the named pixels by shrinking each side by one before
 * QPainter strokes it.
 */
#include "outline.h"

#include <QPainter>
#include <QRect>

void outlineRect(QPainter &painter, int x, int y, int w, int h)
{
    if (w == 0 || h == 0)
        return;
    if (w < 0) {
        x += w;
        w = -w;
    }
    if (h < 0) {
        y += h;
        h = -h;
    }
    painter.drawRect(QRect(x, y, w - 1, h - 1));
}

void outlineCircle(QPainter &painter, int x, int y, int size)
{
    painter.drawEllipse(QRect(x, y, size - 1, size - 1));
}
