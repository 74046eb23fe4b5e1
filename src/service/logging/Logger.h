#pragma once

// Structured logging: a factory hands out category loggers, predefined events carry a level,
// an id, a name and a pre-parsed message template, and entries go to one sink (none by
// default, so nothing is logged until the start-up sets one).
//
//   inline const LogEvent<std::string_view, int> kLogRebooting{
//       LogLevel::Information, "LogRebootingDevice", "Rebooting device at {IP}:{Port}"};
//   kLogRebooting(logger, ip, port);              // or logger.Log(kLogRebooting, ip, port)
//   logger.Log(LogLevel::Warning, error, "Could not reach {IP}", ip);

#include "service/logging/EventId.h"
#include "service/logging/LogCategories.h"
#include "service/logging/LogEntry.h"
#include "service/logging/LogLevel.h"
#include "service/logging/LogScope.h"
#include "service/logging/LogSink.h"
#include "service/logging/LogValue.h"
#include "service/logging/MessageTemplate.h"

#include <array>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvik::logging {

template <typename... Args>
class LogEvent;

namespace detail {

struct LoggerState
{
    // Written once or very rarely, read on every log call; a sink once set stays alive as long
    // as the factory, so a reader never needs to own it.
    std::atomic<ILogSink*> sink{nullptr};
};

struct FactoryState;

} // namespace detail

// A category's logger: a cheap value (the category and a pointer to the factory's shared
// state) that may be copied and used from any thread.
class Logger
{
public:
    // A logger that never writes, like one of LoggerFactory::Null().
    Logger();

    const std::string& Category() const { return category_; }

    // No sink: one load and one branch.
    bool IsEnabled(LogLevel level) const noexcept
    {
        const ILogSink* sink = state_->sink.load(std::memory_order_acquire);
        return sink != nullptr && level < LogLevel::None && sink->IsEnabled(level, category_);
    }

    template <typename... Args>
    void Log(const LogEvent<Args...>& event, std::type_identity_t<const Args&>... args) const
    {
        if (!IsEnabled(event.Level()))
            return;
        const std::array<detail::LogArg, sizeof...(Args)> erased{detail::MakeLogArg(args)...};
        Write(event.Level(), event.Id(), event.Name(), event.Template(), erased, nullptr);
    }

    template <typename... Args>
    void Log(const LogEvent<Args...>& event, const LogException& error,
             std::type_identity_t<const Args&>... args) const
    {
        if (!IsEnabled(event.Level()))
            return;
        const std::array<detail::LogArg, sizeof...(Args)> erased{detail::MakeLogArg(args)...};
        Write(event.Level(), event.Id(), event.Name(), event.Template(), erased, &error);
    }

    // An entry without a predefined event: id 0, no name, the template parsed on each call
    // (only when the level is enabled).
    template <typename... Args>
    void Log(LogLevel level, std::string_view messageTemplate, const Args&... args) const
    {
        if (!IsEnabled(level))
            return;
        const std::array<detail::LogArg, sizeof...(Args)> erased{detail::MakeLogArg(args)...};
        WriteDirect(level, messageTemplate, erased, nullptr);
    }

    template <typename... Args>
    void Log(LogLevel level, const LogException& error, std::string_view messageTemplate,
             const Args&... args) const
    {
        if (!IsEnabled(level))
            return;
        const std::array<detail::LogArg, sizeof...(Args)> erased{detail::MakeLogArg(args)...};
        WriteDirect(level, messageTemplate, erased, &error);
    }

    // Opens a scope holding the values on the current sink, closed when the guard ends. Without
    // a sink, or with one that records no scopes, the guard is empty.
    LogScope BeginScope(std::initializer_list<LogScopeValue> values) const;

private:
    friend class LoggerFactory;

    Logger(std::shared_ptr<detail::LoggerState> state, std::string category);

    void Write(LogLevel level, std::int32_t eventId, std::string_view eventName,
               const MessageTemplate& message, std::span<const detail::LogArg> args,
               const LogException* error) const;
    void WriteDirect(LogLevel level, std::string_view messageTemplate, std::span<const detail::LogArg> args,
                     const LogException* error) const;

    std::shared_ptr<detail::LoggerState> state_;
    std::string category_;
};

class LoggerFactory
{
public:
    // A factory without a sink: its loggers write nothing until SetSink.
    LoggerFactory();

    // A factory whose loggers never write; SetSink on it is ignored.
    static LoggerFactory Null();

    Logger CreateLogger(std::string category) const;

    // Meant for start-up, but safe while other threads log: loggers created earlier use the new
    // sink from their next call. A replaced sink is kept alive until the factory's last logger
    // is gone, because a logging thread may still be inside it. Null removes the sink.
    void SetSink(std::shared_ptr<ILogSink> sink);

private:
    explicit LoggerFactory(std::shared_ptr<detail::FactoryState> state);

    std::shared_ptr<detail::FactoryState> state_;
};

// A predefined log event, defined once (at namespace scope or as a static member) and called
// with exactly its argument types. Without an explicit id the id is EventIdFromName(name).
template <typename... Args>
class LogEvent
{
public:
    LogEvent(LogLevel level, std::string_view name, std::string_view messageTemplate)
        : LogEvent(level, EventIdFromName(name), name, messageTemplate)
    {
    }

    LogEvent(LogLevel level, std::int32_t id, std::string_view name, std::string_view messageTemplate)
        : level_(level), id_(id), name_(name), template_(messageTemplate)
    {
        assert(template_.PlaceholderCount() == sizeof...(Args) && "one argument per placeholder");
    }

    LogLevel Level() const { return level_; }
    std::int32_t Id() const { return id_; }
    const std::string& Name() const { return name_; }
    const MessageTemplate& Template() const { return template_; }

    void operator()(const Logger& logger, std::type_identity_t<const Args&>... args) const
    {
        logger.Log(*this, args...);
    }

    void operator()(const Logger& logger, const LogException& error,
                    std::type_identity_t<const Args&>... args) const
    {
        logger.Log(*this, error, args...);
    }

private:
    LogLevel level_;
    std::int32_t id_;
    std::string name_;
    MessageTemplate template_;
};

} // namespace orvik::logging
