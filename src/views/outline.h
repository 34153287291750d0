#pragma once

class QPainter;

// Outlines that cover exactly the pixels they name. A one-pixel pen strokes one
// pixel beyond the right and bottom edges of the rectangle it is given, so the
// views draw their rectangles and circles through these.

// The outline of the w x h pixels from (x, y): nothing for an empty side, a
// negative side counted backwards.
void outlineRect(QPainter &painter, int x, int y, int w, int h);

// The outline of the circle in the size x size pixel square from (x, y).
void outlineCircle(QPainter &painter, int x, int y, int size);
