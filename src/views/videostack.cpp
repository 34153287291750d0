#include "videostack.h"

#include <QPainter>

namespace {

// The largest video frame the service sends (an inset is a small part of
// one). An inset beyond it is kept reduced to it, since the view shows every
// inset at 168 x 140 anyway; kept whole, a stack of oversized pictures from a
// server would take memory without limit.
constexpr QSize keptBound(1280, 960);
// The size the control window gives the view (that of the focus rectangle).
constexpr QSize shownSize(168, 140);

QImage keptCopy(const QImage &image)
{
    if (image.width() <= keptBound.width() && image.height() <= keptBound.height())
        return image.copy();
    // No side is reduced below what the view draws, so that a thin strip
    // shows as it did.
    const QSize size = image.size()
                           .scaled(keptBound, Qt::KeepAspectRatio)
                           .expandedTo(shownSize.boundedTo(image.size()));
    return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

VideoStack::VideoStack(QWidget *parent, const char *name) : QWidget(parent)
{
    if (name)
        setObjectName(QString::fromUtf8(name));
}

void VideoStack::addImage(QImage &image)
{
    // A copy of its own, so the entry keeps the pixels as they arrived (or,
    // for an oversized picture, its reduced copy).
    images.append(keptCopy(image));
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
