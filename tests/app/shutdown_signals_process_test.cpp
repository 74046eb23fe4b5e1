// The service binary told to stop by a signal: the same orderly shutdown as the end of input, and a
// second signal that does not wait for it.

#include "support/ServiceProcess.h"
#include "support/TestNames.h"
#include "support/WebSocketTestClient.h"

#include <csignal>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

using orvik::test::ServiceProcess;
using orvik::test::WebSocketTestClient;

const std::string Ping = R"({"jsonrpc":"2.0","id":1,"method":"system.ping"})";
const std::string Pong = R"({"jsonrpc":"2.0","id":1,"result":{"pong":true}})";

struct SignalCase
{
    const char* name;
    int signal;
};

void PrintTo(const SignalCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class ShutdownSignals : public ::testing::TestWithParam<SignalCase>
{
};

TEST_P(ShutdownSignals, CloseEveryClientAndExitWithZero)
{
    ServiceProcess service;
    const std::optional<int> port = service.ReadPortNotice();
    ASSERT_TRUE(port.has_value());
    WebSocketTestClient client;
    ASSERT_EQ(client.Connect(static_cast<std::uint16_t>(*port)), 101);
    ASSERT_TRUE(service.Write(Ping + "\n"));
    ASSERT_EQ(service.ReadStdoutLine(), Pong);

    ASSERT_EQ(::kill(service.Pid(), GetParam().signal), 0);
    EXPECT_FALSE(client.Read());
    EXPECT_EQ(client.CloseCode(), 1000);
    EXPECT_EQ(client.CloseReason(), "Server shutting down");
    const auto status = service.WaitForExit();
    ASSERT_TRUE(status.has_value()) << "the service did not exit";
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
    EXPECT_EQ(status->code, 0) << service.ReadStderrToEnd().value_or("");
    EXPECT_EQ(service.ReadStdoutToEnd(), "");
}

INSTANTIATE_TEST_SUITE_P(Process, ShutdownSignals,
                         ::testing::Values(SignalCase{"Terminate", SIGTERM}, SignalCase{"Interrupt", SIGINT},
                                           SignalCase{"HangUp", SIGHUP}),
                         orvik::test::NameMember{});

// A client that never answers the close holds the orderly shutdown for the close bound; a second
// signal meanwhile ends the process without waiting, with the code a shell gives a signal's end.
TEST(ShutdownSignalsTwice, SecondSignalDuringTheShutdownEndsTheProcessAtOnce)
{
    ServiceProcess service;
    const std::optional<int> port = service.ReadPortNotice();
    ASSERT_TRUE(port.has_value());
    WebSocketTestClient deaf; // never reads, so never answers the close
    ASSERT_EQ(deaf.Connect(static_cast<std::uint16_t>(*port)), 101);
    WebSocketTestClient polite;
    ASSERT_EQ(polite.Connect(static_cast<std::uint16_t>(*port)), 101);

    ASSERT_EQ(::kill(service.Pid(), SIGTERM), 0);
    EXPECT_FALSE(polite.Read());
    EXPECT_EQ(polite.CloseCode(), 1000); // the orderly shutdown is under way
    ASSERT_EQ(::kill(service.Pid(), SIGINT), 0);
    const auto status = service.WaitForExit();
    ASSERT_TRUE(status.has_value()) << "the service did not exit";
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
    EXPECT_EQ(status->code, 128 + SIGINT);
}

} // namespace
