/*
 * Tests the low-resolution slide preview widget: how it maps physical stage coordinates to pixels,
 * how presses and drags pick a destination and report it, where the red position rectangle and
 * green destination circle are drawn, and how a picture, fetched from a test server or loaded
 * directly, is stretched under those marks. The helpers above the class record reported
 * destinations, show the widget at the control window's size, build pictures that never contain
 * the marks' colours, and compare a grab with one smooth stretch while skipping mark pixels.
 */
#include "testmain.h"
#include "testserver.h"
#include "views/lowrespreview.h"
#include "viewtesting.h"

#include <QPainter>

namespace {

// The destinations a preview has reported. (The signal passes the triple by
// reference, which QSignalSpy cannot record.)
struct Picks
{
    // The preview is the connection's context, so the connection goes with the preview; each
    // emission appends a copy of the triple.
    explicit Picks(LowResPreview &preview)
    {
        QObject::connect(&preview, &LowResPreview::destinationChanged, &preview,
                         [this](CoordinateTriple &c) { list << c; });
    }
    QList<CoordinateTriple> list;
};

// Shows a preview at the control window's size; false if it never appeared.
bool showAtControlSize(LowResPreview &preview)
{
    // The expected pixels in the tests below, such as the centre at (191, 127), assume this 383 x
    // 255 size.
    preview.resize(383, 255);
    preview.show();
    // Grabs and mouse events need an exposed window, so every caller checks this result first.
    return QTest::qWaitForWindowExposed(&preview);
}

// Marks are found by exact pixel equality, so these colours must be the pure ones the preview
// draws with.
const QColor red(255, 0, 0);
const QColor green(0, 255, 0);

// A picture with detail in every direction, without the marks' colours.
QImage patterned(QSize size, int seed)
{
    // The red channel stays below 200 and the green between 20 and 199, so no pixel is pure red or
    // green; seed 60 instead of 0 changes the red and blue of every pixel.
    QImage picture(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            picture.setPixel(x, y, qRgb((x * 7 + seed) % 200, (y * 5 + x) % 180 + 20, 90 + seed));
    return picture;
}

// The picture stretched over a widget of the given size by one smooth draw.
QImage stretchedDirectly(const QImage &picture, QSize size)
{
    // The reference is a single drawImage over the full rectangle with smooth transform on, which
    // the test compares with the widget pixel by pixel.
    QImage out(size, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::black);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(QPoint(0, 0), size), picture);
    return out;
}

// Pixels where shown and expected differ, leaving out the marks.
int differingPixels(const QImage &shown, const QImage &expected)
{
    int differing = 0;
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x) {
            // Pure red or green pixels count as marks and are skipped, which works because the
            // patterned pictures contain neither; the loop runs over the expected image's size.
            const QRgb seen = shown.pixel(x, y);
            if (seen == red.rgb() || seen == green.rgb())
                continue;
            differing += seen != expected.pixel(x, y);
        }
    return differing;
}

} // namespace

// Each slot is one test; a slot ending in _data supplies the rows for the slot of the same name.
class TestLowResPreview : public QObject
{
    Q_OBJECT

private slots:
    void startsAtSlideCentre();
    void physicalToScreen_data();
    void physicalToScreen();
    void pick_data();
    void pick();
    void dragReportsEveryMove();
    void dragOutsideWidget();
    void releaseAndMoveWithoutButtonDoNothing();
    void settersEmitNothing();
    void marksDrawnAtPositions();
    void picturesFromServer();
    void failedPictureKeepsMarks();
    void pictureStretchedAsDrawnDirectly_data();
    void pictureStretchedAsDrawnDirectly();
};

void TestLowResPreview::startsAtSlideCentre()
{
    LowResPreview preview(nullptr, "lowRes");
    QCOMPARE(preview.objectName(), QStringLiteral("lowRes"));
    // Both marks start at half of the slide extent that the far-corner row uses, 756700 by 503250.
    QCOMPARE(show(preview.currentPhysical()), show(triple(378350, 251625)));
    QCOMPARE(show(preview.currentDestination()), show(triple(378350, 251625)));
    QVERIFY(preview.currentPicture().isNull());
}

void TestLowResPreview::physicalToScreen_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<CoordinateTriple>("position");
    QTest::addColumn<QPoint>("pixel");
    // The rows agree with pixel = position * size / extent, truncated toward zero: 378350 * 383 /
    // 756700 = 191.5 gives 191, and 251625 * 255 / 503250 = 127.5 gives 127.
    QTest::newRow("centre") << QSize(383, 255) << triple(378350, 251625) << QPoint(191, 127);
    QTest::newRow("origin") << QSize(383, 255) << triple(0, 0) << QPoint(0, 0);
    QTest::newRow("far corner, just outside")
        << QSize(383, 255) << triple(756700, 503250) << QPoint(383, 255);
    // 197571.796875 lies just below 100 * 756700 / 383, so x is 99.99... and truncates to 99; y
    // likewise gives 49.99... and so 49.
    QTest::newRow("truncation, not rounding")
        << QSize(383, 255) << triple(197571.796875f, 98676.46875f) << QPoint(99, 49);
    // -19757.18 maps to about -9.99999 and truncates to -9, while -19735.2949 maps to a hair
    // beyond -10 and truncates to -10.
    QTest::newRow("toward zero below the slide")
        << QSize(383, 255) << triple(-19757.1796875f, -19735.294921875f) << QPoint(-9, -10);
    QTest::newRow("z ignored") << QSize(383, 255) << triple(378350, 251625, 99) << QPoint(191, 127);
    // A NaN x is expected to land on pixel 0.
    QTest::newRow("no number") << QSize(383, 255) << triple(std::nanf(""), 0) << QPoint(0, 0);
}

void TestLowResPreview::physicalToScreen()
{
    QFETCH(QSize, size);
    QFETCH(CoordinateTriple, position);
    QFETCH(QPoint, pixel);
    LowResPreview preview;
    preview.resize(size);
    QCOMPARE(preview.physicalToScreen(position), pixel);
}

void TestLowResPreview::pick_data()
{
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<CoordinateTriple>("destination");
    QTest::addColumn<QPoint>("circle");
    // Pressing (191, 127) yields 191 * 756700 / 383 and 127 * 503250 / 255 in float; mapping that
    // back gives 126.999... for y, so the circle sits at row 126.
    QTest::newRow("centre pixel") << QPoint(191, 127) << triple(377362.15625f, 250638.234375f)
                                  << QPoint(191, 126);
    QTest::newRow("100, 50") << QPoint(100, 50) << triple(197571.796875f, 98676.46875f)
                             << QPoint(99, 49);
    QTest::newRow("origin") << QPoint(0, 0) << triple(0, 0) << QPoint(0, 0);
}

void TestLowResPreview::pick()
{
    QFETCH(QPoint, at);
    QFETCH(CoordinateTriple, destination);
    QFETCH(QPoint, circle);

    LowResPreview preview;
    QVERIFY(showAtControlSize(preview));
    Picks picks(preview);
    if (at.isNull()) {
        // QTest takes the point (0, 0) for the widget's centre.
        sendMouse(&preview, QEvent::MouseButtonPress, QPoint(0, 0), Qt::LeftButton, Qt::LeftButton);
    } else {
        QTest::mousePress(&preview, Qt::LeftButton, {}, at);
    }
    QCOMPARE(picks.list.size(), 1);
    QCOMPARE(show(picks.list.first()), show(destination));
    QCOMPARE(show(preview.currentDestination()), show(destination));
    QCOMPARE(preview.physicalToScreen(preview.currentDestination()), circle);

    // The green circle, 32 pixels across, is drawn around that pixel.
    const QRect drawn = boundsOf(preview.grab().toImage(), green) & preview.rect();
    // The circle is clipped to the widget, as for the origin row, where only a quarter of it stays
    // visible.
    QCOMPARE(drawn, QRect(circle.x() - 16, circle.y() - 16, 32, 32) & preview.rect());
    // At (0, 0) QTest would aim at the centre, so the release goes to (1, 1); a release reports no
    // destination either way.
    QTest::mouseRelease(&preview, Qt::LeftButton, {}, at.isNull() ? QPoint(1, 1) : at);
    QCOMPARE(picks.list.size(), 1);
}

void TestLowResPreview::dragReportsEveryMove()
{
    LowResPreview preview;
    QVERIFY(showAtControlSize(preview));
    Picks picks(preview);
    // The right button picks too, and each move while it is held reports a destination: one press
    // plus two moves gives three.
    QTest::mousePress(&preview, Qt::RightButton, {}, QPoint(10, 10));
    QTest::mouseMove(&preview, QPoint(50, 40));
    QTest::mouseMove(&preview, QPoint(100, 50));
    QCOMPARE(picks.list.size(), 3);
    QCOMPARE(show(picks.list.at(2)), show(triple(197571.796875f, 98676.46875f)));
    // The last move picked (100, 50), which maps back to (99, 49), so the circle's bounds start at
    // 99 - 16 and 49 - 16.
    QCOMPARE(boundsOf(preview.grab().toImage(), green), QRect(83, 33, 32, 32));
}

void TestLowResPreview::dragOutsideWidget()
{
    LowResPreview preview;
    QVERIFY(showAtControlSize(preview));
    Picks picks(preview);
    QTest::mousePress(&preview, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseMove(&preview, QPoint(-10, -10));
    QCOMPARE(picks.list.size(), 2);
    QCOMPARE(show(picks.list.last()), show(triple(-19757.1796875f, -19735.294921875f)));
    QCOMPARE(preview.physicalToScreen(picks.list.last()), QPoint(-9, -10));
    // Only a short arc of the circle, around (-9, -10) with a radius of 16,
    // is left on the widget.
    QCOMPARE(boundsOf(preview.grab().toImage(), green), QRect(0, 0, 3, 3));

    // Moving past the far corner is reported without clamping to the slide extent.
    QTest::mouseMove(&preview, QPoint(500, 300));
    QCOMPARE(picks.list.size(), 3);
    QVERIFY(picks.list.last().x > 756700 && picks.list.last().y > 503250);
}

void TestLowResPreview::releaseAndMoveWithoutButtonDoNothing()
{
    LowResPreview preview;
    QVERIFY(showAtControlSize(preview));
    Picks picks(preview);
    QTest::mousePress(&preview, Qt::LeftButton, {}, QPoint(20, 20));
    QTest::mouseRelease(&preview, Qt::LeftButton, {}, QPoint(20, 20));
    // Once the button is released, moving reports nothing and the destination stays at the press
    // point.
    QTest::mouseMove(&preview, QPoint(60, 60));
    QCOMPARE(picks.list.size(), 1);
    QCOMPARE(show(preview.currentDestination()), show(picks.list.first()));
}

void TestLowResPreview::settersEmitNothing()
{
    LowResPreview preview;
    QVERIFY(showAtControlSize(preview));
    Picks picks(preview);
    CoordinateTriple there = triple(197571.796875f, 98676.46875f);
    preview.setDestination(there);
    CoordinateTriple here = triple(0, 0);
    preview.setPhysical(here);
    QCOMPARE(picks.list.size(), 0);
    QCOMPARE(show(preview.currentDestination()), show(there));
    const QImage shown = preview.grab().toImage();
    // The destination set here maps to (99, 49), the same circle as after the drag.
    QCOMPARE(boundsOf(shown, green), QRect(83, 33, 32, 32));
    // The 15 x 10 rectangle around (0, 0): its part on the widget.
    QCOMPARE(boundsOf(shown, red), QRect(0, 0, 8, 5));
}

void TestLowResPreview::marksDrawnAtPositions()
{
    LowResPreview preview;
    QVERIFY(showAtControlSize(preview));
    CoordinateTriple centre = triple(378350, 251625);
    preview.setPhysical(centre);
    CoordinateTriple far = triple(600000, 100000);
    preview.setDestination(far);
    const QImage shown = preview.grab().toImage();
    // The rectangle spans 7 pixels left and 5 above the position pixel, 15 x 10 in all.
    QCOMPARE(boundsOf(shown, red), QRect(191 - 7, 127 - 5, 15, 10));
    const QPoint c = preview.physicalToScreen(far);
    QCOMPARE(boundsOf(shown, green), QRect(c.x() - 16, c.y() - 16, 32, 32));
}

void TestLowResPreview::picturesFromServer()
{
    // A picture whose left half is blue and right half yellow, as JPEG.
    QImage small = uniform({200, 133}, QColor(0, 0, 200));
    for (int y = 0; y < small.height(); ++y)
        for (int x = 100; x < small.width(); ++x)
            small.setPixelColor(x, y, QColor(230, 230, 0));
    // A high quality keeps the halves' colours close, though the thresholds below still allow for
    // JPEG blur.
    const QByteArray jpeg = jpegOf(small, 95);
    QVERIFY(!jpeg.isEmpty());

    TestServer server;
    // The slide name's space, slash and plus must arrive percent-encoded as a single path segment.
    server.setReply("/small_slides/Slide%20A%2F1%2Bx", TestServer::Reply::jpeg(jpeg));

    LowResPreview preview;
    QVERIFY(showAtControlSize(preview));
    preview.setServer(server.host());
    QString slide = QStringLiteral("Slide A/1+x");
    preview.slideChange(slide);
    QTRY_VERIFY(!preview.currentPicture().isNull());
    QCOMPARE(server.targets(), QList<QByteArray>{"/small_slides/Slide%20A%2F1%2Bx"});
    // The Host header must equal the host the preview was given.
    QCOMPARE(server.requests().first().host, server.host().toUtf8());
    QCOMPARE(preview.currentPicture().size(), QSize(200, 133));

    // Stretched over the whole widget, with the marks on top.
    const QImage shown = preview.grab().toImage();
    // (20, 240) lies in the stretched left half and (370, 20) in the right half.
    const QColor left = shown.pixelColor(20, 240);
    const QColor right = shown.pixelColor(370, 20);
    QVERIFY2(left.blue() > 150 && left.red() < 60, qPrintable(left.name()));
    QVERIFY2(right.red() > 180 && right.blue() < 60, qPrintable(right.name()));
    // The rectangle is still around the starting centre: 191 - 7 and 127 - 5.
    QCOMPARE(boundsOf(shown, red), QRect(184, 122, 15, 10));
}

void TestLowResPreview::failedPictureKeepsMarks()
{
    TestServer server;
    // A 404 reply with a text body, so no picture can be decoded.
    server.setReply("/small_slides/gone", QByteArray("not here"), 404);
    LowResPreview preview;
    QVERIFY(showAtControlSize(preview));
    preview.setServer(server.host());
    QString slide = QStringLiteral("gone");
    preview.slideChange(slide);
    QVERIFY(server.waitForRequests(1));
    // The picture must stay null for the whole 200 ms wait after the request arrived.
    QVERIFY(!QTest::qWaitFor([&] { return !preview.currentPicture().isNull(); }, 200));
    const QImage shown = preview.grab().toImage();
    // Both marks keep their starting places over the empty background.
    QCOMPARE(boundsOf(shown, red), QRect(184, 122, 15, 10));
    QCOMPARE(boundsOf(shown, green), QRect(191 - 16, 127 - 16, 32, 32));
}

void TestLowResPreview::pictureStretchedAsDrawnDirectly_data()
{
    QTest::addColumn<QSize>("pictureSize");
    QTest::addColumn<QSize>("widgetSize");
    QTest::addColumn<bool>("secondPicture");
    QTest::newRow("picture of the widget's size") << QSize(383, 255) << QSize(383, 255) << false;
    QTest::newRow("small picture stretched") << QSize(200, 133) << QSize(383, 255) << false;
    QTest::newRow("large picture shrunk") << QSize(765, 510) << QSize(383, 255) << false;
    QTest::newRow("after a resize") << QSize(200, 133) << QSize(300, 220) << false;
    QTest::newRow("a new picture replaces the old") << QSize(200, 133) << QSize(383, 255) << true;
}

// However the picture is kept between paints, every paint shows it exactly
// as one smooth stretch over the widget's present size would, also after the
// widget was resized or a new picture came.
void TestLowResPreview::pictureStretchedAsDrawnDirectly()
{
    QFETCH(QSize, pictureSize);
    QFETCH(QSize, widgetSize);
    QFETCH(bool, secondPicture);

    LowResPreview preview;
    QVERIFY(showAtControlSize(preview));
    QImage picture = patterned(pictureSize, 0);
    // The picture is given directly, without a server.
    preview.loadImage(picture);
    QImage first = preview.grab().toImage();
    // The first paint, at control size, must already match a direct stretch.
    QCOMPARE(differingPixels(first, stretchedDirectly(picture, preview.size())), 0);

    if (secondPicture) {
        picture = patterned(pictureSize, 60);
        preview.loadImage(picture);
    }
    // Resizing and then moving the rectangle forces the next paint to stretch over the new size,
    // and with the second row over the new picture.
    preview.resize(widgetSize);
    CoordinateTriple moved = triple(100000, 200000);
    preview.setPhysical(moved);
    const QImage shown = preview.grab().toImage();
    QCOMPARE(shown.size(), widgetSize);
    QCOMPARE(differingPixels(shown, stretchedDirectly(picture, widgetSize)), 0);
    // Position (100000, 200000) lies well inside the slide, so the whole 15 x 10 rectangle is on
    // the widget.
    QCOMPARE(boundsOf(shown, red).size(), QSize(15, 10));
}

TAVRO_TEST_MAIN(TestLowResPreview)
#include "tst_lowrespreview.moc"
