// The "template." methods bound into a method table and driven through the JSON-RPC dispatcher,
// against simulated devices on 127.x addresses: which pages each family costs, the registry's
// say in family and port count, the failures with their codes, and the parameter readers.
#include "templates/rpc/TemplateHandler.h"

#include "access/comms/CgiCommandClient.h"
#include "access/comms/ConfigPortDetector.h"
#include "access/comms/XmlEndpointClient.h"
#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "records/models/QuorvexDevice.h"
#include "service/jsonrpc/IRpcTransport.h"
#include "service/jsonrpc/JsonRpcDispatcher.h"
#include "service/jsonrpc/RpcBinder.h"
#include "sim/DeviceSimulator.h"
#include "sim/LoopbackAddress.h"
#include "support/CapturingLogSink.h"
#include "support/DiscoveryFakes.h"
#include "support/RecordingNetworkProvider.h"
#include "support/RuntimeTest.h"
#include "support/TestNames.h"
#include "templates/TemplateFixtures.h"
#include "support/ScriptedTransport.h"

#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::templates
{
namespace
{

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

using test::ScriptedTransport;

DateTimeOffset HandlerNow()
{
    return fixtures::FixedNow();
}

class TemplateHandlerTest : public orvik::test::RuntimeTest
{
protected:
    TemplateHandlerTest()
    {
        loggers_.SetSink(sink_);
        service::RpcBinder binder(methods_);
        handler_.Register(binder);
    }

    // The response line the dispatcher writes for one request with id 7.
    std::string Call(const std::string& method, const std::string& params)
    {
        std::string line = R"({"jsonrpc":"2.0","id":7,"method":")" + method + "\"";
        if (!params.empty())
            line += ",\"params\":" + params;
        line += "}";
        ScriptedTransport transport(line);
        service::JsonRpcDispatcher dispatcher(methods_, transport, loggers_);
        Run(dispatcher.RunAsync({}));
        EXPECT_EQ(transport.Output().size(), 1u);
        return transport.Output().empty() ? "" : transport.Output().front();
    }

    boost::json::value Result(const std::string& method, const std::string& params)
    {
        const boost::json::value response = boost::json::parse(Call(method, params));
        EXPECT_TRUE(response.as_object().contains("result")) << response;
        return response.as_object().contains("result") ? response.at("result") : boost::json::value();
    }

    static std::string Ip(const sim::SimulatedDevice& device, const std::string& more = "")
    {
        return R"({"ip":")" + device.AddressText() + "\"" + more + "}";
    }

    // Registered as discovery would have it: built from its own pages.
    std::shared_ptr<records::QuorvexDevice> Register(sim::SimulatedDevice& device)
    {
        auto record = Run(manager_.GetDeviceInfoAsync(device.Address(), {}));
        EXPECT_NE(record, nullptr);
        EXPECT_TRUE(discovery_->AddPromotedDevice(record, "SSDP"));
        device.Requests().Clear();
        return record;
    }

    sim::DeviceSimulator simulator_;
    std::shared_ptr<orvik::test::CapturingLogSink> sink_ = std::make_shared<orvik::test::CapturingLogSink>();
    logging::LoggerFactory loggers_;
    std::shared_ptr<orvik::test::RecordingNetworkProvider> network_ =
        std::make_shared<orvik::test::RecordingNetworkProvider>();
    // Generous time-outs: on a loaded machine a simulated page has taken longer than 400 ms.
    std::shared_ptr<access::XmlEndpointClient> xml_ =
        std::make_shared<access::XmlEndpointClient>(network_, loggers_, 2s);
    std::shared_ptr<access::CgiCommandClient> cgi_ =
        std::make_shared<access::CgiCommandClient>(network_, loggers_, 2s);
    std::shared_ptr<access::ConfigPortDetector> detector_ = std::make_shared<access::ConfigPortDetector>(xml_, loggers_);
    std::shared_ptr<discovery::DiscoveryService> discovery_ = std::make_shared<discovery::DiscoveryService>(
        std::vector<std::shared_ptr<discovery::IDiscoveryAdapter>>{}, loggers_,
        std::make_shared<orvik::test::FakeNetworkProvider>());
    discovery::DeviceManager manager_{discovery_, discovery::DeviceAccess{xml_, cgi_, detector_}, loggers_};
    // The pushed messages as posted, each as (type, text).
    struct Pushes
    {
        void Add(std::string_view type, std::string text)
        {
            const std::lock_guard lock(mutex);
            posted.emplace_back(type, std::move(text));
        }
        std::vector<std::pair<std::string, boost::json::value>> All() const
        {
            const std::lock_guard lock(mutex);
            std::vector<std::pair<std::string, boost::json::value>> parsed;
            for (const auto& [type, text] : posted)
                parsed.emplace_back(type, boost::json::parse(text));
            return parsed;
        }
        mutable std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> posted;
    };
    Pushes pushes_;
    TemplateHandler handler_{manager_, detector_, xml_, cgi_,
                             [this](std::string_view type, std::string text) { pushes_.Add(type, std::move(text)); },
                             &HandlerNow};
    service::MethodTable methods_;
};

// ---- export: pages by family, sections by request --------------------------------------------------

struct ExportCase
{
    std::string name;
    std::string profile;
    bool registered;
    Texts pages; // after the description probe
    Texts sections; // the non-null members of the template
};

class TemplateExport : public TemplateHandlerTest, public ::testing::WithParamInterface<ExportCase>
{
};

TEST_P(TemplateExport, ReadOnlyThePagesTheFamilyNeeds)
{
    const auto& c = GetParam();
    auto& device = simulator_.Add(sim::DeviceOptions(c.profile, {80}));
    if (c.registered)
        Register(device);
    const boost::json::value exported =
        Result("template.export", Ip(device, R"(,"includeSecurity":true,"includeDeviceIdentity":true)"));
    Texts pages{"/description.xml"};
    pages.insert(pages.end(), c.pages.begin(), c.pages.end());
    EXPECT_EQ(device.Requests().Targets(), pages);
    Texts sections;
    for (const auto& [key, value] : exported.as_object())
    {
        if (!value.is_null())
            sections.emplace_back(key);
    }
    EXPECT_EQ(sections, c.sections);
    EXPECT_EQ(exported.at("createdAt").as_string(), fixtures::FixedNowText);
    // Whatever the device holds, no password leaves it.
    EXPECT_TRUE(exported.at("security").is_null() || (exported.at("security").at("adminPassword").is_null() &&
                                                      exported.at("security").at("userPassword").is_null()));
    EXPECT_EQ(boost::json::serialize(exported).find("sim-admin-pw"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TemplateExport,
    ::testing::Values(
        ExportCase{"KR module not registered", "kr-741", false, {"/devinfo.xml", "/lineinfo.xml"},
                   {"identity", "network", "device", "security", "io", "version", "family", "compatibleModels", "createdAt"}},
        ExportCase{"KR module registered", "kr-726", true, {"/devinfo.xml", "/lineinfo.xml"},
                   {"identity", "network", "device", "security", "io", "version", "family", "compatibleModels", "createdAt"}},
        ExportCase{"TL server not registered", "tl-226", false, {"/devinfo.xml", "/p1", "/p2"},
                   {"identity", "network", "device", "security", "serialPorts", "version", "family", "compatibleModels", "createdAt"}},
        ExportCase{"TL server registered", "tl-226", true, {"/devinfo.xml", "/p1", "/p2"},
                   {"identity", "network", "device", "security", "serialPorts", "version", "family", "compatibleModels", "createdAt"}},
        ExportCase{"QX controller not registered", "qx-360", false, {"/devinfo.xml"},
                   {"identity", "network", "device", "security", "version", "family", "compatibleModels", "createdAt"}},
        ExportCase{"QX controller registered", "qx-360", true, {"/devinfo.xml"},
                   {"identity", "network", "device", "security", "version", "family", "compatibleModels", "createdAt"}}),
    orvik::test::NameMember());

TEST_F(TemplateHandlerTest, ARegisteredServerWithNoSerialPortsReadsNoPortPage)
{
    auto& tl = simulator_.Add(sim::DeviceOptions("tl-226", {80}));
    const auto record = Register(tl);
    auto capabilities = record->Capabilities();
    capabilities.Serial = std::make_shared<const records::SerialCapability>(records::SerialCapability{.PortCount = 0});
    record->SetCapabilities(capabilities);

    const boost::json::value exported = Result("template.export", Ip(tl));
    EXPECT_EQ(tl.Requests().Targets(), (Texts{"/description.xml", "/devinfo.xml"}));
    EXPECT_TRUE(exported.at("serialPorts").is_null());
    EXPECT_EQ(exported.at("family"), "TL");
}

TEST_F(TemplateHandlerTest, AnUnregisteredDeviceWithAnNxModelIsReadAsKr)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-741", {80}));
    device.Model().Update([](sim::DeviceState& state) { state.Settings.Set("model", "nx-2640"); });
    const boost::json::value exported = Result("template.export", Ip(device));
    EXPECT_EQ(device.Requests().Targets(), (Texts{"/description.xml", "/devinfo.xml", "/lineinfo.xml"}));
    EXPECT_EQ(exported.at("family"), "KR");
    EXPECT_EQ(exported.at("compatibleModels"), boost::json::parse(R"(["nx-2640"])"));
}

TEST_F(TemplateHandlerTest, TheRegistryFamilyDecidesOverTheModel)
{
    auto& kr = simulator_.Add(sim::DeviceOptions("kr-726", {80}));
    const auto record = Register(kr);
    record->SetFamily(records::DeviceFamily::QX);
    const boost::json::value exported = Result("template.export", Ip(kr));
    EXPECT_EQ(kr.Requests().Targets(), (Texts{"/description.xml", "/devinfo.xml"}));
    EXPECT_EQ(exported.at("family"), "QX");
    EXPECT_TRUE(exported.at("io").is_null());
}

TEST_F(TemplateHandlerTest, SectionFlagsCountOnlyAsJsonBooleans)
{
    auto& kr = simulator_.Add(sim::DeviceOptions("kr-741", {80}));
    const boost::json::value without = Result("template.export", Ip(kr, R"(,"includeNetwork":false)"));
    EXPECT_TRUE(without.at("network").is_null());
    const boost::json::value asText =
        Result("template.export", Ip(kr, R"(,"includeNetwork":"false","includeSecurity":"true","includeDeviceIdentity":1)"));
    EXPECT_FALSE(asText.at("network").is_null());
    EXPECT_TRUE(asText.at("security").is_null());
    EXPECT_TRUE(asText.at("identity").is_null());
}

TEST_F(TemplateHandlerTest, ExportAnswersOnPort5001WhenThatIsWhereTheDeviceServes)
{
    auto& kr = simulator_.Add(sim::DeviceOptions("kr-741", {5001}));
    const boost::json::value exported = Result("template.export", Ip(kr));
    EXPECT_EQ(exported.at("family"), "KR");
    EXPECT_EQ(kr.Requests().Targets(), (Texts{"/description.xml", "/devinfo.xml", "/lineinfo.xml"}));
}

// ---- diff -------------------------------------------------------------------------------------------

TEST_F(TemplateHandlerTest, DiffListsTheNameTheDeviceWasGivenSince)
{
    auto& kr = simulator_.Add(sim::DeviceOptions("kr-741", {80}));
    const std::string exported = boost::json::serialize(Result("template.export", Ip(kr)));
    const boost::json::value before = Result("template.diff", Ip(kr, ",\"template\":" + exported));
    EXPECT_EQ(before.at("differences"), boost::json::array());
    EXPECT_FALSE(before.at("matches").as_array().empty());

    ASSERT_EQ(Run(cgi_->SetDeviceConfigAsync(kr.Address(), 80, "devname", "Pump \xc3\xa4 room", {})),
              records::CgiReturnCode::Success);
    const std::string after = Call("template.diff", Ip(kr, ",\"template\":" + exported));
    EXPECT_THAT(after, ::testing::HasSubstr(
                           R"("differences":[{"section":"device","key":"device.name","templateValue":"KR-741 Tank Levels","actualValue":"Pump \u00E4 room"}]})"));
}

TEST_F(TemplateHandlerTest, DiffComparesATemplateOfAnotherFamilyOnWhatItHolds)
{
    auto& tl = simulator_.Add(sim::DeviceOptions("tl-226", {80}));
    const boost::json::value report = Result(
        "template.diff",
        Ip(tl, R"(,"template":{"family":"KR","compatibleModels":["KR-741"],"io":{"dconAddress":1},"serialPorts":[{"index":2,"baudRate":115200,"tunneling":{"enabled":true,"isMaster":true}}]})"));
    EXPECT_EQ(boost::json::serialize(report),
              R"({"matches":[{"section":"serial.2","key":"serial.2.baudRate","templateValue":"115200","actualValue":"115200"},)"
              R"({"section":"serial.2","key":"serial.2.tunneling.enabled","templateValue":"True","actualValue":"True"},)"
              R"({"section":"serial.2","key":"serial.2.tunneling.isMaster","templateValue":"True","actualValue":"True"}],)"
              R"("differences":[{"section":"io","key":"io.dconAddress","templateValue":"1","actualValue":"0"}]})");
}

TEST_F(TemplateHandlerTest, ATemplateWithANullElementFailsBeforeAnyTraffic)
{
    auto& kr = simulator_.Add(sim::DeviceOptions("kr-741", {80}));
    EXPECT_EQ(Call("template.diff", Ip(kr, R"(,"template":{"io":{"lines":[null]}})")),
              R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Internal error: Template io.lines holds a null element"}})");
    EXPECT_EQ(Call("template.diff", Ip(kr, R"(,"template":{"serialPorts":[{"index":1},null]})")),
              R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Internal error: Template serialPorts holds a null element"}})");
    EXPECT_EQ(kr.Requests().Targets(), Texts{});
    // Validation looks at no section.
    EXPECT_EQ(Result("template.validate", R"({"template":{"version":1,"io":{"lines":[null]}}})"),
              boost::json::parse(R"({"valid":true,"errors":[]})"));
}

// ---- failures -----------------------------------------------------------------------------------------

struct HandlerFailureCase
{
    std::string name;
    std::string method;
    // "{ip}" stands for a simulated KR device's address, "{silent}" for an address nobody serves.
    std::string params;
    std::string error; // the response's "error" object
};

class TemplateFailures : public TemplateHandlerTest, public ::testing::WithParamInterface<HandlerFailureCase>
{
};

std::string Replace(std::string text, std::string_view from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST_P(TemplateFailures, AnswerTheErrorWithTheRequestsId)
{
    const auto& c = GetParam();
    auto& kr = simulator_.Add(sim::DeviceOptions("kr-741", {80}));
    kr.Faults().Set("/devinfo.xml", sim::faults::Status(500));
    const std::string silent = sim::NextLoopbackAddress().to_string();
    const std::string params = Replace(Replace(c.params, "{ip}", kr.AddressText()), "{silent}", silent);
    const std::string error = Replace(Replace(c.error, "{ip}", kr.AddressText()), "{silent}", silent);
    EXPECT_EQ(Call(c.method, params), R"({"jsonrpc":"2.0","id":7,"error":)" + error + "}");
}

constexpr std::string_view TemplateMember = R"("template":{"version":1})";

INSTANTIATE_TEST_SUITE_P(
    Table, TemplateFailures,
    ::testing::Values(
        HandlerFailureCase{"export without ip", "template.export", R"({"ip":3})",
                    R"({"code":-32603,"message":"Internal error: Missing required param: ip"})"},
        HandlerFailureCase{"diff without ip and template names ip", "template.diff", R"({})",
                    R"({"code":-32603,"message":"Internal error: Missing required param: ip"})"},
        HandlerFailureCase{"diff without template", "template.diff", R"({"ip":"{ip}"})",
                    R"({"code":-32603,"message":"Internal error: Missing required param: template"})"},
        HandlerFailureCase{"diff with a null template", "template.diff", R"({"ip":"{ip}","template":null})",
                    R"({"code":-32603,"message":"Internal error: Failed to deserialize template"})"},
        HandlerFailureCase{"diff with the template as a string", "template.diff",
                    R"({"ip":"{ip}","template":"{\"version\":1}"})", R"({"code":-32700,"message":"Parse error"})"},
        HandlerFailureCase{"diff with a member of the wrong kind", "template.diff",
                    R"({"ip":"{ip}","template":{"network":{"dhcp":"yes"}}})", R"({"code":-32700,"message":"Parse error"})"},
        HandlerFailureCase{"validate with params as an array", "template.validate", R"([{"version":1}])",
                    R"({"code":-32603,"message":"Internal error: Missing required param: template"})"},
        HandlerFailureCase{"export with a short IPv4 form", "template.export", R"({"ip":"10.1"})",
                    R"({"code":-32603,"message":"Internal error: Invalid IP address: 10.1"})"},
        HandlerFailureCase{"export with a hexadecimal IPv4 form", "template.export", R"({"ip":"0x0a.0.0.1"})",
                    R"({"code":-32603,"message":"Internal error: Invalid IP address: 0x0a.0.0.1"})"},
        HandlerFailureCase{"diff with a bad address before the template", "template.diff", R"({"ip":"dev one"})",
                    R"({"code":-32603,"message":"Internal error: Invalid IP address: dev one"})"},
        HandlerFailureCase{"export from an address nobody serves", "template.export", R"({"ip":"{silent}"})",
                    R"({"code":-32603,"message":"Internal error: Could not detect config port for {silent}"})"},
        HandlerFailureCase{"diff from an address nobody serves", "template.diff",
                    std::string(R"({"ip":"{silent}",)") + std::string(TemplateMember) + "}",
                    R"({"code":-32603,"message":"Internal error: Could not detect config port for {silent}"})"},
        HandlerFailureCase{"export of an unreadable information page", "template.export", R"({"ip":"{ip}"})",
                    R"({"code":-32603,"message":"Internal error: Could not read config for device at {ip}"})"},
        HandlerFailureCase{"diff of an unreadable information page", "template.diff",
                    std::string(R"({"ip":"{ip}",)") + std::string(TemplateMember) + "}",
                    R"({"code":-32603,"message":"Internal error: Could not read config for device at {ip}"})"},
        HandlerFailureCase{"apply without ip names ip", "template.apply", R"({})",
                    R"({"code":-32603,"message":"Internal error: Missing required param: ip"})"},
        HandlerFailureCase{"apply with dryRun as a string", "template.apply",
                    std::string(R"({"ip":"{ip}",)") + std::string(TemplateMember) + R"(,"dryRun":"true"})",
                    R"({"code":-32603,"message":"Internal error: Invalid param: dryRun must be true or false"})"},
        HandlerFailureCase{"apply with a bad static address", "template.apply",
                    R"({"ip":"{silent}","template":{"network":{"staticIp":"10.0.0.300"}}})",
                    R"({"code":-32603,"message":"Internal error: Invalid IP address in template StaticIp: 10.0.0.300"})"},
        HandlerFailureCase{"apply to an address nobody serves", "template.apply",
                    std::string(R"({"ip":"{silent}",)") + std::string(TemplateMember) + "}",
                    R"({"code":-32603,"message":"Internal error: Could not detect config port for {silent}"})"},
        HandlerFailureCase{"bulk without targets", "template.apply.bulk", std::string("{") + std::string(TemplateMember) + "}",
                    R"({"code":-32603,"message":"Internal error: Missing required param: targets"})"},
        HandlerFailureCase{"bulk with a null target", "template.apply.bulk",
                    std::string("{") + std::string(TemplateMember) + R"(,"targets":["{ip}",null]})",
                    R"({"code":-32603,"message":"Internal error: Null value in targets array"})"},
        HandlerFailureCase{"bulk with a bad target", "template.apply.bulk",
                    std::string("{") + std::string(TemplateMember) + R"(,"targets":["{ip}","dev two"]})",
                    R"({"code":-32603,"message":"Internal error: Invalid IP address: dev two"})"},
        HandlerFailureCase{"bulk with a fractional concurrency", "template.apply.bulk",
                    std::string("{") + std::string(TemplateMember) + R"(,"concurrency":2.5,"targets":[]})",
                    R"({"code":-32603,"message":"Internal error: Invalid param: concurrency must be a 32-bit integer"})"},
        HandlerFailureCase{"bulk with dryRun as a string", "template.apply.bulk",
                    std::string("{") + std::string(TemplateMember) + R"(,"dryRun":"false","targets":[]})",
                    R"({"code":-32603,"message":"Internal error: Invalid param: dryRun must be true or false"})"}),
    orvik::test::NameMember());

// ---- validate ------------------------------------------------------------------------------------------

struct ValidateCase
{
    std::string name;
    std::string templateJson;
    std::string expected;
};

class TemplateValidation : public TemplateHandlerTest, public ::testing::WithParamInterface<ValidateCase>
{
};

TEST_P(TemplateValidation, CheckOnlyVersionAndFamily)
{
    EXPECT_EQ(Call("template.validate", R"({"template":)" + GetParam().templateJson + "}"),
              R"({"jsonrpc":"2.0","id":7,"result":)" + GetParam().expected + "}");
}

INSTANTIATE_TEST_SUITE_P(
    Table, TemplateValidation,
    ::testing::Values(
        ValidateCase{"version 1 without a family", R"({"version":1})", R"({"valid":true,"errors":[]})"},
        ValidateCase{"no version reads as 0", R"({"family":"KR"})",
                     R"({"valid":false,"errors":["Unknown template version: 0"]})"},
        ValidateCase{"version 2 and family NX give both errors version first", R"({"version":2,"family":"NX"})",
                     R"({"valid":false,"errors":["Unknown template version: 2","Invalid family: NX"]})"},
        ValidateCase{"family in lower case", R"({"version":1,"family":"kr"})",
                     R"({"valid":false,"errors":["Invalid family: kr"]})"},
        ValidateCase{"family with a character to escape", R"({"version":1,"family":"T<L"})",
                     R"({"valid":false,"errors":["Invalid family: T\u003CL"]})"},
        ValidateCase{"TL and QX are valid", R"({"version":1,"family":"QX","compatibleModels":["nothing"]})",
                     R"({"valid":true,"errors":[]})"}),
    orvik::test::NameMember());

// ---- the parameter readers -------------------------------------------------------------------------------

service::RpcParams Params(const boost::json::value& value)
{
    static thread_local std::optional<boost::json::value> held;
    held = value;
    return service::RpcParams(held);
}

TEST(TemplateHandlerReaders, OptionalIntsTakeOnly32BitIntegers)
{
    const auto read = [](std::string_view json) {
        return TemplateHandler::GetOptionalInt(Params(boost::json::parse(json)), "concurrency");
    };
    EXPECT_EQ(read(R"({"concurrency":7})"), 7);
    EXPECT_EQ(read(R"({"concurrency":-2147483648})"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(read(R"({"concurrency":"7"})"), std::nullopt);
    EXPECT_EQ(read(R"({"concurrency":null})"), std::nullopt);
    EXPECT_EQ(read(R"([7])"), std::nullopt);
    for (const char* bad : {R"({"concurrency":2.5})", R"({"concurrency":2.0})", R"({"concurrency":1e2})",
                            R"({"concurrency":2147483648})", R"({"concurrency":-9223372036854775808})"})
    {
        EXPECT_THAT([&] { read(bad); }, ::testing::ThrowsMessage<runtime::ArgumentError>(::testing::StrEq(
                                            "Invalid param: concurrency must be a 32-bit integer")))
            << bad;
    }
}

TEST(TemplateHandlerReaders, StringArraysRefuseNullAndOtherKinds)
{
    const auto read = [](std::string_view json) {
        return TemplateHandler::GetRequiredStringArray(Params(boost::json::parse(json)), "targets");
    };
    EXPECT_EQ(read(R"({"targets":["10.0.0.1","",  "x"]})"), (Texts{"10.0.0.1", "", "x"}));
    EXPECT_EQ(read(R"({"targets":[]})"), Texts{});
    const auto fails = [&](std::string_view json, const std::string& message) {
        EXPECT_THAT([&] { read(json); }, ::testing::ThrowsMessage<runtime::ArgumentError>(::testing::StrEq(message)))
            << json;
    };
    fails(R"({"targets":"10.0.0.1"})", "Missing required param: targets");
    fails(R"({"targets":null})", "Missing required param: targets");
    fails(R"({})", "Missing required param: targets");
    fails(R"({"targets":["10.0.0.1",null]})", "Null value in targets array");
    fails(R"({"targets":["10.0.0.1",5]})", "Invalid param: targets must hold strings");
}

TEST(TemplateHandlerReaders, FamilyOfAnUnregisteredDeviceComesFromItsModel)
{
    using records::DeviceFamily;
    const std::vector<std::pair<std::optional<std::string_view>, DeviceFamily>> cases{
        {"TL-226", DeviceFamily::TL}, {"tl", DeviceFamily::TL},    {"Qx-360", DeviceFamily::QX},
        {"NX-2640", DeviceFamily::KR}, {"KR-741", DeviceFamily::KR}, {"T", DeviceFamily::KR},
        {"", DeviceFamily::KR},        {std::nullopt, DeviceFamily::KR}};
    for (const auto& [model, family] : cases)
        EXPECT_EQ(TemplateHandler::InferFamily(model), family) << model.value_or("null");
}

// ---- apply and bulk apply ------------------------------------------------------------------------------

TEST_F(TemplateHandlerTest, ApplyAnswersWithTheResultsJsonForm)
{
    auto& kr = simulator_.Add(sim::DeviceOptions("kr-726", {80}));
    EXPECT_EQ(Result("template.apply", Ip(kr, R"(,"template":{"device":{"name":"Line 7"}})")),
              boost::json::parse(R"({"successCount":1,"failureCount":0,"skippedCount":1,"errors":[]})"));
    EXPECT_EQ(kr.Model().Setting("devname"), "Line 7");
    EXPECT_TRUE(pushes_.All().empty());
}

TEST_F(TemplateHandlerTest, ADryRunRequestWritesNothingAndARefusedOneTouchesNoDevice)
{
    auto& kr = simulator_.Add(sim::DeviceOptions("kr-726", {80}));
    EXPECT_EQ(Result("template.apply", Ip(kr, R"(,"template":{"device":{"name":"Line 7"}},"dryRun":true)")),
              boost::json::parse(R"({"successCount":1,"failureCount":0,"skippedCount":0,"errors":[]})"));
    EXPECT_EQ(kr.Requests().Targets(), (Texts{"/description.xml", "/description.xml"}));

    kr.Requests().Clear();
    Call("template.apply", Ip(kr, R"(,"template":{"device":{"name":"Line 7"}},"dryRun":"true")"));
    Call("template.apply", Ip(kr, R"(,"template":{"network":{"gateway":"gw"}},"dryRun":true)"));
    EXPECT_EQ(kr.Requests().Targets(), Texts{});
    EXPECT_NE(kr.Model().Setting("devname"), "Line 7");
}

TEST_F(TemplateHandlerTest, BulkPushesTwoReportsPerTargetThenTheCompletionWithTheResultsCounts)
{
    std::vector<std::string> addresses;
    for (int i = 0; i < 4; ++i)
        addresses.push_back(simulator_.Add(sim::DeviceOptions("kr-726", {80})).AddressText());
    const std::string silent = sim::NextLoopbackAddress().to_string();
    addresses.push_back(silent);
    std::string targets;
    for (const auto& address : addresses)
        targets += (targets.empty() ? "\"" : ",\"") + address + "\"";

    const boost::json::value result = Result(
        "template.apply.bulk", R"({"template":{"device":{"name":"Line 7"}},"concurrency":2,"targets":[)" + targets + "]}");

    EXPECT_EQ(result.at("totalDevices"), 5);
    EXPECT_EQ(result.at("successDevices"), 4);
    EXPECT_EQ(result.at("failedDevices"), 1);
    // A target that answered on neither port was tried on port 80 and failed in its own result.
    EXPECT_EQ(result.at("results").at(silent),
              boost::json::parse(R"({"successCount":0,"failureCount":1,"skippedCount":0,"errors":[)"
                                 R"({"section":"compatibility","key":"description.xml",)"
                                 R"("message":"Failed to fetch device description"}]})"));

    const auto pushed = pushes_.All();
    ASSERT_EQ(pushed.size(), 11u);
    std::map<std::string, std::vector<std::string>> byTarget;
    std::vector<std::int64_t> finals;
    for (std::size_t i = 0; i + 1 < pushed.size(); ++i)
    {
        const auto& [type, message] = pushed[i];
        EXPECT_EQ(type, "template.apply.progress");
        EXPECT_EQ(message.at("type"), "template.apply.progress");
        const auto& payload = message.at("payload");
        EXPECT_EQ(payload.at("totalDevices"), 5);
        const std::string status(payload.at("status").as_string());
        byTarget[std::string(payload.at("currentDeviceIp").as_string())].push_back(status);
        if (status != "applying")
            finals.push_back(payload.at("completedDevices").as_int64());
    }
    for (const auto& address : addresses)
        EXPECT_THAT(byTarget[address], ::testing::ElementsAre("applying", address == silent ? "failed" : "success"));
    std::sort(finals.begin(), finals.end());
    EXPECT_THAT(finals, ::testing::ElementsAre(1, 2, 3, 4, 5));
    EXPECT_EQ(pushed.back().first, "template.apply.complete");
    EXPECT_EQ(pushed.back().second.at("payload"),
              boost::json::parse(R"({"totalDevices":5,"successDevices":4,"failedDevices":1})"));
}

TEST_F(TemplateHandlerTest, BulkWithNoTargetsPushesOnlyACompletionWithZeros)
{
    EXPECT_EQ(Result("template.apply.bulk", R"({"template":{"version":1},"targets":[]})"),
              boost::json::parse(R"({"totalDevices":0,"successDevices":0,"failedDevices":0,"results":{}})"));
    const auto pushed = pushes_.All();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].first, "template.apply.complete");
    EXPECT_EQ(pushed[0].second.at("payload"),
              boost::json::parse(R"({"totalDevices":0,"successDevices":0,"failedDevices":0})"));
}

TEST_F(TemplateHandlerTest, BulkAppliesARepeatedAddressTwiceUnderOneResult)
{
    auto& kr = simulator_.Add(sim::DeviceOptions("kr-726", {80}));
    const std::string target = "\"" + kr.AddressText() + "\"";
    const boost::json::value result = Result(
        "template.apply.bulk", R"({"template":{"device":{"name":"Line 7"}},"targets":[)" + target + "," + target + "]}");

    EXPECT_EQ(result.at("totalDevices"), 2);
    EXPECT_EQ(result.at("successDevices"), 2);
    EXPECT_EQ(result.at("results").as_object().size(), 1u);
    EXPECT_EQ(pushes_.All().size(), 5u);
}

} // namespace
} // namespace orvik::templates
