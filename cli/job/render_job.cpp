// Runs a render job: every output checked against every source, the memory each frame needs, the first frame read
// to settle the project, then the frames rendered on a pool of threads with progress and a list of failures.
#include "cli/job/render_job.h"

#include "cli/job/cpu_cores.h"
#include "cli/job/effect_host.h"
#include "cli/job/frame_plan.h"
#include "cli/job/heap_tuning.h"
#include "cli/job/host_pictures.h"
#include "cli/job/memory_budget.h"
#include "cli/job/output_claim.h"
#include "cli/job/output_safety.h"
#include "cli/job/render_frame.h"
#include "cli/job/render_warnings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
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

// The frames to render and those missing a source. A sequence's frames are found by reading the sources'
// folders, so that the work and memory go with the files present, not with the range asked for.
struct FramePlan {
    std::vector<int> frames;            // to render, in order
    std::vector<FrameRun> missing;      // frames of the range without a source, named up front
    std::int64_t missing_count = 0;
    std::int64_t total = 1;             // frames asked for
    int skipped = 0;
};

// The frames whose sources all exist; the others listed, as one error or (keep_going) one message.
std::vector<int> framesWithSources(const RenderJob &job, FramePlan *plan) {
    std::vector<int> present = ExistingFrames(job.depth, job.frames);
    for (const std::string *source : {&job.input, &job.texture}) {
        if (!HasFramePattern(*source)) continue;
        const std::vector<int> more = ExistingFrames(*source, job.frames);
        std::vector<int> both;
        std::set_intersection(present.begin(), present.end(), more.begin(), more.end(), std::back_inserter(both));
        present.swap(both);
    }
    plan->total = job.frames.count();
    plan->missing = FramesMissing(job.frames, present);
    if (plan->missing.empty()) return present;
    for (const FrameRun &r : plan->missing) plan->missing_count += r.count();
    const int first = plan->missing.front().first;
    std::string which;
    for (const auto &[role, name] : {std::pair<const char *, const std::string *>{"depth map", &job.depth},
                                     {"input", &job.input}, {"texture", &job.texture}}) {
        struct stat st;
        const std::string path = ExpandFramePattern(*name, first);
        if (!name->empty() && ::stat(path.c_str(), &st) != 0) {
            which = "frame " + std::to_string(first) + "'s " + role + " '" + path + "' does not exist";
            break;
        }
    }
    const std::string message = std::to_string(plan->missing_count) + " of " + std::to_string(plan->total) +
                                " frames have no source: " + FrameSetText(plan->missing) + " (" + which + ")";
    if (!job.keep_going) throw CliError(2, message);
    std::fprintf(stderr, "vellumbra: %s\n", message.c_str());
    return present;
}

// Every output checked against every source (of the frames with sources: the others neither read nor write) and,
// with no_clobber, against existing files. Nothing is read or written before.
FramePlan planFrames(const RenderJob &job) {
    FramePlan plan;
    const std::vector<int> all = job.sequence ? framesWithSources(job, &plan) : std::vector<int>{0};
    const std::vector<FrameFiles> files = PlanFrameFiles(job, all);
    CheckOutputsSpareSources(files, job.sequence);
    for (const FrameFiles &f : files) {
        // A frame whose output exists is still planned with skip_existing: whether that output is finished is
        // looked at when the frame starts, when another process may have written or cut it off.
        if (!f.writes) {
            plan.frames.push_back(f.frame);
            continue;
        }
        struct stat st;
        if (job.no_clobber && ::stat(f.output.c_str(), &st) == 0)
            throw CliError(2, "'" + f.output + "' exists and --no-clobber forbids replacing it" +
                                  (job.sequence ? " (frame " + std::to_string(f.frame) + ")" : std::string()));
        plan.frames.push_back(f.frame);
    }
    plan.skipped = int(all.size() - plan.frames.size());
    return plan;
}

// The frames of a job in flight on a pool of threads: each takes the next frame, waits for its memory, reads and
// renders it; failures are listed (with keep_going) or stop the others.
class FramePool {
public:
    FramePool(const RenderJob &job, const FramePlan &plan, const MemoryAvailable &memory, FileFormat format)
        : job_(job), plan_(plan), frames_(plan.frames), memory_(memory), format_(format), gate_(memory.bytes) {}

    // Reads the first frame that can be read (with keep_going, the failures before it are listed), whose pictures
    // settle the project's depth; prepares the heap for frames of its size first.
    const FramePictures &ReadFirst();
    // Renders the first frame and the rest on `threads` threads (this one among them), into shared.summary.
    void Run(const FrameSetup &setup, int threads);
    // Throws what ended the run: the first failure, or with keep_going the list of failed frames.
    void ThrowFailures() const;
    // Whether no frame is left to render after ReadFirst: all were left alone or had no sources.
    bool nothing_to_render() const { return first_index_ == frames_.size(); }

    std::size_t first_index() const { return first_index_; }
    std::uint64_t first_bytes() const { return first_bytes_; }
    FrameShared &shared() { return shared_; }

private:
    // Called with the lock held. The message is said at once, so that a long run shows its failures as they come.
    void reportFailure(int frame, const CliError &e);
    CliError asCliError(int frame, const std::exception &e, int code) const;
    // Whether the frame is rendered here, decided as it starts: not when another process claimed it, or its
    // output is finished and the job skips those. Throws CliError(2) when its output's folder is missing and the
    // job may not create it.
    bool startFrame(int frame, OutputClaim *claim);
    // Reads and renders frame frames_[i] (the first one's pictures already read), or says why it could not;
    // *rendered false for a frame left alone.
    std::unique_ptr<CliError> renderAt(const FrameSetup &setup, std::size_t i, bool *rendered);
    void showProgress();
    // "N failed: LIST" of the frames without sources and the frames that failed.
    std::string failedText() const;
    void work(const FrameSetup &setup);

    const RenderJob &job_;
    const FramePlan &plan_;
    const std::vector<int> &frames_;
    const MemoryAvailable memory_;
    const FileFormat format_;
    MemoryGate gate_;
    std::map<int, CliError> failures_;  // frame -> why
    FramePictures first_;
    OutputClaim first_claim_;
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

bool FramePool::startFrame(int frame, OutputClaim *claim) {
    const std::string output = FramePath(job_, job_.out, frame);
    if (output == kStandardStream) return true;
    if (!job_.create_dirs) {
        const std::size_t slash = output.rfind('/');
        struct stat st;
        if (slash != std::string::npos && slash > 0 && ::stat(output.substr(0, slash).c_str(), &st) != 0)
            throw CliError(2, FrameLabel(job_, frame) + "cannot write '" + output + "': its folder '" +
                                  output.substr(0, slash) + "' does not exist (--no-create-dirs)");
    }
    if (job_.claim && !claim->Take(output)) {
        std::lock_guard<std::mutex> lock(shared_.mu);
        ++shared_.summary.claimed;
        return false;
    }
    if (!job_.skip_existing) return true;
    struct stat st;
    if (::stat(output.c_str(), &st) != 0) return true;
    std::string why;
    std::lock_guard<std::mutex> lock(shared_.mu);
    if (OutputComplete(output, &why)) {
        ++shared_.summary.skipped;
        return false;
    }
    if (job_.progress) std::fprintf(stderr, "\n");
    std::fprintf(stderr, "vellumbra: %s'%s' is no finished output, %s: rendering it again\n",
                 FrameLabel(job_, frame).c_str(), output.c_str(), why.c_str());
    return true;
}

const FramePictures &FramePool::ReadFirst() {
    bool heap_prepared = false;
    for (;; ++first_index_) {
        if (first_index_ == frames_.size()) {
            if (failures_.empty()) return first_;  // every frame left alone, or none with its sources
            throw CliError(2, "no frame could be read (" + failedText() + ")");
        }
        const int frame = frames_[first_index_];
        try {
            if (!startFrame(frame, &first_claim_)) continue;
        } catch (const CliError &e) {
            if (!job_.keep_going) throw;
            reportFailure(frame, e);
            continue;
        }
        std::string refusal;
        first_bytes_ = 0;
        if (!EstimateFrame(job_, frame, format_, memory_, &first_bytes_, &refusal)) {
            if (!job_.keep_going) throw CliError(2, refusal);
            reportFailure(frame, CliError(2, refusal));
            continue;
        }
        if (!heap_prepared) {
            heap_prepared = true;
            std::vector<PictureShape> shapes;
            bool eight_bit = FrameShapes(job_, frame, &shapes);
            for (const PictureShape &s : shapes) eight_bit = eight_bit && s.bits == 8;
            PrepareHeapForFrames(first_bytes_, eight_bit);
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

std::unique_ptr<CliError> FramePool::renderAt(const FrameSetup &setup, std::size_t i, bool *rendered) {
    const int frame = frames_[i];
    *rendered = true;
    OutputClaim claim;
    if (i == first_index_) {
        claim = std::move(first_claim_);
    } else {
        try {
            if (!startFrame(frame, &claim)) {
                *rendered = false;
                return nullptr;
            }
        } catch (const CliError &e) {
            return std::make_unique<CliError>(e);
        }
    }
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
        bool rendered = true;
        std::unique_ptr<CliError> error = renderAt(setup, i, &rendered);
        std::lock_guard<std::mutex> lock(shared_.mu);
        if (!rendered) continue;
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

std::string FramePool::failedText() const {
    // Frames without sources and frames that failed, in order, as --frames reads them back.
    std::vector<FrameRun> runs = plan_.missing;
    for (const auto &f : failures_) runs.push_back({f.first, f.first, 1});
    std::sort(runs.begin(), runs.end(), [](const FrameRun &a, const FrameRun &b) { return a.first < b.first; });
    return std::to_string(plan_.missing_count + std::int64_t(failures_.size())) + " failed: " + FrameSetText(runs);
}

void FramePool::ThrowFailures() const {
    if (failures_.empty() && plan_.missing.empty()) return;
    if (!job_.keep_going) throw failures_.begin()->second;
    // The lowest failed frame's code: 2 for a file that could not be read or written, 1 for the effect; a frame
    // without its sources is one that could not be read.
    const int code = failures_.empty() ? 2 : failures_.begin()->second.exit_code;
    const std::string text = failedText();
    throw CliError(code, text.substr(0, text.find(' ')) + " of " + std::to_string(plan_.total) + " frames" +
                             text.substr(text.find(' ')) + " (" + std::to_string(done_) + " written)");
}

// Frames in flight: no more than the job's threads (`asked`), than there are frames left, than the stand-in host
// has hosts, or than the memory holds at once. Threads beyond those are not started.
int threadsFor(const RenderJob &job, int asked, std::size_t frames_left, std::uint64_t frame_bytes,
               const MemoryAvailable &memory) {
    const int wanted = std::max(1, std::min({asked, kMaxHostsAlive, int(std::min<std::size_t>(frames_left, 1 << 20))}));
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
    const FramePlan plan = planFrames(job);
    const std::vector<int> &frames = plan.frames;
    if (frames.empty()) {
        if (!plan.missing.empty())
            throw CliError(2, "no frame could be read (" + std::to_string(plan.missing_count) + " failed: " +
                                  FrameSetText(plan.missing) + ")");
        RenderSummary summary;
        summary.skipped = plan.skipped;
        return summary;
    }
    auto module = LoadPlugin(job.plugin);

    // Memory, said up front: a frame's peak from its size and the project depth, against what the system and
    // its limits leave. A frame that cannot fit is refused before any picture is read.
    const MemoryAvailable memory = AvailableMemory();
    const FileFormat format = job.out_format_set ? job.out_format : FormatFromPath(job.out);
    FramePool pool(job, plan, memory, format);

    // The first frame's pictures decide the project depth and catch unreadable files before anything renders;
    // with keep_going the first frame that reads does.
    const FramePictures &first = pool.ReadFirst();
    if (pool.nothing_to_render()) {
        pool.shared().summary.skipped += plan.skipped;
        pool.ThrowFailures();
        return pool.shared().summary;
    }
    int bits = job.project_bits;
    if (bits == 0) {
        bits = std::max({first.depth.bits(), first.has_input ? first.input.bits() : 8,
                         first.has_texture ? first.texture.bits() : 8});
    }
    // The job's threads, by default the cores this process may use.
    const int threads = job.threads > 0 ? job.threads : UsableCores();
    const int in_flight = threadsFor(job, threads, frames.size() - pool.first_index(), pool.first_bytes(), memory);
    const FrameSetup setup{job, *module, DepthOfBits(bits), format,
                           BitsStoredBy(format, job.out_bits ? job.out_bits : bits), std::max(1, threads / in_flight)};
    {
        // Values are checked once, up front, by a host of the same effect: nothing renders with a bad one.
        auto probe = MakeEffectHost(*module, setup.depth);
        ApplyParams(*probe, job.params);
        WarnOfIgnoredSettings(*probe, job);
    }
    RenderSummary &summary = pool.shared().summary;
    summary.skipped += plan.skipped;
    summary.project_bits = bits;
    summary.file_bits = setup.file_bits;
    summary.first_output = FramePath(job, job.out, frames[pool.first_index()]);
    pool.Run(setup, in_flight);
    pool.ThrowFailures();
    return summary;
}

}  // namespace vbcli
