#pragma once

#include <memory>
#include <string_view>

namespace orvik::logging {

// One named value of a logging scope. Both views are valid only during the BeginScope call that
// receives them; a sink that keeps them copies them.
struct LogScopeValue
{
    std::string_view Name;
    std::string_view Value;
};

// What a sink keeps for an open scope; destroying it closes the scope.
class LogScopeHandle
{
public:
    virtual ~LogScopeHandle() = default;
};

// An open logging scope, closed when the guard ends (or on Close). An empty guard, the one a sink
// without scopes gives, costs nothing to make, move or end.
class [[nodiscard]] LogScope
{
public:
    LogScope() noexcept = default;
    explicit LogScope(std::unique_ptr<LogScopeHandle> handle) noexcept : handle_(std::move(handle)) {}

    LogScope(LogScope&&) noexcept = default;
    LogScope& operator=(LogScope&&) noexcept = default;

    // True while this guard holds a scope a sink opened.
    explicit operator bool() const noexcept { return handle_ != nullptr; }

    void Close() noexcept { handle_.reset(); }

private:
    std::unique_ptr<LogScopeHandle> handle_;
};

} // namespace orvik::logging
