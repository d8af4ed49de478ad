// Following a file name to where it leads: symbolic links of the last component, then the existing folders.
#include "cli/pictures/file_paths.h"

#include <climits>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace vbcli {

namespace fs = std::filesystem;

std::string CanonicalPath(const std::string &path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    // If the path cannot be made absolute, it is returned exactly as given.
    if (ec) return path;
    fs::path canon = fs::weakly_canonical(abs, ec);
    // When weakly_canonical fails, the absolute path is only tidied lexically, with no links
    // followed.
    return ec ? abs.lexically_normal().string() : canon.string();
}

std::string ResolveOutputPath(const std::string &path) {
    std::string current = path;
    // Stops at 40 hops, so a cycle of links cannot loop forever.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        // A missing file or a non-link ends the walk.
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        char target[PATH_MAX];
        ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
        if (n <= 0) break;
        target[n] = '\0';
        fs::path next(target);
        // A relative target is taken from the link's folder: "out/a.png" pointing to "b.png" gives
        // "out/b.png".
        if (next.is_relative()) next = fs::path(current).parent_path() / next;
        current = next.string();
    }
    return CanonicalPath(current);
}

}  // namespace vbcli
