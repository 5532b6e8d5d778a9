/*
 * Checks that InstanceLock::take gives a lock file to one holder at a time, with an empty result
 * while it is held and an exception when the file cannot be opened.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <optional>
#include <system_error>

#include "test_support.h"

namespace fitloom::platform {
namespace {

TEST(InstanceLockTest, OneHolderAtATimeAndFreeAgainOnceLetGo) {
    testing_support::TempDir dir;
    auto file = dir.path() / "window.lock";
    {
        auto first = InstanceLock::take(file);
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(InstanceLock::take(file).has_value()) << "a second holder got the lock";
        // Moving the lock keeps it held.
        std::optional<InstanceLock> moved(std::move(*first));
        // This destroys the moved-from lock, which must release nothing: `moved` holds the file
        // until the block ends.
        first.reset();
        EXPECT_FALSE(InstanceLock::take(file).has_value());
    }
    EXPECT_TRUE(InstanceLock::take(file).has_value()) << "the lock stayed after its holder went";
    EXPECT_THROW(InstanceLock::take(dir.path() / "missing" / "window.lock"), std::system_error);
}

}  // namespace
}  // namespace fitloom::platform
