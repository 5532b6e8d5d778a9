#pragma once
// Long-lived threads for short jobs that must run beside the calling thread.
//
// Starting a thread per job costs little on average, but on a loaded or
// virtual machine the new thread is sometimes not running until milliseconds
// later, and a picture that takes 8 ms waits for it. Threads started here stay
// parked between jobs and are woken for the next one.
#include <functional>
#include <future>

namespace fitloom::standby_threads {

// Runs `job` on an idle standby thread, starting one when none is idle, and
// returns at once. The future becomes ready when `job` has returned; `job`
// must not throw. The threads live until the process ends. When no thread is
// idle and none can be started, throws std::system_error and `job` never runs.
std::future<void> run(std::function<void()> job);

}  // namespace fitloom::standby_threads
