// Signal handling of the renderer: a signal that ends the program first removes the named files it was writing.
//
// Signals that were ignored when the program started (nohup's SIGHUP, a farm manager's SIGPIPE or SIGUSR1) stay
// ignored: the caller asked for that. The others, whose default action ends the process, get a handler that
// unlinks the unfinished files and then lets the signal end the process as it would have. Outputs written as
// unnamed files (output_file.cpp) need none of this; SIGKILL and the out-of-memory killer, which nothing can
// catch, leave named temporary files that the next run writing the same output removes.
#include "cli/pictures/signals.h"

#include "cli/pictures/picture.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <signal.h>
#include <unistd.h>

namespace vbcli {
namespace {

// A fixed table of plain character arrays, because a handler may only call async-signal-safe functions
// (unlink) and read lock-free flags. Every member has a constant initial value, so that the table (1 MiB) is
// zero pages the program never touches until it names a file, not a constructor run at start that touches all.
struct PendingSlot {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holds a path
    char path[4096]{};
};
constexpr int kSlots = 256;
PendingSlot g_pending[kSlots];

const int kTerminating[] = {SIGINT, SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,
                            SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

void removeUnfinishedOnSignal(int sig) {
    const int saved = errno;
    for (PendingSlot &slot : g_pending)
        if (slot.state.load() == 2) ::unlink(slot.path);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    errno = saved;
    // Blocked while its handler runs, the signal arrives again on return and takes its default action.
    ::raise(sig);
}

}  // namespace

int RegisterUnfinished(const std::string &path) {
    if (path.size() >= sizeof g_pending[0].path) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        if (g_pending[i].state.compare_exchange_strong(expected, 1)) {
            std::memcpy(g_pending[i].path, path.c_str(), path.size() + 1);
            g_pending[i].state.store(2);
            return i;
        }
    }
    return -1;
}

void ReleaseUnfinished(int slot) {
    if (slot >= 0 && slot < kSlots) g_pending[slot].state.store(0);
}

const int *TerminatingSignals(int *count) {
    *count = int(sizeof kTerminating / sizeof kTerminating[0]);
    return kTerminating;
}

void RemoveUnfinishedFilesOnInterrupt() {
    for (int sig : kTerminating) {
        struct sigaction old;
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction act;
        std::memset(&act, 0, sizeof act);
        act.sa_handler = removeUnfinishedOnSignal;
        sigemptyset(&act.sa_mask);
        ::sigaction(sig, &act, nullptr);
    }
}

}  // namespace vbcli
