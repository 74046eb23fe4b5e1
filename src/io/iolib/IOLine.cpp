#include "io/iolib/IOLine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "service/runtime/Errors.h"

namespace orvik::io
{

namespace
{
std::string Padded(std::int32_t number)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d", number);
    return text;
}
} // namespace

std::vector<AIOChangeTypes> AnalogChanges(AnalogSubscriptionKind kind, double previous, double current, double level,
                                          double span)
{
    const double s = std::fabs(span);
    switch (kind)
    {
    case AnalogSubscriptionKind::Delta:
        if (std::fabs(previous - current) > s)
            return {AIOChangeTypes::Delta};
        return {};
    case AnalogSubscriptionKind::Threshold:
        if (previous > level && current < level)
            return {AIOChangeTypes::Below};
        if (previous < level && current > level)
            return {AIOChangeTypes::Above};
        return {};
    case AnalogSubscriptionKind::Band:
        if ((previous < level - s && current > level + s) || (previous > level + s && current < level - s))
            return {AIOChangeTypes::Enter, AIOChangeTypes::Exit};
        if (std::fabs(previous - level) > s && std::fabs(current - level) < s)
            return {AIOChangeTypes::Enter};
        if (std::fabs(previous - level) < s && std::fabs(current - level) > s)
            return {AIOChangeTypes::Exit};
        return {};
    }
    return {};
}

// ---- subscription ----------------------------------------------------------------------------

LineSubscription& LineSubscription::operator=(LineSubscription&& other) noexcept
{
    if (this != &other)
    {
        Unsubscribe();
        line_ = std::exchange(other.line_, nullptr);
        event_ = other.event_;
        id_ = other.id_;
    }
    return *this;
}

void LineSubscription::Unsubscribe() noexcept
{
    if (auto* line = std::exchange(line_, nullptr))
        line->Unsubscribe(event_, id_);
}

// ---- line --------------------------------------------------------------------------------------

IOLine::IOLine(std::int32_t lineIndex, std::int32_t ioNumber, std::uint32_t kindFlags, std::uint32_t analogMarker,
               IIOLineDelegate& device)
    : LineIndex(lineIndex), IONumber(ioNumber), KindFlags(kindFlags), AnalogMarker(analogMarker), device_(device)
{
}

IOLine::~IOLine()
{
    for (auto& relay : relays_)
        relay.Unsubscribe();
}

LineValues IOLine::Values() const
{
    std::lock_guard lock(valueMutex_);
    return values_;
}

IOChangeTypes IOLine::MostRecentChangeType() const
{
    const LineValues values = Values();
    if (values.PreviousValue == -1)
        return IOChangeTypes::Undefined;
    if (values.PreviousValue != values.Value)
        return values.Value == 1 ? IOChangeTypes::RisingEdge : IOChangeTypes::FallingEdge;
    if (KindFlags == LineKind::DigitalInput && values.LatchedHigh && values.LatchedLow)
        return IOChangeTypes::Latched;
    return IOChangeTypes::NoChange;
}

bool IOLine::IsFresh(const LineValues& values) const
{
    return values.LastReadTime > device_.Now() - device_.PollInterval();
}

boost::asio::awaitable<std::int32_t> IOLine::ValueAsync()
{
    if (!IsFresh(Values()))
        co_await device_.GetAllDigitalLineStatesAsync();
    co_return CachedValue();
}

boost::asio::awaitable<double> IOLine::AValueAsync()
{
    if (!IsFresh(Values()))
        co_await device_.GetAllAnalogLineStatesAsync();
    co_return CachedAValue();
}

boost::asio::awaitable<void> IOLine::SetValueAsync(std::int32_t value)
{
    // Only digital outputs take a digital value: a digital set command sent for an analogue
    // line would switch whatever digital output shares its number.
    if (KindFlags == LineKind::DigitalInput || KindFlags == LineKind::AnalogInput)
        throw runtime::InvalidOperationError("Cannot set the value of an Input");
    if (KindFlags != LineKind::DigitalOutput)
        throw runtime::InvalidOperationError("Cannot set the digital value of an analogue line");
    const LineValues values = Values();
    if (values.Value == value && IsFresh(values))
        co_return;
    co_await device_.SetDigitalOutputLineStateAsync(*this, value);
}

boost::asio::awaitable<void> IOLine::SetAValueAsync(double value)
{
    if (KindFlags == LineKind::AnalogInput)
        throw runtime::InvalidOperationError("Cannot set the value of an Input");
    const LineValues values = Values();
    if (values.AValue == value && IsFresh(values))
        co_return;
    co_await device_.SetAnalogLineStateAsync(*this, value);
}

std::string IOLine::ToString() const
{
    std::string text;
    if (Name)
        text += *Name + " ";
    text += AnalogMarker != 0 ? "A" : "D";
    text += (KindFlags == LineKind::DigitalInput || KindFlags == LineKind::AnalogInput) ? "In" : "Out";
    text += Padded(IONumber);
    text += " (line " + Padded(LineIndex) + ")";
    return text;
}

LineSubscription IOLine::Subscribe(LineEvent event, IOLineChangedEventHandler handler)
{
    const int index = static_cast<int>(event);
    std::lock_guard lock(eventMutex_);
    const std::uint64_t id = ++nextId_;
    handlers_[index].push_back(Entry{id, std::move(handler)});
    if (handlers_[index].size() == 1)
    {
        // The relay passes on the device's events for this very line only.
        relays_[index] = device_.Subscribe(event, [this, index](IOLine& line, KRDevice& device, IOChangeTypes change) {
            if (&line != this)
                return;
            std::vector<Entry> snapshot;
            {
                std::lock_guard relayLock(eventMutex_);
                snapshot = handlers_[index];
            }
            for (const auto& entry : snapshot)
                entry.Handler(line, device, change);
        });
    }
    return LineSubscription(this, index, id);
}

void IOLine::Unsubscribe(int event, std::uint64_t id) noexcept
{
    std::lock_guard lock(eventMutex_);
    if (event == AnalogEvent)
    {
        std::lock_guard analogLock(analogMutex_);
        std::erase_if(analog_, [id](const auto& entry) { return entry.first == id; });
        return;
    }
    auto& list = handlers_[event];
    const auto found = std::find_if(list.begin(), list.end(), [id](const Entry& entry) { return entry.Id == id; });
    if (found == list.end())
        return;
    list.erase(found);
    if (list.empty())
        relays_[event].Unsubscribe();
}

std::size_t IOLine::HandlerCount(LineEvent event) const
{
    std::lock_guard lock(eventMutex_);
    return handlers_[static_cast<int>(event)].size();
}

LineSubscription IOLine::SubscribeAnalog(AnalogSubscriptionKind kind, double level, double span,
                                         AIOLineChangedEventHandler handler)
{
    std::lock_guard lock(eventMutex_);
    std::lock_guard analogLock(analogMutex_);
    const std::uint64_t id = ++nextId_;
    analog_.push_back({id, AnalogEntry{kind, RegisteredEvents{std::move(handler), level, span}}});
    return LineSubscription(this, AnalogEvent, id);
}

void IOLine::RunAnalogChecks(KRDevice& device, double previous, double current) const
{
    std::vector<std::pair<std::uint64_t, AnalogEntry>> copy;
    {
        std::lock_guard lock(analogMutex_);
        copy = analog_;
    }
    // Delta subscriptions first, then thresholds, then bands, each in subscription order.
    for (const auto kind : {AnalogSubscriptionKind::Delta, AnalogSubscriptionKind::Threshold,
                            AnalogSubscriptionKind::Band})
    {
        for (const auto& [id, entry] : copy)
        {
            if (entry.Kind != kind)
                continue;
            for (const auto change : AnalogChanges(kind, previous, current, entry.Record.Level, entry.Record.Span))
                entry.Record.Handler(const_cast<IOLine&>(*this), device, current, change);
        }
    }
}

void IOLine::StoreDigital(std::int32_t value, std::chrono::system_clock::time_point now)
{
    std::lock_guard lock(valueMutex_);
    values_.PreviousValue = values_.Value;
    values_.Value = value;
    values_.LastReadTime = now;
}

void IOLine::StoreLatches(bool high, bool low, std::chrono::system_clock::time_point now)
{
    std::lock_guard lock(valueMutex_);
    values_.LatchedHigh = high;
    values_.LatchedLow = low;
    values_.LatchReadTime = now;
}

void IOLine::StoreAnalog(double value, std::chrono::system_clock::time_point now)
{
    std::lock_guard lock(valueMutex_);
    values_.PreviousAValue = values_.AValue;
    values_.AValue = value;
    values_.LastReadTime = now;
}

void IOLine::MarkUnchangedDigital()
{
    std::lock_guard lock(valueMutex_);
    values_.PreviousValue = values_.Value;
}

void IOLine::MarkUnchangedAnalog()
{
    std::lock_guard lock(valueMutex_);
    values_.PreviousAValue = values_.AValue;
}

// ---- list --------------------------------------------------------------------------------------

void IOList::RefuseWhenSealed() const
{
    if (ReadOnly)
        throw runtime::NotSupportedError("This IOList is read-only");
}

void IOList::Add(std::shared_ptr<IOLine> item)
{
    RefuseWhenSealed();
    items_.push_back(std::move(item));
}

void IOList::Insert(std::size_t index, std::shared_ptr<IOLine> item)
{
    RefuseWhenSealed();
    if (index > items_.size())
        throw std::out_of_range("Index was out of range.");
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
}

void IOList::RemoveAt(std::size_t index)
{
    RefuseWhenSealed();
    if (index >= items_.size())
        throw std::out_of_range("Index was out of range.");
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

void IOList::Clear()
{
    RefuseWhenSealed();
    items_.clear();
}

void IOList::Replace(std::size_t index, std::shared_ptr<IOLine> item)
{
    items_.at(index) = std::move(item);
}

IOLine& IOList::operator[](std::size_t index) const
{
    return *items_.at(index);
}

const std::shared_ptr<IOLine>& IOList::At(std::size_t index) const
{
    return items_.at(index);
}

std::optional<std::size_t> IOList::IndexOf(const IOLine& line) const
{
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].get() == &line)
            return i;
    return std::nullopt;
}

std::string IOList::ToString() const
{
    return std::to_string(items_.size()) + " " + Name.value_or("IOList");
}

std::string IOList::Describe() const
{
    std::string text = ToString();
    for (const auto& item : items_)
        text += "\r\n\t- " + item->ToString();
    return text;
}

} // namespace orvik::io
