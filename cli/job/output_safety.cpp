// Output-against-source checks of a render: one pass over every frame's files with a table by name and by identity.
#include "cli/job/output_safety.h"

#include "cli/job/render_job.h"
#include "cli/pictures/file_paths.h"
#include "cli/pictures/output_file.h"
#include "cli/pictures/picture.h"

#include <unordered_map>

#include <sys/stat.h>
#include <unistd.h>

namespace vbcli {
namespace {

struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity &o) const { return dev == o.dev && ino == o.ino; }
};
struct IdentityHash {
    std::size_t operator()(const Identity &i) const { return std::hash<unsigned long long>()(i.ino) ^ (std::size_t(i.dev) << 1); }
};

// The identity of a regular file, by name or, for standard input, of what it was opened on. Pipes and devices
// have none that counts: a picture is streamed to them, never put in place over them.
bool identityOf(const std::string &path, Identity *id) {
    struct stat st;
    if ((path == kStandardStream ? ::fstat(STDIN_FILENO, &st) : ::stat(path.c_str(), &st)) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

// Who holds a name: a source of a frame or a frame's output.
struct Holder {
    int frame;
    const FrameFiles::Source *source;  // null: the frame's output
    const std::string *path;
};

std::string describeHolder(const Holder &h, bool sequence) {
    if (h.source) {
        std::string what = sequence ? "frame " + std::to_string(h.frame) + "'s " + h.source->role : "the " + h.source->role;
        return "the source '" + *h.path + "' (" + what + ")";
    }
    return sequence ? "frame " + std::to_string(h.frame) + "'s output '" + *h.path + "'" : "the output '" + *h.path + "'";
}

}  // namespace

void CheckOutputsSpareSources(const std::vector<FrameFiles> &frames, bool sequence) {
    std::unordered_map<std::string, Holder> byName;
    std::unordered_map<Identity, Holder, IdentityHash> byIdentity;
    // Sources first, so that every output meets every source whatever the order of the frames.
    for (const FrameFiles &f : frames)
        for (const FrameFiles::Source &s : f.sources) {
            Holder h{f.frame, &s, &s.path};
            // Standard input has no name, but may be a file redirected in (< s.png): its identity counts.
            if (s.path != kStandardStream) byName.emplace(CanonicalPath(s.path), h);
            Identity id;
            if (identityOf(s.path, &id)) byIdentity.emplace(id, h);
        }
    auto clash = [&](const Holder &out, const Holder &other) {
        const std::string mine = describeHolder(out, sequence);
        if (other.source) throw CliError(2, mine + " would overwrite " + describeHolder(other, sequence));
        throw CliError(2, mine + " and " + describeHolder(other, sequence) + " are the same file");
    };
    for (const FrameFiles &f : frames) {
        // Standard output is no file that could stand for a source.
        if (!f.writes || f.output == kStandardStream) continue;
        Holder h{f.frame, nullptr, &f.output};
        try {
            IsStreamTarget(f.output);  // refuses a folder, a block device or a socket
        } catch (const ImageError &e) {
            throw CliError(2, e.what());
        }
        const std::string protection = WriteProtection(f.output);
        if (!protection.empty()) throw CliError(2, protection);
        const std::string name = ResolveOutputPath(f.output);
        auto named = byName.emplace(name, h);
        if (!named.second) clash(h, named.first->second);
        Identity id;
        if (identityOf(f.output, &id)) {
            auto same = byIdentity.emplace(id, h);
            if (!same.second) clash(h, same.first->second);
        }
    }
}

}  // namespace vbcli
