/*
 * Tests HighResPreview, the close-up view of a whole-slide picture. The tests cover calibration
 * from a fiducials reply, conversion between physical positions and picture pixels, the clamped
 * window the widget shows, dragging, marks, and the region grid drawn between two corners. Each
 * test builds a Preview, which sizes the widget before applying any fiducials, so that every
 * conversion uses that calibration. Pictures reach the view in three ways: through its picture and
 * markedPicture members, through loadPixmap, or from a TestServer after slideChange. markedPicture
 * holds the picture with marks only, and the tests check that selection drawing starts again from
 * it. The helpers in the anonymous namespace build coded or plain pictures and find colours, grid
 * dots and labels in the results.
 */
#include "testmain.h"
#include "testserver.h"
#include "views/highrespreview.h"
#include "viewtesting.h"

#include <QPainter>

#include <cmath>
#include <limits>

namespace {

// Doubles compared to the last bit (QCOMPARE compares them fuzzily).
QByteArray exact(double v)
{
    // 17 significant digits are enough for any double to read back unchanged, so two strings match
    // only when the doubles agree to the last bit.
    return QByteArray::number(v, 'g', 17);
}

// Fiducials files of the tables.
const QByteArray straight = "100\n200\n2900\n200\n100\n1800\n2900\n1800\n70\n40\n";
// Like straight, whose eight numbers are four fiducial points (x, y) followed by the slide's
// millimetres across and down, but without the sizes, so the millimetres stay at the 75.67 x
// 50.325 the constructor sets.
const QByteArray straightNoSize = "100\n200\n2900\n200\n100\n1800\n2900\n1800\n";
// The top edge rises 28 px over 2800, so the angle is atan(0.01); the left edge runs from (100,
// 100) to (84, 1700).
const QByteArray rotated = "100\n100\n2900\n128\n84\n1700\n2884\n1728\n70\n40\n";
// Turned the other way, so that the slide's y axis runs to the right.
const QByteArray rotatedBack = "100\n128\n2900\n100\n116\n1728\n2916\n1700\n70\n40\n";

// A preview of the control window's close-up size, calibrated from a
// fiducials file (none: the fallback calibration).
struct Preview
{
    // 383 x 246 gives half sizes of 191 x 123, the clamp margins in every expected pixel below.
    explicit Preview(const QByteArray &fiducials = QByteArray(), QSize size = QSize(383, 246))
    {
        view.resize(size);
        // isNull, not isEmpty: a QByteArray("") is still applied, and degenerateFiducials relies
        // on that.
        if (!fiducials.isNull())
            view.applyFiducials(fiducials);
    }
    HighResPreview view;
};

// The locations a preview has reported. (The signal passes the triple by
// reference, which QSignalSpy cannot record.)
struct Moves
{
    // Copies each locationChanged triple into list. The preview is the connection's context, so
    // the connection ends when the preview is destroyed.
    explicit Moves(HighResPreview &preview)
    {
        QObject::connect(&preview, &HighResPreview::locationChanged, &preview,
                         [this](CoordinateTriple &c) { list << c; });
    }
    QList<CoordinateTriple> list;
};

// Same size as the fallback slide in pixels, so the clamp bounds 191..2869 and 123..1913 fall
// inside it.
QPixmap plainPicture(QColor colour = Qt::white)
{
    QPixmap p(3060, 2036);
    p.fill(colour);
    return p;
}

// Every pixel of the whole-slide picture tells where it is.
QColor codeOf(int x, int y)
{
    // Red holds x's low byte and green holds y's low byte. Blue holds x >> 8 in its upper nibble
    // and y >> 8 in its lower one. Within 3060 x 2036, x >> 8 is at most 11 and y >> 8 at most 7,
    // so every pixel gets a distinct colour. Example: (1530, 1018) gives (250, 250, 0x53).
    return QColor(x & 255, y & 255, ((x >> 8) << 4) | (y >> 8));
}

QPixmap codedPicture()
{
    // Format_RGB32 stores one 32-bit QRgb per pixel, so each scan line can be written as an array
    // of them.
    QImage image(3060, 2036, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = codeOf(x, y).rgb();
    }
    return QPixmap::fromImage(image);
}

QImage rgb(const QPixmap &p)
{
    // Comparisons go through RGB32 so that pixels compare as opaque QRgb values, whatever format
    // the pixmap holds.
    return p.toImage().convertToFormat(QImage::Format_RGB32);
}

int countOf(const QImage &image, QColor colour)
{
    int n = 0;
    // QColor::rgb carries alpha 255, which matches RGB32 pixels.
    const QRgb want = colour.rgb();
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            n += line[x] == want;
    }
    return n;
}

// The sampling dots in an area: the outline of a circle in a 3 x 3 square
// leaves the four pixels around its centre, the centre itself not.
QList<QPoint> dotsIn(const QImage &image, QRect area)
{
    const QRgb blue = qRgb(0, 0, 255);
    auto isBlue = [&](int x, int y) {
        // Points outside the image count as not blue, so a 3 x 3 square straddling the edge never
        // matches.
        return image.rect().contains(x, y) && image.pixel(x, y) == blue;
    };
    QList<QPoint> dots;
    // Scans row by row, each left to right, so dots come out in the order lattice builds them;
    // each dot is reported by its square's top-left corner.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (isBlue(x + 1, y) && isBlue(x, y + 1) && isBlue(x + 2, y + 1) &&
                isBlue(x + 1, y + 2) && !isBlue(x + 1, y + 1))
                dots << QPoint(x, y);
    return dots;
}

// Blue pixels other than the grid's dots inside the region from tl to br
// (two pixels short of its right and bottom edges, plus a dot's size) and the
// labels above the two corners.
int strayBlue(const QImage &picture, QPoint tl, QPoint br)
{
    // Painting on the copy detaches it, which leaves picture unchanged.
    QImage outside = picture;
    QPainter painter(&outside);
    // A QRect built from two points includes its bottom-right one, so this whitens tl through br -
    // (1, 1).
    painter.fillRect(QRect(tl, br - QPoint(1, 1)), Qt::white);
    // Each label box starts one pixel left of its corner and 16 above it, and is 32 wide and 18
    // high, so it reaches two rows below the corner.
    painter.fillRect(QRect(tl.x() - 1, tl.y() - 16, 32, 18), Qt::white);
    painter.fillRect(QRect(br.x() - 1, br.y() - 16, 32, 18), Qt::white);
    painter.end();
    return countOf(outside, Qt::blue);
}

// Row-major: every x for the first y, then every x for the next y.
QList<QPoint> lattice(QList<int> xs, QList<int> ys)
{
    QList<QPoint> out;
    for (int y : ys)
        for (int x : xs)
            out << QPoint(x, y);
    return out;
}

// Includes to when a step lands on it: range(404, 476, 8) gives ten values, 404 to 476.
QList<int> range(int from, int to, int step)
{
    QList<int> out;
    for (int v = from; v <= to; v += step)
        out << v;
    return out;
}

} // namespace

// QtTest runs the private slots in declaration order; each *_data slot fills the rows that QFETCH
// reads in the slot of the same name.
class TestHighResPreview : public QObject
{
    Q_OBJECT

private slots:
    void construction();
    void calibration_data();
    void calibration();
    void toScreen_data();
    void toScreen();
    void toPhysical_data();
    void toPhysical();
    void degenerateFiducials_data();
    void degenerateFiducials();
    void conversionsEndInIntegers_data();
    void conversionsEndInIntegers();
    void viewShowsWindowAroundLocation();
    void setLocationEmitsNothing();
    void drag();
    void dragPastEdgeAndBack();
    void pressWithoutMoveDoesNothing();
    void marks_data();
    void marks();
    void marksWithoutPicture();
    void cornersInMillimetres();
    void grid_data();
    void grid();
    void tinyGridStep_data();
    void tinyGridStep();
    void bothCornersOnOnePixel();
    void singleCornerLabels();
    void densityTakesEffectAtNextSelection();
    void fromServer();
    void fromServerFailures();
    void fiducialsAfterPicture();
};

void TestHighResPreview::construction()
{
    HighResPreview view(nullptr, "highRes");
    QCOMPARE(view.objectName(), QStringLiteral("highRes"));
    // 378350 x 251625 is half of 756700 x 503250, the slide's extent at 10000 units per
    // millimetre, so a new view starts centred on the slide.
    QCOMPARE(show(view.location), show(triple(378350, 251625)));
    QCOMPARE(exact(view.slideWidthPx), exact(3060.0));
    QCOMPARE(exact(view.slideHeightPx), exact(2036.0));
    // The float sizes 75.67f and 50.325f, widened to double, hence the long decimals.
    QCOMPARE(exact(double(view.slideWidthMm)), exact(75.66999816894531));
    QCOMPARE(exact(double(view.slideHeightMm)), exact(50.32500076293945));
    QCOMPARE(exact(view.angle), exact(0.0));
    QCOMPARE(view.linearDensity, 1);
    QVERIFY(!view.corner1Set && !view.corner2Set);
    QVERIFY(view.picture.isNull() && view.markedPicture.isNull() && view.marks.isEmpty());
}

void TestHighResPreview::calibration_data()
{
    QTest::addColumn<QByteArray>("fiducials");
    QTest::addColumn<double>("angle");
    QTest::addColumn<double>("widthPx");
    QTest::addColumn<double>("heightPx");
    QTest::addColumn<double>("widthMm");
    QTest::addColumn<double>("heightMm");
    QTest::addColumn<QPointF>("origin");

    // Pixel widths are the distances from fiducial 1 to fiducial 2 and from 1 to 3: 2900 - 100 and
    // 1800 - 200. The origin is fiducial 1.
    QTest::newRow("straight") << straight << 0.0 << 2800.0 << 1600.0 << 70.0 << 40.0
                              << QPointF(100, 200);
    // Without the trailing sizes, the pixel fit still comes from the points while the millimetres
    // stay at the constructor's.
    QTest::newRow("without size") << straightNoSize << 0.0 << 2800.0 << 1600.0 << 75.66999816894531
                                  << 50.32500076293945 << QPointF(100, 200);
    // Top edge (2800, 28) gives atan(0.01) and sqrt(2800² + 28²) = 2800.14. Left edge (-16, 1600)
    // gives sqrt(16² + 1600²) = 1600.08.
    QTest::newRow("rotated") << rotated << 0.009999666686665238 << 2800.139996500175
                             << 1600.0799980001 << 70.0 << 40.0 << QPointF(100, 100);
    // C prefixes are honoured: 0x64 = 100, 0310 = 200, 0xb54 = 2900, 0144 = 100, 03410 = 1800.
    // Decimal values mix in, and the fit equals straight's.
    QTest::newRow("hexadecimal and octal")
        << QByteArray("0x64 0310 0xb54 0310 0144 03410 2900 1800 70 40") << 0.0 << 2800.0 << 1600.0
        << 70.0 << 40.0 << QPointF(100, 200);
}

void TestHighResPreview::calibration()
{
    QFETCH(QByteArray, fiducials);
    QFETCH(double, angle);
    QFETCH(double, widthPx);
    QFETCH(double, heightPx);
    QFETCH(double, widthMm);
    QFETCH(double, heightMm);
    QFETCH(QPointF, origin);
    Preview p(fiducials);
    QCOMPARE(exact(p.view.angle), exact(angle));
    QCOMPARE(exact(p.view.slideWidthPx), exact(widthPx));
    QCOMPARE(exact(p.view.slideHeightPx), exact(heightPx));
    QCOMPARE(exact(double(p.view.slideWidthMm)), exact(widthMm));
    QCOMPARE(exact(double(p.view.slideHeightMm)), exact(heightMm));
    QCOMPARE(exact(p.view.originX), exact(origin.x()));
    QCOMPARE(exact(p.view.originY), exact(origin.y()));
}

void TestHighResPreview::toScreen_data()
{
    QTest::addColumn<QByteArray>("fiducials");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<CoordinateTriple>("position");
    QTest::addColumn<QPoint>("pixel");

    const QSize preview(383, 246);
    const QSize tiny(1, 1); // holds the view's centre nowhere inside the picture
    // The fallback scale is 3060 px per 756700 units across and 2036 per 503250 down, which maps
    // the centre to (1530, 1018).
    QTest::newRow("fallback: centre")
        << QByteArray() << preview << triple(378350, 251625) << QPoint(1530, 1018);
    QTest::newRow("fallback: origin clamped")
        << QByteArray() << preview << triple(0, 0) << QPoint(191, 123);
    QTest::newRow("fallback: far corner clamped")
        << QByteArray() << preview << triple(756700, 503250) << QPoint(2869, 1913);
    // A 1 x 1 view has half sizes of 0, so the far corner maps to 3060 x 2036, one past the last
    // pixel.
    QTest::newRow("fallback: far corner unclamped")
        << QByteArray() << tiny << triple(756700, 503250) << QPoint(3060, 2036);
    // Far off the slide both ways, each coordinate is held on its own clamp bound.
    QTest::newRow("fallback: beyond the slide held")
        << QByteArray() << preview << triple(-500000, 9e6f) << QPoint(191, 1913);
    // 35 mm at 2800 px per 70 mm is 1400, plus 100 gives 1500. 20 mm at 1600 per 40 is 800, plus
    // 200 gives 1000.
    QTest::newRow("straight") << straight << preview << triple(350000, 200000)
                              << QPoint(1500, 1000);
    QTest::newRow("straight: origin clamped")
        << straight << preview << triple(0, 0) << QPoint(191, 200);
    QTest::newRow("straight: origin unclamped")
        << straight << tiny << triple(0, 0) << QPoint(100, 200);
    // 100 + 35 × 2800 / 75.67 = 1395.2 and 200 + 20 × 1600 / 50.325 = 835.9. Both expected values
    // drop the fraction.
    QTest::newRow("without size") << straightNoSize << preview << triple(350000, 200000)
                                  << QPoint(1395, 835);
    QTest::newRow("rotated") << rotated << preview << triple(350000, 200000) << QPoint(1491, 913);
    // z takes no part in the screen position.
    QTest::newRow("z ignored") << straight << preview << triple(350000, 200000, -5)
                               << QPoint(1500, 1000);
}

void TestHighResPreview::toScreen()
{
    QFETCH(QByteArray, fiducials);
    QFETCH(QSize, size);
    QFETCH(CoordinateTriple, position);
    QFETCH(QPoint, pixel);
    Preview p(fiducials, size);
    QCOMPARE(p.view.physicalToScreen(position), pixel);
}

void TestHighResPreview::toPhysical_data()
{
    QTest::addColumn<QByteArray>("fiducials");
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<CoordinateTriple>("position");

    QTest::newRow("fallback: centre")
        << QByteArray() << QPoint(1530, 1018) << triple(378350, 251625);
    // 1550 × 756700 / 3060 = 383295.75 and 1008 × 503250 / 2036 = 249153.25, the position the drag
    // test reaches.
    QTest::newRow("fallback: drag target")
        << QByteArray() << QPoint(1550, 1008) << triple(383295.75f, 249153.25f);
    // screenToPhysical has no clamp: pixels off the picture give positions off the slide, here
    // negative across.
    QTest::newRow("fallback: outside, no clamp")
        << QByteArray() << QPoint(-30, 5000) << triple(-7418.6274f, 1235879.2f);
    QTest::newRow("straight") << straight << QPoint(1500, 1000) << triple(350000, 200000);
    QTest::newRow("straight: first fiducial") << straight << QPoint(100, 200) << triple(0, 0);
    // The pixel is the rotated toScreen row's result, with fractions dropped, so reading it back
    // lands short of 350000 x 200000.
    QTest::newRow("rotated") << rotated << QPoint(1491, 913)
                             << triple(349747.53125f, 199752.53125f);
}

void TestHighResPreview::toPhysical()
{
    QFETCH(QByteArray, fiducials);
    QFETCH(QPoint, pixel);
    QFETCH(CoordinateTriple, position);
    Preview p(fiducials);
    QCOMPARE(show(p.view.screenToPhysical(pixel)), show(position));
}

void TestHighResPreview::degenerateFiducials_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("degenerate");
    QTest::addColumn<QPoint>("fiducial1");
    QTest::addColumn<QPoint>("fiducial4");

    // A usable fit first, so that a rejected one shows the fallback.
    QTest::newRow("top edge of no length")
        << straight << QByteArray("100 200 100 200 100 1800 2900 1800 70 40") << QPoint(100, 200)
        << QPoint(2900, 1800);
    QTest::newRow("left edge of no length")
        << straight << QByteArray("100 200 2900 200 100 200 2900 1800 70 40") << QPoint(100, 200)
        << QPoint(2900, 1800);
    // Eight equal values give edges of no length both ways.
    QTest::newRow("all at one point")
        << straight << QByteArray("5 5 5 5 5 5 5 5") << QPoint(5, 5) << QPoint(5, 5);
    // Only four numbers: fiducial 1 is read, and fiducial 4 stays at a fresh view's (0, 0).
    QTest::newRow("never eight values")
        << QByteArray() << QByteArray("100 200 2900 200") << QPoint(100, 200) << QPoint(0, 0);
    QTest::newRow("empty first reply")
        << QByteArray() << QByteArray("") << QPoint(0, 0) << QPoint(0, 0);
    // The sizes are appended to the eight points. A zero, a NaN or an infinite millimetre size
    // each rejects the whole fit.
    QTest::newRow("no millimetres across") << straight << QByteArray(straightNoSize + "0 40")
                                           << QPoint(100, 200) << QPoint(2900, 1800);
    QTest::newRow("millimetres no number") << straight << QByteArray(straightNoSize + "nan 40")
                                           << QPoint(100, 200) << QPoint(2900, 1800);
    QTest::newRow("millimetres infinite") << straight << QByteArray(straightNoSize + "70 inf")
                                          << QPoint(100, 200) << QPoint(2900, 1800);
}

void TestHighResPreview::degenerateFiducials()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, degenerate);
    QFETCH(QPoint, fiducial1);
    QFETCH(QPoint, fiducial4);
    Preview p(first);
    p.view.applyFiducials(degenerate);
    // The fiducials read are kept; the calibration is the fallback one.
    QCOMPARE(p.view.fiducial1, fiducial1);
    QCOMPARE(p.view.fiducial4, fiducial4);
    QCOMPARE(p.view.angle, 0.0);
    QCOMPARE(p.view.slideWidthPx, 3060.0);
    QCOMPARE(p.view.slideHeightPx, 2036.0);
    QCOMPARE(p.view.slideWidthMm, 75.67f);
    QCOMPARE(p.view.slideHeightMm, 50.325f);
    QCOMPARE(p.view.originX, 0.0);
    QCOMPARE(p.view.originY, 0.0);
    QCOMPARE(p.view.physicalToScreen(triple(378350, 251625)), QPoint(1530, 1018));
    QCOMPARE(show(p.view.screenToPhysical(QPoint(1530, 1018))), show(triple(378350, 251625)));
}

void TestHighResPreview::conversionsEndInIntegers_data()
{
    QTest::addColumn<QByteArray>("fiducials");
    QTest::addColumn<CoordinateTriple>("position");
    QTest::addColumn<QPoint>("pixel");
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN position ends on the low clamp corner.
    QTest::newRow("no number") << QByteArray() << triple(nan, nan) << QPoint(191, 123);
    QTest::newRow("infinite") << QByteArray() << triple(inf, -inf) << QPoint(191, 123);
    // +inf across reaches the high bound 2869, while 0 down is held at 123.
    QTest::newRow("infinite across") << QByteArray() << triple(inf, 0) << QPoint(2869, 123);
    // Near the largest float and scaled to pixels, far beyond int range; the result is still the
    // high clamp corner.
    QTest::newRow("largest float") << straight << triple(3.4e38f, 3.4e38f) << QPoint(2869, 1913);
    // 1e-30 mm across the fit gives an enormous scale, so +1 goes to the high bound and -1 to the
    // low one.
    QTest::newRow("tiny millimetres")
        << QByteArray(straightNoSize + "1e-30 1e-30") << triple(1, -1) << QPoint(2869, 123);
    // A 2e9 px fit over 1 mm with its origin at -1e9: a position of 1 unit lands near -1e9 + 2e5,
    // below both low bounds.
    QTest::newRow("huge fiducials")
        << QByteArray("-1000000000 -1000000000 1000000000 -1000000000 -1000000000 1000000000 "
                      "1000000000 1000000000 1 1")
        << triple(1, 1) << QPoint(191, 123);
    // Sums that overflow 32 bits wrap around into a fit of no sense, which
    // still converts.
    QTest::newRow("coordinates overflowing")
        << QByteArray("0x7fffffff -2147483648 -2147483648 0x7fffffff 0 0 1 1 70 40")
        << triple(350000, 200000) << QPoint(2869, 123);
    // Both parts of a sum held at their largest: the origin and a position
    // far off the slide.
    QTest::newRow("first fiducial at the largest int")
        << QByteArray("2147483647 0 0 0 0 1 1 1") << triple(1e30f, 0) << QPoint(2869, 1913);
    QTest::newRow("first fiducial at the largest int, down")
        << QByteArray("0 2147483647 0 0 0 1 1 1") << triple(0, 1e30f) << QPoint(2869, 1913);
}

void TestHighResPreview::conversionsEndInIntegers()
{
    QFETCH(QByteArray, fiducials);
    QFETCH(CoordinateTriple, position);
    QFETCH(QPoint, pixel);
    Preview p(fiducials);
    QCOMPARE(p.view.physicalToScreen(position), pixel);
    // The view can be shown and dragged there.
    p.view.picture = plainPicture(Qt::gray);
    // With a picture set, setLocation paints through the same conversion, and grab forces that
    // paint at the widget's size.
    p.view.setLocation(position);
    QCOMPARE(p.view.grab().size(), QSize(383, 246));
}

void TestHighResPreview::viewShowsWindowAroundLocation()
{
    Preview p;
    p.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.view));
    QPixmap coded = codedPicture();
    // This test uses loadPixmap; most others assign picture directly.
    p.view.loadPixmap(coded);

    struct Case
    {
        CoordinateTriple location;
        QPoint centre;
    };
    // 100000 x 400000 is 10 mm x 40 mm: 10 × 3060 / 75.67 = 404.4 and 40 × 2036 / 50.325 = 1618.3,
    // both rounded down.
    const QList<Case> cases = {{triple(378350, 251625), {1530, 1018}},
                               {triple(0, 0), {191, 123}},
                               {triple(756700, 503250), {2869, 1913}},
                               {triple(100000, 400000), {404, 1618}}};
    for (const Case &c : cases) {
        CoordinateTriple location = c.location;
        p.view.setLocation(location);
        const QImage shown = p.view.grab().toImage();
        // The window's top-left is its centre minus the half sizes, so widget pixel at shows
        // picture pixel topLeft + at.
        const QPoint topLeft = c.centre - QPoint(191, 123);
        for (const QPoint at : {QPoint(0, 0), QPoint(382, 0), QPoint(0, 245), QPoint(382, 245),
                                QPoint(100, 200), QPoint(300, 50)}) {
            const QPoint source = topLeft + at;
            // With an odd width the window at the far edge reaches one
            // column beyond the picture.
            if (source.x() >= 3060 || source.y() >= 2036)
                continue;
            QCOMPARE(shown.pixelColor(at), codeOf(source.x(), source.y()));
        }
        // The green circle at the widget's centre, 10 pixels across.
        QCOMPARE(boundsOf(shown.convertToFormat(QImage::Format_RGB32), QColor(0, 255, 0)),
                 QRect(191 - 5, 123 - 5, 10, 10));
    }
}

void TestHighResPreview::setLocationEmitsNothing()
{
    Preview p(straight);
    p.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.view));
    p.view.picture = codedPicture();
    // The spies attach after the picture is set, so they count only what setLocation does.
    Moves moves(p.view);
    PaintCounter paints(&p.view);
    CoordinateTriple there = triple(350000, 200000);
    p.view.setLocation(there);
    QCOMPARE(moves.list.size(), 0);
    QCOMPARE(paints.count, 1); // painted at once
    // straight maps 350000 x 200000 to (1500, 1000), which appears under the widget's centre (191,
    // 123).
    QCOMPARE(p.view.grab().toImage().pixelColor(191, 123), codeOf(1500, 1000));
}

void TestHighResPreview::drag()
{
    Preview p;
    p.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.view));
    p.view.picture = codedPicture();
    Moves moves(p.view);
    // The centre moves twice the mouse's travel from the press. (110, 95) - (100, 100) = (10, -5),
    // doubled to (20, -10), moves the centre from 1530 x 1018 to 1550 x 1008.
    QTest::mousePress(&p.view, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseMove(&p.view, QPoint(110, 95));
    QCOMPARE(moves.list.size(), 1);
    QCOMPARE(show(moves.list.first()), show(triple(383295.75f, 249153.25f)));
    QCOMPARE(show(p.view.location), show(triple(383295.75f, 249153.25f)));
    // pressCentre keeps the centre pixel from the press, the base every later move is reckoned
    // from.
    QCOMPARE(p.view.pressCentre, QPoint(1530, 1018));
    // The picture slid the other way under the circle.
    QCOMPARE(p.view.grab().toImage().pixelColor(191, 123), codeOf(1550, 1008));

    // After the release, moves no longer drag or emit.
    QTest::mouseRelease(&p.view, Qt::LeftButton, {}, QPoint(110, 95));
    QTest::mouseMove(&p.view, QPoint(150, 150));
    QCOMPARE(moves.list.size(), 1);
}

void TestHighResPreview::dragPastEdgeAndBack()
{
    Preview p;
    p.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.view));
    p.view.picture = codedPicture();
    Moves moves(p.view);
    // The middle button drags as well.
    QTest::mousePress(&p.view, Qt::MiddleButton, {}, QPoint(100, 100));
    QTest::mouseMove(&p.view, QPoint(900, 100)); // T = (3130, 1018): past the edge
    // 800 px of travel doubles to 1600, and 1530 + 1600 = 3130, past 2869. The stored location is
    // the unclamped target's position.
    QCOMPARE(show(p.view.location), show(p.view.screenToPhysical(QPoint(3130, 1018))));
    QVERIFY(p.view.location.x > 756700);
    // Only the display is held: converting the location back gives the clamp bound.
    QCOMPARE(p.view.physicalToScreen(p.view.location), QPoint(2869, 1018));
    QCOMPARE(p.view.grab().toImage().pixelColor(191, 123), codeOf(2869, 1018));
    QTest::mouseMove(&p.view, QPoint(110, 95)); // back, reckoned from the press
    QCOMPARE(show(p.view.location), show(triple(383295.75f, 249153.25f)));
    QCOMPARE(p.view.grab().toImage().pixelColor(191, 123), codeOf(1550, 1008));
    // One emission per move, the one past the edge included.
    QCOMPARE(moves.list.size(), 2);
}

void TestHighResPreview::pressWithoutMoveDoesNothing()
{
    Preview p;
    p.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.view));
    Moves moves(p.view);
    PaintCounter paints(&p.view);
    // A press and a release at the same point, with no move in between.
    QTest::mousePress(&p.view, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseRelease(&p.view, Qt::LeftButton, {}, QPoint(100, 100));
    QCOMPARE(moves.list.size(), 0);
    QCOMPARE(paints.count, 0);
    QCOMPARE(show(p.view.location), show(triple(378350, 251625)));
}

void TestHighResPreview::marks_data()
{
    QTest::addColumn<QByteArray>("fiducials");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QList<QPoint>>("expected");

    // Each reply line is a name followed by x and y. 0 x 0 maps to (100, 200), and 100 is held at
    // 191.
    QTest::newRow("two marks, one clamped") << straight << QByteArray("a 350000 200000\nb 0 0\n")
                                            << QList<QPoint>{{1500, 1000}, {191, 200}};
    // The second line lacks y. The expected 1000 is the first line's y carried over, and 12.5 mm ×
    // 40 + 100 = 600 across.
    QTest::newRow("one number") << straight << QByteArray("a 350000 200000\nb 125000\n")
                                << QList<QPoint>{{1500, 1000}, {600, 1000}};
    // A null reply gives no marks.
    QTest::newRow("empty reply") << straight << QByteArray() << QList<QPoint>{};
    // A bare line feed still yields one mark at 0 x 0, placed at (191, 200).
    QTest::newRow("single line feed") << straight << QByteArray("\n") << QList<QPoint>{{191, 200}};
    QTest::newRow("fallback calibration")
        << QByteArray() << QByteArray("m1 378350 251625\n") << QList<QPoint>{{1530, 1018}};
    // Far off the slide from a first fiducial at the largest int: on the
    // clamp's far corner, not wrapped round to the near one.
    QTest::newRow("far mark, first fiducial at the largest int")
        << QByteArray("2147483647\n0\n0\n0\n0\n1\n1\n1\n") << QByteArray("a 1e30\n")
        << QList<QPoint>{{2869, 1913}};
}

void TestHighResPreview::marks()
{
    QFETCH(QByteArray, fiducials);
    QFETCH(QByteArray, reply);
    QFETCH(QList<QPoint>, expected);
    Preview p(fiducials);
    p.view.picture = plainPicture();
    // Sharing one pixmap lets the cacheKey check show that applyMarks leaves picture and
    // markedPicture as one pixmap again.
    p.view.markedPicture = p.view.picture;
    p.view.applyMarks(reply);
    QCOMPARE(p.view.marks, expected);
    QCOMPARE(p.view.markedPicture.cacheKey(), p.view.picture.cacheKey());

    // A red circle in the 2 x 2 pixels from each mark, and nothing else.
    const QImage picture = rgb(p.view.picture);
    QRect all;
    for (const QPoint &m : expected) {
        // Red is searched in an 8 x 8 box starting 3 pixels above and left of each mark, which
        // would catch a circle drawn a few pixels off.
        QCOMPARE(boundsOf(picture, Qt::red, QRect(m - QPoint(3, 3), QSize(8, 8))),
                 QRect(m, QSize(2, 2)));
        all |= QRect(m, QSize(2, 2));
    }
    // Bounds over the whole picture equal the union of the mark boxes, so there is no red
    // elsewhere.
    QCOMPARE(boundsOf(picture, Qt::red), all);
}

void TestHighResPreview::marksWithoutPicture()
{
    Preview p(straight);
    // Marks are converted even without a picture, and no pixmap is created for them.
    p.view.applyMarks("a 350000 200000\n");
    QCOMPARE(p.view.marks, QList<QPoint>{QPoint(1500, 1000)});
    QVERIFY(p.view.picture.isNull());
    QVERIFY(p.view.markedPicture.isNull());
}

void TestHighResPreview::cornersInMillimetres()
{
    Preview p;
    // QTest::ignoreMessage also fails the test if the message never comes, so each call pins the
    // debug output of the next step.
    QTest::ignoreMessage(QtDebugMsg, "here1");
    p.view.setCorner1(triple(1.2345f, 2.5f, 7));
    QVERIFY(p.view.corner1Set);
    QVERIFY(!p.view.corner2Set);
    // Millimetres times 10000: 1.2345f × 10000 in float arithmetic gives 12345.0009765625, and 2.5
    // gives 25000. z stays 7, unscaled.
    QCOMPARE(show(p.view.corner1), show(triple(12345.0009765625f, 25000, 7)));
    QCOMPARE(double(p.view.corner1.x), 12345.0009765625);

    // With corner 1 already set, setCorner2 prints both of these lines.
    QTest::ignoreMessage(QtDebugMsg, "before updeate in set corner2");
    QTest::ignoreMessage(QtDebugMsg, "Both set.");
    p.view.setCorner2(triple(12, 11, -1));
    QVERIFY(p.view.corner2Set);
    QCOMPARE(show(p.view.corner2), show(triple(120000, 110000, -1)));
}

void TestHighResPreview::grid_data()
{
    QTest::addColumn<int>("density");
    QTest::addColumn<QList<QPoint>>("dots");
    // The fallback scale is about 40.4 px per mm. At 5 per mm the step is 8 px, which gives ten
    // columns (404 to 476) and five rows (404 to 436): 50 dots.
    QTest::newRow("5 per mm") << 5 << lattice(range(404, 476, 8), range(404, 436, 8));
    // At 10 per mm the step is 4 px, which gives 20 × 10 dots.
    QTest::newRow("10 per mm") << 10 << lattice(range(404, 480, 4), range(404, 440, 4));
    // At 1 per mm the step of about 40 px fits two columns, 404 and 444, and one row in the 41 px
    // tall region.
    QTest::newRow("1 per mm") << 1 << lattice({404, 444}, {404});
}

void TestHighResPreview::grid()
{
    QFETCH(int, density);
    QFETCH(QList<QPoint>, dots);
    Preview p;
    p.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.view));
    p.view.picture = plainPicture();
    p.view.markedPicture = p.view.picture;
    // Density is set before the corners, so the grid setCorner2 draws uses it.
    p.view.setLinearDensity(density);
    QTest::ignoreMessage(QtDebugMsg, "here1");
    p.view.setCorner1(triple(10, 10));
    // Attached after corner 1, so the one paint counted is setCorner2's.
    PaintCounter paints(&p.view);
    QTest::ignoreMessage(QtDebugMsg, "before updeate in set corner2");
    QTest::ignoreMessage(QtDebugMsg, "Both set.");
    p.view.setCorner2(triple(12, 11));
    QCOMPARE(paints.count, 1);

    const QPoint tl = p.view.physicalToScreen(p.view.corner1);
    const QPoint br = p.view.physicalToScreen(p.view.corner2);
    // 10 mm maps to 404 both ways. 12 mm maps to 485.3 across and 11 mm to 445.0 down, with
    // fractions dropped.
    QCOMPARE(tl, QPoint(404, 404));
    QCOMPARE(br, QPoint(485, 445));
    const QImage picture = rgb(p.view.picture);
    const QRect region(tl, br - QPoint(1, 1));
    QCOMPARE(dotsIn(picture, region), dots);
    // The dots stay inside the region, which the black outline surrounds.
    QCOMPARE(boundsOf(picture, Qt::blue, region.adjusted(0, 0, 40, 40)).bottomRight().y() <= br.y(),
             true);
    // The outline spans tl to br - (1, 1), 81 x 41 pixels.
    QCOMPARE(boundsOf(picture, Qt::black), QRect(404, 404, 81, 41));
    // The labels above the corners.
    QVERIFY(!boundsOf(picture, Qt::blue, QRect(tl.x(), tl.y() - 14, 24, 14)).isEmpty());
    QVERIFY(!boundsOf(picture, Qt::blue, QRect(br.x(), br.y() - 14, 24, 14)).isEmpty());
    // The picture with the marks only is untouched.
    QCOMPARE(countOf(rgb(p.view.markedPicture), Qt::white), 3060 * 2036);
}

void TestHighResPreview::tinyGridStep_data()
{
    QTest::addColumn<QByteArray>("fiducials");
    QTest::addColumn<int>("density");
    QTest::addColumn<CoordinateTriple>("corner1");
    QTest::addColumn<CoordinateTriple>("corner2");
    QTest::addColumn<bool>("filled"); // both steps one pixel

    // 100 per mm would be 0.4 px apart, and 0 and -3 give no positive spacing; each row expects
    // the dots a pixel apart.
    QTest::newRow("finer than the picture")
        << QByteArray() << 100 << triple(10, 10) << triple(12, 11) << true;
    QTest::newRow("density 0") << QByteArray() << 0 << triple(10, 10) << triple(12, 11) << true;
    QTest::newRow("negative density")
        << QByteArray() << -3 << triple(10, 10) << triple(12, 11) << true;
    // Corners equal in one physical coordinate still differ on screen because the slide is turned,
    // which leaves a thin region.
    QTest::newRow("equal across, turned slide")
        << rotatedBack << 5 << triple(10, 10) << triple(10, 30) << false;
    QTest::newRow("equal down, turned slide")
        << rotated << 5 << triple(10, 10) << triple(30, 10) << false;
    // Both corners lie off the slide and are held at 191 across, so they differ only down: 123
    // against 809.
    QTest::newRow("both held on the clamp")
        << QByteArray() << 5 << triple(-10, -10) << triple(-5, 20) << false;
}

void TestHighResPreview::tinyGridStep()
{
    QFETCH(QByteArray, fiducials);
    QFETCH(int, density);
    QFETCH(CoordinateTriple, corner1);
    QFETCH(CoordinateTriple, corner2);
    QFETCH(bool, filled);
    Preview p(fiducials);
    p.view.picture = plainPicture();
    p.view.markedPicture = p.view.picture;
    p.view.setLinearDensity(density);
    QTest::ignoreMessage(QtDebugMsg, "here1");
    p.view.setCorner1(corner1);
    QTest::ignoreMessage(QtDebugMsg, "before updeate in set corner2");
    QTest::ignoreMessage(QtDebugMsg, "Both set.");
    p.view.setCorner2(corner2); // ends

    const QPoint tl = p.view.physicalToScreen(p.view.corner1);
    const QPoint br = p.view.physicalToScreen(p.view.corner2);
    // The corners must differ, since equal ones reset the selection instead of drawing it, as
    // bothCornersOnOnePixel shows.
    QVERIFY(tl != br);
    const QImage picture = rgb(p.view.picture);

    // Blue only within the region, two pixels short of its right and bottom
    // edges plus the dots' size, and in the labels above the corners.
    QCOMPARE(strayBlue(picture, tl, br), 0);

    // A dot needs more than two pixels between the corners both across and down. The clamp row,
    // with equal x, has none.
    const bool anyDot = br.x() - 2 > tl.x() && br.y() - 2 > tl.y();
    // inside starts one row below tl and ends at br - (1, 1).
    const QRect inside(tl + QPoint(0, 1), br - QPoint(1, 1));
    QCOMPARE(!boundsOf(picture, Qt::blue, inside).isEmpty(), anyDot);
    if (filled) {
        // Dots a pixel apart cover every pixel of the grid's inside.
        QCOMPARE(boundsOf(picture, Qt::white, QRect(tl + QPoint(1, 1), br - QPoint(3, 3))),
                 QRect());
        QCOMPARE(boundsOf(picture, Qt::blue, inside), QRect(tl + QPoint(0, 1), br - QPoint(1, 1)));
    }
}

void TestHighResPreview::bothCornersOnOnePixel()
{
    Preview p;
    p.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.view));
    p.view.picture = plainPicture();
    p.view.applyMarks("a 378350 251625\n");
    // cacheKey identifies the marks-only pixmap, so later checks show whether picture has gone
    // back to it.
    const qint64 marked = p.view.markedPicture.cacheKey();
    // A region drawn first.
    QTest::ignoreMessage(QtDebugMsg, "here1");
    p.view.setCorner1(triple(10, 10));
    QTest::ignoreMessage(QtDebugMsg, "before updeate in set corner2");
    QTest::ignoreMessage(QtDebugMsg, "Both set.");
    p.view.setCorner2(triple(12, 11));
    QVERIFY(p.view.picture.cacheKey() != marked);

    // The reset: corner 2, then corner 1 at (0, 0).
    PaintCounter paints(&p.view);
    QTest::ignoreMessage(QtDebugMsg, "before updeate in set corner2");
    QTest::ignoreMessage(QtDebugMsg, "Both set.");
    // Corner 2 at 0 x 0 still differs on screen from corner 1 at 10 x 10, so a region is drawn and
    // painted once.
    p.view.setCorner2(triple(0, 0));
    QTest::ignoreMessage(QtDebugMsg, "Both set.");
    // Now both corners map to one pixel: picture goes back to markedPicture and no paint is
    // requested.
    p.view.setCorner1(triple(0, 0));
    QCOMPARE(p.view.picture.cacheKey(), marked);
    QCOMPARE(paints.count, 1); // the first call still drew (tl != br), the second not

    // With the flags cleared, the next selection only repaints.
    p.view.corner1Set = false;
    p.view.corner2Set = false;
    p.view.updateSelection();
    QCOMPARE(paints.count, 2);
    QCOMPARE(p.view.picture.cacheKey(), marked);
    const QImage picture = rgb(p.view.picture);
    // The one mark's 2 x 2 red circle is all that is not white.
    QCOMPARE(countOf(picture, Qt::red), 4);
    QCOMPARE(countOf(picture, Qt::white), 3060 * 2036 - 4);
}

void TestHighResPreview::singleCornerLabels()
{
    Preview p;
    p.view.picture = plainPicture();
    p.view.markedPicture = p.view.picture;
    QTest::ignoreMessage(QtDebugMsg, "here1");
    p.view.setCorner1(triple(10, 10)); // (404, 404)
    QTest::ignoreMessage(QtDebugMsg, "here1");
    // A second corner 1 draws its label on top, and the first label stays.
    p.view.setCorner1(triple(20, 20)); // (808, 809)
    QImage picture = rgb(p.view.picture);
    const QRect firstLabel(404, 404 - 14, 24, 14);
    const QRect secondLabel(808, 809 - 14, 24, 14);
    QVERIFY(!boundsOf(picture, Qt::blue, firstLabel).isEmpty());
    QVERIFY(!boundsOf(picture, Qt::blue, secondLabel).isEmpty());

    QTest::ignoreMessage(QtDebugMsg, "before updeate in set corner2");
    QTest::ignoreMessage(QtDebugMsg, "Both set.");
    // Corner 2 draws from markedPicture, so the first corner's label goes and the outline starts
    // at the latest corner 1.
    p.view.setCorner2(triple(22, 21));
    picture = rgb(p.view.picture);
    QVERIFY(boundsOf(picture, Qt::blue, firstLabel).isEmpty());
    QVERIFY(!boundsOf(picture, Qt::blue, secondLabel).isEmpty());
    QCOMPARE(boundsOf(picture, Qt::black).topLeft(), QPoint(808, 809));

    // Only corner 2 given: its label alone, drawn on what is there.
    Preview q;
    q.view.picture = plainPicture();
    q.view.markedPicture = q.view.picture;
    q.view.corner2Set = true;
    // 12 x 11 mm set directly in units of 1e-4 mm; it maps to (485, 445).
    q.view.corner2 = triple(120000, 110000);
    QTest::ignoreMessage(QtDebugMsg, "here2");
    q.view.updateSelection();
    const QRect blue = boundsOf(rgb(q.view.picture), Qt::blue);
    QVERIFY(!blue.isEmpty());
    QVERIFY(QRect(485, 445 - 14, 24, 15).contains(blue));
}

void TestHighResPreview::densityTakesEffectAtNextSelection()
{
    Preview p;
    p.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.view));
    p.view.picture = plainPicture();
    p.view.markedPicture = p.view.picture;
    QTest::ignoreMessage(QtDebugMsg, "here1");
    p.view.setCorner1(triple(10, 10));
    QTest::ignoreMessage(QtDebugMsg, "before updeate in set corner2");
    QTest::ignoreMessage(QtDebugMsg, "Both set.");
    p.view.setCorner2(triple(12, 11));
    const QRect region(404, 404, 81, 41);
    // Density 1 leaves two dots in the 81 x 41 region.
    QCOMPARE(dotsIn(rgb(p.view.picture), region).size(), 2);

    PaintCounter paints(&p.view);
    const qint64 before = p.view.picture.cacheKey();
    // Changing the density alone neither paints nor redraws the picture.
    p.view.setLinearDensity(5);
    QCOMPARE(paints.count, 0);
    QCOMPARE(p.view.picture.cacheKey(), before);
    QCOMPARE(dotsIn(rgb(p.view.picture), region).size(), 2);

    QTest::ignoreMessage(QtDebugMsg, "Both set.");
    // The next updateSelection uses 5 per mm, which gives 10 × 5 = 50 dots.
    p.view.updateSelection();
    QCOMPARE(paints.count, 1);
    QCOMPARE(dotsIn(rgb(p.view.picture), region).size(), 50);
}

void TestHighResPreview::fromServer()
{
    QImage slide = uniform({3060, 2036}, QColor(240, 240, 240));
    TestServer server;
    // The picture comes 150 ms after the fiducials.
    server.setReply("/whole_slides/Slide%20A%2F1", TestServer::Reply::jpeg(jpegOf(slide, 90), 150));
    server.setReply("/fiducials/Slide%20A%2F1", straight);
    // Paths carry the slide name percent-encoded, the space as %20 and the slash as %2F.
    server.setReply("/cgi-bin/rctally?f=sl&s=Slide%20A%2F1",
                    QByteArray("a 350000 200000\nb 0 0\n"));

    Preview p;
    p.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.view));
    p.view.setServer(server.host());
    QString name = QStringLiteral("Slide A/1");
    // slideChange sends the picture and fiducials requests; the marks request follows them.
    p.view.slideChange(name);
    QCOMPARE(p.view.slideName, name);
    QTRY_COMPARE(p.view.marks.size(), 2);

    const QList<QByteArray> targets = server.targets();
    QCOMPARE(targets.size(), 3);
    // The first two requests may come in either order; the marks request is third.
    QCOMPARE(QSet<QByteArray>(targets.begin(), targets.begin() + 2),
             (QSet<QByteArray>{"/whole_slides/Slide%20A%2F1", "/fiducials/Slide%20A%2F1"}));
    QCOMPARE(targets.at(2), QByteArray("/cgi-bin/rctally?f=sl&s=Slide%20A%2F1"));
    // Each request carries the server's host as its Host value.
    for (const TestServer::Request &r : server.requests())
        QCOMPARE(r.host, server.host().toUtf8());

    QCOMPARE(p.view.fiducial4, QPoint(2900, 1800));
    QCOMPARE(p.view.slideWidthPx, 2800.0);
    QCOMPARE(p.view.originY, 200.0);
    QCOMPARE(p.view.marks, (QList<QPoint>{{1500, 1000}, {191, 200}}));
    QCOMPARE(p.view.picture.size(), QSize(3060, 2036));
    const QImage shown = rgb(p.view.picture);
    // straight puts the mark at 350000 x 200000 on (1500, 1000), and its red is drawn into
    // picture.
    QCOMPARE(shown.pixelColor(1500, 1000), QColor(Qt::red));
    QCOMPARE(p.view.markedPicture.cacheKey(), p.view.picture.cacheKey());

    // The view shows the picture around its location.
    CoordinateTriple there = triple(350000, 200000);
    p.view.setLocation(there);
    const QImage view = p.view.grab().toImage();
    QCOMPARE(view.pixelColor(191, 123), QColor(Qt::red)); // the mark, under the circle's centre
    // JPEG at quality 90 only approximates 240, hence the tolerance.
    QVERIFY(qAbs(view.pixelColor(20, 20).red() - 240) < 8);
}

void TestHighResPreview::fromServerFailures()
{
    TestServer server;
    QImage slide = uniform({3060, 2036}, Qt::white);
    server.setReply("/whole_slides/good", TestServer::Reply::jpeg(jpegOf(slide, 90)));
    server.setReply("/fiducials/good", straight);
    server.setReply("/cgi-bin/rctally?f=sl&s=good", QByteArray("a 350000 200000\n"));
    server.setReply("/fiducials/gone", QByteArray("no such file"), 404);
    server.setReply("/whole_slides/gone", QByteArray("no such file"), 404);
    server.setReply("/whole_slides/text", QByteArray("+not a picture\n"));
    server.setReply("/fiducials/text", QByteArray("-\n"));
    // The marks request for text gets status 500.
    server.setReply("/cgi-bin/rctally?f=sl&s=text", QByteArray("x 1 2\n"), 500);

    Preview p;
    p.view.setServer(server.host());
    QString good = QStringLiteral("good");
    p.view.slideChange(good);
    QTRY_COMPARE(p.view.marks.size(), 1);
    QTRY_COMPARE(p.view.slideWidthPx, 2800.0);
    const qint64 goodPicture = p.view.picture.cacheKey();

    // Both fail: the fallback calibration, the fiducials kept, the picture
    // kept and no marks request.
    server.clearLog();
    // The 404 fiducials reply prints this line.
    QTest::ignoreMessage(QtDebugMsg, "Failed to get fiducials.\n");
    QString gone = QStringLiteral("gone");
    p.view.slideChange(gone);
    // Polls until the fallback calibration replaces the good fit.
    QTRY_COMPARE(p.view.slideWidthPx, 3060.0);
    QCOMPARE(p.view.originX, 0.0);
    QCOMPARE(p.view.slideWidthMm, 75.67f);
    QCOMPARE(p.view.fiducial4, QPoint(2900, 1800));
    // No third request within 300 ms: with the picture reply failing too, the marks are never
    // requested.
    QVERIFY(!server.waitForRequests(3, 300));
    QCOMPARE(server.requestCount(), 2);
    QCOMPARE(p.view.picture.cacheKey(), goodPicture);
    QCOMPARE(p.view.marks.size(), 1);

    // A picture that is no JPEG: the fetcher's previous pixmap (a null one for
    // a fresh preview) is taken, and the marks are asked for; a failed marks
    // transfer changes nothing.
    Preview fresh;
    fresh.view.setServer(server.host());
    server.clearLog();
    QString text = QStringLiteral("text");
    fresh.view.slideChange(text);
    // Three requests: the picture, the fiducials, and the marks, even though the picture is no
    // JPEG.
    QVERIFY(server.waitForRequests(3));
    QCOMPARE(server.targets().last(), QByteArray("/cgi-bin/rctally?f=sl&s=text"));
    QVERIFY(fresh.view.picture.isNull());
    // The 500 reply leaves the marks empty throughout 200 ms of waiting.
    QVERIFY(!QTest::qWaitFor([&] { return !fresh.view.marks.isEmpty(); }, 200));
}

void TestHighResPreview::fiducialsAfterPicture()
{
    // Marks read before the fiducials arrive are placed with the fallback
    // calibration and stay there.
    QImage slide = uniform({3060, 2036}, Qt::white);
    TestServer server;
    server.setReply("/whole_slides/s", TestServer::Reply::jpeg(jpegOf(slide, 90)));
    // The server holds the fiducials until the marks are in.
    TestServer::Reply held;
    // NoAnswer keeps the fiducials request open until answerHeld.
    held.fault = TestServer::Reply::NoAnswer;
    server.setReply("/fiducials/s", held);
    server.setReply("/cgi-bin/rctally?f=sl&s=s", QByteArray("a 350000 200000\n"));

    Preview p;
    p.view.setServer(server.host());
    QString name = QStringLiteral("s");
    p.view.slideChange(name);
    QTRY_COMPARE(p.view.marks.size(), 1);
    // Fallback scale: 35 mm × 3060 / 75.67 = 1415.4 and 20 mm × 2036 / 50.325 = 809.1.
    QCOMPARE(p.view.marks.first(), QPoint(1415, 809));
    // The reply is replaced before answerHeld releases the held request.
    server.setReply("/fiducials/s", straight);
    server.answerHeld();
    QTRY_COMPARE(p.view.slideWidthPx, 2800.0);
    // Marks are not converted again when the calibration changes, though later conversions use the
    // new fit.
    QCOMPARE(p.view.marks.first(), QPoint(1415, 809));
    QCOMPARE(p.view.physicalToScreen(triple(350000, 200000)), QPoint(1500, 1000));
}

TAVRO_TEST_MAIN(TestHighResPreview)
#include "tst_highrespreview.moc"
