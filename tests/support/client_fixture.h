// The shared frame of the service-client tests: one set of fake services for
// the test program, a temporary folder with a log file per test, and the
// error a call raised, as text.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "fakes_control.h"
#include "net/errors.h"
#include "platform/logging.h"
#include "test_support.h"

namespace testing_support {

class ServiceClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fakes_ = std::make_unique<FakeServices>(); }
    static void TearDownTestSuite() { fakes_.reset(); }

    void SetUp() override {
        fitloom::logging::setup(dir_.path() / "test.log", spdlog::level::info);
        control().reset();
    }

    static FakesControl control() { return FakesControl(*fakes_); }
    static const FakeServices& fakes() { return *fakes_; }

    inline static std::unique_ptr<FakeServices> fakes_;
    TempDir dir_;
};

// "service: <message>", "config: <message>" or "no error".
inline std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const fitloom::ServiceError& e) {
        return std::string("service: ") + e.what();
    } catch (const fitloom::ConfigError& e) {
        return std::string("config: ") + e.what();
    }
    return "no error";
}

}  // namespace testing_support
