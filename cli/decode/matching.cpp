// Row-by-row matching of a stereogram's pixel pairs, spread over threads: whole separations, then kept and refined.
#include "cli/decode/matching.h"

#include "cli/decode/row_matcher.h"
#include "cli/decode/subpixel.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace vbdecode {
namespace {

// Runs body(y0, y1) over runs of rows taken in turn by `threads` threads. A run's rows are matched in order, so
// that each reuses the costs of the one before; every row's result is the same whichever thread takes it.
template <class Body>
void overRuns(int h, int run, int threads, Body &&body) {
    std::atomic<int> next{0};
    auto work = [&] {
        auto state = body.start();
        for (int y0 = next.fetch_add(run); y0 < h; y0 = next.fetch_add(run)) body.rows(state, y0, std::min(h, y0 + run));
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto &t : pool) t.join();
}

}  // namespace

std::vector<float> MatchRows(const Planes8 &image, const MatchOptions &options) {
    const int w = image.width, h = image.height;
    std::vector<float> whole(std::size_t(w) * std::size_t(h), -1.0f);
    const int smax = std::min(options.smax, w - 1);
    if (options.smin < 1 || smax < options.smin || h <= 0) return whole;
    const int threads = ThreadCount(options.threads, (h + 15) / 16);
    // Long runs, as a run's first rows cost three times the others, but enough of them to share among threads.
    const int run = std::clamp(h / (4 * threads), 16, 128);
    // Every value of these is written before it is read: no need to clear them.
    const std::unique_ptr<std::uint16_t[]> sums(new std::uint16_t[3 * whole.size()]);
    std::atomic<int> done{0};
    std::mutex report;
    struct Whole {
        const Planes8 &image;
        bool grey;
        int smin, smax;
        std::vector<float> &whole;
        std::uint16_t *sums;
        std::atomic<int> &done;
        std::mutex &report;
        const RowProgress &progress;
        RowMatcher start() const { return RowMatcher(image, smin, smax, grey); }
        void rows(RowMatcher &matcher, int y0, int y1) const {
            const std::size_t w = std::size_t(image.width);
            for (int y = y0; y < y1; ++y) {
                float *row = &whole[std::size_t(y) * w];
                matcher.Match(y, row);
                RefineSums(image, grey, y, row, &sums[3 * std::size_t(y) * w]);
            }
            const int finished = done.fetch_add(y1 - y0) + (y1 - y0);
            if (progress) {
                std::lock_guard<std::mutex> lock(report);
                progress(finished);
            }
        }
    };
    // A grey picture (three equal colours) is told once, for every row and thread.
    const bool grey = IsGrey(image);
    overRuns(h, run, threads, Whole{image, grey, options.smin, smax, whole, sums.get(), done, report, options.progress});

    // Keep the whole separations that agree with their neighbours, refined; then the refined ones that agree, over
    // the whole ones, which are no longer needed.
    const std::unique_ptr<float[]> refined(new float[whole.size()]);
    struct Keep {
        int w, h;
        float tolerance;
        const float *in;
        float *out;
        const float *whole;
        const std::uint16_t *sums;  // refine the kept ones when given
        struct State {
            Agreement agreement;
            std::vector<std::uint8_t> keep;
        };
        State start() const { return State{Agreement(w), std::vector<std::uint8_t>(std::size_t(w))}; }
        void rows(State &st, int y0, int y1) const {
            for (int y = y0; y < y1; ++y) {
                st.agreement.Row(in, h, y, tolerance, st.keep.data());
                const std::size_t at = std::size_t(y) * std::size_t(w);
                for (int x = 0; x < w; ++x)
                    out[at + std::size_t(x)] = !st.keep[std::size_t(x)] ? -1.0f
                                               : sums ? RefinedSeparation(whole, sums, w, h, x, y) : in[at + std::size_t(x)];
            }
        }
    };
    overRuns(h, run, threads, Keep{w, h, kAgreeWhole, whole.data(), refined.get(), whole.data(), sums.get()});
    overRuns(h, run, threads, Keep{w, h, kAgreeRefined, refined.get(), whole.data(), nullptr, nullptr});
    return whole;
}

}  // namespace vbdecode
