// The lines of a remote I/O module and the named, sealed lists the device keeps them in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "io/iolib/IOEnums.h"

namespace orvik::io
{

class IOLine;
class KRDevice;

// Called synchronously on the raising thread with no lock of the device or the line held.
using IOLineChangedEventHandler = std::function<void(IOLine& line, KRDevice& device, IOChangeTypes change)>;
using AIOLineChangedEventHandler =
    std::function<void(IOLine& line, KRDevice& device, double value, AIOChangeTypes change)>;

using IoClock = std::function<std::chrono::system_clock::time_point()>;

// The three digital change events of a device and of each of its lines.
enum class LineEvent
{
    Changed = 0,
    RisingEdge = 1,
    FallingEdge = 2,
};

// One subscription to a device's event: while any is held the device polls. Unsubscribe (or
// destruction) ends it once; a subscription that was never made changes nothing.
class DeviceSubscription
{
public:
    DeviceSubscription() = default;
    explicit DeviceSubscription(std::function<void()> release) : release_(std::move(release)) {}
    DeviceSubscription(DeviceSubscription&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
    DeviceSubscription& operator=(DeviceSubscription&& other) noexcept
    {
        if (this != &other)
        {
            Unsubscribe();
            release_ = std::exchange(other.release_, nullptr);
        }
        return *this;
    }
    DeviceSubscription(const DeviceSubscription&) = delete;
    DeviceSubscription& operator=(const DeviceSubscription&) = delete;
    ~DeviceSubscription() { Unsubscribe(); }

    void Unsubscribe() noexcept
    {
        if (auto release = std::exchange(release_, nullptr))
            release();
    }
    bool IsActive() const noexcept { return static_cast<bool>(release_); }

private:
    std::function<void()> release_;
};

// What a line asks of its device; every operation makes its exchange under the device's traffic
// serialisation.
class IIOLineDelegate
{
public:
    virtual ~IIOLineDelegate() = default;
    virtual boost::asio::awaitable<void> GetAllDigitalLineStatesAsync() = 0;
    virtual boost::asio::awaitable<void> GetAllAnalogLineStatesAsync() = 0;
    virtual boost::asio::awaitable<void> SetDigitalOutputLineStateAsync(IOLine& line, std::int32_t value) = 0;
    virtual boost::asio::awaitable<void> SetAnalogLineStateAsync(IOLine& line, double value) = 0;
    // The freshness window of the cached values, and the clock it is measured on.
    virtual std::chrono::milliseconds PollInterval() const = 0;
    virtual std::chrono::system_clock::time_point Now() const = 0;
    virtual DeviceSubscription Subscribe(LineEvent event, IOLineChangedEventHandler handler) = 0;
};

// One analogue subscription: Level is the threshold or the band's centre; Span the least change
// of a delta subscription or the band's half-width, always taken by its absolute value.
struct RegisteredEvents
{
    AIOLineChangedEventHandler Handler;
    double Level = 0;
    double Span = 0;
};

enum class AnalogSubscriptionKind
{
    Delta,
    Threshold,
    Band,
};

// The analogue change checks of one subscription, in the order they are reported.
std::vector<AIOChangeTypes> AnalogChanges(AnalogSubscriptionKind kind, double previous, double current, double level,
                                          double span);

// One subscription to a line's event; the line's relay to its device lives while the line has
// any. Unsubscribing twice, or a subscription that was never made, changes nothing.
class LineSubscription
{
public:
    LineSubscription() = default;
    LineSubscription(LineSubscription&&) noexcept = default;
    LineSubscription& operator=(LineSubscription&& other) noexcept;
    LineSubscription(const LineSubscription&) = delete;
    LineSubscription& operator=(const LineSubscription&) = delete;
    ~LineSubscription() { Unsubscribe(); }

    void Unsubscribe() noexcept;
    bool IsActive() const noexcept { return line_ != nullptr; }

private:
    friend class IOLine;
    LineSubscription(IOLine* line, int event, std::uint64_t id) : line_(line), event_(event), id_(id) {}

    IOLine* line_ = nullptr;
    int event_ = 0;
    std::uint64_t id_ = 0;
};

// The digital and analogue values a line last had, read together.
struct LineValues
{
    std::int32_t Value = -1;
    std::int32_t PreviousValue = -1;
    double AValue = -1.0;
    double PreviousAValue = -1.0;
    std::chrono::system_clock::time_point LastReadTime{};
    bool LatchedHigh = false;
    bool LatchedLow = false;
    std::chrono::system_clock::time_point LatchReadTime{};
};

// A line never talks to the module itself: it reads and writes through its device. The device
// outlives its lines' use: lines are reached only through the device's lists.
class IOLine
{
public:
    IOLine(std::int32_t lineIndex, std::int32_t ioNumber, std::uint32_t kindFlags, std::uint32_t analogMarker,
           IIOLineDelegate& device);
    ~IOLine();
    IOLine(const IOLine&) = delete;
    IOLine& operator=(const IOLine&) = delete;

    std::optional<std::string> Name;
    const std::int32_t LineIndex;
    const std::int32_t IONumber;
    const std::uint32_t KindFlags;
    const std::uint32_t AnalogMarker;

    IIOLineDelegate& Device() const noexcept { return device_; }

    // The cached values: no module traffic, at most one poll interval old while the device polls.
    LineValues Values() const;
    std::int32_t CachedValue() const { return Values().Value; }
    double CachedAValue() const { return Values().AValue; }
    IOChangeTypes MostRecentChangeType() const;

    // Refreshes every digital (analogue) line of the device with one full read when the cache is
    // older than the poll interval, then gives the cached value.
    boost::asio::awaitable<std::int32_t> ValueAsync();
    boost::asio::awaitable<double> AValueAsync();
    // Refused for inputs ("Cannot set the value of an Input") and for lines of the other kind;
    // a value equal to a fresh cached one sends nothing.
    boost::asio::awaitable<void> SetValueAsync(std::int32_t value);
    boost::asio::awaitable<void> SetAValueAsync(double value);

    // "Pump DOut00 (line 08)".
    std::string ToString() const;

    [[nodiscard]] LineSubscription Subscribe(LineEvent event, IOLineChangedEventHandler handler);
    std::size_t HandlerCount(LineEvent event) const;

    // Analogue subscriptions: the handler is checked after every analogue update of this line.
    [[nodiscard]] LineSubscription SubscribeAnalog(AnalogSubscriptionKind kind, double level, double span,
                                                        AIOLineChangedEventHandler handler);
    // The analogue checks of every subscription, on the values now cached; called with no lock held.
    void RunAnalogChecks(KRDevice& device, double previous, double current) const;

    // --- the device's, under its traffic serialisation ---
    void StoreDigital(std::int32_t value, std::chrono::system_clock::time_point now);
    void StoreLatches(bool high, bool low, std::chrono::system_clock::time_point now);
    void StoreAnalog(double value, std::chrono::system_clock::time_point now);
    // A failed write leaves the previous value equal to the unchanged current one.
    void MarkUnchangedDigital();
    void MarkUnchangedAnalog();

private:
    friend class LineSubscription;
    void Unsubscribe(int event, std::uint64_t id) noexcept;
    bool IsFresh(const LineValues& values) const;

    IIOLineDelegate& device_;

    mutable std::mutex valueMutex_;
    LineValues values_;

    struct Entry
    {
        std::uint64_t Id;
        IOLineChangedEventHandler Handler;
    };
    static constexpr int AnalogEvent = 3;
    // The line's event lock: guards the three lists and the relays.
    mutable std::mutex eventMutex_;
    std::vector<Entry> handlers_[3];
    DeviceSubscription relays_[3];
    std::uint64_t nextId_ = 0;

    // The line's analogue lock.
    struct AnalogEntry
    {
        AnalogSubscriptionKind Kind;
        RegisteredEvents Record;
    };
    mutable std::mutex analogMutex_;
    std::vector<std::pair<std::uint64_t, AnalogEntry>> analog_;
};

// A named list of lines. Sealed lists refuse every change of membership with a not-supported
// error "This IOList is read-only".
class IOList
{
public:
    IOList() = default;
    explicit IOList(std::vector<std::shared_ptr<IOLine>> items) : items_(std::move(items)) {}

    std::optional<std::string> Name;
    bool ReadOnly = false;

    void Add(std::shared_ptr<IOLine> item);
    void Insert(std::size_t index, std::shared_ptr<IOLine> item);
    void RemoveAt(std::size_t index);
    void Clear();
    // Replacing an item by index is allowed on a sealed list.
    void Replace(std::size_t index, std::shared_ptr<IOLine> item);

    std::size_t Count() const noexcept { return items_.size(); }
    bool Empty() const noexcept { return items_.empty(); }
    // Throws std::out_of_range past the end.
    IOLine& operator[](std::size_t index) const;
    const std::shared_ptr<IOLine>& At(std::size_t index) const;
    std::optional<std::size_t> IndexOf(const IOLine& line) const;
    bool Contains(const IOLine& line) const { return IndexOf(line).has_value(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

    // "8 Inputs"; Describe adds each line's text form on its own line after "\r\n\t- ".
    std::string ToString() const;
    std::string Describe() const;

private:
    void RefuseWhenSealed() const;

    std::vector<std::shared_ptr<IOLine>> items_;
};

} // namespace orvik::io
