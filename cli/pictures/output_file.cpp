// Outputs that appear complete or not at all: unnamed temporary files linked into place, or named ones renamed.
#include "cli/pictures/output_file.h"

#include "cli/pictures/file_paths.h"
#include "cli/pictures/picture.h"
#include "cli/pictures/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vbcli {
namespace {

namespace fs = std::filesystem;

std::atomic<unsigned> g_counter{0};

std::string hostName() {
    char name[256] = {0};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string s(name);
    for (char &c : s)
        if (c == '/' || c == '-') c = '_';
    return s;
}

const std::string &thisHost() {
    static const std::string host = hostName();
    return host;
}

// Leftovers of dead runs on this machine, per folder, found by one scan of the folder and removed as the
// outputs they belong to are written again. Names from other machines (a shared farm folder) are left alone:
// whether their process lives cannot be told from here.
class Leftovers {
public:
    void RemoveFor(const std::string &dir, const std::string &base) {
        std::lock_guard<std::mutex> lock(mu_);
        auto scanned = folders_.find(dir);
        if (scanned == folders_.end()) scanned = folders_.emplace(dir, scan(dir)).first;
        auto it = scanned->second.find(base);
        if (it == scanned->second.end()) return;
        for (const std::string &name : it->second) ::unlink((dir + "/" + name).c_str());
        scanned->second.erase(it);
    }

private:
    static std::map<std::string, std::vector<std::string>> scan(const std::string &dir) {
        std::map<std::string, std::vector<std::string>> found;
        DIR *d = ::opendir(dir.c_str());
        if (!d) return found;
        const std::string mark = ".vellumbra-" + thisHost() + "-";
        while (const dirent *e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() < mark.size() + 6 || name[0] != '.' || name.compare(name.size() - 4, 4, ".tmp") != 0)
                continue;
            const std::size_t at = name.rfind(mark);
            if (at == std::string::npos || at < 2) continue;
            // PID-N between the mark and ".tmp".
            const std::string rest = name.substr(at + mark.size(), name.size() - 4 - at - mark.size());
            char *end = nullptr;
            const long pid = std::strtol(rest.c_str(), &end, 10);
            if (pid <= 0 || *end != '-') continue;
            if (pid == long(::getpid()) || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
            found[name.substr(1, at - 1)].push_back(name);
        }
        ::closedir(d);
        return found;
    }

    std::mutex mu_;
    std::map<std::string, std::map<std::string, std::vector<std::string>>> folders_;
};

Leftovers &leftovers() {
    static Leftovers l;
    return l;
}

std::string errorText(int err) { return std::strerror(err); }

std::atomic<bool> g_replace_protected{false};

// Puts what was written to an open file on the disk. File systems that keep nothing to flush say EINVAL.
int flushToDisk(int fd) { return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS ? 0 : errno; }

// Flushes a file written by name and closed.
int flushNamed(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = flushToDisk(fd);
    ::close(fd);
    return err;
}

// Flushes a folder, so that a name just linked or renamed into it survives a crash of the machine.
int flushFolder(const std::string &dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;  // a folder that cannot be opened for reading: nothing more can be done for it
    const int err = flushToDisk(fd);
    ::close(fd);
    return err;
}

#if defined(__linux__)
// A stream's file and how far it has been written and handed to the disk.
struct QueuedFile {
    int fd;
    off64_t written, queued;
};
constexpr off64_t kQueueBytes = off64_t(1) << 20;

// Writes all of buf, or returns 0 with errno set, as the C library asks of a stream's writer.
ssize_t queuedWrite(void *cookie, const char *buf, std::size_t size) {
    auto *q = static_cast<QueuedFile *>(cookie);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(q->fd, buf + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return 0;
        }
        done += std::size_t(n);
    }
    q->written += off64_t(size);
    if (q->written - q->queued >= kQueueBytes) {
        // Starts the writing and does not wait for it; advice only, so its result does not matter: the flush before
        // the commit is what makes the file safe, and reports what went wrong.
        ::sync_file_range(q->fd, q->queued, q->written - q->queued, SYNC_FILE_RANGE_WRITE);
        q->queued = q->written;
    }
    return ssize_t(size);
}

int queuedClose(void *cookie) {
    const std::unique_ptr<QueuedFile> q(static_cast<QueuedFile *>(cookie));
    return ::close(q->fd);
}
#endif

}  // namespace

void SetReplaceWriteProtected(bool replace) { g_replace_protected = replace; }

bool IsStreamTarget(const std::string &target) {
    struct stat st;
    if (target == kStandardStream) return true;
    if (::stat(target.c_str(), &st) != 0) return false;  // nothing there yet, or a dangling link: a new file
    if (S_ISREG(st.st_mode)) return false;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return true;
    const char *what = S_ISDIR(st.st_mode) ? "a folder" : S_ISBLK(st.st_mode) ? "a block device" :
                       S_ISSOCK(st.st_mode) ? "a socket" : "not a regular file";
    throw ImageError("cannot write '" + target + "': it is " + what + ", which a picture cannot replace");
}

std::string WriteProtection(const std::string &target) {
    struct stat st;
    if (g_replace_protected || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    // No write bit at all counts even for a user whom the system lets write anything, as for rm and cp.
    const bool denied = ::access(target.c_str(), W_OK) != 0 && errno == EACCES;
    if (!denied && (st.st_mode & 0222) != 0) return "";
    return "'" + target + "' is write-protected and is not replaced (render --force replaces it)";
}

std::string OutputFile::TemporaryName(const std::string &target) {
    const fs::path p(target);
    return (p.parent_path() / ("." + p.filename().string() + ".vellumbra-" + thisHost() + "-" +
                               std::to_string(::getpid()) + "-" + std::to_string(g_counter++) + ".tmp"))
        .string();
}

OutputFile::OutputFile(const std::string &target, bool allow_unnamed) : target_(target) {
    resolved_ = ResolveOutputPath(target);
    const fs::path p(resolved_);
    const std::string dir = p.parent_path().string();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) throw ImageError("cannot write '" + target + "': cannot create the folder '" + dir + "': " + ec.message());
    }
    leftovers().RemoveFor(dir, p.filename().string());
#if defined(O_TMPFILE)
    if (allow_unnamed) {
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            path_ = "/proc/self/fd/" + std::to_string(fd_);
            struct stat st;
            if (::stat(path_.c_str(), &st) == 0) return;
            ::close(fd_);  // no /proc to reach the file through: a named one serves
            fd_ = -1;
        }
    }
#else
    (void)allow_unnamed;
#endif
    path_ = TemporaryName(resolved_);
    slot_ = RegisterUnfinished(path_);
}

std::FILE *OutputFile::OpenStream() const {
#if defined(__linux__)
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::unique_ptr<QueuedFile> q(new (std::nothrow) QueuedFile{fd, 0, 0});
    std::FILE *f = q ? ::fopencookie(q.get(), "w", cookie_io_functions_t{nullptr, queuedWrite, nullptr, queuedClose}) : nullptr;
    if (!f) {
        const int err = q ? errno : ENOMEM;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    q.release();  // the stream's to close
    return f;
#else
    return std::fopen(path_.c_str(), "wb");
#endif
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && fd_ < 0) ::unlink(path_.c_str());
    ReleaseUnfinished(slot_);
}

void OutputFile::Commit(bool replace) {
    auto fail = [&](int err) { throw ImageError("cannot write '" + target_ + "': " + errorText(err)); };
    auto exists = [&] { return ImageError("cannot write '" + target_ + "': the file exists (not replaced)"); };
    // A replaced file keeps its permissions; a new one gets the usual 0666 less the umask.
    const std::string refusal = WriteProtection(target_);
    if (!refusal.empty()) throw ImageError(refusal);
    // The content reaches the disk before the name does, so that a crash never leaves a cut file under it.
    if (const int err = fd_ >= 0 ? flushToDisk(fd_) : flushNamed(path_)) fail(err);
    const std::string dir = fs::path(resolved_).parent_path().string();
    struct stat old;
    const bool had = ::stat(resolved_.c_str(), &old) == 0;
    if (had) {
        const int r = fd_ >= 0 ? ::fchmod(fd_, old.st_mode & 07777) : ::chmod(path_.c_str(), old.st_mode & 07777);
        if (r != 0) fail(errno);
    }
    if (fd_ >= 0) {
        // Linked straight to the name when it is free; otherwise linked to a hidden name first (complete by now,
        // and removed by the next run should this one die before the rename) and renamed over the old file.
        if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, resolved_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            committed_ = true;
            if (const int err = flushFolder(dir)) fail(err);
            return;
        }
        if (errno != EEXIST) fail(errno);
        if (!replace) throw exists();
        const std::string named = TemporaryName(resolved_);
        const int slot = RegisterUnfinished(named);
        if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const int err = errno;
            ReleaseUnfinished(slot);
            fail(err);
        }
        if (::rename(named.c_str(), resolved_.c_str()) != 0) {
            const int err = errno;
            ::unlink(named.c_str());
            ReleaseUnfinished(slot);
            fail(err);
        }
        ReleaseUnfinished(slot);
        committed_ = true;
        if (const int err = flushFolder(dir)) fail(err);
        return;
    }
    if (replace) {
        if (::rename(path_.c_str(), resolved_.c_str()) != 0) fail(errno);
    } else {
        // link() refuses an existing name, so a file that appeared since the check is not replaced either.
        if (::link(path_.c_str(), resolved_.c_str()) != 0) {
            if (errno == EEXIST) throw exists();
            fail(errno);
        }
        ::unlink(path_.c_str());
    }
    committed_ = true;
    if (const int err = flushFolder(dir)) fail(err);
}

}  // namespace vbcli
