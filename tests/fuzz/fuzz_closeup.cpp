#include "fuzzing.h"
#include "views/highrespreview.h"

#include <QApplication>

#include <clocale>

// The close-up's path from its two slide files to the marks it paints: the
// input is a fiducials file, a zero byte, then a slide-marks reply (no zero
// byte: no marks). Every mark lands where the close-up can centre its view,
// inside the picture.

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(*argc, *argv);
    std::setlocale(LC_NUMERIC, "C");
    return 0;
}

TAVRO_FUZZ(input)
{
    const qsizetype zero = input.indexOf('\0');
    const qsizetype split = zero < 0 ? input.size() : zero;
    const char *data = input.constData();
    const QByteArray fiducials = QByteArray::fromRawData(data, split);
    const QByteArray marks =
        zero < 0 ? QByteArray()
                 : QByteArray::fromRawData(data + split + 1, input.size() - split - 1);

    // A preview of its own for each input, so that an input found failing
    // fails again alone (the fiducials read keep earlier values otherwise).
    // Nothing outlives it, so leaks are still looked for.
    HighResPreview view;
    view.resize(383, 246); // the control window's close-up
    // The marks are painted into a small picture, clipped where they fall
    // outside it: one of the whole slide's size costs a copy of 25 MB on each
    // input, as painting detaches it from the marked copy.
    view.picture = QPixmap(64, 64);
    view.picture.fill(Qt::white);
    view.applyFiducials(fiducials);
    view.applyMarks(marks);

    const int w = view.width(), h = view.height();
    for (const QPoint &m : std::as_const(view.marks)) {
        FUZZ_CHECK(m.x() >= w / 2 && m.x() <= HighResPreview::pictureWidth - w / 2);
        FUZZ_CHECK(m.y() >= h / 2 && m.y() <= HighResPreview::pictureHeight - h / 2);
    }
}
