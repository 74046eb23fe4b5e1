// Typed method binding: params records read by one set of rules, results written through their
// JSON forms, and a whole method declared in a few lines.

#include "service/jsonrpc/RpcBinder.h"

#include "service/json/JsonError.h"
#include "service/json/JsonReader.h"
#include "service/json/JsonWriter.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"
#include "service/runtime/IoRuntime.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace sample {

// What adding a method takes: a params record, a result record, and one short function.
struct RenameParams
{
    std::string Mac;
    std::string Name;
};

struct RenameResult
{
    std::string Mac;
    std::string Name;
    bool Changed = false;
};

struct Kinds
{
    std::string Text;
    std::int32_t Count = 7;
    std::int64_t Big = 0;
    double Ratio = 0;
    bool Flag = false;
    std::optional<std::string> MaybeText;
    std::optional<std::int32_t> MaybeCount;
    std::optional<bool> MaybeFlag;
    std::optional<std::vector<std::string>> Names;
};

} // namespace sample

template<>
struct orvik::json::JsonForm<sample::RenameParams>
{
    static constexpr auto Members = std::make_tuple(Member("Mac", &sample::RenameParams::Mac, Required),
                                                    Member("Name", &sample::RenameParams::Name, Required));
};

template<>
struct orvik::json::JsonForm<sample::RenameResult>
{
    static constexpr auto Members = std::make_tuple(Member("Mac", &sample::RenameResult::Mac),
                                                    Member("Name", &sample::RenameResult::Name),
                                                    Member("Changed", &sample::RenameResult::Changed));
};

template<>
struct orvik::json::JsonForm<sample::Kinds>
{
    using K = sample::Kinds;
    static constexpr auto Members = std::make_tuple(
        Member("Text", &K::Text, Required), Member("Count", &K::Count), Member("Big", &K::Big),
        Member("Ratio", &K::Ratio), Member("Flag", &K::Flag), Member("MaybeText", &K::MaybeText),
        Member("MaybeCount", &K::MaybeCount), Member("MaybeFlag", &K::MaybeFlag), Member("Names", &K::Names));
};

namespace {

using orvik::runtime::CancellationToken;
using orvik::service::MethodTable;
using orvik::service::ReadParams;
using orvik::service::RpcBinder;

namespace json = boost::json;

class DeviceNames
{
public:
    void Register(RpcBinder& binder) { binder.Method("device.rename", this, &DeviceNames::Rename); }

    sample::RenameResult Rename(const sample::RenameParams& params)
    {
        return {params.Mac, params.Name, params.Name != "same"};
    }
};

// The outcome of one call as the dispatcher would answer it: the result's compact JSON text, or
// the failure's type and message.
std::string Call(const MethodTable& methods, const std::string& method, const char* params)
{
    orvik::runtime::IoRuntime runtime(1);
    runtime.Start();
    std::optional<json::value> value;
    if (params != nullptr)
        value = orvik::json::Parse(params);
    try
    {
        const auto result = orvik::runtime::RunSync(runtime, (*methods.Find(method))(value, CancellationToken{}));
        return result ? orvik::json::Serialize(*result, orvik::json::Layout::Compact) : "(none)";
    }
    catch (const orvik::runtime::MissingParamError& e)
    {
        return std::string("missing: ") + e.what();
    }
    catch (const orvik::service::ParamFormatError& e)
    {
        return std::string("format: ") + e.what();
    }
    catch (const orvik::json::JsonError&)
    {
        return "json error";
    }
}

TEST(RpcBinder, AMethodIsAParamsRecordAResultRecordAndOneFunction)
{
    MethodTable methods;
    DeviceNames group;
    RpcBinder binder(methods);
    group.Register(binder);

    EXPECT_EQ(Call(methods, "device.rename", R"({"mac":"00:11","name":"Line 2","extra":1})"),
              R"({"mac":"00:11","name":"Line 2","changed":true})");
    EXPECT_EQ(Call(methods, "device.rename", R"({"mac":"00:11"})"), "missing: Missing required param: name");
    EXPECT_EQ(Call(methods, "device.rename", R"({"name":"x","mac":5})"), "missing: Missing required param: mac");
}

TEST(RpcBinder, HandlersTakeTheTokenOrNotAndMayBeCoroutines)
{
    MethodTable methods;
    RpcBinder binder(methods);
    binder.Method("plain", [] { return json::object{{"a", 1}}; });
    binder.Method("withToken", [](CancellationToken token) { return !token.IsCancellationRequested(); });
    binder.Method("nothing", [] {});
    binder.Method("empty", []() -> std::optional<sample::RenameResult> { return std::nullopt; });
    binder.Method("awaited", []() -> boost::asio::awaitable<std::vector<std::string>> {
        co_return std::vector<std::string>{"a", "b"};
    });
    binder.Method("awaitedVoid", [](CancellationToken) -> boost::asio::awaitable<void> { co_return; });
    binder.Method<sample::RenameParams>(
        "lambdaParams", [](sample::RenameParams params, CancellationToken) { return params.Name + "!"; });
    binder.Method<std::optional<json::value>>("raw", [](std::optional<json::value> params) { return params; });
    binder.Method<orvik::service::RpcParams>("byHand", [](const orvik::service::RpcParams& params) {
        return params.OptionalInt("n").value_or(-1);
    });
    binder.Method<std::vector<std::int32_t>>("bare", [](std::vector<std::int32_t> values) { return values.size(); });

    const struct
    {
        const char* method;
        const char* params;
        std::string expected;
    } cases[] = {
        {"plain", "[1]", R"({"a":1})"},
        {"withToken", nullptr, "true"},
        {"nothing", nullptr, "(none)"},
        {"empty", nullptr, "(none)"},
        {"awaited", nullptr, R"(["a","b"])"},
        {"awaitedVoid", nullptr, "(none)"},
        {"lambdaParams", R"({"mac":"m","name":"n"})", R"("n!")"},
        {"raw", R"({"any":[1,2]})", R"({"any":[1,2]})"},
        {"raw", nullptr, "(none)"},
        {"byHand", R"({"n":3})", "3"},
        {"byHand", R"({"n":"3"})", "-1"},
        {"bare", "[1,2,3]", "3"},
        {"bare", R"(["x"])", "json error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Call(methods, c.method, c.params), c.expected) << c.method << " " << (c.params ? c.params : "");
}

TEST(RpcParams, MembersAreReadByTheRulesOfTheirType)
{
    MethodTable methods;
    RpcBinder binder(methods);
    binder.Method<sample::Kinds>("kinds", [](const sample::Kinds& k) { return k; });
    const std::string defaults =
        R"("count":7,"big":0,"ratio":0,"flag":false,"maybeText":null,"maybeCount":null,"maybeFlag":null,"names":null})";

    const struct
    {
        const char* params;
        std::string expected;
    } cases[] = {
        // A required string: present as a string, else missing, whatever else the params are.
        {R"({"text":"a"})", R"({"text":"a",)" + defaults},
        {R"({"text":""})", R"({"text":"",)" + defaults},
        {nullptr, "missing: Missing required param: text"},
        {R"(["a"])", "missing: Missing required param: text"},
        {R"("a")", "missing: Missing required param: text"},
        {R"({"Text":"a"})", "missing: Missing required param: text"},
        {R"({"text":null})", "missing: Missing required param: text"},
        {R"({"text":1})", "missing: Missing required param: text"},
        {R"({"text":["a"]})", "missing: Missing required param: text"},
        // Numbers: whole numbers in range only; another kind leaves the default.
        {R"({"text":"a","count":-3,"big":9007199254740993})",
         R"({"text":"a","count":-3,"big":9007199254740993,"ratio":0,"flag":false,"maybeText":null,"maybeCount":null,"maybeFlag":null,"names":null})"},
        {R"({"text":"a","count":"3"})", R"({"text":"a",)" + defaults},
        {R"({"text":"a","count":2.5})", "format: One of the identified items was in an invalid format."},
        {R"({"text":"a","count":2.0})", "format: One of the identified items was in an invalid format."},
        {R"({"text":"a","count":1e2})", "format: One of the identified items was in an invalid format."},
        {R"({"text":"a","count":2147483648})", "format: One of the identified items was in an invalid format."},
        {R"({"text":"a","maybeCount":-2147483649})", "format: One of the identified items was in an invalid format."},
        {R"({"text":"a","big":18446744073709551615})", "format: One of the identified items was in an invalid format."},
        {R"({"text":"a","ratio":1e400})", "format: One of the identified items was in an invalid format."},
        {R"({"text":"a","ratio":2})",
         R"({"text":"a","count":7,"big":0,"ratio":2,"flag":false,"maybeText":null,"maybeCount":null,"maybeFlag":null,"names":null})"},
        // Optional members of another kind count as not given; booleans are only true and false.
        {R"({"text":"a","maybeText":5,"maybeCount":"5","maybeFlag":1,"flag":"true"})", R"({"text":"a",)" + defaults},
        {R"({"text":"a","maybeText":"t","maybeCount":5,"maybeFlag":false,"flag":true})",
         R"({"text":"a","count":7,"big":0,"ratio":0,"flag":true,"maybeText":"t","maybeCount":5,"maybeFlag":false,"names":null})"},
        // Everything else goes through its JSON form: the wrong shape is the reader's error.
        {R"({"text":"a","names":["x","y"]})",
         R"({"text":"a","count":7,"big":0,"ratio":0,"flag":false,"maybeText":null,"maybeCount":null,"maybeFlag":null,"names":["x","y"]})"},
        {R"({"text":"a","names":null})", R"({"text":"a",)" + defaults},
        {R"({"text":"a","names":"x"})", "json error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Call(methods, "kinds", c.params), c.expected) << (c.params ? c.params : "(no params)");
}

TEST(RpcParams, RequiredReadersFailOnEveryOtherKind)
{
    const auto params = std::optional<json::value>(json::parse(R"({"s":"x","i":3,"d":2.5,"b":true,"n":null})"));
    const orvik::service::RpcParams reader(params);
    EXPECT_EQ(reader.RequiredString("s"), "x");
    EXPECT_EQ(reader.RequiredInt("i"), 3);
    EXPECT_EQ(reader.RequiredDouble("d"), 2.5);
    EXPECT_EQ(reader.RequiredDouble("i"), 3.0);
    EXPECT_TRUE(reader.RequiredBool("b"));
    EXPECT_THROW(reader.RequiredInt("d"), orvik::service::ParamFormatError);
    for (const char* name : {"s", "i", "d", "b", "n", "absent"})
    {
        const std::string member(name);
        if (member != "s")
        {
            EXPECT_THROW(reader.RequiredString(name), orvik::runtime::MissingParamError) << name;
        }
        if (member != "i" && member != "d")
        {
            EXPECT_THROW(reader.RequiredInt(name), orvik::runtime::MissingParamError) << name;
            EXPECT_THROW(reader.RequiredDouble(name), orvik::runtime::MissingParamError) << name;
        }
        if (member != "b")
        {
            EXPECT_THROW(reader.RequiredBool(name), orvik::runtime::MissingParamError) << name;
        }
    }
}

} // namespace
