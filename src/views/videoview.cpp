#include "videoview.h"

#include "views/outline.h"

#include <QBuffer>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QSaveFile>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VIDEOVIEW_WIDE_STAGES
#include <immintrin.h>
#endif

namespace {

// The focus rectangle, in view pixels.
constexpr int markerWidth = 168;
constexpr int markerHeight = 140;
constexpr int markerHalfWidth = markerWidth / 2;
constexpr int markerHalfHeight = markerHeight / 2;

// A bin counts for the levels when it holds more than this many pixels.
constexpr int countThreshold = 50;
// Narrower frames are shown as they came, without the display stages.
constexpr int minStageWidth = 640;
// The gain is given in per cent; the unit is kept in single precision.
constexpr float gainUnit = 0.01f;
// What a coloured filter leaves of the other two components.
constexpr double filterFactor = 0.8;

int clampComponent(int v)
{
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Shift of a component (0 red, 1 green, 2 blue) within a QRgb.
int componentShift(int component)
{
    return 16 - 8 * component;
}

// Byte offsets of the components within a 32-bit pixel in memory.
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr int redByte = 2, greenByte = 1, blueByte = 0;
#else
constexpr int redByte = 1, greenByte = 2, blueByte = 3;
#endif

// One scan line through the three per-channel tables, each output channel
// fed by its own component. (Kept out of line as a plain scalar loop: a
// compiler that vectorises it with emulated gathers makes it slower.)
Q_NEVER_INLINE void mapColour(const uchar *from, QRgb *to, int count,
                              const quint32 (&table)[3][256])
{
    const quint32 *red = table[0];
    const quint32 *green = table[1];
    const quint32 *blue = table[2];
    for (int x = 0; x < count; ++x, from += 4)
        to[x] = red[from[redByte]] | green[from[greenByte]] | blue[from[blueByte]];
}

// One scan line through a single table indexed by one component.
template <int Byte>
Q_NEVER_INLINE void mapSingle(const uchar *from, QRgb *to, int count, const quint32 *table)
{
    for (int x = 0; x < count; ++x, from += 4)
        to[x] = table[from[Byte]];
}

#ifdef VIDEOVIEW_WIDE_STAGES
// The stage tables as bytes, one table per output channel, and for each
// byte of sixteen pixels the source byte of its pixel that feeds it.
struct WideTables
{
    alignas(64) uchar table[3][256];
    alignas(64) uchar pick[64];
};

bool wideStagesAvailable()
{
    static const bool available = __builtin_cpu_supports("avx512f") &&
                                  __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vbmi");
    return available;
}

// Sixteen pixels at a time: each output byte is looked up in its channel's
// 256-byte table through two 128-byte permutes, chosen by the index's top
// bit. Returns the number of pixels done; the caller finishes the rest.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int mapWide(const uchar *from, QRgb *to,
                                                                   int count, const WideTables &t)
{
    const __m512i pick = _mm512_load_si512(t.pick);
    __m512i quarter[3][4];
    for (int k = 0; k < 3; ++k)
        for (int q = 0; q < 4; ++q)
            quarter[k][q] = _mm512_load_si512(t.table[k] + 64 * q);
    // Output lanes of red, green and blue within each little-endian pixel.
    const __mmask64 lanes[3] = {0x4444444444444444ull, 0x2222222222222222ull,
                                0x1111111111111111ull};
    const __m512i opaque = _mm512_set1_epi32(int(0xff000000u));
    int x = 0;
    for (; x + 16 <= count; x += 16) {
        const __m512i index = _mm512_shuffle_epi8(_mm512_loadu_si512(from + 4 * x), pick);
        const __mmask64 upper = _mm512_movepi8_mask(index);
        __m512i out = opaque;
        for (int k = 0; k < 3; ++k) {
            const __m512i low = _mm512_permutex2var_epi8(quarter[k][0], index, quarter[k][1]);
            const __m512i high = _mm512_permutex2var_epi8(quarter[k][2], index, quarter[k][3]);
            out = _mm512_mask_blend_epi8(lanes[k], out, _mm512_mask_blend_epi8(upper, low, high));
        }
        _mm512_storeu_si512(to + x, out);
    }
    return x;
}
#endif

// Writes the picture as a JPEG file, whole or not at all. It is encoded in
// memory first and written to a file of its own beside the chosen one, which
// it replaces only once every byte has been written: a disk that fills up
// leaves no cut-short picture, and an older file of that name stays as it was.
bool saveWholeJpeg(const QImage &image, const QString &fileName)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "JPEG", -1))
        return false;
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace

VideoView::VideoView(QWidget *parent, const char *name) : QWidget(parent)
{
    if (name)
        setObjectName(QString::fromUtf8(name));
}

void VideoView::setMPP(float x, float y)
{
    mppX = x;
    mppY = y;
}

void VideoView::setVideoFormat(int format)
{
    switch (format) {
    case 1:
        videoWidth = 640;
        videoHeight = 480;
        break;
    case 2:
        videoWidth = 800;
        videoHeight = 600;
        break;
    case 3:
        videoWidth = 1024;
        videoHeight = 768;
        break;
    case 4:
        videoWidth = 1280;
        videoHeight = 960;
        break;
    default:
        break;
    }
    setFixedWidth(videoWidth);
    setFixedHeight(videoHeight);
    // The levels belong to the last frame; the stages wait for the next one.
    haveImage = false;
}

void VideoView::setShowFAR(bool on)
{
    showMarker = on;
    redraw();
}

QPoint VideoView::farTopLeft()
{
    return QPoint(markerCentre.x() - markerHalfWidth, markerCentre.y() - markerHalfHeight);
}

void VideoView::setContrast(int state)
{
    contrast = state;
    reprocess();
}

void VideoView::toggleBrightness(int state)
{
    brightnessOn = (state == 2);
    reprocess();
}

void VideoView::setChannel(int index)
{
    channel = index;
    reprocess();
}

void VideoView::useInvert(int state)
{
    invert = (state == 2);
    reprocess();
}

void VideoView::setBrightness(int percent)
{
    brightness = float(percent);
    reprocess();
}

void VideoView::changeFilter(int newFilter)
{
    filter = newFilter;
    reprocess();
}

void VideoView::setImage(QImage &image)
{
    haveImage = true;
    // Everything after this point works on 32-bit pixels; greyscale and
    // paletted frames are widened to 32-bit colour first.
    const bool wide =
        image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32;
    rawImage = wide ? image.copy() : image.convertToFormat(QImage::Format_RGB32);

    int redCount[256] = {};
    int greenCount[256] = {};
    int blueCount[256] = {};
    for (int y = 0; y < rawImage.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rawImage.constScanLine(y));
        for (int x = 0; x < rawImage.width(); ++x) {
            const QRgb p = line[x];
            ++redCount[qRed(p)];
            ++greenCount[qGreen(p)];
            ++blueCount[qBlue(p)];
        }
    }

    // A level of 0 also means "not found yet", so a crowded bin 0 never
    // settles the low level.
    redLow = redHigh = greenLow = greenHigh = blueLow = blueHigh = 0;
    for (int bin = 0; bin < 256; ++bin) {
        if (redCount[bin] > countThreshold && redLow == 0)
            redLow = bin;
        if (greenCount[bin] > countThreshold && greenLow == 0)
            greenLow = bin;
        if (blueCount[bin] > countThreshold && blueLow == 0)
            blueLow = bin;
    }
    for (int bin = 255; bin >= 0; --bin) {
        if (redCount[bin] > countThreshold && redHigh == 0)
            redHigh = bin;
        if (greenCount[bin] > countThreshold && greenHigh == 0)
            greenHigh = bin;
        if (blueCount[bin] > countThreshold && blueHigh == 0)
            blueHigh = bin;
    }
    redRange = redHigh - redLow;
    greenRange = greenHigh - greenLow;
    blueRange = blueHigh - blueLow;
    if (redRange == 0)
        redRange = 1;
    if (greenRange == 0)
        greenRange = 1;
    if (blueRange == 0)
        blueRange = 1;

    reprocess();
}

bool VideoView::anyStageOn() const
{
    return contrast != 0 || channel != 0 || brightnessOn || (filter >= 1 && filter <= 3) || invert;
}

void VideoView::filterOnScreen()
{
    if (!haveImage)
        return;
    if (shownImage.width() < minStageWidth) {
        qDebug("VideoView: frame narrower than 640 pixels, shown without display settings");
        return;
    }
    if (anyStageOn())
        runStages(shownImage, shownImage);
}

// Runs the active stages over the region that the configured format and the
// frame share, reading source and writing target (which may be the same
// image; otherwise both have the same size and format, and the pixels outside
// the region are copied unchanged).
//
// Every stage maps one component to one component, and the channel choice
// only decides which source component feeds each output channel. So the
// stages compose into one table per output channel, indexed by the component
// that feeds it, and the whole region takes a single pass.
void VideoView::runStages(const QImage &source, QImage &target) const
{
    int sourceOf[3] = {0, 1, 2};
    if (channel >= 1 && channel <= 3)
        sourceOf[0] = sourceOf[1] = sourceOf[2] = channel - 1;
    const int lows[3] = {redLow, greenLow, blueLow};
    const int ranges[3] = {redRange, greenRange, blueRange};
    const bool levelStage = contrast != 0 || channel != 0;
    const double gain = double(brightness) * double(gainUnit);
    const int keptByFilter = (filter >= 1 && filter <= 3) ? filter - 1 : -1;

    quint32 table[3][256];
    for (int out = 0; out < 3; ++out) {
        const int from = sourceOf[out];
        for (int v = 0; v < 256; ++v) {
            int c = v;
            if (levelStage) {
                if (contrast != 0)
                    c = (c - lows[from]) * 255 / ranges[from];
                c = clampComponent(c);
            }
            if (brightnessOn)
                c = clampComponent(int(c * gain));
            if (keptByFilter >= 0 && keptByFilter != out)
                c = int(c * filterFactor);
            if (invert)
                c = 255 - c;
            table[out][v] = quint32(c) << componentShift(out);
        }
    }
    for (int v = 0; v < 256; ++v)
        table[0][v] |= 0xff000000u; // every written pixel is opaque

    const int fullWidth = source.width();
    const int fullHeight = source.height();
    const int w = qMin(videoWidth, fullWidth);
    const int h = qMin(videoHeight, fullHeight);

    uchar *targetBits = target.bits(); // detaches first, so source is read afterwards
    const uchar *sourceBits = source.constBits();
    const qsizetype targetStride = target.bytesPerLine();
    const qsizetype sourceStride = source.bytesPerLine();
    const bool inPlace = targetBits == sourceBits;

    // One colour channel shown as grey: all three outputs come from one
    // component, so a single table gives the whole pixel.
    quint32 single[256];
    if (channel >= 1 && channel <= 3) {
        for (int v = 0; v < 256; ++v)
            single[v] = table[0][v] | table[1][v] | table[2][v];
    }

#ifdef VIDEOVIEW_WIDE_STAGES
    // Where the processor has byte permutes over 64-byte registers, the
    // bulk of each line goes sixteen pixels at a time.
    const bool wide = wideStagesAvailable();
    WideTables wideTables;
    if (wide) {
        for (int out = 0; out < 3; ++out)
            for (int v = 0; v < 256; ++v)
                wideTables.table[out][v] = uchar(table[out][v] >> componentShift(out));
        static const int byteOf[3] = {2, 1, 0}; // red, green, blue, little-endian
        for (int i = 0; i < 64; i += 4) {
            const int pixel = i % 16;
            wideTables.pick[i + 0] = uchar(pixel + byteOf[sourceOf[2]]);
            wideTables.pick[i + 1] = uchar(pixel + byteOf[sourceOf[1]]);
            wideTables.pick[i + 2] = uchar(pixel + byteOf[sourceOf[0]]);
            wideTables.pick[i + 3] = uchar(pixel + 3);
        }
    }
#endif

    for (int y = 0; y < h; ++y) {
        const uchar *from = sourceBits + y * sourceStride;
        auto *to = reinterpret_cast<QRgb *>(targetBits + y * targetStride);
        int done = 0;
#ifdef VIDEOVIEW_WIDE_STAGES
        if (wide)
            done = mapWide(from, to, w, wideTables);
#endif
        const uchar *restFrom = from + done * sizeof(QRgb);
        QRgb *restTo = to + done;
        const int rest = w - done;
        switch (channel) {
        case 1:
            mapSingle<redByte>(restFrom, restTo, rest, single);
            break;
        case 2:
            mapSingle<greenByte>(restFrom, restTo, rest, single);
            break;
        case 3:
            mapSingle<blueByte>(restFrom, restTo, rest, single);
            break;
        default:
            mapColour(restFrom, restTo, rest, table);
            break;
        }
        if (!inPlace && w < fullWidth)
            std::memcpy(to + w, from + w * sizeof(QRgb), size_t(fullWidth - w) * sizeof(QRgb));
    }
    if (!inPlace) {
        for (int y = h; y < fullHeight; ++y)
            std::memcpy(targetBits + y * targetStride, sourceBits + y * sourceStride,
                        size_t(fullWidth) * sizeof(QRgb));
    }
}

// Derives the shown frame from the stored one with the current settings.
void VideoView::reprocess()
{
    const bool stagesRun = haveImage && rawImage.width() >= minStageWidth && anyStageOn();
    if (stagesRun && shownImage.size() == rawImage.size() &&
        shownImage.format() == rawImage.format()) {
        // Copy and stages in one pass, into the buffer already held.
        runStages(rawImage, shownImage);
    } else {
        shownImage = rawImage.copy();
        filterOnScreen();
    }
    redraw();
}

void VideoView::redraw()
{
    // Paints at once; the drawing itself is done by the paint handler.
    repaint();
}

void VideoView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (!shownImage.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(rect(), shownImage);
    }
    if (showMarker) {
        painter.setPen(QPen(QColor(255, 0, 0), 1));
        painter.setBrush(Qt::NoBrush);
        outlineRect(painter, markerCentre.x() - markerHalfWidth,
                    markerCentre.y() - markerHalfHeight, markerWidth, markerHeight);
    }
}

void VideoView::placeMarker(const QPoint &pos)
{
    int x = pos.x();
    int y = pos.y();
    // Keep the whole rectangle inside the view.
    if (x - markerHalfWidth < 0)
        x = markerHalfWidth;
    if (x + markerHalfWidth > width())
        x = width() - markerHalfWidth;
    if (y - markerHalfHeight < 0)
        y = markerHalfHeight;
    if (y + markerHalfHeight > height())
        y = height() - markerHalfHeight;
    markerCentre = QPoint(x, y);
    emit offsetChanged((x - width() / 2) * mppX, (y - height() / 2) * mppY);
    if (showMarker)
        redraw();
}

void VideoView::mousePressEvent(QMouseEvent *event)
{
    placeMarker(event->position().toPoint());
}

void VideoView::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() == Qt::NoButton)
        return;
    placeMarker(event->position().toPoint());
}

void VideoView::saveImage()
{
    QFileDialog dialog(this);
    dialog.setObjectName(QStringLiteral("file dialog"));
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setModal(true);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString fileName = dialog.selectedFiles().value(0);
    if (fileName.isEmpty())
        return;

    // The frame is taken as it is now that the dialog has closed.
    if (shownImage.isNull()) {
        QMessageBox::warning(this, tr("Save Image"),
                             tr("There is no video image to save yet, so nothing was written "
                                "to %1.")
                                 .arg(QDir::toNativeSeparators(fileName)));
        return;
    }
    if (!saveWholeJpeg(shownImage, fileName)) {
        QMessageBox::warning(
            this, tr("Save Image"),
            tr("The image could not be saved to %1.").arg(QDir::toNativeSeparators(fileName)));
    }
}
