// The built vellumbra run as a subprocess for the command-line tests: its arguments, its standard input, limits
// and signals, and what came back (exit code or signal, both streams, peak memory).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cli_runner {

struct RunResult {
    int code = -1;     // the exit code, or 128 + the signal that ended it
    int signal = 0;    // the signal that ended it, or 0
    long max_rss_kb = 0;
    std::string out, err;
};

struct RunOptions {
    std::string stdin_path;          // standard input from this file instead of the test's
    long file_size_limit = -1;       // writes past this many bytes fail with EFBIG, as on a full disk with ENOSPC
    std::function<void()> in_child;  // runs in the child before exec (e.g. to ignore a signal)
    int interrupt_after_ms = -1;     // SIGINT after this long
    int signal = 0;                  // sent once `when` says so (or after a minute)
    std::function<bool()> when;      // polled every 5 ms while the program runs
};

inline std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string Describe(const RunResult &r) {
    return "exit " + std::to_string(r.code) + (r.signal ? " signal " + std::to_string(r.signal) : "") +
           "\nstdout: " + r.out + "\nstderr: " + r.err;
}

// Runs the program at `program` with the arguments, its streams captured in files outside any folder a test
// lists, and waits for it.
inline RunResult RunCli(const char *program, const std::vector<std::string> &args, const RunOptions &opt = {}) {
    char out_path[] = "/tmp/vellumbra-run-out-XXXXXX", err_path[] = "/tmp/vellumbra-run-err-XXXXXX";
    const int o = ::mkstemp(out_path), e = ::mkstemp(err_path);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(o, 1);
        ::dup2(e, 2);
        if (!opt.stdin_path.empty()) ::dup2(::open(opt.stdin_path.c_str(), O_RDONLY), 0);
        if (opt.file_size_limit >= 0) {
            struct rlimit limit{rlim_t(opt.file_size_limit), rlim_t(opt.file_size_limit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::signal(SIGXFSZ, SIG_IGN);
        }
        if (opt.in_child) opt.in_child();
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program, argv.data());
        std::_Exit(127);
    }
    ::close(o);
    ::close(e);
    int status = 0;
    struct rusage usage = {};
    if (opt.interrupt_after_ms >= 0) {
        ::usleep(useconds_t(opt.interrupt_after_ms) * 1000);
        ::kill(pid, SIGINT);
    }
    if (opt.signal) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool sent = false;
        while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
            if (!sent && ((opt.when && opt.when()) || std::chrono::steady_clock::now() > deadline)) {
                ::kill(pid, opt.signal);
                sent = true;
            }
            ::usleep(5000);
        }
    } else {
        ::wait4(pid, &status, 0, &usage);
    }
    RunResult r;
    r.max_rss_kb = usage.ru_maxrss;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.out = Slurp(out_path);
    r.err = Slurp(err_path);
    ::unlink(out_path);
    ::unlink(err_path);
    return r;
}

// A fresh folder under the system's temporary one for a test's files, removed with all it holds at the end.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string &prefix) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + tmpl);
        dir_ = tmpl;
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    const std::filesystem::path &dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

}  // namespace cli_runner
