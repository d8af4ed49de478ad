// Speed of the decoder's row matcher alone, on one thread: a 1920x1080 random-dot stereogram of a dome over a
// plane, in colour dots and in grey ones, matched over the separations decode searches for it, per megapixel.
#include "cli/decode/matching.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

vbdecode::Planes8 DomeStereogram(int w, int h, bool grey) {
    vbdecode::Planes8 p;
    p.width = w, p.height = h;
    for (auto &c : p.colour) c.assign(std::size_t(w) * std::size_t(h), 0);
    p.opaque.assign(std::size_t(w) * std::size_t(h), 1);
    std::mt19937 rng(3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double dx = (x - w / 2) / (0.3 * w), dy = (y - h / 2) / (0.3 * h);
            const int s = 108 - int(std::lround(36.0 * std::exp(-(dx * dx + dy * dy))));
            const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
            const unsigned dot = grey ? (rng() & 0xFF) * 0x010101u : unsigned(rng());
            for (int c = 0; c < 3; ++c)
                p.colour[c][i] = x >= s ? p.colour[c][i - std::size_t(s)] : std::uint8_t(dot >> (8 * c));
        }
    return p;
}

void BM_MatchRows(benchmark::State &state) {
    const int w = 1920, h = 1080;
    const vbdecode::Planes8 st = DomeStereogram(w, h, state.range(0) != 0);
    vbdecode::MatchOptions opt;
    opt.smin = 65, opt.smax = 115, opt.threads = 1;
    for (auto _ : state) benchmark::DoNotOptimize(vbdecode::MatchRows(st, opt));
    // Reported as seconds per megapixel.
    state.counters["s/MP"] = benchmark::Counter(double(state.iterations()) * double(w) * double(h) / 1e6,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MatchRows)->ArgName("grey")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
