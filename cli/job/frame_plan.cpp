// Planning a render's frames: their files, their sources' shapes and memory, their names in messages, their
// pictures read.
#include "cli/job/frame_plan.h"

#include <algorithm>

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

FramePictures ReadFrame(const RenderJob &job, int frame) {
    FramePictures p;
    p.depth = LoadDepthMap(ExpandFramePattern(job.depth, frame), job.depth_reading, &p.depth_warning);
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

}  // namespace vbcli
