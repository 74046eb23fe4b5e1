#include "service/logging/LogEntry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace orvik::logging {

namespace {

// The demangled name without its namespaces: "std::runtime_error" gives "runtime_error".
std::string ShortTypeName(const std::type_info& type)
{
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    std::string_view name = status == 0 && demangled ? std::string_view(demangled.get()) : type.name();
    // std::throw_with_nested wraps the thrown type in a library template; show the type thrown.
    constexpr std::string_view nestedWrapper = "std::_Nested_exception<";
    if (name.starts_with(nestedWrapper) && name.ends_with('>'))
        name = name.substr(nestedWrapper.size(), name.size() - nestedWrapper.size() - 1);

    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i < name.size(); ++i)
    {
        if (name[i] == '<' || name[i] == '(')
            ++depth;
        else if (name[i] == '>' || name[i] == ')')
            --depth;
        else if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':')
            start = i + 2;
    }
    return std::string(name.substr(start));
}

std::string Describe(const std::exception& error)
{
    std::string text = ShortTypeName(typeid(error));
    text.append(": ");
    text.append(error.what());
    return text;
}

// A nested chain can only be walked by rethrowing; the depth bound keeps a pathological chain
// from turning one log call into unbounded work.
constexpr int MaxNestedDepth = 16;

void AppendNested(std::string& text, const std::exception& error, int depth)
{
    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    if (nested == nullptr || !nested->nested_ptr() || depth >= MaxNestedDepth)
        return;
    try
    {
        std::rethrow_exception(nested->nested_ptr());
    }
    catch (const std::exception& inner)
    {
        text.append("\n ---> ");
        text.append(Describe(inner));
        AppendNested(text, inner, depth + 1);
    }
    catch (...)
    {
        const std::type_info* type = abi::__cxa_current_exception_type();
        text.append("\n ---> ");
        text.append(type != nullptr ? ShortTypeName(*type) : std::string("unknown"));
        text.append(": ");
    }
}

} // namespace

std::optional<std::string> LogException::DescribeFull() const
{
    if (error_ != nullptr)
    {
        std::string text = logging::Describe(*error_);
        AppendNested(text, *error_, 0);
        return text;
    }
    if (pointer_ == nullptr || !*pointer_)
        return std::nullopt;
    try
    {
        std::rethrow_exception(*pointer_);
    }
    catch (const std::exception& error)
    {
        std::string text = logging::Describe(error);
        AppendNested(text, error, 0);
        return text;
    }
    catch (...)
    {
        return Describe();
    }
}

std::optional<std::string> LogException::Describe() const
{
    if (error_ != nullptr)
        return logging::Describe(*error_);
    if (pointer_ == nullptr || !*pointer_)
        return std::nullopt;
    try
    {
        std::rethrow_exception(*pointer_);
    }
    catch (const std::exception& error)
    {
        return logging::Describe(error);
    }
    catch (...)
    {
        const std::type_info* type = abi::__cxa_current_exception_type();
        std::string text = type != nullptr ? ShortTypeName(*type) : std::string("unknown");
        text.append(": ");
        return text;
    }
}

} // namespace orvik::logging
