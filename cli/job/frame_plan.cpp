// Planning a render's frames: their files, their sources' shapes and memory, their names in messages, their
// pictures read.
#include "cli/job/frame_plan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include <dirent.h>

#include <sys/stat.h>

namespace vbcli {

// Only a sequence expands the pattern, so a single picture whose name holds '#' or '%d' is opened
// as written.
std::string FramePath(const RenderJob &job, const std::string &name, int frame) {
    return job.sequence ? ExpandFramePattern(name, frame) : name;
}

// Sources are listed depth map first, then input and texture when the job names them; writes is
// set only when the job skips existing outputs and is otherwise left at FrameFiles' default.
std::vector<FrameFiles> PlanFrameFiles(const RenderJob &job, const std::vector<int> &frames) {
    std::vector<FrameFiles> files;
    files.reserve(frames.size());
    for (int frame : frames) {
        FrameFiles f;
        f.frame = frame;
        f.sources.push_back({"depth map", FramePath(job, job.depth, frame)});
        if (!job.input.empty()) f.sources.push_back({"input", FramePath(job, job.input, frame)});
        if (!job.texture.empty()) f.sources.push_back({"texture", FramePath(job, job.texture, frame)});
        f.output = FramePath(job, job.out, frame);
        if (job.skip_existing) {
            // An empty output is no finished frame; one cut off is found when its frame starts.
            struct stat st;
            // A failed stat (no such file, or one that cannot be looked at) or a size of zero
            // marks the frame as one to write.
            f.writes = ::stat(f.output.c_str(), &st) != 0 || st.st_size == 0;
        }
        files.push_back(std::move(f));
    }
    return files;
}

std::vector<int> ExistingFrames(const std::string &pattern, const FrameSet &set) {
    std::vector<int> present;
    const std::size_t slash = pattern.rfind('/');
    // The folder keeps its trailing slash, so it can be compared with the expanded name's prefix
    // and joined to directory entries; without a slash the current directory is read.
    const std::string folder = slash == std::string::npos ? std::string(".") : pattern.substr(0, slash + 1);
    // The pattern lies in the file's own name when expanding it leaves the folder untouched:
    // "out/####.png" keeps "out/", while "shot_##/a.png" becomes "shot_00/a.png", and then each
    // frame's file is looked at one by one.
    const bool in_name = slash == std::string::npos || ExpandFramePattern(pattern, 0).compare(0, slash + 1, folder) == 0;
    if (!in_name) {
        for (std::int64_t i = 0; i < set.count(); ++i) {
            struct stat st;
            const int frame = set.at(i);
            if (::stat(ExpandFramePattern(pattern, frame).c_str(), &st) == 0) present.push_back(frame);
        }
        return present;
    }
    std::vector<int> named;
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (const dirent *e = ::readdir(dir)) {
            // Entries are matched against the pattern as written, with the folder put back in
            // front when the pattern has one; names that are no expansion give -1 and are dropped,
            // and an unreadable folder leaves no frames present.
            const int frame = FrameOfName(pattern, slash == std::string::npos ? e->d_name : folder + e->d_name);
            if (frame >= 0) named.push_back(frame);
        }
        ::closedir(dir);
    }
    std::sort(named.begin(), named.end());
    // Names and runs are both in increasing order, so the result is too. For a run 1-9x2 and names
    // {2, 3, 5, 10}, the search starts at 2: 2 is off the step, 3 and 5 are kept, and 10 ends the
    // run.
    for (const FrameRun &r : set.runs)
        for (auto it = std::lower_bound(named.begin(), named.end(), r.first); it != named.end() && *it <= r.last; ++it)
            if ((*it - r.first) % r.step == 0) present.push_back(*it);
    return present;
}

std::vector<FrameRun> FramesMissing(const FrameSet &set, const std::vector<int> &present) {
    std::vector<FrameRun> missing;
    // One cursor through `present` serves every run, because both are in increasing order and each
    // run starts after the one before ends.
    auto it = present.begin();
    for (const FrameRun &r : set.runs) {
        int from = r.first;  // the next frame of the run not yet accounted for
        for (; it != present.end() && *it <= r.last; ++it) {
            // A gap ends one step short of the present frame that closes it, which is on the step
            // since present frames belong to the run. Run 1-9x2 with {3, 5}: 1-1 is missing, 5
            // closes an empty gap, and 7-9x2 is added after the loop.
            if (*it > from) missing.push_back({from, *it - r.step, r.step});
            from = *it + r.step;
        }
        if (std::int64_t(from) <= r.last) missing.push_back({from, r.last, r.step});
    }
    return missing;
}

bool OutputComplete(const std::string &path, std::string *why) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    // The cheap checks come first, so only a file that exists and has bytes is decoded.
    if (st.st_size == 0) {
        *why = "it is empty";
        return false;
    }
    try {
        // Read back whole: a header that reads is not enough, the file may end before its pixels do.
        LoadPicture(path);
    } catch (const std::exception &e) {
        *why = std::string("it cannot be read back (") + e.what() + ")";
        return false;
    }
    return true;
}

bool FrameShapes(const RenderJob &job, int frame, std::vector<PictureShape> *shapes) {
    // Cleared first; on a false return the shapes read so far remain.
    shapes->clear();
    std::vector<std::string> paths;
    // The input, when there is one, comes first, then the depth map, then the texture;
    // EstimateFrame names the frame by the first shape's size.
    if (!job.input.empty()) paths.push_back(FramePath(job, job.input, frame));
    paths.push_back(FramePath(job, job.depth, frame));
    if (!job.texture.empty()) paths.push_back(FramePath(job, job.texture, frame));
    for (const std::string &p : paths) {
        PictureShape s;
        // Standard input is read once, by the reader: its size is not known before.
        if (p == kStandardStream || !ProbePicture(p, &s)) return false;
        shapes->push_back(s);
    }
    return true;
}

std::string FrameLabel(const RenderJob &job, int frame) {
    return job.sequence ? "frame " + std::to_string(frame) + ": " : std::string();
}

bool EstimateFrame(const RenderJob &job, int frame, FileFormat format, const MemoryAvailable &memory,
                   std::uint64_t *bytes, std::string *refusal) {
    std::vector<PictureShape> shapes;
    // Returning true with *bytes untouched leaves the failure to the reader, which then fails on
    // this frame with its own message.
    if (!FrameShapes(job, frame, &shapes)) return true;  // unreadable: the reader says why
    // A project depth set by the job wins. With 0, the deepest source decides, and never less than
    // 8: sources of 8 and 16 bits give 16. The output's stored bits follow the requested output
    // depth, or this one when none is asked for.
    int bits = job.project_bits;
    for (const PictureShape &s : shapes)
        if (job.project_bits == 0) bits = std::max(bits, s.bits);
    bits = std::max(bits, 8);
    *bytes = EstimateFrameBytes(shapes, bits, BitsStoredBy(format, job.out_bits ? job.out_bits : bits),
                                job.downsample);
    // The refusal gives the first shape's size, which is the input's when there is one.
    if (*bytes <= memory.bytes) return true;
    *refusal = (job.sequence ? "frame " + std::to_string(frame) + " (" : std::string("the picture (")) +
               std::to_string(shapes.front().width) + "x" + std::to_string(shapes.front().height) + ", " +
               std::to_string(bits) + "-bit project) needs about " + FormatBytes(*bytes) +
               " of memory, and " + FormatBytes(memory.bytes) + " is available (" + memory.limit + ")";
    return false;
}

namespace {

// Standard input can be read only once: the picture it gives (and the depth map's warning) is kept for every
// frame of a sequence, whichever frame's thread reads it first. A failure is kept too, so that every frame
// reports it rather than finding the stream used up.
LoadedPicture readStandardInputOnce(const std::function<LoadedPicture(std::string *)> &read, std::string *warning) {
    // The state is static, one slot for the whole process, so every source read from standard
    // input, in any frame, gets the picture first read. The lock is held through the read, so
    // other threads wait for it instead of reading too.
    static std::mutex mu;
    static bool read_already = false;
    static LoadedPicture kept;
    static std::string kept_warning, kept_error;
    std::lock_guard<std::mutex> lock(mu);
    if (!read_already) {
        read_already = true;
        try {
            kept = read(&kept_warning);
        } catch (const ImageError &e) {
            kept_error = e.what();
        }
    }
    // A kept failure is thrown again as ImageError, with the first read's message.
    if (!kept_error.empty()) throw ImageError(kept_error);
    if (warning != nullptr) *warning = kept_warning;
    return kept;
}

LoadedPicture readSource(const std::string &path, const std::function<LoadedPicture(std::string *)> &read,
                         std::string *warning = nullptr) {
    // Files are read on every call; only standard input goes through the kept slot.
    if (path == kStandardStream) return readStandardInputOnce(read, warning);
    return read(warning);
}

}  // namespace

FramePictures ReadFrame(const RenderJob &job, int frame) {
    FramePictures p;
    const std::string depth = FramePath(job, job.depth, frame);
    // The lambdas hold references to this function's locals, which readSource uses before it
    // returns; only the depth map's warning is kept, and those of the input and texture are
    // dropped.
    p.depth = readSource(depth, [&](std::string *w) { return LoadDepthMap(depth, job.depth_reading, w); },
                         &p.depth_warning);
    if (!job.input.empty()) {
        const std::string input = FramePath(job, job.input, frame);
        p.input = readSource(input, [&](std::string *) { return LoadPicture(input); });
        p.has_input = true;
    }
    if (!job.texture.empty()) {
        const std::string texture = FramePath(job, job.texture, frame);
        p.texture = readSource(texture, [&](std::string *) { return LoadPicture(texture); });
        p.has_texture = true;
    }
    return p;
}

}  // namespace vbcli
