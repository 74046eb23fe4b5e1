// Misbehaviour of a simulated module's I/O protocols, chosen per request while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::sim
{

enum class IoProtocolKind
{
    Ascii,
    Modbus,
};

// What to do to the answer of one request; the members combine. The functions in `iofaults`
// build the usual ones.
struct IoFault
{
    // The requests it applies to: ASCII requests that begin with this text ("@", "$01L"),
    // Modbus requests whose function code is this decimal number ("4"); none: every request.
    std::optional<std::string> Match;
    // The answer is sent this much later (a late answer when it is beyond the client's time-out).
    std::chrono::milliseconds Delay{0};
    // No answer at all; the connection stays open.
    bool Silent = false;
    // One byte at a time, this far apart.
    std::optional<std::chrono::milliseconds> ByteGap;
    // Sent right after the answer, in the same write.
    std::string TrailingBytes;
    // Modbus: the answer carries this much added to the request's transaction id.
    int TransactionIdShift = 0;
    // Modbus: the answer's header announces this length instead of its own.
    std::optional<std::uint16_t> AnnouncedLength;
    // The connection is closed (FIN) or reset (RST) instead of answered.
    bool Close = false;
    bool Reset = false;
    // Applies to this many more requests and then lapses; none: until cleared.
    std::optional<int> RemainingUses;

    IoFault& Times(int uses)
    {
        RemainingUses = uses;
        return *this;
    }
    IoFault& For(std::string match)
    {
        Match = std::move(match);
        return *this;
    }
};

namespace iofaults
{
IoFault Delay(std::chrono::milliseconds delay);
IoFault Silence();
IoFault ByteByByte(std::chrono::milliseconds gap = std::chrono::milliseconds(2));
IoFault BytesAfterAnswer(std::string bytes);
IoFault WrongTransactionId(int shift = 1000);
IoFault OversizedLength(std::uint16_t length = 1024);
IoFault Close();
IoFault Reset();
} // namespace iofaults

// Faults by protocol, the first matching one taken. Thread-safe.
class IoFaultTable
{
public:
    void Add(IoProtocolKind protocol, IoFault fault);
    void Clear();

    // The fault for a request (its ASCII text, or its Modbus function code), counting one use.
    std::optional<IoFault> Take(IoProtocolKind protocol, std::string_view key);

private:
    struct Entry
    {
        IoProtocolKind Protocol;
        IoFault Fault;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

} // namespace orvik::sim
