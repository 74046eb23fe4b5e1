// Each fault mode of the simulated devices does what it says, seen from curl or a raw socket.
#include "sim/DeviceSimulator.h"
#include "simulator/SimTestSupport.h"

#include <gtest/gtest.h>

namespace orvik::sim::test
{
namespace
{

class FaultModeTest : public ::testing::Test
{
protected:
    SimulatedDevice& Device(const std::string& profile = "kr-726")
    {
        return simulator_.Add(DeviceOptions(profile, {0}));
    }

    DeviceSimulator simulator_;
};

struct StatusCase
{
    unsigned Status;
    std::string Reason;
};

void PrintTo(const StatusCase& value, std::ostream* out)
{
    *out << value.Status;
}

class FaultStatusTest : public FaultModeTest, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(FaultStatusTest, AnyStatusCodeIsSentWithItsReasonAndTheWriteIsNotCarriedOut)
{
    auto& device = Device();
    device.Faults().Set("/dev.cgi", faults::Status(GetParam().Status));

    const auto reply = Curl(device.Url("/dev.cgi?devname=Changed"));
    ASSERT_EQ(reply.ExitCode(), 0) << reply.Process.Stderr;
    EXPECT_EQ(reply.Status, GetParam().Status);
    EXPECT_NE(reply.Process.Stdout.find(std::to_string(GetParam().Status) + " " + GetParam().Reason + "\r\n"),
              std::string::npos)
        << reply.Process.Stdout;
    EXPECT_EQ(device.Model().Setting("devname"), "KR-726 Pump Station");
}

INSTANTIATE_TEST_SUITE_P(Statuses, FaultStatusTest,
                         ::testing::Values(StatusCase{201, "Created"}, StatusCase{204, "No Content"},
                                           StatusCase{401, "Unauthorized"}, StatusCase{403, "Forbidden"},
                                           StatusCase{429, "Too Many Requests"},
                                           StatusCase{500, "Internal Server Error"},
                                           StatusCase{503, "Service Unavailable"},
                                           StatusCase{599, "Network Connect Timeout Error"},
                                           StatusCase{799, "Unknown Status"}),
                         [](const auto& info) { return "status_" + std::to_string(info.param.Status); });

TEST_F(FaultModeTest, AStatusCanCarryItsOwnReasonPhraseOrNone)
{
    auto& device = Device();
    device.Faults().Set("/restart.cgi", faults::Status(500, ""));
    device.Faults().Set("/upg.cgi", faults::Status(200, "Fine Indeed"));

    EXPECT_NE(Curl(device.Url("/restart.cgi?restart=1")).Process.Stdout.find("HTTP/1.1 500 \r\n"),
              std::string::npos);
    EXPECT_NE(Curl(device.Url("/upg.cgi?upg=1")).Process.Stdout.find("HTTP/1.1 200 Fine Indeed\r\n"),
              std::string::npos);
}

TEST_F(FaultModeTest, ARefusalCarriesTheDevicesDetailsAsAnXmlDocument)
{
    auto& device = Device();
    device.Faults().Set("/upg.cgi", faults::DeviceError("  Upgrade locked by <admin> & co  "));

    const auto reply = Curl(device.Url("/upg.cgi?upg=1"));
    EXPECT_EQ(reply.Status, 503u);
    EXPECT_EQ(reply.Header("Content-Type"), "text/xml");
    EXPECT_TRUE(reply.Body.starts_with("<?xml"));
    EXPECT_TRUE(IsWellFormedXml(reply.Body));
    EXPECT_EQ(ElementText(reply.Body, "details"), "  Upgrade locked by <admin> & co  ");
    EXPECT_TRUE(device.Model().Snapshot().UpgradeModeRequests.empty());
}

TEST_F(FaultModeTest, ARefusalCarriesTheDevicesDetailsInAStatusLineAttribute)
{
    auto& device = Device();
    device.Faults().Set("/upg.cgi", faults::DeviceError("Busy", ErrorDetailsForm::StatusInfo));

    const auto reply = Curl(device.Url("/upg.cgi?upg=1"));
    EXPECT_EQ(reply.Status, 503u);
    EXPECT_EQ(reply.Header("Content-Type"), "text/html");
    const auto marker = reply.Body.find("StatusInfo=\"");
    ASSERT_NE(marker, std::string::npos) << reply.Body;
    const auto start = marker + 12;
    const std::string value = reply.Body.substr(start, reply.Body.find('"', start) - start);
    std::vector<std::string> fields;
    for (std::size_t from = 0;;)
    {
        const auto semicolon = value.find(';', from);
        fields.push_back(value.substr(from, semicolon - from));
        if (semicolon == std::string::npos)
            break;
        from = semicolon + 1;
    }
    ASSERT_GE(fields.size(), 6u) << value;
    EXPECT_EQ(fields[5], "Busy");
}

TEST_F(FaultModeTest, ADelayHoldsBackTheHeadersAndTheWriteStillHappens)
{
    auto& device = Device();
    device.Faults().Set("/dev.cgi", faults::DelayHeaders(300ms));

    const auto out = RunCurl({"-o", "/dev/null", "-w", "%{http_code} %{time_starttransfer}", "--max-time",
                              "10", device.Url("/dev.cgi?loc=Late")});
    ASSERT_EQ(out.ExitCode, 0) << out.Stderr;
    const auto space = out.Stdout.find(' ');
    EXPECT_EQ(out.Stdout.substr(0, space), "200");
    EXPECT_GE(std::stod(out.Stdout.substr(space + 1)), 0.3) << out.Stdout;
    EXPECT_EQ(device.Model().Setting("loc"), "Late");
}

TEST_F(FaultModeTest, AClientThatGivesUpDuringADelayGetsNoHeaders)
{
    auto& device = Device();
    device.Faults().Set("/devinfo.xml", faults::DelayHeaders(30s));

    const auto reply = Curl(device.Url("/devinfo.xml"), {}, 300ms);
    EXPECT_EQ(reply.ExitCode(), CurlTimedOut);
    EXPECT_EQ(reply.Process.Stdout, "");
}

TEST_F(FaultModeTest, AStalledBodySendsTheHeadersAndHalfTheBodyThenNothing)
{
    auto& device = Device();
    const std::string page = Curl(device.Url("/devinfo.xml")).Body;
    device.Faults().Set("/devinfo.xml", faults::StallBody());

    const auto reply = Curl(device.Url("/devinfo.xml"), {}, 500ms);
    EXPECT_EQ(reply.ExitCode(), CurlTimedOut);
    EXPECT_EQ(reply.Status, 200u);
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(page.size()));
    EXPECT_EQ(reply.Body, page.substr(0, page.size() / 2));
}

TEST_F(FaultModeTest, ADeviceThatNeverAnswersHoldsTheRequestUntilTheClientLeaves)
{
    auto& device = Device();
    device.Faults().Set("/dev.cgi", faults::NeverAnswer());

    const auto reply = Curl(device.Url("/dev.cgi?devname=Never"), {}, 300ms);
    EXPECT_EQ(reply.ExitCode(), CurlTimedOut);
    EXPECT_EQ(reply.Process.Stdout, "");
    EXPECT_EQ(device.Requests().Targets(), std::vector<std::string>{"/dev.cgi?devname=Never"});
    EXPECT_EQ(device.Model().Setting("devname"), "KR-726 Pump Station");
    EXPECT_TRUE(device.InFlight().WaitForAtMost(0, 5s)) << "the held request ends with its connection";
}

TEST_F(FaultModeTest, AResetEndsTheConnectionWithoutAnAnswer)
{
    auto& device = Device();
    device.Faults().Set("/devinfo.xml", faults::Reset());

    const auto reply = Curl(device.Url("/devinfo.xml"));
    EXPECT_EQ(reply.ExitCode(), CurlRecvError) << reply.Process.Stderr;
    EXPECT_NE(reply.Process.Stderr.find("reset"), std::string::npos) << reply.Process.Stderr;

    RawConnection connection(device.Address(), device.Port());
    connection.SendGet("/devinfo.xml");
    EXPECT_EQ(connection.WaitForEnd(), RawConnection::End::Reset);
    EXPECT_EQ(connection.Received(), "");
}

TEST_F(FaultModeTest, AnHtmlPageComesInsteadOfTheXmlPage)
{
    auto& device = Device();
    device.Faults().Set("/devinfo.xml", faults::Html());

    const auto reply = Curl(device.Url("/devinfo.xml"));
    EXPECT_EQ(reply.Status, 200u);
    EXPECT_EQ(reply.Header("Content-Type"), "text/html");
    EXPECT_TRUE(reply.Body.starts_with("<!DOCTYPE html>")) << reply.Body;
    EXPECT_FALSE(IsWellFormedXml(reply.Body));
}

TEST_F(FaultModeTest, BrokenXmlIsThePageCutOffInTheMiddle)
{
    auto& device = Device();
    const std::string page = Curl(device.Url("/description.xml")).Body;
    device.Faults().Set("/description.xml", faults::BrokenXml());

    const auto reply = Curl(device.Url("/description.xml"));
    EXPECT_EQ(reply.Status, 200u);
    EXPECT_EQ(reply.Header("Content-Type"), "text/xml");
    EXPECT_EQ(reply.Body, page.substr(0, page.size() / 2));
    EXPECT_FALSE(IsWellFormedXml(reply.Body));
}

TEST_F(FaultModeTest, ADeclaredLatin1CharsetReencodesThePageAndNamesItTwice)
{
    auto& device = Device();
    device.Model().Update(
        [](DeviceState& state)
        {
            state.Settings.Set("devname", "Pumpenhaus S\xC3\xBC"
                                          "d");
        });
    device.Faults().Set("/devinfo.xml", faults::Charset("ISO-8859-1"));

    const auto reply = Curl(device.Url("/devinfo.xml"));
    EXPECT_EQ(reply.Header("Content-Type"), "text/xml; charset=ISO-8859-1");
    EXPECT_TRUE(reply.Body.starts_with("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"))
        << reply.Body.substr(0, 60);
    EXPECT_NE(reply.Body.find("Pumpenhaus S\xFC"
                              "d"),
              std::string::npos);
    EXPECT_EQ(reply.Body.find("\xC3\xBC"), std::string::npos);
    // xmllint follows the declaration and gives the name back in UTF-8.
    EXPECT_EQ(ElementText(reply.Body, "devname"), "Pumpenhaus S\xC3\xBC"
                                                  "d");
}

TEST_F(FaultModeTest, ADeclaredCharsetOtherThanLatin1OnlyChangesTheLabel)
{
    auto& device = Device();
    const std::string page = Curl(device.Url("/devinfo.xml")).Body;
    device.Faults().Set("/devinfo.xml", faults::Charset("UTF-8"));

    const auto reply = Curl(device.Url("/devinfo.xml"));
    EXPECT_EQ(reply.Header("Content-Type"), "text/xml; charset=UTF-8");
    EXPECT_EQ(reply.Body, page);
}

TEST_F(FaultModeTest, ASetCookieIsSentBackByACookieKeepingClient)
{
    auto& device = Device();
    device.Faults().Set("/description.xml", faults::SetCookie("SESSIONID=abc123; Path=/"));

    const auto out = RunCurl({"-c", "/dev/null", "-o", "/dev/null", "-o", "/dev/null", "--max-time", "5",
                              device.Url("/description.xml"), device.Url("/devinfo.xml")});
    ASSERT_EQ(out.ExitCode, 0) << out.Stderr;
    const auto requests = device.Requests().All();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Cookie"), std::nullopt);
    EXPECT_EQ(requests[1].Header("Cookie"), "SESSIONID=abc123");
}

TEST_F(FaultModeTest, ARedirectSendsTheClientElsewhereWithoutCarryingOutTheRequest)
{
    auto& device = Device();
    device.Faults().Set("/dev.cgi", faults::Redirect("/login.htm"));
    device.Faults().Set("/devinfo.xml", faults::Redirect(device.Url("/description.xml"), 301));

    const auto moved = Curl(device.Url("/dev.cgi?devname=x"));
    EXPECT_EQ(moved.Status, 302u);
    EXPECT_EQ(moved.Header("Location"), "/login.htm");
    EXPECT_EQ(device.Model().Setting("devname"), "KR-726 Pump Station");

    device.Requests().Clear();
    const auto followed = Curl(device.Url("/devinfo.xml"), {"-L"});
    EXPECT_EQ(followed.Status, 301u) << "the first response's status line";
    EXPECT_EQ(device.Requests().Targets(), (std::vector<std::string>{"/devinfo.xml", "/description.xml"}));
    EXPECT_NE(followed.Process.Stdout.find("<modelNumber>KR-726</modelNumber>"), std::string::npos);
}

TEST_F(FaultModeTest, ConnectionCloseMakesTheClientConnectAgain)
{
    auto& device = Device();
    const auto fetchTwice = [&]
    {
        device.Requests().Clear();
        const auto out = RunCurl({"-o", "/dev/null", "-o", "/dev/null", "--max-time", "5",
                                  device.Url("/description.xml"), device.Url("/description.xml")});
        EXPECT_EQ(out.ExitCode, 0) << out.Stderr;
        const auto requests = device.Requests().All();
        EXPECT_EQ(requests.size(), 2u);
        return requests.size() == 2 && requests[0].ConnectionId != requests[1].ConnectionId;
    };
    EXPECT_FALSE(fetchTwice()) << "kept alive without the fault";

    device.Faults().Set("/description.xml", faults::CloseConnection());
    EXPECT_TRUE(fetchTwice());
    EXPECT_EQ(Curl(device.Url("/description.xml")).Header("Connection"), "close");
}

TEST_F(FaultModeTest, ClosingIdleConnectionsLeavesABusyOneToFinish)
{
    auto& device = Device();
    device.Faults().Set("/devinfo.xml", faults::DelayHeaders(400ms));

    RawConnection idle(device.Address(), device.Port());
    idle.SendGet("/description.xml");
    ASSERT_TRUE(idle.ReadResponse());
    ASSERT_TRUE(device.InFlight().WaitForAtMost(0, 5s));
    RawConnection busy(device.Address(), device.Port());
    busy.SendGet("/devinfo.xml");
    ASSERT_TRUE(device.InFlight().WaitForAtLeast(1, 5s));

    device.CloseIdleConnections();
    EXPECT_EQ(idle.WaitForEnd(), RawConnection::End::Closed);
    const auto answer = busy.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200u);
}

TEST_F(FaultModeTest, AnIdleTimeoutClosesAKeptAliveConnection)
{
    auto& device = Device();
    device.SetIdleTimeout(100ms);

    RawConnection connection(device.Address(), device.Port());
    connection.SendGet("/description.xml");
    const auto answer = connection.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->keep_alive());
    EXPECT_EQ(connection.WaitForEnd(), RawConnection::End::Closed);
}

TEST_F(FaultModeTest, AFaultForEveryPathAppliesWhereAPathHasNoneOfItsOwn)
{
    auto& device = Device();
    device.Faults().Set(std::string(FaultTable::AnyPath), faults::Status(500));
    device.Faults().Set("/devinfo.xml", faults::Status(404));

    EXPECT_EQ(Curl(device.Url("/description.xml")).Status, 500u);
    EXPECT_EQ(Curl(device.Url("/devinfo.xml")).Status, 404u);
    device.Faults().ClearAll();
    EXPECT_EQ(Curl(device.Url("/description.xml")).Status, 200u);
}

TEST_F(FaultModeTest, AFaultForACountOfRequestsLapsesAfterThem)
{
    auto& device = Device();
    device.Faults().Set("/description.xml", faults::Status(503).Times(2));

    EXPECT_EQ(Curl(device.Url("/description.xml")).Status, 503u);
    EXPECT_EQ(Curl(device.Url("/description.xml")).Status, 503u);
    EXPECT_EQ(Curl(device.Url("/description.xml")).Status, 200u);
}

TEST_F(FaultModeTest, FaultsCombine)
{
    auto& device = Device();
    device.Faults().Set("/devinfo.xml",
                        faults::Html().Delayed(200ms).Closing().WithHeader("X-Device", "sim"));

    const auto out =
        RunCurl({"-i", "-w", "\n%{time_starttransfer}", "--max-time", "5", device.Url("/devinfo.xml")});
    ASSERT_EQ(out.ExitCode, 0) << out.Stderr;
    EXPECT_NE(out.Stdout.find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(out.Stdout.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(out.Stdout.find("X-Device: sim\r\n"), std::string::npos);
    EXPECT_GE(std::stod(out.Stdout.substr(out.Stdout.rfind('\n') + 1)), 0.2);
}

} // namespace
} // namespace orvik::sim::test
