/*
 * Checks VideoStack, a widget that keeps a list of images and shows one of them scaled to its
 * size. Each test builds a Fixture, feeds images in with addImage, moves with displayImage or
 * empties with clear, then reads count, currentIndex, image and a grab of the widget, sometimes
 * while counting paints. Grabbed pixels are compared with the parent's background colour to tell
 * drawn pixels from undrawn ones.
 */
#include "testmain.h"
#include "views/videostack.h"
#include "viewtesting.h"

#include <QPainter>

namespace {

// Left half one colour, right half another.
QImage halves(QSize size, QRgb left, QRgb right)
{
    // Fills everything with the right colour first, then overwrites the columns below width / 2.
    // With an odd width the middle column stays right-coloured: width 5 gives left columns 0 and
    // 1.
    QImage img = uniform(size, right);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width() / 2; ++x)
            img.setPixel(x, y, left);
    return img;
}

// Four quarters of their own colours, split at the centre, with blue rising
// gently from top to bottom: features the view's 168 x 140 pixels can show.
QImage quarters(QSize size)
{
    QImage img(size, QImage::Format_RGB32);
    // Index q counts 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right, so the bottom-right
    // quarter is a pale 220, 220 set against three saturated ones.
    const int red[4] = {200, 40, 40, 220};
    const int green[4] = {40, 200, 40, 220};
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(img.scanLine(y));
        // The product y * 255 is widened to 64 bits so it cannot overflow int at any height.
        const int blue = int(qint64(y) * 255 / size.height());
        const int half = y < size.height() / 2 ? 0 : 2;
        for (int x = 0; x < size.width(); ++x) {
            const int q = half + (x < size.width() / 2 ? 0 : 1);
            line[x] = qRgb(red[q], green[q], blue);
        }
    }
    return img;
}

// The largest difference of any component between two pictures of one size.
int largestDifference(const QImage &a, const QImage &b)
{
    // Only a's width and height are read, so b must be at least as large. The result is 0 for
    // identical or empty images and never above 255.
    int most = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            most = qMax(most, qMax(qAbs(qRed(p) - qRed(q)),
                                   qMax(qAbs(qGreen(p) - qGreen(q)), qAbs(qBlue(p) - qBlue(q)))));
        }
    return most;
}

// A stack sized as in the control window, on a known background.
struct Fixture
{
    // Given the background colour (1, 2, 3) and automatic filling, so wherever the stack draws no
    // image a grab shows exactly that colour.
    QWidget parent;
    VideoStack *stack;
    Fixture()
    {
        QPalette pal = parent.palette();
        pal.setColor(QPalette::Window, QColor(1, 2, 3));
        parent.setPalette(pal);
        parent.setAutoFillBackground(true);
        parent.resize(200, 200);
        stack = new VideoStack(&parent, "insetStack");
        // 168 x 140 is the size every test expects for shots and for scaled images.
        stack->setFixedSize(168, 140);
    }
    QImage shot() const { return stack->grab().toImage(); }
};

const QRgb background = qRgb(1, 2, 3);
const QRgb red = qRgb(255, 0, 0);
const QRgb green = qRgb(0, 255, 0);
const QRgb blue = qRgb(0, 0, 255);

// Vacuously true for an image with no pixels.
bool uniformIn(const QImage &img, QRgb colour)
{
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixel(x, y) != colour)
                return false;
    return true;
}

} // namespace

class TestVideoStack : public QObject
{
    Q_OBJECT

private slots:
    void newViewDrawsNothing();
    void addingShowsTheNewImage();
    void displayImageChoosesWithinTheStack();
    void clearEmptiesTheStack();
    void imagesAreScaledToTheWidget_data();
    void imagesAreScaledToTheWidget();
    void entriesKeepTheirPixels();
    void imageWithoutPixelsDrawsNothing();
    void oversizedImagesAreKeptReduced_data();
    void oversizedImagesAreKeptReduced();
};

void TestVideoStack::newViewDrawsNothing()
{
    Fixture f;
    QCOMPARE(f.stack->objectName(), QStringLiteral("insetStack"));
    // -1 marks an empty stack. Calling displayImage on it leaves -1 in place and draws nothing.
    QCOMPARE(f.stack->currentIndex(), -1);
    QVERIFY(uniformIn(f.shot(), background));
    f.stack->displayImage(0);
    QCOMPARE(f.stack->currentIndex(), -1);
    QVERIFY(uniformIn(f.shot(), background));
}

void TestVideoStack::addingShowsTheNewImage()
{
    Fixture f;
    // Shown and exposed first so that PaintCounter sees real paint events.
    f.parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.parent));
    PaintCounter paints(f.stack);

    QImage a = uniform({168, 140}, red);
    QImage b = uniform({168, 140}, green);
    QImage c = uniform({168, 140}, blue);
    f.stack->addImage(a);
    QCOMPARE(paints.count, 1); // painted at once
    f.stack->addImage(b);
    f.stack->addImage(c);
    QCOMPARE(paints.count, 3);
    QCOMPARE(f.stack->count(), 3);
    QCOMPARE(f.stack->currentIndex(), 2);
    QVERIFY(uniformIn(f.shot(), blue));
}

void TestVideoStack::displayImageChoosesWithinTheStack()
{
    Fixture f;
    QImage a = uniform({168, 140}, red);
    QImage b = uniform({168, 140}, green);
    QImage c = uniform({168, 140}, blue);
    f.stack->addImage(a);
    f.stack->addImage(b);
    f.stack->addImage(c);

    f.stack->displayImage(0);
    QCOMPARE(f.stack->currentIndex(), 0);
    QVERIFY(uniformIn(f.shot(), red));
    // Index 3, one past the last of three entries, and index -1 are both ignored: the current
    // index and the picture stay on entry 0.
    f.stack->displayImage(3);
    QCOMPARE(f.stack->currentIndex(), 0);
    f.stack->displayImage(-1);
    QCOMPARE(f.stack->currentIndex(), 0);
    QVERIFY(uniformIn(f.shot(), red));
    f.stack->displayImage(1);
    QVERIFY(uniformIn(f.shot(), green));
}

void TestVideoStack::clearEmptiesTheStack()
{
    Fixture f;
    f.parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.parent));
    QImage a = uniform({168, 140}, red);
    QImage b = uniform({168, 140}, green);
    f.stack->addImage(a);
    f.stack->addImage(b);

    // Counting starts after the adds, so only paints caused by clear are counted.
    PaintCounter paints(f.stack);
    f.stack->clear();
    QCOMPARE(paints.count, 0); // no repaint of its own
    QCOMPARE(f.stack->count(), 0);
    QCOMPARE(f.stack->currentIndex(), -1);
    QVERIFY(uniformIn(f.shot(), background)); // a paint now draws no image
    f.stack->displayImage(0);
    QCOMPARE(f.stack->currentIndex(), -1);

    // After clear, adding starts again at index 0, as on a new stack.
    QImage c = uniform({168, 140}, blue);
    f.stack->addImage(c);
    QCOMPARE(f.stack->currentIndex(), 0);
    QCOMPARE(f.stack->count(), 1);
    QVERIFY(uniformIn(f.shot(), blue));
}

void TestVideoStack::imagesAreScaledToTheWidget_data()
{
    QTest::addColumn<QSize>("size");
    // 84 x 70 is doubled, 336 x 280 is halved and 168 x 140 is drawn one to one.
    QTest::newRow("enlarged") << QSize(84, 70);
    QTest::newRow("reduced") << QSize(336, 280);
    QTest::newRow("same size") << QSize(168, 140);
}

void TestVideoStack::imagesAreScaledToTheWidget()
{
    QFETCH(QSize, size);
    Fixture f;
    QImage img = halves(size, red, blue);
    f.stack->addImage(img);
    const QImage shot = f.shot();
    QCOMPARE(shot.size(), QSize(168, 140));
    // Left half red and right half blue across the whole widget.
    QCOMPARE(shot.pixel(0, 0), red);
    // Columns 80 and 88 lie four pixels either side of the split at 84, away from any blending
    // that smoothing may leave at the boundary.
    QCOMPARE(shot.pixel(80, 139), red);
    QCOMPARE(shot.pixel(88, 0), blue);
    QCOMPARE(shot.pixel(167, 139), blue);
}

void TestVideoStack::entriesKeepTheirPixels()
{
    Fixture f;
    QImage img = uniform({168, 140}, red);
    f.stack->addImage(img);
    img.fill(green); // the sender reuses its image
    f.stack->addImage(img);
    // Entry 0 must still be red, although the same QImage was refilled green before the second
    // add.
    f.stack->displayImage(0);
    QVERIFY(uniformIn(f.shot(), red));

    // Up to the largest video frame, every pixel is kept as it arrived.
    QImage largest = halves({1280, 960}, red, blue);
    // A single green pixel in the far corner makes the comparison catch any resampling or
    // cropping.
    largest.setPixel(1279, 959, green);
    f.stack->addImage(largest);
    QCOMPARE(f.stack->image(2), largest);
}

void TestVideoStack::imageWithoutPixelsDrawsNothing()
{
    Fixture f;
    f.parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.parent));
    QImage a = uniform({168, 140}, red);
    f.stack->addImage(a);
    PaintCounter paints(f.stack);
    // A null QImage is still counted and made current, yet nothing is painted.
    QImage empty;
    f.stack->addImage(empty);
    QCOMPARE(f.stack->count(), 2);
    QCOMPARE(f.stack->currentIndex(), 1);
    QCOMPARE(paints.count, 0); // the red picture stays on the screen
}

void TestVideoStack::oversizedImagesAreKeptReduced_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QSize>("kept");

    // Each kept size fits within 1280 x 960, keeps the aspect ratio and drops fractions. 1281 x
    // 960 scales by 1280/1281 to a height of 959.25, kept as 959. 1280 x 961 gives a width of
    // 1278.67, kept as 1278.
    QTest::newRow("4000 x 4000") << QSize(4000, 4000) << QSize(960, 960);
    QTest::newRow("5600 x 2800") << QSize(5600, 2800) << QSize(1280, 640);
    QTest::newRow("a pixel too wide") << QSize(1281, 960) << QSize(1280, 959);
    QTest::newRow("a pixel too tall") << QSize(1280, 961) << QSize(1278, 960);
    QTest::newRow("tall") << QSize(1000, 3000) << QSize(320, 960);
    // Never thinner than the view draws it.
    QTest::newRow("a thin strip") << QSize(60000, 2) << QSize(1280, 2);
    // At 1280 wide, 20000 x 400 would be 25.6 pixels tall. It is kept 140 tall, the view's height,
    // while the strip above stays 2 because it was never taller.
    QTest::newRow("a wide band") << QSize(20000, 400) << QSize(1280, 140);
}

// An image beyond the largest video frame is kept reduced to fit it, and the
// view shows it as it showed the image itself.
void TestVideoStack::oversizedImagesAreKeptReduced()
{
    QFETCH(QSize, size);
    QFETCH(QSize, kept);

    Fixture f;
    // The quarters stay visible after scaling, so a reduction that cropped or shifted the image
    // would show up in the comparison below.
    QImage img = quarters(size);
    f.stack->addImage(img);
    QCOMPARE(f.stack->image(0).size(), kept);
    // At most four bytes per pixel of a 1280 x 960 frame.
    QVERIFY(f.stack->image(0).sizeInBytes() <= 1280 * 960 * 4);

    // The image itself drawn as the view draws it.
    QImage expected(168, 140, QImage::Format_RGB32);
    expected.fill(background);
    {
        QPainter painter(&expected);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Scales the full-size image straight into the 168 x 140 rectangle, with smoothing, over
        // the same background the stack shows.
        painter.drawImage(expected.rect(), img);
    }
    // Converted so that both sides share a format before the per-pixel comparison.
    const QImage shot = f.shot().convertToFormat(QImage::Format_RGB32);
    const int difference = largestDifference(shot, expected);
    // Up to 3 levels per component are allowed between the two routes of scaling.
    QVERIFY2(difference <= 3, qPrintable(QString::number(difference)));
}

TAVRO_TEST_MAIN(TestVideoStack)
#include "tst_videostack.moc"
