#include "pictures/standby_threads.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace fitloom::standby_threads {
namespace {

struct Job {
    std::uint64_t id = 0;
    std::function<void()> work;
    std::promise<void> done;
};

struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::uint64_t last_id = 0;
    int idle = 0;  // threads free to take a job, counted before they report one done
};

// Never destroyed: parked threads still wait on it while the process exits.
// A child made by fork() has none of the threads, so it starts a pool of its
// own (the parent's may even be locked at that moment).
Pool* current = nullptr;

void start_afresh_in_child() {
    current = new Pool;
}

Pool& pool() {
    static std::once_flag once;
    std::call_once(once, [] {
        current = new Pool;
        pthread_atfork(nullptr, nullptr, &start_afresh_in_child);
    });
    return *current;
}

void serve(Pool& p) {
    std::unique_lock lock(p.mutex);
    ++p.idle;
    for (;;) {
        p.wake.wait(lock, [&] { return !p.jobs.empty(); });
        --p.idle;
        Job job = std::move(p.jobs.front());
        p.jobs.pop_front();
        lock.unlock();
        job.work();
        lock.lock();
        // Free again before the caller learns that its job is done, so that
        // a caller that comes straight back finds this thread waiting.
        ++p.idle;
        job.done.set_value();
    }
}

}  // namespace

std::future<void> run(std::function<void()> work) {
    Pool& p = pool();
    Job job{0, std::move(work), {}};
    std::future<void> done = job.done.get_future();
    bool start = false;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(p.mutex);
        id = job.id = ++p.last_id;
        p.jobs.push_back(std::move(job));
        // Every job beyond the free threads gets a thread of its own.
        start = static_cast<int>(p.jobs.size()) > p.idle;
    }
    if (!start) {
        p.wake.notify_one();
        return done;
    }
    try {
        std::thread(serve, std::ref(p)).detach();
    } catch (...) {
        // No thread for it: take the job back, since what it refers to goes
        // with the caller's frame. A thread freed meanwhile may have taken it
        // already; then it runs there as usual.
        std::lock_guard lock(p.mutex);
        auto queued =
            std::find_if(p.jobs.begin(), p.jobs.end(), [&](const Job& j) { return j.id == id; });
        if (queued != p.jobs.end()) {
            p.jobs.erase(queued);
            throw;
        }
    }
    return done;
}

}  // namespace fitloom::standby_threads
