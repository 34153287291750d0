#include "videostack.h"

#include <QPainter>

VideoStack::VideoStack(QWidget *parent, const char *name) : QWidget(parent)
{
    if (name)
        setObjectName(QString::fromUtf8(name));
}

void VideoStack::addImage(QImage &image)
{
    // A copy of its own, so the entry keeps the pixels as they arrived.
    images.append(image.copy());
    displayImage(int(images.size()) - 1);
}

void VideoStack::displayImage(int index)
{
    if (index < 0 || index >= images.size())
        return;
    current = index;
    redraw();
}

void VideoStack::clear()
{
    images.clear();
    current = -1;
}

void VideoStack::redraw()
{
    // An image without pixels draws nothing, so the picture on the screen
    // stays as it is; anything else is painted at once.
    if (current < 0 || images.at(current).isNull())
        return;
    repaint();
}

void VideoStack::paintEvent(QPaintEvent *)
{
    if (current < 0 || images.at(current).isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect(), images.at(current));
}
