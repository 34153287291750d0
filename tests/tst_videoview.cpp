/*
 * Checks VideoView's frame processing, its focus rectangle and its saving. A per-stage reference
 * built on QImage::pixel and setPixel applies the contrast stretch, channel pick, gain, colour
 * filter and inversion, and shownFrame must equal it bit for bit, on hand-made probe frames and on
 * seeded random ones. Other tests drive the view through setVideoFormat, setImage and the setting
 * slots. They press and drag with the mouse while spying on offsetChanged and counting paints.
 * They answer file dialogs and catch message boxes, down to a small real disk that runs out of
 * room.
 */
#include "filedialogdriver.h"
#include "modalcatcher.h"
#include "smalldisk.h"
#include "testmain.h"
#include "views/videoview.h"
#include "viewtesting.h"

#include <QFileDialog>
#include <QImageReader>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>

namespace {

// ---------------------------------------------------------------------------
// A plain reference: levels from a histogram, then every stage as a separate
// pass with QImage::pixel/setPixel, in the arithmetic the view is meant to
// reproduce exactly.

struct Levels
{
    // Per-channel results of referenceLevels. The range defaults to 1 so the stretch never divides
    // by zero.
    int low[3] = {0, 0, 0};
    int range[3] = {1, 1, 1};
};

Levels referenceLevels(const QImage &frame)
{
    // One 256-bin histogram per channel, indexed 0 red, 1 green, 2 blue.
    int count[3][256] = {};
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) {
            const QRgb p = frame.pixel(x, y);
            ++count[0][qRed(p)];
            ++count[1][qGreen(p)];
            ++count[2][qBlue(p)];
        }
    Levels levels;
    for (int c = 0; c < 3; ++c) {
        int low = 0;
        int high = 0;
        // A bin counts only when it holds more than 50 pixels. Because the test is low == 0, a
        // crowded bin 0 sets low to 0 and the search goes on. With bins 0 and 7 both crowded, low
        // becomes 7, and the first crowded bin above 0 then sticks.
        for (int bin = 0; bin < 256; ++bin)
            if (count[c][bin] > 50 && low == 0)
                low = bin;
        // Scans downward for the highest crowded bin. Once the value is nonzero it is no longer
        // overwritten, so it stays 0 when only bin 0, or no bin at all, is crowded.
        for (int bin = 255; bin >= 0; --bin)
            if (count[c][bin] > 50 && high == 0)
                high = bin;
        levels.low[c] = low;
        // No crowded bin, or a single one, gives a difference of zero, which is replaced by 1. Red
        // crowded only at 100 gives low 100 and range 1, so 99 stretches to -255 and 101 to 255
        // before clamping.
        levels.range[c] = high - low == 0 ? 1 : high - low;
    }
    return levels;
}

struct Settings
{
    // Defaults: stretch on, channel 0 (no channel copied), gain off at 100, no filter, no
    // inversion.
    int contrast = 2;
    int channel = 0;
    bool gainOn = false;
    int gain = 100;
    int filter = 0;
    bool invert = false;
};

int clamp255(int v)
{
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

QImage referenceStages(const QImage &raw, const Levels &lv, const Settings &s, int videoWidth,
                       int videoHeight)
{
    QImage img = raw.copy();
    // Frames narrower than 640 come back untouched, whatever the settings.
    if (img.width() < 640)
        return img;
    // Stages cover only the top-left part that both the frame and the video format hold; the rest
    // stays raw.
    const int w = qMin(videoWidth, img.width());
    const int h = qMin(videoHeight, img.height());

    // Stretch and channel pick form one pass that is clamped only at its end, so a channel is
    // copied from the stretched but still unclamped value.
    if (s.contrast != 0 || s.channel != 0) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const QRgb p = img.pixel(x, y);
                int r = qRed(p), g = qGreen(p), b = qBlue(p);
                if (s.contrast != 0) {
                    // Integer division truncates toward zero. With low 7 and range 193, the value
                    // 6 becomes -255 / 193 = -1, later clamped to 0, and 100 becomes 93 * 255 /
                    // 193 = 122.
                    r = (r - lv.low[0]) * 255 / lv.range[0];
                    g = (g - lv.low[1]) * 255 / lv.range[1];
                    b = (b - lv.low[2]) * 255 / lv.range[2];
                }
                if (s.channel == 1)
                    g = b = r;
                else if (s.channel == 2)
                    r = b = g;
                else if (s.channel == 3)
                    r = g = b;
                img.setPixel(x, y, qRgb(clamp255(r), clamp255(g), clamp255(b)));
            }
    }
    if (s.gainOn) {
        // The factor passes through float. 0.01f lies a little below 0.01, so gain 100 gives a
        // factor just under 1 and turns 255 into 254, while gain 200 turns 127 into 253.
        const float brightness = float(s.gain);
        const float unit = 0.01f;
        const double factor = double(brightness) * unit;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const QRgb p = img.pixel(x, y);
                img.setPixel(x, y,
                             qRgb(clamp255(int(qRed(p) * factor)),
                                  clamp255(int(qGreen(p) * factor)),
                                  clamp255(int(qBlue(p) * factor))));
            }
    }
    if (s.filter >= 1 && s.filter <= 3) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const QRgb p = img.pixel(x, y);
                int r = qRed(p), g = qGreen(p), b = qBlue(p);
                // Filter n keeps channel n (1 red, 2 green, 3 blue) and scales the other two by
                // 0.8, truncated, so 255 becomes 204.
                if (s.filter != 1)
                    r = int(r * 0.8);
                if (s.filter != 2)
                    g = int(g * 0.8);
                if (s.filter != 3)
                    b = int(b * 0.8);
                img.setPixel(x, y, qRgb(r, g, b));
            }
    }
    if (s.invert) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const QRgb p = img.pixel(x, y);
                img.setPixel(x, y, qRgb(255 - qRed(p), 255 - qGreen(p), 255 - qBlue(p)));
            }
    }
    return img;
}

void apply(VideoView &view, const Settings &s)
{
    // toggleBrightness and useInvert take 2 for on and 0 for off. The gain value is set even while
    // its stage is off.
    view.setContrast(s.contrast);
    view.setChannel(s.channel);
    view.setBrightness(s.gain);
    view.toggleBrightness(s.gainOn ? 2 : 0);
    view.changeFilter(s.filter);
    view.useInvert(s.invert ? 2 : 0);
}

QString describe(const Settings &s)
{
    return QStringLiteral("contrast %1 channel %2 gain %3/%4 filter %5 invert %6")
        .arg(s.contrast)
        .arg(s.channel)
        .arg(s.gainOn)
        .arg(s.gain)
        .arg(s.filter)
        .arg(s.invert);
}

// The first pixel where two images differ, or an empty string.
QString firstDifference(const QImage &a, const QImage &b)
{
    // Stops at the first mismatch, so a failure names one pixel with both values in hex ARGB.
    if (a.size() != b.size())
        return QStringLiteral("sizes differ");
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                return QStringLiteral("(%1, %2): %3 vs %4")
                    .arg(x)
                    .arg(y)
                    .arg(a.pixel(x, y), 8, 16, QLatin1Char('0'))
                    .arg(b.pixel(x, y), 8, 16, QLatin1Char('0'));
    return QString();
}

// A frame whose components per channel mostly lie in a band of their own,
// with a sprinkling of values anywhere (too few per bin to set a level).
QImage randomFrame(int width, int height, quint32 seed)
{
    // Seeded, so each data row always gets the same frame.
    QRandomGenerator rng(seed);
    QImage img(width, height, QImage::Format_RGB32);
    const int lo[3] = {30, 0, 60};
    const int hi[3] = {220, 255, 120};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int c[3];
            // One component in ten is drawn from 0 to 255. The others come from the channel's
            // band: red 30 to 220, green the full range, blue 60 to 120.
            for (int k = 0; k < 3; ++k)
                c[k] = rng.bounded(10) == 0 ? rng.bounded(256)
                                            : lo[k] + rng.bounded(hi[k] - lo[k] + 1);
            img.setPixel(x, y, qRgb(c[0], c[1], c[2]));
        }
    return img;
}

// A 640 x 2 frame: the probes first, then the given populations, the rest
// filled with `fill`.
QImage probeFrame(const QList<QRgb> &probes, const QList<QPair<QRgb, int>> &populations, QRgb fill)
{
    // Pixels are placed in reading order across both rows, so the probes land at the start of row
    // 0, where stageResults reads them. Probes and populations together must not exceed 1280
    // pixels.
    QImage img = uniform({640, 2}, fill);
    int i = 0;
    auto put = [&](QRgb p) {
        img.setPixel(i % 640, i / 640, p);
        ++i;
    };
    for (QRgb p : probes)
        put(p);
    for (const auto &pop : populations)
        for (int n = 0; n < pop.second; ++n)
            put(pop.first);
    return img;
}

QRgb grey(int v)
{
    return qRgb(v, v, v);
}

// Inversion as the only stage and the focus rectangle hidden: a processed
// pixel shows as 255 minus each component, any other pixel as it came.
void invertOnly(VideoView &view)
{
    view.setContrast(0);
    view.useInvert(2);
    view.setShowFAR(false);
}

// Exactly pure red, the outline colour these tests look for.
bool isRed(QRgb p)
{
    return qRed(p) == 255 && qGreen(p) == 0 && qBlue(p) == 0;
}

// The tolerance absorbs rounding from scaling in grabs and from JPEG loss.
bool near(QRgb p, QRgb q, int tolerance)
{
    return qAbs(qRed(p) - qRed(q)) <= tolerance && qAbs(qGreen(p) - qGreen(q)) <= tolerance &&
           qAbs(qBlue(p) - qBlue(q)) <= tolerance;
}

} // namespace

class TestVideoView : public QObject
{
    Q_OBJECT

private slots:
    void stageResults_data();
    void stageResults();
    void matchesReferenceForEverySetting_data();
    void matchesReferenceForEverySetting();
    void greyscaleFrameIsProcessedInColour();
    void narrowFrameIsShownUnprocessed();
    void largerFrameIsProcessedOnlyInsideTheFormat();
    void smallerFrameIsProcessedWholeAndScaledUp();
    void formatChangePausesStagesUntilNextFrame();
    void pressPlacesRectangleInsideView_data();
    void pressPlacesRectangleInsideView();
    void offsetsAreZeroBeforeScaleIsKnown();
    void dragWithRectangleHidden();
    void savesShownFrameAsJpeg();
    void cancelledDialogWritesNothing();
    void failedSaveIsReported_data();
    void failedSaveIsReported();
    void fullDiskLeavesNoCutPicture_data();
    void fullDiskLeavesNoCutPicture();
};

void TestVideoView::stageResults_data()
{
    QTest::addColumn<QImage>("frame");
    QTest::addColumn<int>("contrast");
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("gain"); // 0: gain stage off
    QTest::addColumn<int>("filter");
    QTest::addColumn<bool>("invert");
    // Expected results for the first pixels of row 0; an entry 0 is not checked.
    QTest::addColumn<QList<QRgb>>("expected");

    // Red, green and blue alike: more than 50 pixels in bins 0, 7 and 200,
    // at most 50 in bins 1 to 6. The low level is 7, not 0; range 193.
    {
        // Each grey probe adds one pixel to its bins. Bin 6 reaches 49 + 1 = 50, still not above
        // 50, and bin 3 holds exactly 50.
        const QList<QRgb> probes = {grey(7), grey(8), grey(6), grey(200), grey(100)};
        const QList<QPair<QRgb, int>> pops = {{grey(0), 100}, {grey(1), 49}, {grey(2), 49},
                                              {grey(3), 50},  {grey(4), 49}, {grey(5), 49},
                                              {grey(6), 49},  {grey(7), 100}};
        // 8 gives 255 / 193 = 1, 6 clamps to 0, 200 gives 255 and 100 gives 122.
        QTest::newRow("bin 0 does not settle the low level")
            << probeFrame(probes, pops, grey(200)) << 2 << 0 << 0 << 0 << false
            << QList<QRgb>{grey(0), grey(1), grey(0), grey(255), grey(122)};
    }
    // Green spread thinly (no bin above 50); red only crowded in bin 100 and
    // blue only in bin 40.
    {
        // i % 256 spreads green evenly, five pixels per bin over 1280 pixels. Green therefore gets
        // low 0 and range 1, and any green above 0 stretches to 255.
        QImage frame(640, 2, QImage::Format_RGB32);
        for (int i = 0; i < 1280; ++i)
            frame.setPixel(i % 640, i / 640, qRgb(100, i % 256, 40));
        const QList<QRgb> probes = {qRgb(100, 0, 40), qRgb(101, 1, 41), qRgb(99, 255, 39),
                                    qRgb(0, 128, 255)};
        for (int i = 0; i < probes.size(); ++i)
            frame.setPixel(i, 0, probes[i]);
        // Red has low 100 and range 1, so 101 gives 255 and 99 clamps to 0. Blue behaves the same
        // around 40.
        QTest::newRow("no crowded bin, and a single crowded bin")
            << frame << 2 << 0 << 0 << 0 << false
            << QList<QRgb>{qRgb(0, 0, 0), qRgb(255, 255, 255), qRgb(0, 255, 0), qRgb(0, 255, 255)};
    }
    {
        // 100 grey(10) pixels and about 1178 grey(200) pixels crowd both ends of every channel:
        // low 10, range 190. So 105 gives 95 * 255 / 190 = 127 and 250 clamps to 255.
        const QImage frame =
            probeFrame({qRgb(10, 105, 200), qRgb(5, 250, 105)}, {{grey(10), 100}}, grey(200));
        QTest::newRow("stretch with low 10 and high 200")
            << frame << 2 << 0 << 0 << 0 << false
            << QList<QRgb>{qRgb(0, 127, 255), qRgb(0, 255, 127)};
        QTest::newRow("stretch feeds the chosen channel")
            << frame << 2 << 2 << 0 << 0 << false
            << QList<QRgb>{qRgb(127, 127, 127), qRgb(255, 255, 255)};
    }
    // The six probes sit at indexes 0 to 5 on a black fill. The rows using this frame set contrast
    // 0, so no stretch applies.
    const QImage plain = probeFrame({qRgb(255, 1, 0), qRgb(1, 127, 128), qRgb(255, 5, 6), grey(255),
                                     qRgb(10, 20, 30), grey(100)},
                                    {}, grey(0));
    // One probe per row: its index in row 0 and its expected result.
    auto probe = [](int index, QRgb p) { return QList<QRgb>(index, 0u) << p; };
    // Entries of 0 are skipped, but grey(0) at index 6 carries alpha 255, so it is not 0 and is
    // checked. Gain 100 turns 255 into 254 and 100 into 99.
    QTest::newRow("gain 100") << plain << 0 << 0 << 100 << 0 << false
                              << QList<QRgb>{qRgb(254, 0, 0), 0, 0, 0, 0, grey(99), grey(0)};
    // The factor is just under 2: 1 stays 1, 127 becomes 253 and 128 becomes 255.
    QTest::newRow("gain 200") << plain << 0 << 0 << 200 << 0 << false
                              << probe(1, qRgb(1, 253, 255));
    // 20 * 0.01f is just under 0.2: 255 gives 50, 5 gives 0 and 6 gives 1.
    QTest::newRow("gain 20") << plain << 0 << 0 << 20 << 0 << false << probe(2, qRgb(50, 0, 1));
    QTest::newRow("red filter") << plain << 0 << 0 << 0 << 1 << false
                                << probe(3, qRgb(255, 204, 204));
    QTest::newRow("red filter and inversion")
        << plain << 0 << 0 << 0 << 1 << true << probe(3, qRgb(0, 51, 51));
    QTest::newRow("green channel, no stretch")
        << plain << 0 << 2 << 0 << 0 << false << probe(4, qRgb(20, 20, 20));
    QTest::newRow("red channel, no stretch")
        << plain << 0 << 1 << 0 << 0 << false << probe(4, qRgb(10, 10, 10));
    QTest::newRow("blue channel, no stretch")
        << plain << 0 << 3 << 0 << 0 << false << probe(4, qRgb(30, 30, 30));
    // Gain 200 turns 100 into 199. The red filter keeps red at 199 and takes green and blue to
    // 159. Inversion then gives 56, 96, 96.
    QTest::newRow("stage order: gain, filter, inversion")
        << plain << 0 << 0 << 200 << 1 << true << probe(5, qRgb(56, 96, 96));
}

void TestVideoView::stageResults()
{
    QFETCH(QImage, frame);
    QFETCH(int, contrast);
    QFETCH(int, channel);
    QFETCH(int, gain);
    QFETCH(int, filter);
    QFETCH(bool, invert);
    QFETCH(QList<QRgb>, expected);

    VideoView view;
    view.setImage(frame);
    view.setContrast(contrast);
    view.setChannel(channel);
    // Gain 0 in the data means the stage is off; brightness is still set, to 100.
    view.setBrightness(gain == 0 ? 100 : gain);
    view.toggleBrightness(gain == 0 ? 0 : 2);
    view.changeFilter(filter);
    view.useInvert(invert ? 2 : 0);

    const QImage shown = view.shownFrame();
    for (int i = 0; i < expected.size(); ++i) {
        // The QRgb value 0, lacking the alpha that qRgb adds, marks entries left unchecked.
        if (expected[i] == 0)
            continue;
        const QRgb got = shown.pixel(i, 0);
        if (qRed(got) != qRed(expected[i]) || qGreen(got) != qGreen(expected[i]) ||
            qBlue(got) != qBlue(expected[i]))
            QFAIL(qPrintable(QStringLiteral("pixel %1: got (%2, %3, %4), expected (%5, %6, %7)")
                                 .arg(i)
                                 .arg(qRed(got))
                                 .arg(qGreen(got))
                                 .arg(qBlue(got))
                                 .arg(qRed(expected[i]))
                                 .arg(qGreen(expected[i]))
                                 .arg(qBlue(expected[i]))));
        // Every checked pixel must stay opaque.
        QCOMPARE(qAlpha(got), 255);
    }
}

void TestVideoView::matchesReferenceForEverySetting_data()
{
    QTest::addColumn<QImage>("frame");
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("everyCombination");

    // Format 1 is 640 x 480 in the reference tables, so columns 640 to 699 stay raw.
    QTest::newRow("wider than the format") << randomFrame(700, 40, 1) << 1 << true;
    // Format 2 is 800 x 600, larger than the frame both ways, so the whole frame is processed.
    QTest::newRow("narrower than the format") << randomFrame(640, 30, 2) << 2 << true;
    // 650 is no multiple of 16: every line ends in single pixels.
    QTest::newRow("650 wide in 800x600") << randomFrame(650, 24, 5) << 2 << true;
    // Rows 480 to 489 lie outside format 1 and stay raw. Only a sample of the settings is run.
    QTest::newRow("taller than the format") << randomFrame(640, 490, 3) << 1 << false;
    // Format 4 is 1280 x 960.
    QTest::newRow("1280 wide") << randomFrame(1280, 12, 4) << 4 << false;
}

// The view's single-pass stages against the per-stage reference, on random
// frames and every combination of settings.
void TestVideoView::matchesReferenceForEverySetting()
{
    QFETCH(QImage, frame);
    QFETCH(int, format);
    QFETCH(bool, everyCombination);

    // Indexed by the format number; these rows never use index 0.
    static const int widths[] = {0, 640, 800, 1024, 1280};
    static const int heights[] = {0, 480, 600, 768, 960};

    VideoView view;
    view.setVideoFormat(format);
    view.setImage(frame);
    // An RGB32 frame is kept exactly as given.
    QCOMPARE(view.rawFrame(), frame);
    // Levels are taken once from the whole raw frame and reused, so every setting is compared
    // against levels of the unprocessed frame.
    const Levels levels = referenceLevels(frame);

    QList<Settings> all;
    // Gain off is paired with 150 to show that the stored gain is ignored while off. The other
    // values span reductions, 100 and increases.
    const QList<QPair<bool, int>> gains = {{false, 150}, {true, 20},  {true, 55},
                                           {true, 100},  {true, 137}, {true, 200}};
    // 2 * 4 * 6 * 4 * 2 = 384 combinations.
    for (int contrast : {0, 2})
        for (int channel = 0; channel <= 3; ++channel)
            for (const auto &gain : gains)
                for (int filter = 0; filter <= 3; ++filter)
                    for (bool invert : {false, true}) {
                        Settings s;
                        s.contrast = contrast;
                        s.channel = channel;
                        s.gainOn = gain.first;
                        s.gain = gain.second;
                        s.filter = filter;
                        s.invert = invert;
                        all << s;
                    }
    if (!everyCombination) {
        QList<Settings> some;
        // Every 23rd of the 384 gives indexes 0 to 368, which is 17 settings; adding the last
        // makes 18.
        for (int i = 0; i < all.size(); i += 23)
            some << all[i];
        some << all.last();
        all = some;
    }

    for (const Settings &s : all) {
        // Settings follow one another on the same view and frame, while the reference always
        // starts from the raw frame. Each result must therefore come from the raw frame, not from
        // the previous output.
        apply(view, s);
        const QImage expected = referenceStages(frame, levels, s, widths[format], heights[format]);
        const QString diff = firstDifference(view.shownFrame(), expected);
        if (!diff.isEmpty())
            QFAIL(qPrintable(describe(s) + QStringLiteral(": ") + diff));
    }
}

void TestVideoView::greyscaleFrameIsProcessedInColour()
{
    QImage grey8(640, 480, QImage::Format_Grayscale8);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            grey8.scanLine(y)[x] = uchar((x + y) % 256);
    // The JPEG round trip yields an 8-bit greyscale QImage, the format checked next.
    const QByteArray jpeg = jpegOf(grey8, -1);
    QVERIFY(!jpeg.isEmpty());
    QImage decoded = QImage::fromData(jpeg, "JPEG");
    QCOMPARE(decoded.format(), QImage::Format_Grayscale8);

    VideoView view;
    view.setImage(decoded);
    // The view stores the frame as RGB32.
    QCOMPARE(view.rawFrame().format(), QImage::Format_RGB32);
    Settings s;
    s.contrast = 0;
    s.invert = true;
    s.filter = 3;
    apply(view, s);
    const QImage colour = decoded.convertToFormat(QImage::Format_RGB32);
    QCOMPARE(view.rawFrame(), colour);
    const QString diff =
        firstDifference(view.shownFrame(), referenceStages(colour, Levels(), s, 640, 480));
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TestVideoView::narrowFrameIsShownUnprocessed()
{
    QImage frame = uniform({600, 100}, qRgb(10, 20, 30));
    VideoView view;
    // Both setImage and the later setting change log a debug message about the width, so both
    // messages are expected.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(".*narrower than 640.*"));
    view.setImage(frame);
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(".*narrower than 640.*"));
    view.useInvert(2);
    QCOMPARE(view.shownFrame(), frame);
}

void TestVideoView::largerFrameIsProcessedOnlyInsideTheFormat()
{
    // Without setVideoFormat, processing covers the top-left 640 x 480 of this 800 x 600 frame.
    QImage frame = uniform({800, 600}, qRgb(100, 150, 200));
    VideoView view;
    view.resize(640, 480);
    invertOnly(view);
    view.setImage(frame);

    const QImage shown = view.shownFrame();
    QCOMPARE(shown.size(), QSize(800, 600));
    // Inversion of (100, 150, 200).
    QCOMPARE(shown.pixel(0, 0), qRgb(155, 105, 55));
    QCOMPARE(shown.pixel(639, 479), qRgb(155, 105, 55));
    QCOMPARE(shown.pixel(640, 0), qRgb(100, 150, 200));
    QCOMPARE(shown.pixel(0, 480), qRgb(100, 150, 200));
    QCOMPARE(shown.pixel(799, 599), qRgb(100, 150, 200));

    // The whole frame is scaled into the view.
    const QImage shot = view.grab().toImage();
    QCOMPARE(shot.size(), QSize(640, 480));
    // The 800 x 600 frame is shrunk by 0.8 into 640 x 480. View point (500, 370) comes from frame
    // point (625, 462), inside the processed part; (630, 10) comes from (787, 12), outside it.
    QVERIFY(near(shot.pixel(10, 10), qRgb(155, 105, 55), 2));
    QVERIFY(near(shot.pixel(500, 370), qRgb(155, 105, 55), 2));
    QVERIFY(near(shot.pixel(630, 10), qRgb(100, 150, 200), 2));
    QVERIFY(near(shot.pixel(10, 470), qRgb(100, 150, 200), 2));
}

void TestVideoView::smallerFrameIsProcessedWholeAndScaledUp()
{
    QImage frame = uniform({640, 480}, qRgb(100, 150, 200));
    VideoView view;
    // Format 2 makes the view 800 x 600, so the 640 x 480 frame is enlarged to fill it.
    view.setVideoFormat(2);
    invertOnly(view);
    view.setImage(frame);

    QImage expected = uniform({640, 480}, qRgb(155, 105, 55));
    QCOMPARE(view.shownFrame(), expected);
    const QImage shot = view.grab().toImage();
    QCOMPARE(shot.size(), QSize(800, 600));
    QVERIFY(near(shot.pixel(790, 590), qRgb(155, 105, 55), 2));
}

void TestVideoView::formatChangePausesStagesUntilNextFrame()
{
    QImage frame = uniform({640, 480}, qRgb(100, 150, 200));
    VideoView view;
    invertOnly(view);
    view.setImage(frame);
    QCOMPARE(view.shownFrame().pixel(5, 5), qRgb(155, 105, 55));

    // Changing the format also fixes the view's size to the new frame size.
    view.setVideoFormat(2);
    QCOMPARE(view.width(), 800);
    QCOMPARE(view.height(), 600);
    QCOMPARE(view.minimumSize(), QSize(800, 600));
    QCOMPARE(view.maximumSize(), QSize(800, 600));

    // A setting change before the next frame shows the last frame as it came,
    // at the new size.
    view.changeFilter(1);
    // The setting change shows the raw frame until a new one arrives.
    QCOMPARE(view.shownFrame(), frame);
    const QImage shot = view.grab().toImage();
    QCOMPARE(shot.size(), QSize(800, 600));
    QVERIFY(near(shot.pixel(400, 300), qRgb(100, 150, 200), 2));
    QVERIFY(near(shot.pixel(795, 595), qRgb(100, 150, 200), 2));

    // The next frame is processed again with every setting.
    QImage next = uniform({800, 600}, qRgb(100, 150, 200));
    // With the red filter and inversion, green 150 * 0.8 = 120 and blue 200 * 0.8 = 160 invert to
    // 135 and 95, while red 100 inverts to 155. (799, 599) lies inside the 800 x 600 format.
    view.setImage(next);
    QCOMPARE(view.shownFrame().pixel(799, 599), qRgb(155, 135, 95)); // 255 - 4v/5 for g, b
    QCOMPARE(view.shownFrame().pixel(0, 0), qRgb(155, 135, 95));
}

void TestVideoView::pressPlacesRectangleInsideView_data()
{
    // The 168 x 140 rectangle is centred on the press, then kept inside the 640 x 480 view, so its
    // top-left runs from (0, 0) to (472, 340).
    QTest::addColumn<QPoint>("press");
    QTest::addColumn<QPoint>("topLeft");
    QTest::addColumn<int>("dx"); // centre minus view centre, in pixels
    QTest::addColumn<int>("dy");

    QTest::newRow("top-left corner") << QPoint(0, 0) << QPoint(0, 0) << -236 << -170;
    QTest::newRow("bottom-right corner") << QPoint(639, 479) << QPoint(472, 340) << 236 << 170;
    QTest::newRow("centre") << QPoint(320, 240) << QPoint(236, 170) << 0 << 0;
    // (100, 400) minus half the rectangle gives (16, 330). Its centre (100, 400) less the view
    // centre (320, 240) is (-220, 160).
    QTest::newRow("inside") << QPoint(100, 400) << QPoint(16, 330) << -220 << 160;
}

void TestVideoView::pressPlacesRectangleInsideView()
{
    QFETCH(QPoint, press);
    QFETCH(QPoint, topLeft);
    QFETCH(int, dx);
    QFETCH(int, dy);

    QImage frame = uniform({640, 480}, qRgb(0, 0, 80));
    VideoView view;
    view.resize(640, 480);
    // Units per pixel in x and y. Offsets are emitted as pixel distances times these, so dx -236
    // becomes -118.
    view.setMPP(0.5f, 0.25f);
    view.setImage(frame);
    // The top-left before any press, as the test requires.
    QCOMPARE(view.farTopLeft(), QPoint(16, 30));

    QSignalSpy spy(&view, &VideoView::offsetChanged);
    pressAt(&view, press);
    QCOMPARE(spy.size(), 1);
    QCOMPARE(view.farTopLeft(), topLeft);
    QCOMPARE(spy.at(0).at(0).toFloat(), dx * 0.5f);
    QCOMPARE(spy.at(0).at(1).toFloat(), dy * 0.25f);

    // The outline covers exactly 168 x 140 pixels from the top-left corner.
    const QImage shot = view.grab().toImage();
    QVERIFY(isRed(shot.pixel(topLeft)));
    QVERIFY(isRed(shot.pixel(topLeft + QPoint(167, 0))));
    QVERIFY(isRed(shot.pixel(topLeft + QPoint(0, 139))));
    QVERIFY(isRed(shot.pixel(topLeft + QPoint(167, 139))));
    // The centre is not red: only an outline is drawn.
    QVERIFY(!isRed(shot.pixel(topLeft + QPoint(84, 70))));
    // The column just past the right edge, checked only while it lies inside the view.
    if (topLeft.x() + 168 < 640)
        QVERIFY(!isRed(shot.pixel(topLeft + QPoint(168, 10))));
}

void TestVideoView::offsetsAreZeroBeforeScaleIsKnown()
{
    VideoView view;
    view.resize(640, 480);
    QSignalSpy spy(&view, &VideoView::offsetChanged);
    // The right button also moves the rectangle and emits. Without setMPP both offsets are 0.
    pressAt(&view, QPoint(0, 0), Qt::RightButton);
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toFloat(), 0.0f);
    QCOMPARE(spy.at(0).at(1).toFloat(), 0.0f);
    // With no frame the rectangle is still drawn.
    QVERIFY(isRed(view.grab().toImage().pixel(0, 0)));
}

void TestVideoView::dragWithRectangleHidden()
{
    QImage frame = uniform({640, 480}, qRgb(0, 80, 0));
    VideoView view;
    view.resize(640, 480);
    // One unit per pixel, so offsets equal pixel distances.
    view.setMPP(1.0f, 1.0f);
    view.setImage(frame);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    PaintCounter paints(&view);

    view.setShowFAR(false);
    QCOMPARE(paints.count, 1); // the view repaints at once without the rectangle

    QSignalSpy spy(&view, &VideoView::offsetChanged);
    // The press emits first. The first move puts the centre at (350, 250), which is 30 and 10 from
    // the view centre.
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(300, 200));
    QTest::mouseMove(&view, QPoint(350, 250));
    QTest::mouseMove(&view, QPoint(700, 250)); // beyond the right edge
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(700, 250));
    QCOMPARE(spy.size(), 3);
    QCOMPARE(spy.at(1).at(0).toFloat(), 30.0f);
    QCOMPARE(spy.at(1).at(1).toFloat(), 10.0f);
    // At (700, 250) the top-left is held at x 472, so the centre is 556, which is 236 from 320. In
    // y, 250 - 70 = 180.
    QCOMPARE(spy.at(2).at(0).toFloat(), 236.0f);
    QCOMPARE(view.farTopLeft(), QPoint(472, 180));
    QCOMPARE(paints.count, 1); // no painting while hidden

    QImage shot = view.grab().toImage();
    // Row 180 is the rectangle's top edge; no red may show there while the rectangle is hidden.
    for (int x = 0; x < 640; ++x)
        QVERIFY(!isRed(shot.pixel(x, 180)));

    view.setShowFAR(true);
    QCOMPARE(paints.count, 3); // the grab, then the switch
    shot = view.grab().toImage();
    QVERIFY(isRed(shot.pixel(472, 180)));
    // The bottom-right corner: (472 + 167, 180 + 139).
    QVERIFY(isRed(shot.pixel(639, 319)));

    // A drag with the rectangle shown repaints at every step.
    const int before = paints.count;
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(200, 200));
    QTest::mouseMove(&view, QPoint(210, 200));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(210, 200));
    // The press, move and release repaint twice in all.
    QCOMPARE(paints.count, before + 2);
    // The rectangle follows the last point (210, 200), giving top-left (126, 130).
    QCOMPARE(view.farTopLeft(), QPoint(126, 130));
}

void TestVideoView::savesShownFrameAsJpeg()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("frame.png")); // any extension: JPEG

    QImage frame = uniform({800, 600}, qRgb(40, 120, 200));
    VideoView view;
    view.resize(640, 480);
    // Format 2 processes the whole 800 x 600 frame, although the view was resized to 640 x 480.
    view.setVideoFormat(2);
    view.setContrast(0);
    view.useInvert(2);
    view.setImage(frame);

    ModalCatcher boxes;
    FileDialogDriver driver(file);
    view.saveImage();
    QVERIFY(driver.seen);
    QCOMPARE(driver.objectName, QStringLiteral("file dialog"));
    QCOMPARE(driver.fileMode, int(QFileDialog::AnyFile));
    // No message box appears on success.
    QCOMPARE(boxes.boxes.size(), 0);

    QImageReader reader(file);
    // The format is detected from the content: JPEG despite the .png name.
    QCOMPARE(reader.format(), QByteArray("jpeg"));
    const QImage saved = reader.read();
    QCOMPARE(saved.size(), QSize(800, 600)); // the frame's own size, not the view's
    // (40, 120, 200) inverted, with up to 3 levels of JPEG loss allowed.
    QVERIFY(near(saved.pixel(400, 300), qRgb(215, 135, 55), 3));
}

void TestVideoView::cancelledDialogWritesNothing()
{
    QTemporaryDir dir;
    QImage frame = uniform({640, 480}, qRgb(40, 120, 200));
    VideoView view;
    view.setImage(frame);

    ModalCatcher boxes;
    // An empty name makes the driver reject the dialog.
    FileDialogDriver driver{QString()}; // reject
    view.saveImage();
    QVERIFY(driver.seen);
    // Lets any queued message box appear before the count.
    QCoreApplication::processEvents();
    QCOMPARE(boxes.boxes.size(), 0);
    QVERIFY(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

void TestVideoView::failedSaveIsReported_data()
{
    QTest::addColumn<bool>("withFrame");
    QTest::addColumn<QString>("relativeFile");

    // Saving before any frame has arrived must fail with a warning.
    QTest::newRow("no frame yet") << false << QStringLiteral("frame.jpg");
    // The folders do not exist, so the write fails.
    QTest::newRow("unwritable path") << true << QStringLiteral("missing/dir/frame.jpg");
}

void TestVideoView::failedSaveIsReported()
{
    QFETCH(bool, withFrame);
    QFETCH(QString, relativeFile);

    QTemporaryDir dir;
    const QString file = dir.filePath(relativeFile);
    VideoView view;
    if (withFrame) {
        QImage frame = uniform({640, 480}, qRgb(40, 120, 200));
        view.setImage(frame);
    }

    ModalCatcher boxes;
    FileDialogDriver driver(file);
    view.saveImage();
    QVERIFY(driver.seen);
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].caption, QStringLiteral("Save Image"));
    QCOMPARE(boxes.boxes[0].icon, int(QMessageBox::Warning));
    // The path must appear in the message.
    QVERIFY2(boxes.boxes[0].text.contains(file), qPrintable(boxes.boxes[0].text));
    QVERIFY(!QFile::exists(file));
}

void TestVideoView::fullDiskLeavesNoCutPicture_data()
{
    QTest::addColumn<QImage>("frame");
    QTest::addColumn<bool>("older"); // an older picture of that name lies on the disk
    QTest::addColumn<bool>("noRoom");

    // A few pages of JPEG, and a frame of noise that needs some hundreds.
    QImage small(640, 480, QImage::Format_RGB32);
    // Red and green ramps with an 8-pixel checkerboard in blue.
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            small.setPixel(x, y, qRgb(x * 255 / 639, y * 255 / 479, (x / 8 + y / 8) % 2 * 200));
    const QImage large = randomFrame(1280, 960, 6);

    QTest::newRow("640x480, one page short") << small << false << false;
    QTest::newRow("640x480, no room at all") << small << false << true;
    QTest::newRow("640x480 over an older picture, one page short") << small << true << false;
    QTest::newRow("1280x960, one page short") << large << false << false;
    QTest::newRow("1280x960 over an older picture, no room at all") << large << true << true;
}

// "Save Image" onto a real small disk that cannot take the whole picture: the
// failure is reported, no part of the new picture stays behind and an older
// picture of that name is kept as it was. With the room made, the same save
// writes the picture whole.
void TestVideoView::fullDiskLeavesNoCutPicture()
{
    QFETCH(QImage, frame);
    QFETCH(bool, older);
    QFETCH(bool, noRoom);

    VideoView view;
    // Format 1 for 640-wide frames and 4 for 1280-wide ones, so the whole frame is processed.
    view.setVideoFormat(frame.width() == 640 ? 1 : 4);
    view.setImage(frame);
    // The bytes the view is expected to write, used at the end to check the saved file.
    const QByteArray picture = jpegOf(view.shownFrame(), -1);
    QVERIFY(!picture.isEmpty());
    // A small plain picture whose pages stay below needed - 1, as checked below.
    const QByteArray olderPicture = jpegOf(uniform({320, 240}, qRgb(200, 30, 30)), -1);

    // A 4 MiB disk; the test is skipped where one cannot be mounted.
    SmallDisk disk(4 << 20);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.reason()));
    const qint64 page = disk.pageSize();
    // Rounds up to whole pages: with 4096-byte pages, 10000 bytes need 3.
    const auto pagesOf = [page](qint64 bytes) { return (bytes + page - 1) / page; };
    const qint64 needed = pagesOf(picture.size());
    // At least two pages, so one page short still leaves some room, and under 3 MiB, so the
    // picture fits the disk.
    QVERIFY2(needed >= 2 && needed * page < 3 << 20, qPrintable(QString::number(needed)));

    const QString file = disk.filePath(QStringLiteral("frame.jpg"));
    QStringList entries{SmallDisk::fillerName()};
    qint64 freePages = 0;
    if (older) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(olderPicture), olderPicture.size());
        f.close();
        entries << QStringLiteral("frame.jpg");
        // One page short even once the older picture has given up its room.
        QVERIFY(pagesOf(olderPicture.size()) < needed - 1);
        // The older picture's pages come back when it is replaced, so they are subtracted to keep
        // the total one page short.
        if (!noRoom)
            freePages = needed - 1 - pagesOf(olderPicture.size());
    } else if (!noRoom) {
        freePages = needed - 1;
    }
    // freePages * page bytes are left free, the amount checked again after the failed save.
    QVERIFY(disk.leaveFree(freePages * page));

    // Over an older picture the dialog first asks whether to replace it, and
    // the user says yes.
    const auto replaceAsked = [](const ModalCatcher::Box &box) {
        return box.text.contains(QStringLiteral("already exists")) &&
               box.caption != QStringLiteral("Save Image");
    };
    {
        ModalCatcher boxes;
        FileDialogDriver driver(file);
        view.saveImage();
        QVERIFY(driver.seen);
        // With an older picture, the replace question comes first and the failure warning last.
        QCOMPARE(boxes.boxes.size(), older ? 2 : 1);
        if (older)
            QVERIFY2(replaceAsked(boxes.boxes[0]), qPrintable(boxes.boxes[0].text));
        const ModalCatcher::Box &box = boxes.boxes.last();
        QCOMPARE(box.caption, QStringLiteral("Save Image"));
        QCOMPARE(box.icon, int(QMessageBox::Warning));
        // The exact text, with the path in native separators.
        QCOMPARE(box.text, QStringLiteral("The image could not be saved to %1.")
                               .arg(QDir::toNativeSeparators(file)));
    }
    if (older) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == olderPicture);
    } else {
        QVERIFY(!QFile::exists(file));
    }
    // Nothing else stays behind, neither a file nor the room it took.
    QDir dir(disk.path());
    QCOMPARE(dir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden, QDir::Name),
             entries);
    // Free space is back to where it was, so no pages are held by a partial file.
    QCOMPARE(disk.bytesFree(), freePages * page);

    // Exactly the room the picture needs: it is saved whole.
    QVERIFY(disk.leaveFree(needed * page));
    {
        ModalCatcher boxes;
        FileDialogDriver driver(file);
        view.saveImage();
        QVERIFY(driver.seen);
        QCoreApplication::processEvents();
        // Success shows no warning, only the replace question when an older picture is there.
        QCOMPARE(boxes.boxes.size(), older ? 1 : 0);
        if (older)
            QVERIFY2(replaceAsked(boxes.boxes[0]), qPrintable(boxes.boxes[0].text));
    }
    QFile saved(file);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    // The saved file must match, byte for byte, the JPEG of the shown frame.
    QVERIFY(saved.readAll() == picture);
}

TAVRO_TEST_MAIN(TestVideoView)
#include "tst_videoview.moc"
