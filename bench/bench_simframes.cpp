// The simulated microscope's camera: one video frame request (f=p) of each
// format as the server answers it, drawn and JPEG-encoded, in focus and out
// of it, and one focus-stack inset.

#include "simcontrol.h"
#include "simdata.h"
#include "simstage.h"
#include "velorasim.h"

#include <QByteArray>
#include <benchmark/benchmark.h>

namespace {

SimData::Data data()
{
    SimData::Data d;
    SimData::parse(SimData::bundled(), &d, nullptr);
    return d;
}

// A server whose Scope A stage stands in the middle of the tissue, defocus
// tenths of a micrometre off the focus.
struct Camera
{
    explicit Camera(double defocus) : sim(data())
    {
        SimStage *stage = sim.control().stage(QStringLiteral("Scope A"));
        const SimStage::Position p = stage->position();
        stage->setAt({p.x, p.y, SimStage::focusAt(p.x, p.y) + defocus});
    }
    VeloraSim sim;
};

void frame(benchmark::State &state, const QByteArray &request, double defocus)
{
    Camera camera(defocus);
    const QByteArray target = "/cgi-bin/rcgate?l=demo&s=Scope%20A&" + request;
    camera.sim.reply(target); // the grain texture is made once per process
    qint64 bytes = 0;
    for (auto _ : state) {
        const SimReply r = camera.sim.reply(target);
        bytes = r.body.size();
        benchmark::DoNotOptimize(r.body.constData());
    }
    state.counters["jpeg_bytes"] = double(bytes);
}

void BM_FrameInFocus(benchmark::State &state)
{
    frame(state, "f=p&ps=" + QByteArray::number(state.range(0)), 0);
}
BENCHMARK(BM_FrameInFocus)->DenseRange(1, 4)->Unit(benchmark::kMillisecond);

// Format and tenths of a micrometre off the focus: 60 is where a session's
// stage starts (a blur of 1.2 pixels), 300 a blur of 6 pixels, 2000 the
// widest blur (40 pixels).
void BM_FrameOutOfFocus(benchmark::State &state)
{
    frame(state, "f=p&ps=" + QByteArray::number(state.range(0)), double(state.range(1)));
}
BENCHMARK(BM_FrameOutOfFocus)
    ->Args({1, 60})
    ->Args({4, 60})
    ->Args({1, 300})
    ->Args({4, 300})
    ->Args({4, 2000})
    ->Unit(benchmark::kMillisecond);

void BM_Inset(benchmark::State &state)
{
    frame(state, "f=p&ps=4&x=556&y=410&inset=1", double(state.range(0)));
}
BENCHMARK(BM_Inset)->Arg(0)->Arg(130)->Arg(1040)->Unit(benchmark::kMicrosecond);

} // namespace
