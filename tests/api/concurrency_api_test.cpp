// Requests that wait on a slow outside service never hold up the others:
// 64 analyses whose gateway takes 15 seconds each, and a 65th, fast request.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "fakes_control.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

TEST(Concurrency, SixtyFourHangingOutboundCallsNeverDelayAFastRequest) {
    FakeServices fakes;
    FakesControl control(fakes);
    ServerProcess server;
    auto c = server.client();
    json settings = {{"openrouter_api_key", "sk-or-test-concurrency"},
                     {"openrouter_model", "vision/test"},
                     {"openrouter_base_url", fakes.origin() + "/v1"}};
    auto saved = c.Put("/api/settings", settings.dump(), "application/json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200);
    // The gateway holds every analysis this long. A fast request that queued
    // behind them would wait for the first of them to be answered. Long
    // enough that none is answered while the last are still arriving: under
    // the sanitizers on a loaded machine, the 64 took more than 4 s to arrive.
    constexpr auto kGatewayDelay = std::chrono::milliseconds(15000);
    control.script(json{{"path", "/v1/chat/completions"},
                        {"times", -1},
                        {"delay_ms", kGatewayDelay.count()},
                        {"reply", "soft light, white studio"}});

    std::vector<std::future<int>> slow;
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::async(std::launch::async, [&server] {
            auto client = server.client();
            auto r = client.Post("/api/composition/analyze",
                                 R"({"image_url": "https://pictures.example/look.jpg"})",
                                 "application/json");
            return r ? r->status : 0;
        }));
    }
    // Every analysis has reached the gateway, where each now waits.
    const auto waiting_from = Clock::now();
    std::size_t arrived = 0;
    while (arrived < 64 && Clock::now() - waiting_from < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        arrived = control.requests("/v1/chat/completions").size();
    }
    ASSERT_EQ(arrived, 64u) << "the analyses did not all reach the gateway";

    const auto before = Clock::now();
    auto fast = c.Get("/api/settings");
    const auto took = Clock::now() - before;
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->status, 200);
    // Answered while all 64 were still held at the gateway: it waited for
    // none of them. The time is only a coarse guard, loose enough for a busy
    // machine that stalls for a moment.
    for (auto& f : slow)
        EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "a slow analysis was answered before the fast request";
    EXPECT_LT(took, kGatewayDelay / 2) << "the fast request waited behind the slow ones";

    for (auto& f : slow) EXPECT_EQ(f.get(), 200);
}

}  // namespace
