#include "http/idle_trim.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fitloom::http {
namespace {

using namespace std::chrono_literals;
using Clock = IdleTrim::Clock;

// An IdleTrim on a clock that the test moves by hand.
struct Harness {
    Clock::time_point now{};
    int trims = 0;
    IdleTrim idle{[this] { ++trims; }, [this] { return now; }};

    void request() {
        { IdleTrim::Request r(idle); }
        idle.answer_sent();
    }
};

TEST(IdleTrim, TrimsWhenTheServerFallsIdleAtMostOncePerInterval) {
    // Each step: move the clock, then one event; the trims counted so far.
    enum Event { answer, closed };
    struct Step {
        Clock::duration advance;
        Event event;
        int trims;
        const char* why;
    } steps[] = {
        {0ms, answer, 1, "the first idle moment trims"},
        {10ms, answer, 1, "too soon after the last trim"},
        {4s, answer, 1, "still within five seconds"},
        {1s, answer, 2, "five seconds after the first trim"},
        {10ms, closed, 3, "the last connection closing has its own interval"},
        {10ms, closed, 3, "connections closing again soon after"},
        {10ms, answer, 3, "an answer counts every kind of trim"},
        {1s, closed, 4, "connections closing a second later"},
        {4s, answer, 4, "the connection trim counts for answers too"},
        {1s, answer, 5, "five seconds after it"},
    };
    Harness h;
    for (const auto& step : steps) {
        h.now += step.advance;
        if (step.event == answer)
            h.request();
        else
            h.idle.connections_closed();
        EXPECT_EQ(h.trims, step.trims) << step.why;
    }
    EXPECT_EQ(h.idle.trim_count(), 5u);
}

TEST(IdleTrim, NothingIsTrimmedWhileARequestIsInFlight) {
    Harness h;
    auto first = std::make_unique<IdleTrim::Request>(h.idle);
    h.request();  // a second request whose answer goes out while the first runs
    EXPECT_EQ(h.trims, 0);
    h.idle.connections_closed();  // a connection without requests closed meanwhile
    EXPECT_EQ(h.trims, 0);
    first.reset();
    EXPECT_EQ(h.trims, 0) << "the trim waits for the answer";
    h.idle.answer_sent();
    EXPECT_EQ(h.trims, 1);
}

// A trim whose callback lets connections close while it runs.
struct ClosingDuringTrim {
    Clock::time_point now{};
    int calls = 0;
    std::optional<IdleTrim> idle;
    explicit ClosingDuringTrim(bool fail) {
        idle.emplace(
            [this, fail] {
                if (++calls == 1) idle->connections_closed();
                if (fail) throw std::runtime_error("out of luck");
            },
            [this] { return now; });
    }
};

TEST(IdleTrim, TheLastConnectionClosingDuringATrimMakesItGoAgain) {
    ClosingDuringTrim during_answer_trim(true);
    during_answer_trim.idle->answer_sent();  // failures do not reach the transport
    EXPECT_EQ(during_answer_trim.calls, 2);
    during_answer_trim.now += 6s;
    during_answer_trim.idle->answer_sent();  // and later trims run as usual
    EXPECT_EQ(during_answer_trim.calls, 3);

    // A closing that is not due yet (a connection trim has just begun) is passed over.
    ClosingDuringTrim during_closed_trim(false);
    during_closed_trim.idle->connections_closed();
    EXPECT_EQ(during_closed_trim.calls, 1);
}

}  // namespace
}  // namespace fitloom::http
