// Jobs on the long-lived threads beside the caller.
#include "pictures/standby_threads.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace st = fitloom::standby_threads;
using namespace std::chrono_literals;

// Jobs that each wait for all the others only finish when each has a thread
// of its own; sharing one would hang until the time-out below.
TEST(StandbyThreads, JobsInFlightTogetherEachGetAThread) {
    constexpr int kJobs = 6;
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    std::vector<std::future<void>> done;
    std::vector<bool> met(kJobs, false);
    for (int round = 0; round < 3; ++round) {
        arrived = 0;
        done.clear();
        for (int i = 0; i < kJobs; ++i) {
            done.push_back(st::run([&, i] {
                std::unique_lock lock(mutex);
                ++arrived;
                changed.notify_all();
                met[i] = changed.wait_for(lock, 10s, [&] { return arrived == kJobs; });
            }));
        }
        for (auto& d : done) ASSERT_EQ(d.wait_for(20s), std::future_status::ready);
        for (int i = 0; i < kJobs; ++i) EXPECT_TRUE(met[i]) << "round " << round << " job " << i;
    }
}

// One job after another reuses the parked threads instead of starting more.
// (Thread ids may be reused by the system, so each thread counts its jobs.)
TEST(StandbyThreads, BackToBackJobsReuseParkedThreads) {
    int first_on_their_thread = 0;
    for (int i = 0; i < 200; ++i) {
        int jobs_here = 0;
        bool beside = false;
        st::run([&] {
            thread_local int count = 0;
            jobs_here = ++count;
            beside = true;
        }).wait();
        ASSERT_TRUE(beside);
        if (jobs_here == 1) ++first_on_their_thread;
    }
    // Only the threads already parked (the tests before start some) and
    // perhaps one more; a thread per job would make it 200.
    EXPECT_LE(first_on_their_thread, 10);
}

// A child process made by fork() has none of the parent's threads; its jobs
// still run.
TEST(StandbyThreads, RunInAForkedChild) {
    st::run([] {}).wait();  // the parent has parked threads now
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ran = false;
        auto done = st::run([&] { ran = true; });
        _exit(done.wait_for(10s) == std::future_status::ready && ran ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// When the system refuses a new thread, the caller hears of it and the job is
// gone: it refers to the caller's frame, so a thread freed later must not run
// it. The child lowers its address-space limit so that no new thread stack
// fits, then occupies threads (stacks the parent's threads left behind are
// reused first) until one is refused.
TEST(StandbyThreads, AJobWithoutAThreadIsTakenBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
    st::run([] {}).wait();  // the parent has parked threads, so the child has their stacks
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit old{};
        getrlimit(RLIMIT_AS, &old);
        rlimit tight = old;
        tight.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (4u << 20);
        if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(10);

        constexpr int kMost = 200;
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        static std::atomic<bool> ran[kMost];
        std::vector<std::future<void>> busy;
        int refused = -1;
        for (int i = 0; i < kMost && refused < 0; ++i) {
            try {
                // Each job that gets a thread keeps it.
                busy.push_back(st::run([&, i] {
                    ran[i] = true;
                    std::unique_lock lock(mutex);
                    opened.wait(lock, [&] { return open; });
                }));
            } catch (const std::system_error&) {
                refused = i;
            }
        }
        if (setrlimit(RLIMIT_AS, &old) != 0) _exit(11);
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
        if (refused < 0) _exit(12);
        for (auto& b : busy) {
            if (b.wait_for(10s) != std::future_status::ready) _exit(13);
        }
        // Every thread is parked now; a job left in the queue would be the
        // next one taken.
        for (int i = 0; i < 2; ++i) {
            if (st::run([] {}).wait_for(10s) != std::future_status::ready) _exit(13);
        }
        _exit(ran[refused] ? 14 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: limit not set, 12: never refused, "
                                         "13: jobs did not finish, 14: a refused job ran";
#endif
}

}  // namespace
