/*
 * Fetches the slide's small picture from the server and draws it stretched over the widget, with
 * the stage position as a red rectangle and the destination as a green circle. The stretched copy
 * is cached and rebuilt only when the picture, the widget size or the pixel ratio changes. Mouse
 * presses and drags turn a pixel into a stage position and report it through destinationChanged().
 * setServer() must come first, since slideChange() builds its address from serverBase.
 */
#include "lowrespreview.h"

#include "net/requestaddress.h"
#include "views/outline.h"
#include "views/slidereaders.h"

#include <QMouseEvent>
#include <QPainter>

namespace {

// The slide's size in millimetres, and the doubles nearest to their inverses.
constexpr double slideWidthMm = 75.67;
constexpr double slideHeightMm = 50.325;
// physicalToScreen multiplies by these instead of dividing by the millimetre sizes.
constexpr double inverseWidthMm = 0.013215276860050218;
constexpr double inverseHeightMm = 0.01987083954297069;

} // namespace

LowResPreview::LowResPreview(QWidget *parent, const char *name) : QWidget(parent)
{
    if (name)
        setObjectName(QString::fromUtf8(name));
    connect(&pictureFetch, SIGNAL(newImageAvailable(QImage &)), this, SLOT(loadImage(QImage &)));
    // Both marks start at the centre of the slide.
    physical = screenToPhysical(QPoint(width() / 2, height() / 2));
    destination = physical;
}

void LowResPreview::setServer(const QString &host)
{
    serverBase = QStringLiteral("http://") + host;
}

void LowResPreview::slideChange(QString &slide)
{
    pictureFetch.setUrl(serverBase + QStringLiteral("/small_slides/") + percentEncode(slide));
    pictureFetch.get();
}

void LowResPreview::loadImage(QImage &image)
{
    picture = image;
    // A null cache makes pictureAtWidgetSize() stretch the new picture.
    shownPicture = QPixmap();
    redraw();
}

void LowResPreview::setPhysical(CoordinateTriple &p)
{
    physical = p;
    redraw();
}

void LowResPreview::setDestination(CoordinateTriple &p)
{
    destination = p;
    redraw();
}

QPoint LowResPreview::physicalToScreen(const CoordinateTriple &p) const
{
    const double w = width();
    const double h = height();
    // Example: 378350 tenths of a micrometre is 37.835 mm; with a width of 600, 600 × 37.835 /
    // 75.67 gives pixel 300.
    return QPoint(truncateToPixel(w * inverseWidthMm * (p.x * 0.0001)),
                  truncateToPixel(h * inverseHeightMm * (p.y * 0.0001)));
}

CoordinateTriple LowResPreview::screenToPhysical(const QPoint &pixel) const
{
    CoordinateTriple p;
    // Inverse of the above: pixel 300 of 600 gives 75.67 / 600 × 300 × 10000 = 378350.
    p.x = float(quotient(slideWidthMm, width()) * pixel.x() * 10000.0);
    p.y = float(quotient(slideHeightMm, height()) * pixel.y() * 10000.0);
    return p;
}

void LowResPreview::redraw()
{
    // Paints at once; the drawing itself is done by the paint handler.
    repaint();
}

void LowResPreview::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (!picture.isNull())
        painter.drawPixmap(0, 0, pictureAtWidgetSize());
    const QPoint here = physicalToScreen(physical);
    painter.setPen(QPen(QColor(255, 0, 0), 1));
    painter.setBrush(Qt::NoBrush);
    // The 15 × 10 rectangle covers x − 7 to x + 7 and y − 5 to y + 4.
    outlineRect(painter, here.x() - 7, here.y() - 5, 15, 10);

    const QPoint there = physicalToScreen(destination);
    painter.setPen(QPen(QColor(0, 255, 0), 1));
    outlineCircle(painter, there.x() - 16, there.y() - 16, 32);
}

const QPixmap &LowResPreview::pictureAtWidgetSize()
{
    // Every position the stage reports repaints the widget; the picture is
    // stretched once, for this size, and then only copied.
    const qreal ratio = devicePixelRatioF();
    // The cache is stretched again after a resize or a move to a screen with another pixel ratio.
    if (shownPicture.isNull() || shownPicture.deviceIndependentSize() != QSizeF(size()) ||
        shownPicture.devicePixelRatio() != ratio) {
        shownPicture = QPixmap((QSizeF(size()) * ratio).toSize());
        shownPicture.setDevicePixelRatio(ratio);
        shownPicture.fill(Qt::transparent);
        QPainter painter(&shownPicture);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(rect(), picture);
    }
    return shownPicture;
}

void LowResPreview::pick(const QPoint &pos)
{
    destination = screenToPhysical(pos);
    redraw();
    // Emitted after the repaint, so the circle already shows the new destination.
    emit destinationChanged(destination);
}

void LowResPreview::mousePressEvent(QMouseEvent *event)
{
    pick(event->position().toPoint());
}

void LowResPreview::mouseMoveEvent(QMouseEvent *event)
{
    // Moves with no button held do not pick.
    if (event->buttons() == Qt::NoButton)
        return;
    pick(event->position().toPoint());
}
