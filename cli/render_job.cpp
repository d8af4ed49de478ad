// Drives the plug-in module through the stand-in host for every frame of a render, on a pool of threads.
#include "cli/render_job.h"

#include "cli/memory_budget.h"
#include "cli/output_safety.h"
#include "cli/render_warnings.h"
#include "cli/thread_random.h"
#include "render/smart_render.h"
#include "shell/param_index.h"
#include "shell/param_table.h"
#include "synthesis/geometry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__GLIBC__) && defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vbcli {
namespace {

std::string describeErr(PF_Err err) {
    switch (err) {
    case PF_Err_OUT_OF_MEMORY: return std::to_string(err) + " (out of memory)";
    case PF_Err_INTERNAL_STRUCT_DAMAGED: return std::to_string(err) + " (internal structure damaged)";
    case PF_Err_INVALID_INDEX: return std::to_string(err) + " (invalid index)";
    case PF_Err_UNRECOGNIZED_PARAM_TYPE: return std::to_string(err) + " (unrecognized parameter type)";
    case PF_Err_INVALID_CALLBACK: return std::to_string(err) + " (invalid callback)";
    case PF_Err_BAD_CALLBACK_PARAM: return std::to_string(err) + " (bad callback parameter)";
    case A_Err_MISSING_SUITE: return std::to_string(err) + " (missing host suite)";
    default: return std::to_string(err);
    }
}

std::string withMessage(const std::string &text, const std::string &msg) {
    return msg.empty() ? text : text + ": " + msg;
}

// The pictures of one frame, read from their files.
struct FramePictures {
    LoadedPicture depth, input, texture;
    bool has_input = false, has_texture = false;
};

FramePictures readFrame(const RenderJob &job, int frame) {
    FramePictures p;
    p.depth = LoadPicture(ExpandFramePattern(job.depth, frame));
    if (!job.input.empty()) {
        p.input = LoadPicture(ExpandFramePattern(job.input, frame));
        p.has_input = true;
    }
    if (!job.texture.empty()) {
        p.texture = LoadPicture(ExpandFramePattern(job.texture, frame));
        p.has_texture = true;
    }
    return p;
}

// Every frame allocates and frees pictures and worlds of tens of megabytes. By default the C library hands each
// of them back to the system, and the next one comes back as fresh pages whose faults cost more than the
// render itself; kept, freed memory serves the next frame its thread renders. Each thread keeps its own arena:
// with one arena for all, two threads rendering a PNG sequence spent about a tenth more processor time between
// them than one thread did on its own.
void keepFreedMemoryForNextFrames() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

// A frame's pictures and worlds take up to about 40 bytes per pixel (float projects; an 8-bit one about 13), all
// of it fresh memory, and faulting it in 4 KiB pages costs more than the render itself. Grows the heap once,
// before the first picture is read, by 768 MiB (the estimate of a 1080p frame is about 80 MB in an 8-bit project,
// 200 MB in a float one) and asks the kernel to back that range with huge pages where it allows them, so that
// everything made later lands there and faults 2 MiB at a time. Nothing is touched here: the range costs address
// space, not memory.
// Must follow keepFreedMemoryForNextFrames, whose thresholds keep the range in the heap once freed. Left out under
// the sanitizers, whose allocators do not take memory from the heap and would mark the whole block on the way.
constexpr std::uint64_t kHugePageHeapBytes = std::uint64_t(768) << 20;

void reserveHugePageHeap() {
#if defined(__GLIBC__) && defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
    // Below the mapping and trimming thresholds set above, so the block comes from the heap and stays there.
    const std::size_t bytes = std::size_t(kHugePageHeapBytes);
    void *block = std::malloc(bytes);
    if (block == nullptr) return;
    const long page_size = sysconf(_SC_PAGESIZE);
    const std::uintptr_t page = page_size > 0 ? std::uintptr_t(page_size) : 4096;
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    std::free(block);
    // Only advice: where the kernel refuses (or the block did not come from the heap) pages stay small.
    if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#endif
}

// A one-picture layer that takes the picture over: a braced list would copy it, and a frame's pictures are
// tens of megabytes of floats.
vbhost::Layer stillLayer(vbhost::Image &&picture) {
    vbhost::Layer layer;
    layer.frames.push_back(std::move(picture));
    return layer;
}

std::string formatTime(double seconds) {
    long s = long(seconds + 0.5);
    char buf[32];
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

}  // namespace

std::unique_ptr<vbhost::Module> LoadPlugin(const std::string &path) {
    auto module = std::make_unique<vbhost::Module>(path);
    if (!module->ok()) throw CliError(2, "cannot load plug-in '" + path + "': " + module->error());
    return module;
}

std::unique_ptr<vbhost::Host> MakeEffectHost(const vbhost::Module &module, vbhost::Depth depth, int threads) {
    vbhost::HostOptions options;
    options.threads = threads;
    options.seed_thread_random = &SeedThreadRandom;
    options.project_depth = depth;
    // Our own effect, trusted: layers lent as the host holds them, the output handed over as it was drawn.
    // Frames are tens of megabytes; copies and the checks that need them cost more than the render.
    options.row_padding_bytes = 0;
    options.lend_in_place = true;
    auto host = std::make_unique<vbhost::Host>(options);
    host->SetEffect(module.effect_main(), module.entry());
    vbhost::Host::Announcement announcement;
    PF_Err err = host->Announce(&announcement);
    if (err != PF_Err_NONE) throw CliError(1, "the plug-in's announcement failed with error " + describeErr(err));
    const std::pair<PF_Cmd, const char *> setup[] = {{PF_Cmd_GLOBAL_SETUP, "global setup"},
                                                     {PF_Cmd_PARAMS_SETUP, "parameter setup"}};
    for (const auto &[cmd, what] : setup) {
        err = host->Send(cmd);
        if (err != PF_Err_NONE)
            throw CliError(1, withMessage("the effect's " + std::string(what) + " failed with error " + describeErr(err),
                                          host->out_data().return_msg));
    }
    return host;
}

void ApplyParams(vbhost::Host &host, const std::vector<ParamSetting> &params) {
    for (const ParamSetting &p : params) {
        std::string why;
        if (host.SetParamValue(p.index, p.value, &why)) continue;
        // The host's message shows the value rounded; a value just outside the range is then named as one inside
        // it. Ranges are the effect's own declarations, so the message can say the value as it was given.
        const vellumbra::ParamDecl *decl = vellumbra::FindParamDecl(p.index);
        if (decl != nullptr && (decl->type == PF_Param_FLOAT_SLIDER || decl->type == PF_Param_SLIDER) &&
            !(p.value >= decl->valid_min && p.value <= decl->valid_max))
            why = "\"" + std::string(decl->name) + "\": " + NumberText(p.value) +
                  " is out of range; enter a value between " + NumberText(decl->valid_min) + " and " +
                  NumberText(decl->valid_max) + ".";
        throw CliError(2, p.flag + ": " + why);
    }
}

namespace {

// Every frame's files, with the frames whose output exists marked as not written when the job skips them.
std::vector<FrameFiles> frameFiles(const RenderJob &job, const std::vector<int> &frames) {
    std::vector<FrameFiles> files;
    files.reserve(frames.size());
    for (int frame : frames) {
        FrameFiles f;
        f.frame = frame;
        f.sources.push_back({"depth map", ExpandFramePattern(job.depth, frame)});
        if (!job.input.empty()) f.sources.push_back({"input", ExpandFramePattern(job.input, frame)});
        if (!job.texture.empty()) f.sources.push_back({"texture", ExpandFramePattern(job.texture, frame)});
        f.output = ExpandFramePattern(job.out, frame);
        if (job.skip_existing) {
            struct stat st;
            f.writes = ::stat(f.output.c_str(), &st) != 0;
        }
        files.push_back(std::move(f));
    }
    return files;
}

// The shapes of a frame's sources as their headers give them, the layer that sets the output size first; false
// when a header cannot be read (the reader then says why).
bool frameShapes(const RenderJob &job, int frame, std::vector<PictureShape> *shapes) {
    shapes->clear();
    std::vector<std::string> paths;
    if (!job.input.empty()) paths.push_back(ExpandFramePattern(job.input, frame));
    paths.push_back(ExpandFramePattern(job.depth, frame));
    if (!job.texture.empty()) paths.push_back(ExpandFramePattern(job.texture, frame));
    for (const std::string &p : paths) {
        PictureShape s;
        // Standard input is read once, by the reader: its size is not known before.
        if (p == kStandardStream || !ProbePicture(p, &s)) return false;
        shapes->push_back(s);
    }
    return true;
}

std::string frameList(const std::vector<int> &frames) {
    std::string list;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Runs of consecutive frames as A-B, so that a list of thousands stays readable.
        std::size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
        list += (list.empty() ? "" : ",") + std::to_string(frames[i]);
        if (j > i) list += "-" + std::to_string(frames[j]);
        i = j;
    }
    return list;
}

// What a message about one frame starts with: "frame 12: " in a sequence, nothing for a single picture.
std::string frameLabel(const RenderJob &job, int frame) {
    return job.sequence ? "frame " + std::to_string(frame) + ": " : std::string();
}

}  // namespace

RenderSummary RunRender(const RenderJob &job) {
    std::vector<int> all;
    if (job.sequence)
        for (int f = job.frames.first; f <= job.frames.last; ++f) all.push_back(f);
    else
        all.push_back(0);

    // Nothing is read or written before every output is known to spare every source and every other output.
    const std::vector<FrameFiles> files = frameFiles(job, all);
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
    RenderSummary summary;
    summary.skipped = int(all.size() - frames.size());
    if (frames.empty()) return summary;

    auto module = LoadPlugin(job.plugin);

    std::mutex mu;
    std::map<int, CliError> failures;  // frame -> why, with keep_going
    auto reportFailure = [&](int frame, const CliError &e) {
        // Called with mu held. The message is said at once, so that a long run shows its failures as they come.
        if (job.progress) std::fprintf(stderr, "\n");
        std::fprintf(stderr, "vellumbra: %s\n", e.what());
        failures.emplace(frame, e);
    };
    auto asCliError = [&](int frame, const std::exception &e, int code) {
        const std::string which = frameLabel(job, frame);
        const std::string what = e.what();
        return CliError(code, what.rfind(which, 0) == 0 ? what : which + what);
    };

    // Memory, said up front: a frame's peak from its size and the project depth, against what the system and
    // its limits leave. A frame that cannot fit is refused before any picture is read.
    const MemoryAvailable memory = AvailableMemory();
    const FileFormat format = job.out_format_set ? job.out_format : FormatFromPath(job.out);
    auto frameBytes = [&](int frame, std::uint64_t *bytes, std::string *refusal) {
        std::vector<PictureShape> shapes;
        if (!frameShapes(job, frame, &shapes)) return true;  // unreadable: the reader says why
        int bits = job.project_bits;
        for (const PictureShape &s : shapes)
            if (job.project_bits == 0) bits = std::max(bits, s.bits);
        bits = std::max(bits, 8);
        *bytes = EstimateFrameBytes(shapes, bits, BitsStoredBy(format, job.out_bits ? job.out_bits : bits),
                                    job.downsample);
        if (*bytes <= memory.bytes) return true;
        *refusal = (job.sequence ? "frame " + std::to_string(frame) + " (" : std::string("the picture (")) +
                   std::to_string(shapes.front().width) + "x" + std::to_string(shapes.front().height) + ", " +
                   std::to_string(bits) + "-bit project) needs about " + FormatBytes(*bytes) +
                   " of memory, and " + FormatBytes(memory.bytes) + " is available (" + memory.limit + ")";
        return false;
    };
    MemoryGate gate(memory.bytes);

    // The first frame's pictures decide the project depth and catch unreadable files before anything renders;
    // with keep_going the first frame that reads does.
    FramePictures first;
    std::uint64_t first_bytes = 0;
    std::size_t first_index = 0;
    bool heap_prepared = false;
    for (;; ++first_index) {
        if (first_index == frames.size()) {
            std::vector<int> failed;
            for (const auto &f : failures) failed.push_back(f.first);
            throw CliError(2, "no frame could be read (" + std::to_string(failed.size()) + " failed: " +
                                  frameList(failed) + ")");
        }
        std::string refusal;
        first_bytes = 0;
        if (!frameBytes(frames[first_index], &first_bytes, &refusal)) {
            if (!job.keep_going) throw CliError(2, refusal);
            reportFailure(frames[first_index], CliError(2, refusal));
            continue;
        }
        if (!heap_prepared) {
            // Before the first picture is made. Frames of up to a third of the reserved range (1080p in any
            // depth) keep their memory and render from huge pages. Larger ones keep the C library's own ways,
            // which map their pictures each on its own and give them back when freed: kept in one heap, the
            // pictures freed between a frame's stages leave holes the next stage's cannot use, and a 4K frame
            // then needs half as much memory again, where fresh pages weigh little beside its own work. Under
            // ulimit -v the reserved range would count against the limit as if it were used.
            heap_prepared = true;
            if (first_bytes <= kHugePageHeapBytes / 3) {
                keepFreedMemoryForNextFrames();
                if (!AddressSpaceLimited()) reserveHugePageHeap();
            }
        }
        try {
            gate.Acquire(first_bytes);
            first = readFrame(job, frames[first_index]);
            break;
        } catch (const ImageError &e) {
            gate.Release(first_bytes);
            if (!job.keep_going) throw CliError(2, e.what());
            reportFailure(frames[first_index], asCliError(frames[first_index], e, 2));
        }
    }
    int bits = job.project_bits;
    if (bits == 0) {
        bits = std::max({first.depth.bits(), first.has_input ? first.input.bits() : 8,
                         first.has_texture ? first.texture.bits() : 8});
    }
    vbhost::Depth depth = DepthOfBits(bits);
    int file_bits = BitsStoredBy(format, job.out_bits ? job.out_bits : bits);

    {
        // Values are checked once, up front, by a host of the same effect: nothing renders with a bad one.
        auto probe = MakeEffectHost(*module, depth);
        ApplyParams(*probe, job.params);
        warnOfIgnoredSettings(*probe, job);
    }
    std::atomic<bool> alpha_told{false};

    summary.project_bits = bits;
    summary.file_bits = file_bits;
    summary.first_output = ExpandFramePattern(job.out, frames[first_index]);

    const unsigned seed = job.seed_set ? job.seed : kDefaultSeed;
    std::atomic<std::size_t> next{first_index};
    std::atomic<bool> stop{false};
    int done = 0;
    auto start = std::chrono::steady_clock::now();

    auto renderOne = [&](int frame, FramePictures pics) {
        const std::string which = frameLabel(job, frame);
        checkLayerSize(pics.depth, which + "the depth map", ExpandFramePattern(job.depth, frame));
        if (pics.has_input) checkLayerSize(pics.input, which + "the input", ExpandFramePattern(job.input, frame));
        if (pics.has_texture)
            checkLayerSize(pics.texture, which + "the texture", ExpandFramePattern(job.texture, frame));
        const std::string narrow = narrowDepthWarning(job, which, pics.depth.width());
        if (!narrow.empty()) {
            std::lock_guard<std::mutex> lock(mu);
            std::fprintf(stderr, "%svellumbra: warning: %s\n", job.progress ? "\n" : "", narrow.c_str());
        }
        if (hasTransparency(pics.depth) && !alpha_told.exchange(true)) {
            std::lock_guard<std::mutex> lock(mu);
            std::fprintf(stderr, "%svellumbra: warning: %sthe depth map '%s' is partly transparent; the effect ignores "
                         "a depth map's alpha and reads depth from its colours alone\n",
                         job.progress ? "\n" : "", which.c_str(), ExpandFramePattern(job.depth, frame).c_str());
        }
        auto host = MakeEffectHost(*module, depth, job.threads);
        ApplyParams(*host, job.params);
        // 8-bit samples reach the host packed, whatever the project's depth: the host widens them as it would
        // the same values given as a picture, without tens of megabytes of floats in between. A picture of the
        // project's depth is packed as the host would hold it; one of another depth keeps the host's own
        // conversion, whose rounding of rounded values a direct rounding would not always match.
        const bool eight = depth == vbhost::Depth::k8;
        const bool packedOut = eight && file_bits == 8;
        auto addLayer = [&](const LoadedPicture &pic) {
            if (pic.eight) return host->AddPackedLayer(ToPacked8(pic.picture8));
            if (DepthOfBits(pic.picture.bits) == depth) return host->AddPackedLayer(ToPackedAtOwnDepth(pic.picture));
            return host->AddLayer(stillLayer(ToHostImage(pic.picture)));
        };
        // Once the host holds a layer's picture in its own form, the file's picture is not needed any more: freed
        // at once, it is not there when the render's own pictures are made.
        auto release = [](LoadedPicture &pic) { pic = LoadedPicture(); };
        // Without an input file the layer is transparent black, which needs no pixels to say so.
        int input_id = pics.has_input ? addLayer(pics.input)
                                      : host->AddPackedLayer(
                                            vbhost::PackedImage{pics.depth.width(), pics.depth.height(), depth, {}});
        release(pics.input);
        host->SetInputLayer(input_id);
        host->SetLayerParam(PARAM_DEPTH_LAYER, addLayer(pics.depth));
        release(pics.depth);
        if (pics.has_texture) host->SetLayerParam(PARAM_TEXTURE_LAYER, addLayer(pics.texture));
        release(pics.texture);
        vbhost::FrameRequest request;
        request.time = A_long(frame) * host->options().time_step;
        request.downsample = job.downsample;
        // The world's own bytes, handed over: a deep output becomes the file's picture only once the host and its
        // layers are gone, so that the two never take memory at once.
        request.packed_output = true;
        // The effect draws its dots from rand(), which is this thread's own generator (cli/thread_random.cpp):
        // seeded here for this frame alone, the dots depend on the seed and the frame number and nothing else.
        SeedThreadRandom(FrameSeed(seed, frame));
        vbhost::FrameResult result = host->RenderFrame(request);
        // A plug-in that calls a host function no effect of its kind may call would misbehave in the real host,
        // whatever it reports: that is the error to name, and its picture is not trusted.
        const std::vector<std::string> traps = host->ledger().traps;
        if (!traps.empty())
            throw CliError(1, which + "the plug-in called the host function " + traps.front() +
                                  ", which a smart-render effect has no business calling");
        if (result.pre_render_err != PF_Err_NONE)
            throw CliError(1, withMessage(which + "the effect's pre-render failed with error " +
                                              describeErr(result.pre_render_err),
                                          result.message));
        if (result.render_err != PF_Err_NONE)
            throw CliError(1, withMessage(which + "the effect's render failed with error " +
                                              describeErr(result.render_err),
                                          result.message));
        host.reset();
        const std::string path = ExpandFramePattern(job.out, frame);
        const bool replace = !job.no_clobber;
        int width = 0, height = 0;
        if (packedOut) {
            const Picture8 out = FromPacked8(std::move(result.packed_output), format == FileFormat::kPng);
            WritePicture8(path, out, format, replace);
            width = out.width, height = out.height;
        } else {
            const Picture out = FromPacked(result.packed_output);
            vbhost::PackedImage().bytes.swap(result.packed_output.bytes);
            WritePicture(path, out, file_bits, format, replace);
            width = out.width, height = out.height;
        }
        std::lock_guard<std::mutex> lock(mu);
        summary.width = width;
        summary.height = height;
        summary.sizes.insert({width, height});
    };

    auto worker = [&] {
        for (;;) {
            std::size_t i = next++;
            if (i >= frames.size() || stop) return;
            int frame = frames[i];
            std::unique_ptr<CliError> error;
            std::uint64_t bytes = first_bytes;
            std::string refusal;
            if (i != first_index && !frameBytes(frame, &bytes, &refusal)) {
                error = std::make_unique<CliError>(2, refusal);
            } else {
                if (i != first_index) gate.Acquire(bytes);
                try {
                    FramePictures pics = i == first_index ? std::move(first) : readFrame(job, frame);
                    renderOne(frame, std::move(pics));
                } catch (const CliError &e) {
                    error = std::make_unique<CliError>(asCliError(frame, e, e.exit_code));
                } catch (const std::bad_alloc &) {
                    error = std::make_unique<CliError>(2, frameLabel(job, frame) + "out of memory (about " +
                                                              FormatBytes(bytes) + " was expected to be enough)");
                } catch (const std::exception &e) {
                    error = std::make_unique<CliError>(asCliError(frame, e, 2));
                }
                gate.Release(bytes);
            }
            std::lock_guard<std::mutex> lock(mu);
            if (error) {
                if (!job.keep_going) {
                    failures.emplace(frame, *error);
                    stop = true;
                    return;
                }
                reportFailure(frame, *error);
                continue;
            }
            ++done;
            if (job.progress && !job.quiet) {
                double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                double fps = elapsed > 0 ? done / elapsed : 0.0;
                double left = fps > 0 ? (int(frames.size()) - done) / fps : 0.0;
                std::fprintf(stderr, "\rframe %d/%zu  %.2f fps  %s left   ", done, frames.size(), fps,
                             formatTime(left).c_str());
                std::fflush(stderr);
            }
        }
    };

    // Frames in flight: no more than asked for, than there are frames, or than the memory holds at once.
    const int wanted = std::max(1, std::min<int>(job.threads, int(frames.size() - first_index)));
    const std::uint64_t fit = first_bytes ? std::max<std::uint64_t>(1, memory.bytes / first_bytes) : wanted;
    const int threads = int(std::min<std::uint64_t>(std::uint64_t(wanted), fit));
    if (threads < wanted && !job.quiet)
        std::fprintf(stderr, "vellumbra: note: rendering %d frame%s at once instead of %d: each needs about %s and "
                             "%s is available (%s)\n",
                     threads, threads == 1 ? "" : "s", wanted, FormatBytes(first_bytes).c_str(),
                     FormatBytes(memory.bytes).c_str(), memory.limit.c_str());
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (auto &t : pool) t.join();
    if (job.progress && !job.quiet) std::fprintf(stderr, "\n");
    summary.frames = done;
    if (!failures.empty()) {
        if (!job.keep_going) throw failures.begin()->second;
        std::vector<int> failed;
        for (const auto &f : failures) failed.push_back(f.first);
        // The lowest failed frame's code: 2 for a file that could not be read or written, 1 for the effect.
        throw CliError(failures.begin()->second.exit_code,
                       std::to_string(failed.size()) + " of " + std::to_string(frames.size()) +
                           " frames failed: " + frameList(failed) + " (" + std::to_string(done) + " written)");
    }
    return summary;
}

}  // namespace vbcli
