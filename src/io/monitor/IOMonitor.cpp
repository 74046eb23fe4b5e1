#include "io/monitor/IOMonitor.h"

#include <cmath>
#include <exception>
#include <utility>

#include "records/models/EnumTable.h"
#include "service/runtime/Errors.h"

namespace orvik::io
{

// What the raising threads and the reader share. One lock makes a change's read, comparison,
// store and queueing one step, so a poll and a write reporting the same line never interleave.
struct IOMonitorStream::Shared
{
    std::mutex Mutex;
    std::deque<DigitalLineChange> Queue;
    // The last value reported per line object: an input and an output that share a number are
    // separate lines.
    std::map<const IOLine*, std::int32_t> Reported;
    // The reader's wake-up while it waits on an empty queue.
    std::shared_ptr<runtime::AsyncSignal> Wake;
    bool Complete = false;
    bool Cancelled = false;

    // Called on the raising thread with no lock of the device held.
    void OnChanged(IOLine& line, KRDevice& device, IOChangeTypes change)
    {
        std::shared_ptr<runtime::AsyncSignal> wake;
        {
            std::lock_guard lock(Mutex);
            if (Complete)
                return;
            // The value the device has just stored for the line (the event follows the update).
            const std::int32_t value = line.CachedValue();
            const auto found = Reported.find(&line);
            if (found != Reported.end() && found->second == value)
                return;
            const std::int32_t old = found == Reported.end() ? 0 : found->second;
            Reported[&line] = value;
            const auto position = device.IOLines().IndexOf(line);
            DigitalLineChange item;
            item.Change.LineIndex = position ? static_cast<std::int32_t>(*position) : line.LineIndex;
            item.Change.OldValue = old;
            item.Change.NewValue = value;
            item.Change.Timestamp = DateTimeOffset::UtcNow();
            item.Change.ChangeType = records::ToText(change);
            item.IsInput = device.Inputs().Contains(line);
            Queue.push_back(std::move(item));
            wake = std::exchange(Wake, nullptr);
        }
        // The reader resumes through its own executor (AsyncSignal posts), not on this thread.
        if (wake)
            wake->Set();
    }

    void WakeReader()
    {
        std::shared_ptr<runtime::AsyncSignal> wake;
        {
            std::lock_guard lock(Mutex);
            wake = std::exchange(Wake, nullptr);
        }
        if (wake)
            wake->Set();
    }
};

IOMonitorStream::IOMonitorStream(std::shared_ptr<KRDevice> device, runtime::CancellationToken token)
    : device_(std::move(device)), token_(std::move(token)), shared_(std::make_shared<Shared>())
{
}

IOMonitorStream::~IOMonitorStream()
{
    Close();
}

void IOMonitorStream::Start()
{
    started_ = true;
    std::weak_ptr<Shared> weak = shared_;
    cancelRegistration_ = token_.Register([weak] {
        if (auto shared = weak.lock())
        {
            {
                std::lock_guard lock(shared->Mutex);
                shared->Cancelled = true;
            }
            shared->WakeReader();
        }
    });
    subscription_ = device_->SubscribeIOLineChanged(
        [shared = shared_](IOLine& line, KRDevice& device, IOChangeTypes change) { shared->OnChanged(line, device, change); });
}

boost::asio::awaitable<DigitalLineChange> IOMonitorStream::Next()
{
    if (!started_)
        Start();
    for (;;)
    {
        std::shared_ptr<runtime::AsyncSignal> wait;
        {
            std::lock_guard lock(shared_->Mutex);
            if (shared_->Cancelled || token_.IsCancellationRequested())
            {
                // Ends the run before the cancellation reaches the caller.
                shared_->Complete = true;
            }
            if (shared_->Complete)
            {
                if (shared_->Cancelled || token_.IsCancellationRequested())
                    break;
                throw runtime::InvalidOperationError("The monitor has ended");
            }
            if (!shared_->Queue.empty())
            {
                DigitalLineChange item = std::move(shared_->Queue.front());
                shared_->Queue.pop_front();
                co_return item;
            }
            shared_->Wake = std::make_shared<runtime::AsyncSignal>();
            wait = shared_->Wake;
        }
        co_await wait->WaitAsync();
    }
    Close();
    throw runtime::OperationCanceledError();
}

void IOMonitorStream::Close()
{
    // The handler goes first, then the queue completes: nothing is queued after the end.
    subscription_.Unsubscribe();
    cancelRegistration_ = {};
    {
        std::lock_guard lock(shared_->Mutex);
        shared_->Complete = true;
    }
    shared_->WakeReader();
}

std::size_t IOMonitorStream::Pending() const
{
    std::lock_guard lock(shared_->Mutex);
    return shared_->Queue.size();
}

std::unique_ptr<IOMonitorStream> IOMonitor::MonitorAsync(std::shared_ptr<KRDevice> device,
                                                         runtime::CancellationToken token)
{
    if (!device)
        throw runtime::ArgumentError("Value cannot be null. (Parameter 'device')");
    return std::make_unique<IOMonitorStream>(std::move(device), std::move(token));
}

// ---- analogue --------------------------------------------------------------------------------

AnalogIOMonitorStream::AnalogIOMonitorStream(std::shared_ptr<KRDevice> device, runtime::CancellationToken token,
                                             AnalogMonitorOptions options)
    : device_(std::move(device)), token_(std::move(token)), options_(options)
{
}

boost::asio::awaitable<bool> AnalogIOMonitorStream::TryDelayAsync()
{
    try
    {
        co_await runtime::DelayAsync(options_.PassInterval, token_);
        co_return true;
    }
    catch (const runtime::OperationCanceledError&)
    {
        co_return false;
    }
}

boost::asio::awaitable<std::optional<AnalogIOLineChangedEventArgs>> AnalogIOMonitorStream::Next()
{
    for (;;)
    {
        if (ended_)
            co_return std::nullopt;
        if (!inPass_)
        {
            if (!firstPass_)
            {
                const bool paused = co_await TryDelayAsync();
                if (!paused)
                {
                    ended_ = true;
                    co_return std::nullopt;
                }
            }
            firstPass_ = false;
            if (token_.IsCancellationRequested())
            {
                ended_ = true;
                co_return std::nullopt;
            }
            inPass_ = true;
            list_ = 0;
            position_ = 0;
        }
        while (list_ < 2)
        {
            const IOList& lines = list_ == 0 ? device_->AInputs() : device_->AOutputs();
            // The count is read again before every line.
            if (position_ >= lines.Count())
            {
                ++list_;
                position_ = 0;
                continue;
            }
            const std::size_t index = position_++;
            double value = 0;
            try
            {
                value = co_await lines[index].AValueAsync();
            }
            catch (const std::exception&)
            {
                // Skipped for this pass; its last reported value stays.
                continue;
            }
            if (!std::isfinite(value))
                value = 0;
            auto& table = list_ == 0 ? inputs_ : outputs_;
            const auto found = table.find(index);
            if (found != table.end() && std::fabs(value - found->second) <= options_.Deadband)
                continue;
            AnalogIOLineChangedEventArgs change;
            change.LineIndex = static_cast<std::int32_t>(index);
            change.LineType = list_ == 0 ? "analogInput" : "analogOutput";
            change.OldValue = found == table.end() ? 0.0 : found->second;
            change.NewValue = value;
            change.Timestamp = DateTimeOffset::UtcNow();
            table[index] = value;
            co_return change;
        }
        inPass_ = false;
    }
}

std::unique_ptr<AnalogIOMonitorStream> AnalogIOMonitor::MonitorAsync(std::shared_ptr<KRDevice> device,
                                                                     runtime::CancellationToken token,
                                                                     AnalogMonitorOptions options)
{
    if (!device)
        throw runtime::ArgumentError("Value cannot be null. (Parameter 'device')");
    return std::make_unique<AnalogIOMonitorStream>(std::move(device), std::move(token), options);
}

} // namespace orvik::io
