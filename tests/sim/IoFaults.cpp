#include "sim/IoFaults.h"

namespace orvik::sim
{

namespace iofaults
{
IoFault Delay(std::chrono::milliseconds delay)
{
    IoFault fault;
    fault.Delay = delay;
    return fault;
}

IoFault Silence()
{
    IoFault fault;
    fault.Silent = true;
    return fault;
}

IoFault ByteByByte(std::chrono::milliseconds gap)
{
    IoFault fault;
    fault.ByteGap = gap;
    return fault;
}

IoFault BytesAfterAnswer(std::string bytes)
{
    IoFault fault;
    fault.TrailingBytes = std::move(bytes);
    return fault;
}

IoFault WrongTransactionId(int shift)
{
    IoFault fault;
    fault.TransactionIdShift = shift;
    return fault;
}

IoFault OversizedLength(std::uint16_t length)
{
    IoFault fault;
    fault.AnnouncedLength = length;
    return fault;
}

IoFault Close()
{
    IoFault fault;
    fault.Close = true;
    return fault;
}

IoFault Reset()
{
    IoFault fault;
    fault.Reset = true;
    return fault;
}
} // namespace iofaults

void IoFaultTable::Add(IoProtocolKind protocol, IoFault fault)
{
    const std::lock_guard lock(mutex_);
    entries_.push_back({protocol, std::move(fault)});
}

void IoFaultTable::Clear()
{
    const std::lock_guard lock(mutex_);
    entries_.clear();
}

std::optional<IoFault> IoFaultTable::Take(IoProtocolKind protocol, std::string_view key)
{
    const std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
    {
        if (it->Protocol != protocol)
            continue;
        const auto& match = it->Fault.Match;
        const bool matches = !match || (protocol == IoProtocolKind::Ascii ? key.starts_with(*match) : key == *match);
        if (!matches)
            continue;
        IoFault fault = it->Fault;
        if (it->Fault.RemainingUses && --*it->Fault.RemainingUses <= 0)
            entries_.erase(it);
        return fault;
    }
    return std::nullopt;
}

} // namespace orvik::sim
