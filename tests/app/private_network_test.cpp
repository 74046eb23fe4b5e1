// Every service these tests start lives in a network namespace of the test's own, with only a
// loopback interface: whatever the service sends on its own (the firmware server's name lookup at
// start-up, a discovery search) cannot leave the machine, and the simulated devices on 127.0.0.0/8
// are reached as before. Without root there are no namespaces; the tests then run where they are.

#include <net/if.h>

#include <string>

#include <gtest/gtest.h>

#include "netbed/NetBed.h"

namespace
{

class PrivateNetworkEnvironment final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!orvik::test::NetBed::Unsupported().empty())
            return;
        orvik::test::NetBed::EnterPrivateNetwork();
    }
};

[[maybe_unused]] ::testing::Environment* const privateNetwork =
    ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment);

} // namespace

TEST(PrivateNetwork, TheTestsReachNoInterfaceButLoopback)
{
    if (const std::string reason = orvik::test::NetBed::Unsupported(); !reason.empty())
        GTEST_SKIP() << reason;
    std::string links;
    struct if_nameindex* const names = ::if_nameindex();
    ASSERT_NE(names, nullptr);
    for (const struct if_nameindex* name = names; name->if_index != 0; ++name)
        links += std::string(name->if_name) + " ";
    ::if_freenameindex(names);
    EXPECT_EQ(links, "lo ");
}
