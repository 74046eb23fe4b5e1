#include "io/iolib/KRDevice.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "io/iolib/ASCIIProtocol.h"
#include "io/iolib/ModbusTCPProtocol.h"
#include "io/iolib/QXStream.h"

namespace orvik::io
{

namespace asio = boost::asio;

namespace
{
constexpr std::int32_t Bit(std::int32_t word, std::int32_t n)
{
    return static_cast<std::int32_t>((word >> (n & 31)) & 1);
}

std::shared_ptr<IOList> Named(std::vector<std::shared_ptr<IOLine>> lines, const char* name)
{
    auto list = std::make_shared<IOList>(std::move(lines));
    list->Name = name;
    list->ReadOnly = true;
    return list;
}

std::vector<std::shared_ptr<IOLine>> OfKind(const IOList& all, std::uint32_t kind)
{
    std::vector<std::shared_ptr<IOLine>> lines;
    for (const auto& line : all)
        if ((line->KindFlags & kind) != 0)
            lines.push_back(line);
    return lines;
}
} // namespace

std::shared_ptr<KRDevice> KRDevice::Make(asio::any_io_executor executor, std::shared_ptr<IConnection> connection,
                                         std::shared_ptr<IIOProtocol> protocol, std::string className,
                                         const LineMaker& lines, KRDeviceOptions options)
{
    auto device = std::make_shared<KRDevice>(std::move(executor), std::move(connection), std::move(protocol),
                                             std::move(className), std::move(options));
    if (lines)
        device->SetLines(lines(*device));
    return device;
}

KRDevice::KRDevice(asio::any_io_executor executor, std::shared_ptr<IConnection> connection,
                   std::shared_ptr<IIOProtocol> protocol, std::string className, KRDeviceOptions options)
    : executor_(std::move(executor)), className_(std::move(className)), options_(std::move(options)),
      connection_(std::move(connection)), protocol_(std::move(protocol))
{
    InitLines();
    // A device built on an open link is connected at once.
    if (connection_)
        SetProtocolStream(connection_->Stream());
}

KRDevice::~KRDevice()
{
    StopPollingForChanges();
}

std::shared_ptr<IConnection> KRDevice::Connection() const
{
    std::lock_guard lock(deviceMutex_);
    return connection_;
}

std::shared_ptr<IIOProtocol> KRDevice::Protocol() const
{
    std::lock_guard lock(deviceMutex_);
    return protocol_;
}

std::shared_ptr<IIOProtocol> KRDevice::RequireProtocol() const
{
    auto protocol = Protocol();
    if (!protocol)
        throw runtime::InvalidOperationError("Quorvex Device not connected");
    return protocol;
}

void KRDevice::SetProtocolStream(std::shared_ptr<QXStream> stream)
{
    const auto held = Protocol();
    if (auto* protocol = dynamic_cast<io::Protocol*>(held.get()))
        protocol->SetStream(std::move(stream));
}

void KRDevice::SetLines(std::vector<std::shared_ptr<IOLine>> lines)
{
    lists_.All = std::make_shared<IOList>(std::move(lines));
    InitLines();
}

void KRDevice::InitLines()
{
    if (!lists_.All)
        lists_.All = std::make_shared<IOList>();
    lists_.Outputs = Named(OfKind(*lists_.All, LineKind::DigitalOutput), "Outputs");
    lists_.Inputs = Named(OfKind(*lists_.All, LineKind::DigitalInput), "Inputs");
    lists_.AOutputs = Named(OfKind(*lists_.All, LineKind::AnalogOutput), "AOutputs");
    lists_.AInputs = Named(OfKind(*lists_.All, LineKind::AnalogInput), "AInputs");
    lists_.All->Name = "All Device Lines";
    lists_.All->ReadOnly = true;
}

std::chrono::system_clock::time_point KRDevice::Now() const
{
    return options_.Clock ? options_.Clock() : std::chrono::system_clock::now();
}

std::string KRDevice::ToString() const
{
    std::string text = (Name ? *Name + " " : std::string()) + className_;
    if (AInputs().Empty() && AOutputs().Empty())
        return text + " " + Inputs().ToString() + " " + Outputs().ToString();
    return text + " " + AInputs().Describe() + " " + AOutputs().Describe();
}

// ---- link --------------------------------------------------------------------------------------

asio::awaitable<bool> KRDevice::IsConnectedAsync() const
{
    auto connection = Connection();
    // Not one expression with the co_await: g++ 12 can evaluate an awaited operand of && even
    // when the left side is false.
    if (!connection)
        co_return false;
    co_return co_await connection->IsConnectedAsync();
}

asio::awaitable<void> KRDevice::ConnectAsync()
{
    auto connection = Connection();
    if (!connection)
        throw runtime::InvalidOperationError("Quorvex Device not connected");
    co_await connection->ConnectAsync();
    SetProtocolStream(connection->Stream());
    std::lock_guard lock(eventMutex_);
    StartPollingForChanges();
}

asio::awaitable<void> KRDevice::DisconnectAsync()
{
    co_await AwaitPollEnd(StopPollingForChanges());
    if (auto connection = Connection())
    {
        co_await connection->DisconnectAsync();
        SetProtocolStream(nullptr);
    }
}

asio::awaitable<void> KRDevice::DisposeAsync()
{
    co_await DisconnectAsync();
    std::lock_guard lock(deviceMutex_);
    connection_.reset();
    protocol_.reset();
}

// ---- events and polling --------------------------------------------------------------------------

DeviceSubscription KRDevice::Subscribe(LineEvent event, IOLineChangedEventHandler handler)
{
    std::lock_guard lock(eventMutex_);
    auto holder = std::make_shared<runtime::Subscription>(events_[static_cast<int>(event)].Subscribe(std::move(handler)));
    if (++subscriberCount_ == 1)
        StartPollingForChanges();
    return DeviceSubscription([weak = weak_from_this(), holder, event] {
        if (auto self = weak.lock())
            self->Unsubscribe(event, *holder);
        else
            holder->Unsubscribe();
    });
}

void KRDevice::Unsubscribe(LineEvent, runtime::Subscription& subscription)
{
    std::lock_guard lock(eventMutex_);
    // A handler that is not subscribed leaves the count alone.
    if (!subscription.IsActive())
        return;
    subscription.Unsubscribe();
    if (--subscriberCount_ == 0)
        StopPollingForChanges();
}

std::int32_t KRDevice::SubscriberCount() const
{
    std::lock_guard lock(eventMutex_);
    return subscriberCount_;
}

bool KRDevice::IsPolling() const
{
    std::lock_guard lock(pollMutex_);
    return polling_;
}

std::uint64_t KRDevice::TickCount() const
{
    std::lock_guard lock(pollMutex_);
    return ticks_;
}

void KRDevice::StartPollingForChanges()
{
    auto connection = Connection();
    if (!connection || !connection->Stream() || !Protocol())
        return;
    std::lock_guard lock(pollMutex_);
    if (polling_ || subscriberCount_ == 0 || weak_from_this().expired())
        return;
    polling_ = true;
    pollStop_.emplace();
    pollDone_ = std::make_shared<runtime::AsyncSignal>();
    asio::co_spawn(executor_, PollLoopAsync(shared_from_this(), pollStop_->Token(), pollDone_), asio::detached);
}

std::shared_ptr<runtime::AsyncSignal> KRDevice::StopPollingForChanges()
{
    std::optional<runtime::CancellationSource> stop;
    std::shared_ptr<runtime::AsyncSignal> done;
    {
        std::lock_guard lock(pollMutex_);
        polling_ = false;
        stop = std::exchange(pollStop_, std::nullopt);
        done = std::exchange(pollDone_, nullptr);
    }
    // Cancels the wait between ticks. An exchange in flight is left to end by itself (within its
    // reply time-out): cancelling it from here would signal the exchange's own coroutine on its
    // stream's strand after it may have finished.
    if (stop)
        stop->Cancel();
    return done;
}

asio::awaitable<void> KRDevice::AwaitPollEnd(std::shared_ptr<runtime::AsyncSignal> done)
{
    if (!done)
        co_return;
    try
    {
        co_await runtime::WithCancellationAsync(done->WaitAsync(), runtime::CancellationToken::None(),
                                                options_.StopBound);
    }
    catch (const runtime::TimeoutError&)
    {
        // The bound passed: the tick ends by itself and arms nothing.
    }
}

asio::awaitable<void> KRDevice::PollLoopAsync(std::shared_ptr<KRDevice> self, runtime::CancellationToken stop,
                                              std::shared_ptr<runtime::AsyncSignal> done)
{
    try
    {
        // A fresh start: one full read (and a clearing of the latches) before the first tick,
        // which follows at once.
        co_await self->StartReadAsync();
    }
    catch (const std::exception&)
    {
        // Like a tick's failure: nothing is raised, polling goes on.
    }
    while (!stop.IsCancellationRequested())
    {
        bool read = false;
        try
        {
            co_await self->TickExchangeAsync();
            read = true;
        }
        catch (const std::exception&)
        {
            // Failures inside a tick raise nothing and change nothing; nothing reconnects.
        }
        if (stop.IsCancellationRequested())
            break;
        {
            std::lock_guard lock(self->pollMutex_);
            ++self->ticks_;
        }
        if (read)
        {
            try
            {
                if (self->HasDigital())
                    self->DispatchDigitalEvents();
                else if (self->HasAnalog())
                    self->DispatchAnalogEvents();
            }
            catch (const std::exception&)
            {
                // A failing handler ends this tick's reports.
            }
        }
        try
        {
            co_await runtime::DelayAsync(self->options_.PollInterval, stop);
        }
        catch (const std::exception&)
        {
            break;
        }
    }
    done->Set();
}

asio::awaitable<void> KRDevice::StartReadAsync()
{
    const auto protocol = RequireProtocol();
    auto guard = co_await ioLock_.LockAsync();
    if (HasDigital())
    {
        co_await ReadDigitalLockedAsync(*protocol);
        if (auto* ascii = dynamic_cast<ASCIIProtocol*>(protocol.get()); ascii && !Inputs().Empty())
            co_await ascii->ClearAllLatchedDigitalInputsAsync();
    }
    if (HasAnalog())
        co_await ReadAnalogLockedAsync(*protocol);
}

asio::awaitable<void> KRDevice::TickExchangeAsync()
{
    auto protocol = Protocol();
    auto connection = Connection();
    if (!protocol || !connection || !connection->Stream())
        throw runtime::InvalidOperationError("Quorvex Device not connected");
    auto guard = co_await ioLock_.LockAsync();
    // The protocol held here outlives the exchange even when a disconnect drops the device's own
    // reference meanwhile; the exchange then fails on the closed stream.
    if (HasDigital())
    {
        if (auto* ascii = dynamic_cast<ASCIIProtocol*>(protocol.get()))
            co_await PollAsciiLockedAsync(*ascii);
        else if (auto* modbus = dynamic_cast<ModbusTCPProtocol*>(protocol.get()))
            co_await PollModbusLockedAsync(*modbus);
    }
    if (HasAnalog())
        co_await ReadAnalogLockedAsync(*protocol);
}

asio::awaitable<void> KRDevice::PollAsciiLockedAsync(ASCIIProtocol& ascii)
{
    const auto now = Now();
    const std::int32_t status = co_await ascii.GetAllDigitalLineStatesAsync();
    std::int32_t high = 0;
    std::int32_t low = 0;
    if (!Inputs().Empty())
    {
        high = co_await ascii.GetAllLatchedInputStatesAsync(true);
        low = co_await ascii.GetAllLatchedInputStatesAsync(false);
        // Only an input latched both ways is worth a clearing.
        if ((high & low) > 0)
            co_await ascii.ClearAllLatchedDigitalInputsAsync();
    }
    for (const auto& line : IOLines())
    {
        line->StoreDigital(Bit(status, line->LineIndex), now);
        if (line->KindFlags == LineKind::DigitalInput)
            line->StoreLatches(Bit(high, line->LineIndex) != 0, Bit(low, line->LineIndex) != 0, now);
    }
}

asio::awaitable<void> KRDevice::PollModbusLockedAsync(ModbusTCPProtocol& modbus)
{
    const auto now = Now();
    const std::int32_t status = co_await modbus.GetAllDigitalLineStatesAsync();
    for (const auto& line : Inputs())
        line->StoreDigital(Bit(status, line->IONumber), now);
    for (const auto& line : Outputs())
        line->StoreDigital(Bit(status, line->IONumber + 16), now);
}

asio::awaitable<void> KRDevice::ReadDigitalLockedAsync(IIOProtocol& protocol)
{
    const auto now = Now();
    if (auto* ascii = dynamic_cast<ASCIIProtocol*>(&protocol))
    {
        const std::int32_t status = co_await ascii->GetAllDigitalLineStatesAsync();
        for (const auto& line : IOLines())
            line->StoreDigital(Bit(status, line->LineIndex), now);
    }
    else if (auto* modbus = dynamic_cast<ModbusTCPProtocol*>(&protocol))
    {
        const std::int32_t status = co_await modbus->GetAllDigitalLineStatesAsync();
        for (const auto& line : Inputs())
            line->StoreDigital(Bit(status, line->IONumber), now);
        for (const auto& line : Outputs())
            line->StoreDigital(Bit(status, line->IONumber + 16), now);
    }
    else
    {
        throw runtime::NotSupportedError("The device's protocol reads no digital lines");
    }
}

asio::awaitable<void> KRDevice::ReadAnalogLockedAsync(IIOProtocol& protocol)
{
    const auto now = Now();
    std::optional<std::vector<double>> inputs;
    std::optional<std::vector<double>> outputs;
    if (!AInputs().Empty())
        inputs = co_await protocol.GetAllAnalogInputLineStatesAsync(static_cast<std::int32_t>(IOLines().Count()));
    if (!AOutputs().Empty())
        outputs = co_await protocol.GetAllAnalogOutputLineStatesAsync(4);
    for (const auto& line : IOLines())
    {
        const std::vector<double>* values = line->KindFlags == LineKind::AnalogInput    ? (inputs ? &*inputs : nullptr)
                                            : line->KindFlags == LineKind::AnalogOutput ? (outputs ? &*outputs : nullptr)
                                                                                        : nullptr;
        if (!values)
            continue;
        if (line->IONumber < 0 || static_cast<std::size_t>(line->IONumber) >= values->size())
            throw std::out_of_range("Index was outside the bounds of the array.");
        line->StoreAnalog((*values)[static_cast<std::size_t>(line->IONumber)], now);
    }
}

void KRDevice::DispatchDigitalEvents()
{
    for (const auto& line : IOLines())
    {
        const IOChangeTypes change = line->MostRecentChangeType();
        if (change != IOChangeTypes::NoChange)
            RaiseChange(*line, change);
    }
}

void KRDevice::DispatchAnalogEvents()
{
    for (const auto& line : IOLines())
    {
        const LineValues values = line->Values();
        line->RunAnalogChecks(*this, values.PreviousAValue, values.AValue);
    }
}

void KRDevice::RaiseChange(IOLine& line, IOChangeTypes change)
{
    auto& changed = events_[static_cast<int>(LineEvent::Changed)];
    auto& rising = events_[static_cast<int>(LineEvent::RisingEdge)];
    auto& falling = events_[static_cast<int>(LineEvent::FallingEdge)];
    changed.Raise(line, *this, change);
    switch (change)
    {
    case IOChangeTypes::FallingEdge:
        falling.Raise(line, *this, change);
        break;
    case IOChangeTypes::RisingEdge:
        rising.Raise(line, *this, change);
        break;
    case IOChangeTypes::Latched:
        // Back where it was: a line that reads 1 went low first.
        if (line.CachedValue() == 1)
        {
            falling.Raise(line, *this, change);
            rising.Raise(line, *this, change);
        }
        else
        {
            rising.Raise(line, *this, change);
            falling.Raise(line, *this, change);
        }
        break;
    default:
        break;
    }
}

// ---- the lines' delegate -------------------------------------------------------------------------

asio::awaitable<void> KRDevice::GetAllDigitalLineStatesAsync()
{
    const auto protocol = RequireProtocol();
    auto guard = co_await ioLock_.LockAsync();
    co_await ReadDigitalLockedAsync(*protocol);
}

asio::awaitable<void> KRDevice::GetAllAnalogLineStatesAsync()
{
    const auto protocol = RequireProtocol();
    auto guard = co_await ioLock_.LockAsync();
    co_await ReadAnalogLockedAsync(*protocol);
}

asio::awaitable<void> KRDevice::SetDigitalOutputLineStateAsync(IOLine& line, std::int32_t value)
{
    IOChangeTypes change = IOChangeTypes::NoChange;
    {
        auto guard = co_await ioLock_.LockAsync();
        auto protocol = Protocol();
        if (!protocol)
            throw runtime::InvalidOperationError("Quorvex Device not connected");
        try
        {
            co_await protocol->SetDigitalOutputLineStateAsync(line.IONumber, value);
        }
        catch (...)
        {
            line.MarkUnchangedDigital();
            throw;
        }
        line.StoreDigital(value, Now());
        change = line.MostRecentChangeType();
    }
    // Raised once the traffic serialisation is released, still before the write returns: a
    // handler may subscribe, and a first subscription takes the locks that come before it.
    if (change != IOChangeTypes::NoChange && change != IOChangeTypes::Undefined)
        RaiseChange(line, change);
}

asio::awaitable<void> KRDevice::SetAnalogLineStateAsync(IOLine& line, double value)
{
    LineValues values;
    {
        auto guard = co_await ioLock_.LockAsync();
        auto protocol = Protocol();
        if (!protocol)
            throw runtime::InvalidOperationError("Quorvex Device not connected");
        try
        {
            co_await protocol->SetAnalogOutputLineStateAsync(line.IONumber, value);
        }
        catch (...)
        {
            line.MarkUnchangedAnalog();
            throw;
        }
        line.StoreAnalog(value, Now());
        values = line.Values();
    }
    line.RunAnalogChecks(*this, values.PreviousAValue, values.AValue);
}

} // namespace orvik::io
