#include "platform/single_instance.h"

#include <string>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "fixtures/temp_device_root.h"

namespace {

class SingleInstanceTest : public TempDeviceRoot {};

TEST_F(SingleInstanceTest, SecondClaimAsksTheHolderToShowItself) {
    // Scoped to this test's own folder, so parallel runs never meet.
    const std::string name = platform::ScopedInstanceName("tolvane", root_);
    platform::SingleInstance first;
    ASSERT_EQ(first.Acquire(name), platform::SingleInstance::Result::Acquired);
    ASSERT_GE(first.ShowRequestDescriptor(), 0);
    EXPECT_FALSE(first.TakeShowRequest());

    platform::SingleInstance second;
    EXPECT_EQ(second.Acquire(name), platform::SingleInstance::Result::AlreadyRunning);
    EXPECT_EQ(second.ShowRequestDescriptor(), -1);
    EXPECT_EQ(second.HolderProcessId(), getpid());  // the holder is named to the user
    EXPECT_EQ(first.HolderProcessId(), 0);

    struct pollfd wait = {first.ShowRequestDescriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 30000), 1);
    EXPECT_TRUE(first.TakeShowRequest());
    EXPECT_FALSE(first.TakeShowRequest());  // consumed

    // Another name is free; the name itself is free again once released.
    platform::SingleInstance other;
    EXPECT_EQ(other.Acquire(name + "-other"), platform::SingleInstance::Result::Acquired);
    first.Release();
    EXPECT_EQ(first.ShowRequestDescriptor(), -1);
    EXPECT_EQ(second.Acquire(name), platform::SingleInstance::Result::Acquired);
    EXPECT_EQ(second.HolderProcessId(), 0);
}

TEST_F(SingleInstanceTest, ScopedNameIsStableForEverySpellingOfTheFolder) {
    MakeFolder("a");
    MakeFolder("b");
    ASSERT_EQ(symlink(Host("a").c_str(), Host("link").c_str()), 0);
    const std::string a = platform::ScopedInstanceName("tolvane", Host("a"));
    EXPECT_EQ(platform::ScopedInstanceName("tolvane", Host("a") + "/"), a);
    EXPECT_EQ(platform::ScopedInstanceName("tolvane", Host("b") + "/../a"), a);
    EXPECT_EQ(platform::ScopedInstanceName("tolvane", Host("link")), a);
    EXPECT_NE(platform::ScopedInstanceName("tolvane", Host("b")), a);
    EXPECT_NE(platform::ScopedInstanceName("tarnic", Host("a")), a);
    // FNV-1a 64 of "/", worked out by hand: the same text in every run and every build.
    EXPECT_EQ(platform::ScopedInstanceName("tolvane", "/"), "tolvane@af63a24c860189fe");
}

}  // namespace
