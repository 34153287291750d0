// The cost of re-deriving the shown video frame from the stored one, as at
// every step of the gain slider, on the largest video format (1280 x 960),
// next to a plain copy of the frame's bytes and to the same stages written
// with QImage::pixel/setPixel.

#include "views/videoview.h"

#include <QImage>
#include <QRandomGenerator>
#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

namespace {

constexpr int frameWidth = 1280;
constexpr int frameHeight = 960;

QImage makeFrame()
{
    QRandomGenerator rng(7);
    QImage img(frameWidth, frameHeight, QImage::Format_RGB32);
    for (int y = 0; y < frameHeight; ++y) {
        auto *line = reinterpret_cast<QRgb *>(img.scanLine(y));
        for (int x = 0; x < frameWidth; ++x)
            line[x] = qRgb(20 + rng.bounded(200), 10 + rng.bounded(230), 40 + rng.bounded(150));
    }
    return img;
}

const QImage &frame()
{
    static const QImage f = makeFrame();
    return f;
}

// All four stages on: level stretch, gain, red filter, inversion; the gain
// alternates between two slider values as while the slider is dragged.
void BM_Reprocess(benchmark::State &state)
{
    VideoView view; // never shown: the repaint after each change is a no-op
    view.setVideoFormat(4);
    QImage f = frame();
    view.setImage(f);
    view.setContrast(2);
    view.toggleBrightness(2);
    view.changeFilter(1);
    view.useInvert(2);
    int gain = 120;
    for (auto _ : state) {
        view.setBrightness(gain);
        gain = gain == 120 ? 121 : 120;
        benchmark::DoNotOptimize(view.shownFrame().constBits());
    }
    state.SetBytesProcessed(state.iterations() * f.sizeInBytes());
}
BENCHMARK(BM_Reprocess)->Unit(benchmark::kMicrosecond);

void BM_Memcpy(benchmark::State &state)
{
    const QImage &f = frame();
    std::vector<uchar> target(size_t(f.sizeInBytes()));
    for (auto _ : state) {
        std::memcpy(target.data(), f.constBits(), target.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * f.sizeInBytes());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

int clamp255(int v)
{
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// The same four stages as separate passes with pixel()/setPixel(), on a
// fresh copy of the frame each time, with fixed levels (low 20, range 200).
void BM_PixelSetPixel(benchmark::State &state)
{
    const QImage &f = frame();
    const int low = 20;
    const int range = 200;
    int gain = 120;
    for (auto _ : state) {
        QImage img = f.copy();
        const double factor = double(float(gain)) * 0.01f;
        for (int y = 0; y < frameHeight; ++y)
            for (int x = 0; x < frameWidth; ++x) {
                const QRgb p = img.pixel(x, y);
                img.setPixel(x, y,
                             qRgb(clamp255((qRed(p) - low) * 255 / range),
                                  clamp255((qGreen(p) - low) * 255 / range),
                                  clamp255((qBlue(p) - low) * 255 / range)));
            }
        for (int y = 0; y < frameHeight; ++y)
            for (int x = 0; x < frameWidth; ++x) {
                const QRgb p = img.pixel(x, y);
                img.setPixel(x, y,
                             qRgb(clamp255(int(qRed(p) * factor)),
                                  clamp255(int(qGreen(p) * factor)),
                                  clamp255(int(qBlue(p) * factor))));
            }
        for (int y = 0; y < frameHeight; ++y)
            for (int x = 0; x < frameWidth; ++x) {
                const QRgb p = img.pixel(x, y);
                img.setPixel(x, y, qRgb(qRed(p), int(qGreen(p) * 0.8), int(qBlue(p) * 0.8)));
            }
        for (int y = 0; y < frameHeight; ++y)
            for (int x = 0; x < frameWidth; ++x) {
                const QRgb p = img.pixel(x, y);
                img.setPixel(x, y, qRgb(255 - qRed(p), 255 - qGreen(p), 255 - qBlue(p)));
            }
        benchmark::DoNotOptimize(img.constBits());
        gain = gain == 120 ? 121 : 120;
    }
    state.SetBytesProcessed(state.iterations() * f.sizeInBytes());
}
BENCHMARK(BM_PixelSetPixel)->Unit(benchmark::kMicrosecond);

} // namespace
