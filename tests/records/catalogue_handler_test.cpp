#include "records/catalogue/ProductCatalogue.h"
#include "records/catalogue/rpc/CatalogueHandler.h"
#include "service/runtime/Errors.h"
#include "support/ServiceProcess.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace
{

using orvik::records::CatalogueGetParams;
using orvik::service::ReadParams;
using orvik::records::ProductCatalogue;

TEST(CatalogueHandler, ModelParamIsOnlyAStringMemberOfThatExactName)
{
    const struct
    {
        std::optional<const char*> params;
        std::optional<std::string> expected;
    } cases[] = {
        {R"({"model":"KR-131"})", "KR-131"},
        {R"({"model":""})", ""},
        {R"({"other":1,"model":" x "})", " x "},
        {std::nullopt, std::nullopt},
        {R"({})", std::nullopt},
        {R"({"Model":"KR-131"})", std::nullopt},
        {R"({"model":131})", std::nullopt},
        {R"({"model":null})", std::nullopt},
        {R"({"model":true})", std::nullopt},
        {R"({"model":["KR-131"]})", std::nullopt},
        {R"({"model":{}})", std::nullopt},
        {R"(["KR-131"])", std::nullopt},
        {R"("KR-131")", std::nullopt},
    };
    for (const auto& [params, expected] : cases)
    {
        std::optional<boost::json::value> value;
        if (params)
            value = boost::json::parse(*params);
        const std::string label = params.value_or("(none)");
        if (expected)
        {
            EXPECT_EQ(ReadParams<CatalogueGetParams>(value).Model, *expected) << label;
            continue;
        }
        try
        {
            ReadParams<CatalogueGetParams>(value);
            ADD_FAILURE() << label;
        }
        catch (const orvik::runtime::MissingParamError& error)
        {
            EXPECT_STREQ(error.what(), "Missing required param: model") << label;
        }
    }
}

// The built service on pipes: every request line written, stdin closed, every response line
// read to the end of its output, and its exit code.
struct ServiceRun
{
    bool portNoticeFirst = false;
    std::vector<std::string> lines;
    std::optional<int> exitCode;
};

ServiceRun RunService(const std::string& input)
{
    orvik::test::ServiceProcess service;
    ServiceRun run;
    run.portNoticeFirst = service.ReadPortNotice().has_value();
    // The input is far below a pipe's capacity, so writing it all first cannot block.
    service.Write(input);
    service.CloseStdin();
    const std::string output = service.ReadStdoutToEnd().value_or("");
    run.exitCode = service.WaitForExitCode();
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        run.lines.push_back(output.substr(start, end - start));
    return run;
}

std::string Request(int id, const char* method, const char* params)
{
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + '"';
    if (params)
        line += std::string(R"(,"params":)") + params;
    return line + "}\n";
}

TEST(CatalogueHandler, AnswersThroughTheService)
{
    struct Case
    {
        const char* method;
        const char* params;
        // For "catalogue.get": the model number of the row, "null", or the error text.
        const char* expected;
    };
    const Case gets[] = {
        {"catalogue.get", R"({"model":"kr-131"})", "KR-131"},
        {"catalogue.get", R"({"model":"KR-131"})", "KR-131"},
        {"catalogue.get", R"({"model":"nx-3950","extra":1})", "NX-3950"},
        {"catalogue.get", R"({"model":"KR131"})", "null"},
        {"catalogue.get", R"({"model":" KR-131"})", "null"},
        {"catalogue.get", R"({"model":""})", "null"},
        {"catalogue.get", R"({"model":131})", "Internal error: Missing required param: model"},
        {"catalogue.get", R"({"model":null})", "Internal error: Missing required param: model"},
        {"catalogue.get", R"({"Model":"KR-131"})", "Internal error: Missing required param: model"},
        {"catalogue.get", R"(["KR-131"])", "Internal error: Missing required param: model"},
        {"catalogue.get", nullptr, "Internal error: Missing required param: model"},
    };
    std::string input =
        Request(1, "catalogue.list", nullptr) + Request(2, "catalogue.list", R"(["ignored"])");
    for (std::size_t i = 0; i < std::size(gets); ++i)
        input += Request(static_cast<int>(10 + i), gets[i].method, gets[i].params);

    const ServiceRun run = RunService(input);
    ASSERT_TRUE(run.portNoticeFirst);
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(run.lines.size(), 2 + std::size(gets));
    std::map<std::int64_t, std::string> byId;
    for (const auto& line : run.lines)
        byId[boost::json::parse(line).at("id").as_int64()] = line;

    const auto& rows = ProductCatalogue::All();
    for (const int id : {1, 2})
    {
        const boost::json::value response = boost::json::parse(byId.at(id));
        const auto& list = response.at("result").as_array();
        ASSERT_EQ(list.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(list[i].at("modelNumber").as_string(), rows[i].ModelNumber) << i;
        EXPECT_EQ(list.front().at("family").as_int64(), 0);
        EXPECT_EQ(list.back().at("modelNumber").as_string(), "NX-3950");
        EXPECT_EQ(list.back().at("family").as_int64(), 3);
        EXPECT_TRUE(list.back().at("productPageUrl").is_null());
        EXPECT_TRUE(list.back().at("thumbnailUrl").is_null());
        EXPECT_EQ(list.back().as_object().size(), 13u);
    }
    // The plus signs reach the client escaped.
    EXPECT_NE(byId.at(1).find(R"("displayName":"KR-131 - 4 Digital IO \u002B RS-232")"), std::string::npos);

    for (std::size_t i = 0; i < std::size(gets); ++i)
    {
        const std::string& line = byId.at(static_cast<std::int64_t>(10 + i));
        const boost::json::value response = boost::json::parse(line);
        const std::string expected = gets[i].expected;
        const std::string label = gets[i].params ? gets[i].params : "(no params)";
        if (expected.starts_with("Internal error"))
        {
            ASSERT_TRUE(response.as_object().contains("error")) << line;
            EXPECT_EQ(response.at("error").at("code").as_int64(), -32603) << label;
            EXPECT_EQ(response.at("error").at("message").as_string(), expected) << label;
        }
        else if (expected == "null")
        {
            ASSERT_TRUE(response.as_object().contains("result")) << line;
            EXPECT_TRUE(response.at("result").is_null()) << label;
        }
        else
        {
            ASSERT_TRUE(response.as_object().contains("result")) << line;
            EXPECT_EQ(response.at("result").at("modelNumber").as_string(), expected) << label;
        }
    }
    EXPECT_NE(byId.at(10).find(R"({"jsonrpc":"2.0","id":10,"result":{"modelNumber":"KR-131",)"
                               R"("displayName":"KR-131 - 4 Digital IO \u002B RS-232",)"),
              std::string::npos)
        << byId.at(10);
}

} // namespace
