// Claims of outputs by flock on a file beside them.
#include "cli/job/output_claim.h"

#include "cli/job/render_job.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vbcli {

std::string ClaimPath(const std::string &output) {
    const std::size_t slash = output.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    return output.substr(0, name) + "." + output.substr(name) + ".claim";
}

OutputClaim::OutputClaim(OutputClaim &&other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OutputClaim &OutputClaim::operator=(OutputClaim &&other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

bool OutputClaim::Take(const std::string &output) {
    Release();
    const std::string path = ClaimPath(output);
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            throw CliError(2, "cannot claim '" + output + "': cannot create '" + path + "': " + std::strerror(errno));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) return false;
            throw CliError(2, "cannot claim '" + output + "': cannot lock '" + path + "': " + std::strerror(err));
        }
        // The holder before us removes the file as it lets go: a lock on a file no longer at that name claims
        // nothing, so try again with the file that is there now.
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            fd_ = fd;
            path_ = path;
            return true;
        }
        ::close(fd);
    }
}

void OutputClaim::Release() {
    if (fd_ < 0) return;
    // Removed while still locked, so that no other process locks the name in between and finds it gone.
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

}  // namespace vbcli
