// Close-up preview: one repaint of the view and one drag step over the
// whole-slide picture (3060 x 2036), and decoding that picture once.

#include "views/highrespreview.h"
#include "viewtesting.h"

#include <QImage>
#include <QPixmap>
#include <benchmark/benchmark.h>

namespace {

// A whole-slide picture with some texture, as JPEG.
const QByteArray &slideJpeg()
{
    static const QByteArray bytes = [] {
        QImage image(3060, 2036, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                line[x] = qRgb(200 + (x * 7 + y * 3) % 50, 160 + (x ^ y) % 60, 190 + (y % 40));
        }
        return jpegOf(image, 85);
    }();
    return bytes;
}

QPixmap slidePixmap()
{
    QPixmap pixmap;
    pixmap.loadFromData(slideJpeg(), "JPEG");
    return pixmap;
}

// A shown close-up preview of the control window's size with the picture,
// slide marks and a job region drawn into it.
struct CloseUp
{
    CloseUp()
    {
        view.resize(383, 246);
        view.picture = slidePixmap();
        view.markedPicture = view.picture;
        view.applyMarks("a 350000 200000\nb 100000 100000\nc 500000 300000\n");
        view.show();
        QCoreApplication::processEvents();
    }
    HighResPreview view;
};

void BM_CloseUpRepaint(benchmark::State &state)
{
    CloseUp closeUp;
    QImage target(closeUp.view.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        closeUp.view.render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_CloseUpRepaint)->Unit(benchmark::kMicrosecond);

void BM_CloseUpDragStep(benchmark::State &state)
{
    CloseUp closeUp;
    QWidget *w = &closeUp.view;
    PaintCounter paints(w);
    sendMouse(w, QEvent::MouseButtonPress, QPoint(190, 120), Qt::LeftButton, Qt::LeftButton);
    int step = 0;
    for (auto _ : state) {
        // Back and forth over the picture: each step converts, signals and
        // repaints the view at once.
        const int dx = (step++ % 200) - 100;
        sendMouse(w, QEvent::MouseMove, QPoint(190 + dx, 120 + dx / 2), Qt::NoButton,
                  Qt::LeftButton);
    }
    sendMouse(w, QEvent::MouseButtonRelease, QPoint(190, 120), Qt::LeftButton, Qt::NoButton);
    benchmark::DoNotOptimize(closeUp.view.location);
    state.counters["paints_per_step"] = double(paints.count) / double(state.iterations());
}
BENCHMARK(BM_CloseUpDragStep)->Unit(benchmark::kMicrosecond);

void BM_WholeSlideDecode(benchmark::State &state)
{
    const QByteArray &bytes = slideJpeg();
    for (auto _ : state) {
        QPixmap pixmap;
        pixmap.loadFromData(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size(),
                            "JPEG", Qt::AutoColor);
        benchmark::DoNotOptimize(pixmap.cacheKey());
    }
    state.counters["jpeg_bytes"] = double(bytes.size());
}
BENCHMARK(BM_WholeSlideDecode)->Unit(benchmark::kMillisecond);

} // namespace
