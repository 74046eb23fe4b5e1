#include "service/runtime/Errors.h"

#include <gtest/gtest.h>

namespace
{

using namespace orvik::runtime;

TEST(Errors, CarryTheirUserFacingTextAndTheirFamily)
{
    const MissingParamError missing("mac");
    EXPECT_STREQ(missing.what(), "Missing required param: mac");
    EXPECT_EQ(missing.ParamName(), "mac");
    EXPECT_NE(dynamic_cast<const ArgumentError*>(&missing), nullptr);

    const TimeoutError timeout;
    EXPECT_STREQ(timeout.what(), "The operation has timed out.");
    EXPECT_NE(dynamic_cast<const OperationCanceledError*>(&timeout), nullptr);

    const OperationCanceledError canceled;
    EXPECT_STREQ(canceled.what(), "The operation was canceled.");
    EXPECT_NE(dynamic_cast<const OrvikError*>(&canceled), nullptr);

    EXPECT_STREQ(ArgumentError("bad value").what(), "bad value");
}

} // namespace
