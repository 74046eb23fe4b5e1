#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

// The built executable starts and exits cleanly with no input.
TEST(Process, StartsAndExitsWithCodeZero)
{
    const std::string command = std::string(ORVIK_BINARY_PATH) + " </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}
