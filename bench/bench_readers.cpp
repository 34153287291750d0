// Reply readers on the replies that once made them take time growing with the
// square of the reply's size: the figures must grow in proportion to it. The
// list as the server sends it is there for comparison.

#include "browser/browserreplies.h"
#include "views/slidereaders.h"

#include <benchmark/benchmark.h>

namespace {

QByteArray repeated(const QByteArray &line, qsizetype bytes)
{
    QByteArray out;
    while (out.size() + line.size() <= bytes)
        out += line;
    return out;
}

template <class Reader> void readAll(benchmark::State &state, const QByteArray &body, Reader read)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(read(body));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * body.size());
}

// A microscope list (f=i) made of one line again and again.
void scopeList(benchmark::State &state, const char *line)
{
    readAll(state, repeated(line, state.range(0)), readScopeList);
}

// Slide marks: a word, a run of line feeds over `share` of the body, then a
// word of the rest.
void marks(benchmark::State &state, double share)
{
    const qsizetype feeds = qsizetype(double(state.range(0)) * share);
    const QByteArray body =
        "a" + QByteArray(feeds, '\n') + QByteArray(qMax<qsizetype>(state.range(0) - feeds, 1), 'b');
    readAll(state, body, readSlideMarks);
}

#define SIZES RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity()

// Every line begins an entry.
BENCHMARK_CAPTURE(scopeList, markerLines, "$x^\n")->SIZES;
// A marker inside every slide line.
BENCHMARK_CAPTURE(scopeList, markerInEverySlideLine, "a$^\n")->SIZES;
BENCHMARK_CAPTURE(scopeList, asServed, "$Scope A\nText A^\nslide1\nslide2\n^\n")->SIZES;
BENCHMARK_CAPTURE(marks, longRun, 1.0)->SIZES;
BENCHMARK_CAPTURE(marks, runBeforeLongWord, 0.5)->SIZES;

} // namespace
