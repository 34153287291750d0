// Collecting a reply body in the request object's buffer, piece by piece as a
// slow link delivers it (1,460 bytes, one TCP segment): the cost per byte must
// not grow with the body's size, up to the 64 MiB bound.

#include "net/httpreplyreader.h"
#include "net/myhttp.h"

#include <QMetaObject>
#include <benchmark/benchmark.h>

namespace {

constexpr qsizetype pieceSize = 1460;

void collect(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    const QByteArray piece(pieceSize, 'x');
    const QByteArray last(size % pieceSize, 'x');
    // The slot that the transfer hands each piece to, called as the
    // transfer's signal calls it.
    const int getData = MyHTTP::staticMetaObject.indexOfMethod("getData(QByteArray)");
    auto deliver = [getData](MyHTTP &http, const QByteArray &bytes) {
        void *args[] = {nullptr, const_cast<QByteArray *>(&bytes)};
        QMetaObject::metacall(&http, QMetaObject::InvokeMetaMethod, getData, args);
    };
    for (auto _ : state) {
        MyHTTP http;
        for (qsizetype sent = pieceSize; sent <= size; sent += pieceSize)
            deliver(http, piece);
        if (!last.isEmpty())
            deliver(http, last);
        if (http.length() != size)
            state.SkipWithError("the body was not collected whole");
        benchmark::DoNotOptimize(http.data());
    }
    state.SetComplexityN(size);
    state.SetBytesProcessed(state.iterations() * size);
}

BENCHMARK(collect)
    ->RangeMultiplier(4)
    ->Range(1 << 20, HttpReplyReader::maxBodySize)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

} // namespace
