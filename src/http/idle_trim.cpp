/*
 * Runs a trim callback when the server falls idle, on the thread that reported the moment. Both
 * kinds of report meet in fell_idle, which decides under the mutex but calls trim_ outside it, so
 * other threads need not wait for a running trim.
 */
#include "http/idle_trim.h"

#include <utility>

namespace fitloom::http {

IdleTrim::IdleTrim(std::function<void()> trim, std::function<Clock::time_point()> clock)
    : trim_(std::move(trim)), clock_(std::move(clock)) {}

IdleTrim::Request::Request(IdleTrim& owner) : owner_(owner) {
    owner_.in_flight_.fetch_add(1, std::memory_order_relaxed);
}

IdleTrim::Request::~Request() {
    owner_.in_flight_.fetch_sub(1, std::memory_order_release);
}

void IdleTrim::answer_sent() {
    if (in_flight_.load(std::memory_order_acquire) == 0) fell_idle(Moment::answer_sent);
}

void IdleTrim::connections_closed() {
    fell_idle(Moment::connections_closed);
}

bool IdleTrim::due(Moment moment, Clock::time_point now) const {
    // An answer is measured from the last trim of either kind, a close only from the last close
    // trim: after an answer's trim at 10.0 s, a first close at 10.2 s still trims.
    if (moment == Moment::answer_sent) return !trimmed_before_ || now - last_trim_ >= kAfterAnswers;
    return !closed_trim_before_ || now - last_closed_trim_ >= kAfterConnections;
}

void IdleTrim::mark(Moment moment, Clock::time_point now) {
    trimmed_before_ = true;
    last_trim_ = now;
    if (moment == Moment::connections_closed) {
        closed_trim_before_ = true;
        last_closed_trim_ = now;
    }
}

void IdleTrim::fell_idle(Moment moment) {
    {
        std::lock_guard lock(mutex_);
        if (in_flight_.load(std::memory_order_acquire) > 0) return;
        auto now = clock_();
        if (!due(moment, now)) return;
        if (trimming_) {
            if (moment == Moment::connections_closed) again_ = true;
            return;
        }
        trimming_ = true;
        mark(moment, now);
    }
    while (true) {
        try {
            trim_();
        } catch (...) {
            // Giving memory back is never worth failing a request for.
        }
        trims_.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(mutex_);
        // Checked under the same lock that clears trimming_, so a due close either sets again_ in
        // time for this check or finds trimming_ false and trims itself.
        if (!again_) {
            trimming_ = false;
            return;
        }
        again_ = false;
        mark(Moment::connections_closed, clock_());
    }
}

}  // namespace fitloom::http
