// The device object of one remote I/O module: its link, its protocol, its lines in five sealed
// lists, and a poll every PollInterval while anybody listens to its line events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "io/iolib/Connection.h"
#include "io/iolib/IOLine.h"
#include "io/iolib/Protocol.h"
#include "service/runtime/AsyncMutex.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Cancellation.h"
#include "service/runtime/Event.h"

namespace orvik::io
{

class ASCIIProtocol;
class ModbusTCPProtocol;

struct KRDeviceOptions
{
    // Pause between two ticks, from the end of one to the start of the next, and the freshness
    // window of the lines' cached values.
    std::chrono::milliseconds PollInterval{250};
    // The longest a disconnect or dispose waits for a tick in flight to end.
    std::chrono::milliseconds StopBound{5000};
    // The clock of the lines' read times; the system clock when empty.
    IoClock Clock;
};

// Owned through std::shared_ptr; the poll coroutine holds the device while it runs. All
// operations may be called from any thread.
//
// Locks, in the order they may be taken: a line's event lock, the device's event lock, its poll
// lock, its traffic serialisation (an async mutex, never held across a handler), a line's value
// and analogue locks. Events are raised with none of them held: from the poll coroutine, and from
// a writer's path after its exchange.
class KRDevice : public IIOLineDelegate, public std::enable_shared_from_this<KRDevice>
{
public:
    // Builds the device on the connection and protocol. A connection that is open already gives
    // its stream to the protocol at once. `lines` makes the device's lines (with the device as
    // their delegate) and is called once, while the device is being built; none leaves it
    // without lines.
    using LineMaker = std::function<std::vector<std::shared_ptr<IOLine>>(IIOLineDelegate& device)>;
    static std::shared_ptr<KRDevice> Make(boost::asio::any_io_executor executor, std::shared_ptr<IConnection> connection,
                                          std::shared_ptr<IIOProtocol> protocol, std::string className,
                                          const LineMaker& lines = {}, KRDeviceOptions options = {});

    KRDevice(boost::asio::any_io_executor executor, std::shared_ptr<IConnection> connection,
             std::shared_ptr<IIOProtocol> protocol, std::string className, KRDeviceOptions options);
    ~KRDevice() override;
    KRDevice(const KRDevice&) = delete;
    KRDevice& operator=(const KRDevice&) = delete;

    std::optional<std::string> Name;

    // "Quorvex.IO.KR775".
    const std::string& ClassName() const noexcept { return className_; }
    std::shared_ptr<IConnection> Connection() const;
    std::shared_ptr<IIOProtocol> Protocol() const;

    // "All Device Lines", "Outputs", "Inputs", "AOutputs", "AInputs"; sealed.
    const IOList& IOLines() const noexcept { return *lists_.All; }
    const IOList& Outputs() const noexcept { return *lists_.Outputs; }
    const IOList& Inputs() const noexcept { return *lists_.Inputs; }
    const IOList& AOutputs() const noexcept { return *lists_.AOutputs; }
    const IOList& AInputs() const noexcept { return *lists_.AInputs; }

    boost::asio::awaitable<bool> IsConnectedAsync() const;
    // Connects the link, gives its stream to the protocol and, with subscribers, starts polling.
    boost::asio::awaitable<void> ConnectAsync();
    // Stops polling (waiting at most StopBound for a tick in flight), then disconnects the link.
    boost::asio::awaitable<void> DisconnectAsync();
    // Stops polling, disconnects, and lets go of the connection and the protocol (neither is
    // disposed).
    boost::asio::awaitable<void> DisposeAsync();

    [[nodiscard]] DeviceSubscription SubscribeIOLineChanged(IOLineChangedEventHandler handler)
    {
        return Subscribe(LineEvent::Changed, std::move(handler));
    }
    [[nodiscard]] DeviceSubscription SubscribeIOLineRisingEdge(IOLineChangedEventHandler handler)
    {
        return Subscribe(LineEvent::RisingEdge, std::move(handler));
    }
    [[nodiscard]] DeviceSubscription SubscribeIOLineFallingEdge(IOLineChangedEventHandler handler)
    {
        return Subscribe(LineEvent::FallingEdge, std::move(handler));
    }
    DeviceSubscription Subscribe(LineEvent event, IOLineChangedEventHandler handler) override;

    std::int32_t SubscriberCount() const;
    bool IsPolling() const;
    // The number of ticks run since the device was made.
    std::uint64_t TickCount() const;

    // "Quorvex.IO.KR775 8 Inputs 8 Outputs", or with analogue lines each analogue list described.
    std::string ToString() const;

    // --- IIOLineDelegate ---
    boost::asio::awaitable<void> GetAllDigitalLineStatesAsync() override;
    boost::asio::awaitable<void> GetAllAnalogLineStatesAsync() override;
    boost::asio::awaitable<void> SetDigitalOutputLineStateAsync(IOLine& line, std::int32_t value) override;
    boost::asio::awaitable<void> SetAnalogLineStateAsync(IOLine& line, double value) override;
    std::chrono::milliseconds PollInterval() const override { return options_.PollInterval; }
    std::chrono::system_clock::time_point Now() const override;

private:
    struct Lists
    {
        std::shared_ptr<IOList> All;
        std::shared_ptr<IOList> Outputs;
        std::shared_ptr<IOList> Inputs;
        std::shared_ptr<IOList> AOutputs;
        std::shared_ptr<IOList> AInputs;
    };
    void SetLines(std::vector<std::shared_ptr<IOLine>> lines);
    void InitLines();
    bool HasDigital() const { return !Inputs().Empty() || !Outputs().Empty(); }
    bool HasAnalog() const { return !AInputs().Empty() || !AOutputs().Empty(); }

    void Unsubscribe(LineEvent event, runtime::Subscription& subscription);
    void StartPollingForChanges();
    // Ends the poll; the signal is set once its coroutine has finished (none when none ran).
    std::shared_ptr<runtime::AsyncSignal> StopPollingForChanges();
    boost::asio::awaitable<void> AwaitPollEnd(std::shared_ptr<runtime::AsyncSignal> done);
    static boost::asio::awaitable<void> PollLoopAsync(std::shared_ptr<KRDevice> self, runtime::CancellationToken stop,
                                                      std::shared_ptr<runtime::AsyncSignal> done);
    boost::asio::awaitable<void> StartReadAsync();
    boost::asio::awaitable<void> TickExchangeAsync();
    // The traffic serialisation is held by the caller, which also keeps the protocol alive.
    boost::asio::awaitable<void> ReadDigitalLockedAsync(IIOProtocol& protocol);
    boost::asio::awaitable<void> PollAsciiLockedAsync(ASCIIProtocol& ascii);
    boost::asio::awaitable<void> PollModbusLockedAsync(ModbusTCPProtocol& modbus);
    boost::asio::awaitable<void> ReadAnalogLockedAsync(IIOProtocol& protocol);
    std::shared_ptr<IIOProtocol> RequireProtocol() const;
    void DispatchDigitalEvents();
    void DispatchAnalogEvents();
    void RaiseChange(IOLine& line, IOChangeTypes change);
    void SetProtocolStream(std::shared_ptr<QXStream> stream);

    const boost::asio::any_io_executor executor_;
    const std::string className_;
    const KRDeviceOptions options_;

    // The device lock: the exchange of the connection and the protocol.
    mutable std::mutex deviceMutex_;
    std::shared_ptr<IConnection> connection_;
    std::shared_ptr<IIOProtocol> protocol_;

    Lists lists_;

    runtime::Event<IOLine&, KRDevice&, IOChangeTypes> events_[3];
    mutable std::mutex eventMutex_;
    std::int32_t subscriberCount_ = 0;

    mutable std::mutex pollMutex_;
    bool polling_ = false;
    std::optional<runtime::CancellationSource> pollStop_;
    std::shared_ptr<runtime::AsyncSignal> pollDone_;
    std::uint64_t ticks_ = 0;

    // Every exchange with the module and every update of line values.
    runtime::AsyncMutex ioLock_;
};

} // namespace orvik::io
