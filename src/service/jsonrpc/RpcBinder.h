#pragma once

// Typed method binding: a handler group declares what its methods take and give as records, and
// the binder reads the params, calls the handler and writes the result, so that every group
// reads params and reports bad ones by the same rules:
//
//     struct GetParams { std::string Model; };
//     template<> struct orvik::json::JsonForm<GetParams> {
//         static constexpr auto Members = std::make_tuple(Member("Model", &GetParams::Model, Required));
//     };
//
//     binder.Method("catalogue.get", this, &CatalogueHandler::Get);
//     // std::optional<ProductInfo> CatalogueHandler::Get(const GetParams& params);
//
// A handler is a member function or any callable. It takes (Params, CancellationToken),
// (Params), (CancellationToken) or nothing, and returns a value or an awaitable of one.
//
// Params:
// - a record with a JsonForm: each member by the RpcParams rules of its type (see ReadParams);
// - RpcParams: the params as given, for groups whose rules are their own;
// - std::optional<boost::json::value>: the raw params;
// - any other type with a JSON form: the whole params value read by that form (a bare value).
//
// Results: void and an empty optional are written as null; boost::json values as they are;
// anything else through its JSON form (json::ToValue).

#include "service/json/JsonForm.h"
#include "service/jsonrpc/RpcHandler.h"
#include "service/jsonrpc/RpcParams.h"
#include "service/runtime/Cancellation.h"
#include "service/runtime/Errors.h"

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace orvik::service {

namespace detail {

template<class T>
struct AwaitableResult
{
    static constexpr bool IsAwaitable = false;
    using Type = T;
};

template<class T, class Executor>
struct AwaitableResult<boost::asio::awaitable<T, Executor>>
{
    static constexpr bool IsAwaitable = true;
    using Type = T;
};

template<class T>
inline constexpr bool IsOptionalValue = false;
template<class T>
inline constexpr bool IsOptionalValue<std::optional<T>> = true;

// One member of a params record, by the RpcParams rules of its type.
template<class M>
void ReadParamMember(const RpcParams& params, std::string_view name, bool required, M& target)
{
    const boost::json::value* member = params.Find(name);
    if constexpr (std::same_as<M, std::string>)
    {
        if (member != nullptr && member->is_string())
            target.assign(member->get_string().data(), member->get_string().size());
        else if (required)
            throw runtime::MissingParamError(name);
    }
    else if constexpr (std::same_as<M, bool>)
    {
        if (member != nullptr && member->is_bool())
            target = member->get_bool();
        else if (required)
            throw runtime::MissingParamError(name);
    }
    else if constexpr (std::same_as<M, std::int32_t> || std::same_as<M, std::int64_t> ||
                       std::same_as<M, double>)
    {
        if (member != nullptr && member->is_number())
        {
            if constexpr (std::same_as<M, std::int32_t>)
                target = RpcParams::ToInt32(*member);
            else if constexpr (std::same_as<M, std::int64_t>)
                target = RpcParams::ToInt64(*member);
            else
                target = RpcParams::ToDouble(*member);
        }
        else if (required)
            throw runtime::MissingParamError(name);
    }
    else if constexpr (IsOptionalValue<M> &&
                       (std::same_as<typename M::value_type, std::string> ||
                        std::same_as<typename M::value_type, bool> ||
                        std::same_as<typename M::value_type, std::int32_t> ||
                        std::same_as<typename M::value_type, std::int64_t> ||
                        std::same_as<typename M::value_type, double>))
    {
        // Of another kind, an optional param counts as not given.
        typename M::value_type value{};
        bool given = false;
        if (member != nullptr)
        {
            try
            {
                ReadParamMember(params, name, true, value);
                given = true;
            }
            catch (const runtime::MissingParamError&)
            {
            }
        }
        if (given)
            target = std::move(value);
        else if (required)
            throw runtime::MissingParamError(name);
    }
    else
    {
        // Records, lists, enums, addresses and raw values go through their JSON form; a value of
        // the wrong shape is the reader's JSON error.
        if (member != nullptr && !member->is_null())
            target = json::FromJson<M>(*member);
        else if (required)
            throw runtime::MissingParamError(name);
    }
}

// The params type of a member function's arguments: its first one, unless that is the token.
template<class... Args>
struct ParamsOf
{
    using Type = void;
};

template<class First, class... Rest>
struct ParamsOf<First, Rest...>
{
    using Type = std::conditional_t<std::same_as<First, runtime::CancellationToken>, void, First>;
};

} // namespace detail

// Reads the params of a method as `Params` (see the header comment for the forms).
template<class Params>
Params ReadParams(const std::optional<boost::json::value>& raw)
{
    if constexpr (std::same_as<Params, RpcParams>)
    {
        return RpcParams(raw);
    }
    else if constexpr (std::same_as<Params, std::optional<boost::json::value>>)
    {
        return raw;
    }
    else if constexpr (json::JsonRecord<Params>)
    {
        const RpcParams params(raw);
        Params record{};
        std::apply(
            [&](const auto&... member) {
                (detail::ReadParamMember(params, member.name.View(), member.required, record.*(member.pointer)),
                 ...);
            },
            json::JsonForm<Params>::Members);
        return record;
    }
    else
    {
        return json::FromJson<Params>(raw ? *raw : boost::json::value(nullptr));
    }
}

// The JSON value a handler's result becomes.
template<class R>
RpcResult ToRpcResult(R&& result)
{
    using T = std::remove_cvref_t<R>;
    if constexpr (std::same_as<T, RpcResult>)
    {
        return std::forward<R>(result);
    }
    else if constexpr (std::same_as<T, boost::json::value> || std::same_as<T, boost::json::object> ||
                       std::same_as<T, boost::json::array> || std::same_as<T, std::nullptr_t>)
    {
        return boost::json::value(std::forward<R>(result));
    }
    else if constexpr (detail::IsOptionalValue<T>)
    {
        if (!result)
            return std::nullopt;
        return ToRpcResult(*std::forward<R>(result));
    }
    else
    {
        return json::ToValue(result);
    }
}

// Fills a method table with typed handlers. Entries keep the handler (and for member functions
// the object pointer): the object must outlive the table.
class RpcBinder
{
public:
    explicit RpcBinder(MethodTable& methods) noexcept : methods_(methods) {}

    // A method whose handler takes no params.
    template<class Handler>
    void Method(std::string name, Handler handler)
    {
        Bind<void>(std::move(name), std::move(handler));
    }

    // A method whose params are read as `Params`.
    template<class Params, class Handler>
    void Method(std::string name, Handler handler)
    {
        Bind<Params>(std::move(name), std::move(handler));
    }

    // A member function of a handler group: its first argument, unless it is the token, gives
    // the params type.
    template<class Object, class Result, class... Args>
    void Method(std::string name, Object* object, Result (Object::*function)(Args...))
    {
        BindMember<Object, Result, Args...>(std::move(name), object, function);
    }

    template<class Object, class Result, class... Args>
    void Method(std::string name, const Object* object, Result (Object::*function)(Args...) const)
    {
        BindMember<const Object, Result, Args...>(std::move(name), object, function);
    }

    MethodTable& Table() noexcept { return methods_; }

private:
    template<class Object, class Result, class... Args, class Function>
    void BindMember(std::string name, Object* object, Function function)
    {
        auto call = [object, function](Args... args) -> Result {
            return (object->*function)(std::forward<Args>(args)...);
        };
        using Params = typename detail::ParamsOf<std::remove_cvref_t<Args>...>::Type;
        Bind<Params>(std::move(name), std::move(call));
    }

    template<class Params, class Handler>
    void Bind(std::string name, Handler handler)
    {
        methods_.Set(std::move(name),
                     [handler = std::move(handler)](std::optional<boost::json::value> raw,
                                                    runtime::CancellationToken token) -> boost::asio::awaitable<RpcResult> {
                         if constexpr (std::same_as<Params, void>)
                         {
                             co_return co_await Call(handler, token);
                         }
                         else
                         {
                             Params params = ReadParams<Params>(raw);
                             co_return co_await Call(handler, token, std::move(params));
                         }
                     });
    }

    // Calls the handler with what it takes (params first, then the token) and turns what it
    // gives into the result.
    template<class Handler, class... Params>
    static boost::asio::awaitable<RpcResult> Call(const Handler& handler, runtime::CancellationToken token,
                                                  Params&&... params)
    {
        constexpr bool takesToken = std::invocable<const Handler&, Params..., runtime::CancellationToken>;
        static_assert(takesToken || std::invocable<const Handler&, Params...>,
                      "a handler takes (params, token), (params), (token) or nothing");
        const auto invoke = [&]() -> decltype(auto) {
            if constexpr (takesToken)
                return handler(std::forward<Params>(params)..., std::move(token));
            else
                return handler(std::forward<Params>(params)...);
        };
        using R = decltype(invoke());
        using Traits = detail::AwaitableResult<std::remove_cvref_t<R>>;
        if constexpr (Traits::IsAwaitable && std::is_void_v<typename Traits::Type>)
        {
            co_await invoke();
            co_return std::nullopt;
        }
        else if constexpr (Traits::IsAwaitable)
        {
            co_return ToRpcResult(co_await invoke());
        }
        else if constexpr (std::is_void_v<R>)
        {
            invoke();
            co_return std::nullopt;
        }
        else
        {
            co_return ToRpcResult(invoke());
        }
    }

    MethodTable& methods_;
};

} // namespace orvik::service
