// What the focus-stack view costs per arriving inset and what a stack keeps:
// insets of the size the service sends (168 x 140), of the largest video
// frame (1280 x 960, kept as they are) and oversized ones (4000 x 4000 and
// 5600 x 5600, kept reduced to fit 1280 x 960). The stack of 15 also counts
// how much the process's resident memory grows while it holds the stack.

#include "views/videostack.h"

#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

// A picture with detail everywhere, as a microscope's is.
QImage makeInset(int width, int height)
{
    QRandomGenerator rng(11);
    QImage img(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(img.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb((x / 16) % 256, (y / 16) % 256, 100 + rng.bounded(60));
    }
    return img;
}

// The process's resident memory in bytes (Linux), or -1.
double residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toDouble() * double(sysconf(_SC_PAGESIZE)) : -1;
}

void BM_AddInset(benchmark::State &state)
{
    QImage inset = makeInset(int(state.range(0)), int(state.range(1)));
    VideoStack stack; // never shown: the repaint after each image is a no-op
    stack.setFixedSize(168, 140);
    qint64 kept = 0;
    for (auto _ : state) {
        stack.addImage(inset);
        kept = stack.image(stack.count() - 1).sizeInBytes();
        if (stack.count() == 15)
            stack.clear();
    }
    state.counters["kept_bytes"] = double(kept);
}
BENCHMARK(BM_AddInset)
    ->Args({168, 140})
    ->Args({1280, 960})
    ->Args({4000, 4000})
    ->Args({5600, 5600})
    ->Unit(benchmark::kMillisecond);

// A whole stack of 15 insets (the default) of the given size, as the control
// window collects it: one picture object reused for every arrival.
void BM_StackOf15(benchmark::State &state)
{
    QImage inset = makeInset(int(state.range(0)), int(state.range(1)));
    double kept = 0;
    double grown = 0;
    for (auto _ : state) {
        VideoStack stack;
        stack.setFixedSize(168, 140);
        const double before = residentBytes();
        for (int i = 0; i < 15; ++i)
            stack.addImage(inset);
        grown = residentBytes() - before;
        kept = 0;
        for (int i = 0; i < stack.count(); ++i)
            kept += double(stack.image(i).sizeInBytes());
    }
    state.counters["kept_MB"] = kept / 1e6;
    state.counters["rss_growth_MB"] = grown / 1e6;
}
BENCHMARK(BM_StackOf15)->Args({1280, 960})->Args({4000, 4000})->Unit(benchmark::kMillisecond);

} // namespace
