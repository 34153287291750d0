/*
 * Shows a widget-sized, unscaled window of the whole-slide picture centred on a stage position,
 * lets the user drag that centre, and draws the slide's marks and an acquisition region with its
 * sampling grid. slideChange fetches the picture and the fiducials; the marks are requested only
 * once the picture has been loaded. The fiducials calibrate the two conversions between stage
 * position and picture pixel: a scale per axis, one rotation and an origin at the first fiducial.
 * A fallback calibration takes the whole picture as the whole slide. Two copies of the picture are
 * kept: markedPicture holds the marks only, and picture also carries the corner labels and the
 * region, and is reset from markedPicture once both corners are set.
 */
#include "highrespreview.h"

#include "net/requestaddress.h"
#include "views/outline.h"
#include "views/slidereaders.h"

#include <QDebug>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>
#include <cstdint>
#include <utility>

namespace {

// Differences and sums of fiducial coordinates in 32-bit integers, wrapping
// around instead of overflowing.
int wrapSub(int a, int b)
{
    // Unsigned arithmetic wraps modulo 2^32 without undefined behaviour, and the result is cast
    // back to int.
    return int(uint32_t(a) - uint32_t(b));
}

int wrapAdd(int a, int b)
{
    return int(uint32_t(a) + uint32_t(b));
}

int wrapMul(int a, int b)
{
    return int(uint32_t(a) * uint32_t(b));
}

// A grid step in whole pixels; a step below one pixel, or one that is no
// finite number (a density of 0, corners equal in one coordinate), is one.
int gridStep(double step)
{
    if (!(std::isfinite(step) && step >= 1.0))
        return 1;
    return truncateToPixel(step);
}

} // namespace

HighResPreview::HighResPreview(QWidget *parent, const char *name) : QWidget(parent)
{
    if (name)
        setObjectName(QString::fromUtf8(name));
    pictureFetch.setMode(0);
    connect(&pictureFetch, SIGNAL(newPixmapAvailable(QPixmap &)), this,
            SLOT(loadPixmap(QPixmap &)));
    connect(&fiducialFetch, SIGNAL(done()), this, SLOT(loadFiducials()));
    connect(&marksFetch, SIGNAL(done()), this, SLOT(markUpPixmap()));
    useFallbackCalibration();
    // The calibration is set just before this, so the view opens on the picture's middle,
    // expressed in stage units.
    CoordinateTriple centre = screenToPhysical(QPoint(pictureWidth / 2, pictureHeight / 2));
    setLocation(centre);
    corner1Set = false;
    corner2Set = false;
    linearDensity = 1;
}

void HighResPreview::setServer(const QString &host)
{
    // slideChange and loadPixmap build their addresses on this base, so it must be set before a
    // slide is chosen.
    serverBase = QStringLiteral("http://") + host;
}

void HighResPreview::slideChange(QString &slide)
{
    // The same encoded name addresses both the picture and the fiducials, which are fetched
    // independently of each other.
    const QString name = percentEncode(slide);
    pictureFetch.setUrl(serverBase + QStringLiteral("/whole_slides/") + name);
    pictureFetch.get();
    fiducialFetch.setUrl(serverBase + QStringLiteral("/fiducials/") + name);
    fiducialFetch.get();
    slideName = slide;
}

void HighResPreview::loadPixmap(QPixmap &pixmap)
{
    picture = pixmap;
    markedPicture = pixmap;
    // The marks are requested only after the picture exists, because applyMarks paints them onto
    // it.
    marksFetch.setUrl(serverBase + QStringLiteral("/cgi-bin/rctally?f=sl&s=") +
                      percentEncode(slideName));
    marksFetch.get();
    redraw();
}

void HighResPreview::setLocation(CoordinateTriple &p)
{
    location = p;
    redraw();
}

// ---------------------------------------------------------------------------
// Calibration

double HighResPreview::fiducialDistance(const QPoint &a, const QPoint &b)
{
    const int dx = wrapSub(a.x(), b.x());
    const int dy = wrapSub(a.y(), b.y());
    // If the wrapped sum comes out negative, sqrt returns NaN, and applyFiducials then refuses the
    // fit.
    return std::sqrt(double(wrapAdd(wrapMul(dx, dx), wrapMul(dy, dy))));
}

double HighResPreview::horizontalEdgeAngle(const QPoint &a, const QPoint &b)
{
    // This is the slope angle of an edge that runs roughly horizontally, from a to b.
    return std::atan(quotient(wrapSub(b.y(), a.y()), wrapSub(b.x(), a.x())));
}

double HighResPreview::verticalEdgeAngle(const QPoint &a, const QPoint &b)
{
    // The slope of a roughly vertical edge is taken with the same sense of rotation. For example,
    // a = (0,0) and b = (-10,100) give atan(0.1), the same as the horizontal edge from (0,0) to
    // (100,10).
    return std::atan(quotient(-1.0 * wrapSub(b.x(), a.x()), wrapSub(b.y(), a.y())));
}

void HighResPreview::useFallbackCalibration()
{
    // The whole picture counts as the slide, with no rotation and the origin at the top-left
    // corner.
    slideWidthPx = pictureWidth;
    slideWidthMm = 75.67f;
    slideHeightPx = pictureHeight;
    slideHeightMm = 50.325f;
    angle = 0;
    originX = 0;
    originY = 0;
}

void HighResPreview::loadFiducials()
{
    if (!fiducialFetch.succeeded()) {
        qDebug("Failed to get fiducials.\n");
        useFallbackCalibration();
        return;
    }
    // The fetched bytes are copied into a QByteArray of exactly the reported length.
    applyFiducials(QByteArray(fiducialFetch.data(), fiducialFetch.length()));
}

void HighResPreview::applyFiducials(const QByteArray &body)
{
    FiducialValues previous;
    previous.fiducial[0] = fiducial1;
    previous.fiducial[1] = fiducial2;
    previous.fiducial[2] = fiducial3;
    previous.fiducial[3] = fiducial4;
    previous.widthMm = slideWidthMm;
    previous.heightMm = slideHeightMm;
    // The current fiducials and sizes are passed to readFiducials as the previous values.
    const FiducialValues read = readFiducials(body, previous);
    // The fiducials that were read are stored even when the fit below is refused; only the
    // calibration falls back.
    fiducial1 = read.fiducial[0];
    fiducial2 = read.fiducial[1];
    fiducial3 = read.fiducial[2];
    fiducial4 = read.fiducial[3];

    // Fiducials 1–2 and 3–4 form the horizontal edges and 1–3 and 2–4 the vertical ones. Width and
    // height are each the mean length of their two edges, and the angle is the mean of all four
    // edge angles.
    const double widthPx =
        (fiducialDistance(fiducial3, fiducial4) + fiducialDistance(fiducial1, fiducial2)) * 0.5;
    const double heightPx =
        (fiducialDistance(fiducial2, fiducial4) + fiducialDistance(fiducial1, fiducial3)) * 0.5;
    const double fitAngle =
        ((horizontalEdgeAngle(fiducial3, fiducial4) + horizontalEdgeAngle(fiducial1, fiducial2)) *
             0.5 +
         (verticalEdgeAngle(fiducial2, fiducial4) + verticalEdgeAngle(fiducial1, fiducial3)) *
             0.5) *
        0.5;

    // Fiducials at one point, an edge of no length or a size of no number
    // give no usable fit: the whole picture is taken as the whole slide then.
    const bool usable = std::isfinite(widthPx) && widthPx > 0 && std::isfinite(heightPx) &&
                        heightPx > 0 && std::isfinite(fitAngle) && std::isfinite(read.widthMm) &&
                        read.widthMm != 0 && std::isfinite(read.heightMm) && read.heightMm != 0;
    if (!usable) {
        useFallbackCalibration();
        return;
    }
    slideWidthMm = read.widthMm;
    slideHeightMm = read.heightMm;
    slideWidthPx = widthPx;
    slideHeightPx = heightPx;
    // Fiducial 1 becomes the pixel origin of stage position (0,0).
    originX = fiducial1.x();
    originY = fiducial1.y();
    angle = fitAngle;
}

// ---------------------------------------------------------------------------
// Conversions

QPoint HighResPreview::physicalToScreen(const CoordinateTriple &p) const
{
    // Tenths of a micrometre times 0.0001 give millimetres, which are then scaled to pixels. For
    // example, a slide 1000 px and 50 mm wide puts x = 100000 at u = 200.
    const float u = float(slideWidthPx / slideWidthMm * (p.x * 0.0001));
    const float v = float(slideHeightPx / slideHeightMm * (p.y * 0.0001));
    const double a = -angle;
    // Each part is truncated on its own and held within +-2^30, so two of
    // them can add up to 2^31, one past the largest int: the sums are made in
    // 64 bits, and the clamp brings them back onto the picture.
    qint64 x =
        qint64(truncateToPixel(std::cos(a) * u + std::sin(a) * v)) + truncateToPixel(originX);
    qint64 y =
        qint64(truncateToPixel(std::cos(a) * v - std::sin(a) * u)) + truncateToPixel(originY);
    const int w = width();
    const int h = height();
    // The result is clamped so that a widget-sized window centred on it stays on the picture; with
    // a width of 200 the x lies between 100 and pictureWidth - 100.
    x = qMax<qint64>(x, w / 2);
    y = qMax<qint64>(y, h / 2);
    x = qMin<qint64>(x, pictureWidth - w / 2);
    y = qMin<qint64>(y, pictureHeight - h / 2);
    return QPoint(int(x), int(y));
}

CoordinateTriple HighResPreview::screenToPhysical(const QPoint &pixel) const
{
    // This is the inverse of physicalToScreen: the origin is subtracted, the point is rotated by
    // +angle, and the result is scaled back to tenths of a micrometre. It applies no clamp.
    const float dx = float(pixel.x() - originX);
    const float dy = float(pixel.y() - originY);
    const float r1 = float(std::cos(angle) * dx + std::sin(angle) * dy);
    const double r2 = std::cos(angle) * dy - std::sin(angle) * dx;
    CoordinateTriple p;
    p.x = float(slideWidthMm / slideWidthPx * r1 * 10000.0);
    p.y = float(slideHeightMm / slideHeightPx * r2 * 10000.0);
    return p;
}

// ---------------------------------------------------------------------------
// View and drag

void HighResPreview::redraw()
{
    // Paints at once; the drawing itself is done by the paint handler.
    repaint();
}

void HighResPreview::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const int w = width();
    const int h = height();
    if (!picture.isNull()) {
        // Only the widget-sized window around the centre is copied, unscaled.
        const QPoint c = physicalToScreen(location);
        // Because physicalToScreen clamps the centre, the source rectangle stays on the picture
        // whenever the widget is no larger than the picture.
        painter.drawPixmap(QPoint(0, 0), picture, QRect(c.x() - w / 2, c.y() - h / 2, w, h));
    }
    painter.setPen(QPen(QColor(0, 255, 0), 1));
    painter.setBrush(Qt::NoBrush);
    // The green circle marks the widget's centre, the point that location names.
    outlineCircle(painter, w / 2 - 5, h / 2 - 5, 10);
}

void HighResPreview::mousePressEvent(QMouseEvent *event)
{
    pressPos = event->position().toPoint();
    // The press stores both the mouse pixel and the current centre pixel, and the drag works from
    // these.
    pressCentre = physicalToScreen(location);
}

void HighResPreview::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
}

void HighResPreview::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() == Qt::NoButton)
        return;
    const QPoint m = event->position().toPoint();
    // The centre moves twice as far as the mouse: moving 10 px to the right shifts it 20 picture
    // pixels to the right.
    const QPoint target = pressCentre + 2 * (m - pressPos);
    // The position is left unclamped here; drawing clamps it through physicalToScreen.
    location = screenToPhysical(target);
    // The signal carries the new stage position.
    emit locationChanged(location);
    redraw();
}

// ---------------------------------------------------------------------------
// Slide marks

void HighResPreview::markUpPixmap()
{
    if (!marksFetch.succeeded())
        return;
    applyMarks(QByteArray(marksFetch.data(), marksFetch.length()));
}

void HighResPreview::applyMarks(const QByteArray &body)
{
    // The marks take the calibration in force when they arrive.
    marks.clear();
    const QList<CoordinateTriple> positions = readSlideMarks(body);
    for (const CoordinateTriple &p : positions)
        marks.append(physicalToScreen(p));
    if (!picture.isNull()) {
        QPainter painter(&picture);
        painter.setPen(QPen(QColor(255, 0, 0), 1));
        painter.setBrush(Qt::NoBrush);
        for (const QPoint &m : std::as_const(marks))
            outlineCircle(painter, m.x(), m.y(), 2);
    }
    // From here on, markedPicture is the marked base that updateSelection restores.
    markedPicture = picture;
}

// ---------------------------------------------------------------------------
// Job region and sampling grid

void HighResPreview::setCorner1(CoordinateTriple c)
{
    corner1 = c;
    // The corner arrives in millimetres and is stored in tenths of a micrometre, the unit
    // physicalToScreen expects. z is copied unchanged.
    corner1.x = c.x * 10000.0f;
    corner1.y = c.y * 10000.0f;
    corner1Set = true;
    updateSelection();
}

void HighResPreview::setCorner2(CoordinateTriple c)
{
    corner2Set = true;
    corner2 = c;
    corner2.x = c.x * 10000.0f;
    corner2.y = c.y * 10000.0f;
    qDebug("before updeate in set corner2");
    updateSelection();
}

void HighResPreview::setLinearDensity(int density)
{
    // No redraw happens here: the density takes effect at the next updateSelection.
    linearDensity = density;
}

void HighResPreview::updateSelection()
{
    if (corner1Set && corner2Set) {
        qDebug("Both set.");
        // Restoring the marked base erases any earlier labels and region before the new region is
        // drawn.
        picture = markedPicture;
        const QPoint tl = physicalToScreen(corner1);
        const QPoint br = physicalToScreen(corner2);
        // If both corners fall on the same pixel, the early return skips both the drawing and the
        // repaint.
        if (tl == br)
            return;
        drawSelection();
    } else if (corner1Set) {
        qDebug("here1");
        // With only one corner set, labels are drawn onto picture and accumulate until both
        // corners are set.
        if (!picture.isNull()) {
            QPainter painter(&picture);
            painter.setPen(QColor(0, 0, 255));
            painter.drawText(physicalToScreen(corner1), QStringLiteral("TL"));
        }
    } else if (corner2Set) {
        qDebug("here2");
        if (!picture.isNull()) {
            QPainter painter(&picture);
            painter.setPen(QColor(0, 0, 255));
            painter.drawText(physicalToScreen(corner2), QStringLiteral("BR"));
        }
    }
    redraw();
}

void HighResPreview::drawSelection()
{
    if (picture.isNull())
        return;
    const QPoint tl = physicalToScreen(corner1);
    const QPoint br = physicalToScreen(corner2);
    QPainter painter(&picture);
    painter.setBrush(Qt::NoBrush);

    painter.setPen(QPen(QColor(0, 0, 255), 1));
    painter.drawText(tl, QStringLiteral("TL"));
    painter.drawText(br, QStringLiteral("BR"));

    painter.setPen(QPen(QColor(0, 0, 0), 1));
    outlineRect(painter, tl.x(), tl.y(), br.x() - tl.x(), br.y() - tl.y());

    // Picture pixels per millimetre over sampling points per millimetre.
    const double pxPerPointX =
        quotient(quotient(br.x() - tl.x(), (corner2.x - corner1.x) * 0.0001), linearDensity);
    const double pxPerPointY =
        quotient(quotient(br.y() - tl.y(), (corner2.y - corner1.y) * 0.0001), linearDensity);
    const int stepX = gridStep(std::trunc(pxPerPointX));
    const int stepY = gridStep(std::trunc(pxPerPointY));

    // Both ends lie on the picture (the clamp), so the loops stay short of
    // any overflow and end at the region's edge.
    painter.setPen(QPen(QColor(0, 0, 255), 1));
    // Both loops stop 2 px short of the bottom-right corner.
    for (int x = tl.x(); x < br.x() - 2; x += stepX)
        for (int y = tl.y(); y < br.y() - 2; y += stepY)
            outlineCircle(painter, x, y, 3);
}
