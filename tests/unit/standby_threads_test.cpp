// Jobs on the long-lived threads beside the caller.
#include "utils/standby_threads.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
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

}  // namespace
