// The process-wide pool of helper threads behind SpreadIterations: one queue of spreads, helpers that join a
// spread until it has as many as it asked for, and iterations handed out one at a time from a shared counter.
#include "host/thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vbhost {

namespace {

// One SpreadIterations call: lives on its caller's stack until every helper that joined it has left.
struct Spread {
    const std::function<PF_Err(int, A_long)> *body = nullptr;
    A_long iterations = 0;
    std::atomic<A_long> next{0};
    std::atomic<PF_Err> err{PF_Err_NONE};
    int helpers_wanted = 0;  // the rest guarded by the pool's lock
    int helpers_joined = 0;
    int helpers_active = 0;
};

// Takes iterations from the spread's counter until none is left; an error ends the handing out for everyone.
void Work(Spread &spread, int thread_index) {
    for (;;) {
        const A_long i = spread.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= spread.iterations) return;
        const PF_Err err = (*spread.body)(thread_index, i);
        if (err != PF_Err_NONE) {
            PF_Err none = PF_Err_NONE;
            spread.err.compare_exchange_strong(none, err);
            spread.next.store(spread.iterations, std::memory_order_relaxed);
        }
    }
}

class Pool {
public:
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        work_cv_.notify_all();
        for (std::thread &t : helpers_) t.join();
    }

    PF_Err Run(int threads, A_long iterations, const std::function<PF_Err(int, A_long)> &body) {
        Spread spread;
        spread.body = &body;
        spread.iterations = iterations;
        spread.helpers_wanted = threads - 1;
        if (spread.helpers_wanted > 0 && iterations > 1) {
            std::lock_guard<std::mutex> lock(mu_);
            while (int(helpers_.size()) < spread.helpers_wanted) helpers_.emplace_back([this] { Loop(); });
            queue_.push_back(&spread);
            work_cv_.notify_all();
        }
        Work(spread, 0);
        std::unique_lock<std::mutex> lock(mu_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (*it == &spread) {
                queue_.erase(it);
                break;
            }
        }
        done_cv_.wait(lock, [&] { return spread.helpers_active == 0; });
        return spread.err.load();
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, nothing left to help with
            Spread *spread = queue_.front();
            const int index = ++spread->helpers_joined;
            if (spread->helpers_joined >= spread->helpers_wanted) queue_.pop_front();
            ++spread->helpers_active;
            lock.unlock();
            Work(*spread, index);
            lock.lock();
            if (--spread->helpers_active == 0) done_cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::deque<Spread *> queue_;
    std::vector<std::thread> helpers_;
    bool stopping_ = false;
};

Pool &ThePool() {
    static Pool pool;
    return pool;
}

}  // namespace

PF_Err SpreadIterations(int threads, A_long iterations, const std::function<PF_Err(int, A_long)> &body) {
    if (iterations <= 0) return PF_Err_NONE;
    if (threads < 1) threads = 1;
    if (threads > kMaxSpreadThreads) threads = kMaxSpreadThreads;
    return ThePool().Run(threads, iterations, body);
}

}  // namespace vbhost
