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
    enum Event { request, closed };
    struct Step {
        Clock::duration advance;
        Event event;
        int trims;
        const char* why;
    } steps[] = {
        {0ms, request, 1, "the first idle moment trims"},
        {10ms, request, 1, "too soon after the last trim"},
        {500ms, request, 1, "still within the interval"},
        {500ms, request, 2, "a second after the first trim"},
        {10ms, closed, 3, "the last connection closing has its own interval"},
        {10ms, closed, 3, "connections closing again soon after"},
        {10ms, request, 3, "a request end counts every kind of trim"},
        {1s, closed, 4, "connections closing a second later"},
        {10ms, request, 4, "the connection trim counts for requests too"},
        {5s, request, 5, "a request after a quiet spell"},
    };
    Harness h;
    for (const auto& step : steps) {
        h.now += step.advance;
        if (step.event == request)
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

TEST(IdleTrim, MomentsDuringATrimArePassedOverAndFailuresStayInside) {
    Clock::time_point now{};
    int calls = 0;
    std::optional<IdleTrim> idle;
    idle.emplace(
        [&] {
            ++calls;
            // Connections closing while the trim runs find one running.
            idle->connections_closed();
            throw std::runtime_error("out of luck");
        },
        [&] { return now; });
    idle->answer_sent();  // the failure does not reach the transport
    EXPECT_EQ(calls, 1);
    now += 2s;
    idle->answer_sent();  // and the next trim runs as usual
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace fitloom::http
