// Planning a render's frames: their files, their sources' shapes and memory, their names in messages, their
// pictures read.
#include "cli/job/frame_plan.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include <sys/stat.h>

namespace vbcli {

std::vector<FrameFiles> PlanFrameFiles(const RenderJob &job, const std::vector<int> &frames) {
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

bool FrameShapes(const RenderJob &job, int frame, std::vector<PictureShape> *shapes) {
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

std::string FrameList(const std::vector<int> &frames) {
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

std::string FrameLabel(const RenderJob &job, int frame) {
    return job.sequence ? "frame " + std::to_string(frame) + ": " : std::string();
}

bool EstimateFrame(const RenderJob &job, int frame, FileFormat format, const MemoryAvailable &memory,
                   std::uint64_t *bytes, std::string *refusal) {
    std::vector<PictureShape> shapes;
    if (!FrameShapes(job, frame, &shapes)) return true;  // unreadable: the reader says why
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
}

namespace {

// Standard input can be read only once: the picture it gives (and the depth map's warning) is kept for every
// frame of a sequence, whichever frame's thread reads it first. A failure is kept too, so that every frame
// reports it rather than finding the stream used up.
LoadedPicture readStandardInputOnce(const std::function<LoadedPicture(std::string *)> &read, std::string *warning) {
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
    if (!kept_error.empty()) throw ImageError(kept_error);
    if (warning != nullptr) *warning = kept_warning;
    return kept;
}

LoadedPicture readSource(const std::string &path, const std::function<LoadedPicture(std::string *)> &read,
                         std::string *warning = nullptr) {
    if (path == kStandardStream) return readStandardInputOnce(read, warning);
    return read(warning);
}

}  // namespace

FramePictures ReadFrame(const RenderJob &job, int frame) {
    FramePictures p;
    const std::string depth = ExpandFramePattern(job.depth, frame);
    p.depth = readSource(depth, [&](std::string *w) { return LoadDepthMap(depth, job.depth_reading, w); },
                         &p.depth_warning);
    if (!job.input.empty()) {
        const std::string input = ExpandFramePattern(job.input, frame);
        p.input = readSource(input, [&](std::string *) { return LoadPicture(input); });
        p.has_input = true;
    }
    if (!job.texture.empty()) {
        const std::string texture = ExpandFramePattern(job.texture, frame);
        p.texture = readSource(texture, [&](std::string *) { return LoadPicture(texture); });
        p.has_texture = true;
    }
    return p;
}

}  // namespace vbcli
