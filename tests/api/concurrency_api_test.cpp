// Requests that wait on a slow outside service never hold up the others:
// 64 analyses whose gateway takes 2 seconds each, and a 65th, fast request.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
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
    control.script(json{{"path", "/v1/chat/completions"},
                        {"times", -1},
                        {"delay_ms", 2000},
                        {"reply", "soft light, white studio"}});

    std::vector<std::future<int>> slow;
    auto started = Clock::now();
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::async(std::launch::async, [&server] {
            auto client = server.client();
            auto r = client.Post("/api/composition/analyze",
                                 R"({"image_url": "https://pictures.example/look.jpg"})",
                                 "application/json");
            return r ? r->status : 0;
        }));
    }
    // Give the 64 calls time to reach the gateway, where each waits 2 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    auto before = Clock::now();
    auto fast = c.Get("/api/settings");
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->status, 200);
    EXPECT_LT(took.count(), 100) << "the fast request waited behind the slow ones";
    // The slow ones were all still waiting while the fast one was answered.
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1900)) << "measured too late";
    for (auto& f : slow)
        EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    for (auto& f : slow) EXPECT_EQ(f.get(), 200);
}

}  // namespace
