// Runs a render job: every output checked against every source, the memory each frame needs, the first frame read
// to settle the project, then the frames rendered on a pool of threads with progress and a list of failures.
#include "cli/job/render_job.h"

#include "cli/job/effect_host.h"
#include "cli/job/frame_plan.h"
#include "cli/job/heap_tuning.h"
#include "cli/job/host_pictures.h"
#include "cli/job/memory_budget.h"
#include "cli/job/output_safety.h"
#include "cli/job/render_frame.h"
#include "cli/job/render_warnings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace vbcli {
namespace {

std::string formatTime(double seconds) {
    long s = long(seconds + 0.5);
    char buf[32];
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// The frames to render: every frame of the job but those skipped, once no output would replace a source or
// another output and, with no_clobber, none exists. Nothing is read or written before.
std::vector<int> framesToRender(const RenderJob &job, int *skipped) {
    std::vector<int> all;
    if (job.sequence)
        for (int f = job.frames.first; f <= job.frames.last; ++f) all.push_back(f);
    else
        all.push_back(0);
    const std::vector<FrameFiles> files = PlanFrameFiles(job, all);
    CheckOutputsSpareSources(files, job.sequence);
    std::vector<int> frames;
    for (const FrameFiles &f : files) {
        if (!f.writes) continue;
        struct stat st;
        if (job.no_clobber && ::stat(f.output.c_str(), &st) == 0)
            throw CliError(2, "'" + f.output + "' exists and --no-clobber forbids replacing it" +
                                  (job.sequence ? " (frame " + std::to_string(f.frame) + ")" : std::string()));
        frames.push_back(f.frame);
    }
    *skipped = int(all.size() - frames.size());
    return frames;
}

// The frames of a job in flight on a pool of threads: each takes the next frame, waits for its memory, reads and
// renders it; failures are listed (with keep_going) or stop the others.
class FramePool {
public:
    FramePool(const RenderJob &job, const std::vector<int> &frames, const MemoryAvailable &memory, FileFormat format)
        : job_(job), frames_(frames), memory_(memory), format_(format), gate_(memory.bytes) {}

    // Reads the first frame that can be read (with keep_going, the failures before it are listed), whose pictures
    // settle the project's depth; prepares the heap for frames of its size first.
    const FramePictures &ReadFirst();
    // Renders the first frame and the rest on `threads` threads (this one among them), into shared.summary.
    void Run(const FrameSetup &setup, int threads);
    // Throws what ended the run: the first failure, or with keep_going the list of failed frames.
    void ThrowFailures() const;

    std::size_t first_index() const { return first_index_; }
    std::uint64_t first_bytes() const { return first_bytes_; }
    FrameShared &shared() { return shared_; }

private:
    // Called with the lock held. The message is said at once, so that a long run shows its failures as they come.
    void reportFailure(int frame, const CliError &e);
    CliError asCliError(int frame, const std::exception &e, int code) const;
    // Reads and renders frame frames_[i] (the first one's pictures already read), or says why it could not.
    std::unique_ptr<CliError> renderAt(const FrameSetup &setup, std::size_t i);
    void showProgress();
    void work(const FrameSetup &setup);

    const RenderJob &job_;
    const std::vector<int> &frames_;
    const MemoryAvailable memory_;
    const FileFormat format_;
    MemoryGate gate_;
    std::map<int, CliError> failures_;  // frame -> why
    FramePictures first_;
    std::size_t first_index_ = 0;
    std::uint64_t first_bytes_ = 0;
    FrameShared shared_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    int done_ = 0;
    std::chrono::steady_clock::time_point start_;
};

void FramePool::reportFailure(int frame, const CliError &e) {
    if (job_.progress) std::fprintf(stderr, "\n");
    std::fprintf(stderr, "vellumbra: %s\n", e.what());
    failures_.emplace(frame, e);
}

CliError FramePool::asCliError(int frame, const std::exception &e, int code) const {
    const std::string which = FrameLabel(job_, frame);
    const std::string what = e.what();
    return CliError(code, what.rfind(which, 0) == 0 ? what : which + what);
}

const FramePictures &FramePool::ReadFirst() {
    bool heap_prepared = false;
    for (;; ++first_index_) {
        if (first_index_ == frames_.size()) {
            std::vector<int> failed;
            for (const auto &f : failures_) failed.push_back(f.first);
            throw CliError(2, "no frame could be read (" + std::to_string(failed.size()) + " failed: " +
                                  FrameList(failed) + ")");
        }
        const int frame = frames_[first_index_];
        std::string refusal;
        first_bytes_ = 0;
        if (!EstimateFrame(job_, frame, format_, memory_, &first_bytes_, &refusal)) {
            if (!job_.keep_going) throw CliError(2, refusal);
            reportFailure(frame, CliError(2, refusal));
            continue;
        }
        if (!heap_prepared) {
            heap_prepared = true;
            PrepareHeapForFrames(first_bytes_);
        }
        try {
            gate_.Acquire(first_bytes_);
            first_ = ReadFrame(job_, frame);
            return first_;
        } catch (const ImageError &e) {
            gate_.Release(first_bytes_);
            if (!job_.keep_going) throw CliError(2, e.what());
            reportFailure(frame, asCliError(frame, e, 2));
        }
    }
}

std::unique_ptr<CliError> FramePool::renderAt(const FrameSetup &setup, std::size_t i) {
    const int frame = frames_[i];
    std::uint64_t bytes = first_bytes_;
    std::string refusal;
    if (i != first_index_ && !EstimateFrame(job_, frame, format_, memory_, &bytes, &refusal))
        return std::make_unique<CliError>(2, refusal);
    if (i != first_index_) gate_.Acquire(bytes);
    std::unique_ptr<CliError> error;
    try {
        FramePictures pics = i == first_index_ ? std::move(first_) : ReadFrame(job_, frame);
        RenderFrame(setup, frame, std::move(pics), shared_);
    } catch (const CliError &e) {
        error = std::make_unique<CliError>(asCliError(frame, e, e.exit_code));
    } catch (const std::bad_alloc &) {
        error = std::make_unique<CliError>(2, FrameLabel(job_, frame) + "out of memory (about " +
                                                  FormatBytes(bytes) + " was expected to be enough)");
    } catch (const std::exception &e) {
        error = std::make_unique<CliError>(asCliError(frame, e, 2));
    }
    gate_.Release(bytes);
    return error;
}

// Called with the lock held: frames done, frames per second and the time left, on one line rewritten.
void FramePool::showProgress() {
    if (!job_.progress || job_.quiet) return;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    double fps = elapsed > 0 ? done_ / elapsed : 0.0;
    double left = fps > 0 ? (int(frames_.size()) - done_) / fps : 0.0;
    std::fprintf(stderr, "\rframe %d/%zu  %.2f fps  %s left   ", done_, frames_.size(), fps, formatTime(left).c_str());
    std::fflush(stderr);
}

void FramePool::work(const FrameSetup &setup) {
    for (;;) {
        std::size_t i = next_++;
        if (i >= frames_.size() || stop_) return;
        std::unique_ptr<CliError> error = renderAt(setup, i);
        std::lock_guard<std::mutex> lock(shared_.mu);
        if (error) {
            if (!job_.keep_going) {
                failures_.emplace(frames_[i], *error);
                stop_ = true;
                return;
            }
            reportFailure(frames_[i], *error);
            continue;
        }
        ++done_;
        showProgress();
    }
}

void FramePool::Run(const FrameSetup &setup, int threads) {
    next_ = first_index_;
    start_ = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back([this, &setup] { work(setup); });
    work(setup);
    for (auto &t : pool) t.join();
    if (job_.progress && !job_.quiet) std::fprintf(stderr, "\n");
    shared_.summary.frames = done_;
}

void FramePool::ThrowFailures() const {
    if (failures_.empty()) return;
    if (!job_.keep_going) throw failures_.begin()->second;
    std::vector<int> failed;
    for (const auto &f : failures_) failed.push_back(f.first);
    // The lowest failed frame's code: 2 for a file that could not be read or written, 1 for the effect.
    throw CliError(failures_.begin()->second.exit_code,
                   std::to_string(failed.size()) + " of " + std::to_string(frames_.size()) +
                       " frames failed: " + FrameList(failed) + " (" + std::to_string(done_) + " written)");
}

// Frames in flight: no more than asked for, than there are frames left, or than the memory holds at once.
int threadsFor(const RenderJob &job, std::size_t frames_left, std::uint64_t frame_bytes, const MemoryAvailable &memory) {
    const int wanted = std::max(1, std::min<int>(job.threads, int(frames_left)));
    const std::uint64_t fit = frame_bytes ? std::max<std::uint64_t>(1, memory.bytes / frame_bytes) : wanted;
    const int threads = int(std::min<std::uint64_t>(std::uint64_t(wanted), fit));
    if (threads < wanted && !job.quiet)
        std::fprintf(stderr, "vellumbra: note: rendering %d frame%s at once instead of %d: each needs about %s and "
                             "%s is available (%s)\n",
                     threads, threads == 1 ? "" : "s", wanted, FormatBytes(frame_bytes).c_str(),
                     FormatBytes(memory.bytes).c_str(), memory.limit.c_str());
    return threads;
}

}  // namespace

RenderSummary RunRender(const RenderJob &job) {
    int skipped = 0;
    const std::vector<int> frames = framesToRender(job, &skipped);
    if (frames.empty()) {
        RenderSummary summary;
        summary.skipped = skipped;
        return summary;
    }
    auto module = LoadPlugin(job.plugin);

    // Memory, said up front: a frame's peak from its size and the project depth, against what the system and
    // its limits leave. A frame that cannot fit is refused before any picture is read.
    const MemoryAvailable memory = AvailableMemory();
    const FileFormat format = job.out_format_set ? job.out_format : FormatFromPath(job.out);
    FramePool pool(job, frames, memory, format);

    // The first frame's pictures decide the project depth and catch unreadable files before anything renders;
    // with keep_going the first frame that reads does.
    const FramePictures &first = pool.ReadFirst();
    int bits = job.project_bits;
    if (bits == 0) {
        bits = std::max({first.depth.bits(), first.has_input ? first.input.bits() : 8,
                         first.has_texture ? first.texture.bits() : 8});
    }
    const FrameSetup setup{job, *module, DepthOfBits(bits), format,
                           BitsStoredBy(format, job.out_bits ? job.out_bits : bits)};
    {
        // Values are checked once, up front, by a host of the same effect: nothing renders with a bad one.
        auto probe = MakeEffectHost(*module, setup.depth);
        ApplyParams(*probe, job.params);
        WarnOfIgnoredSettings(*probe, job);
    }
    RenderSummary &summary = pool.shared().summary;
    summary.skipped = skipped;
    summary.project_bits = bits;
    summary.file_bits = setup.file_bits;
    summary.first_output = ExpandFramePattern(job.out, frames[pool.first_index()]);
    pool.Run(setup, threadsFor(job, frames.size() - pool.first_index(), pool.first_bytes(), memory));
    pool.ThrowFailures();
    return summary;
}

}  // namespace vbcli
