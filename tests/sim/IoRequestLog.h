// Every request a simulated module's I/O protocols received, with the time it arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/IoFaults.h"

namespace orvik::sim
{

struct IoRequest
{
    IoProtocolKind Protocol = IoProtocolKind::Ascii;
    // "tcp" or "serial".
    std::string Link;
    // Unique across the process, so tests can tell connections apart.
    std::uint64_t ConnectionId = 0;
    // As received: an ASCII request with its carriage return, a Modbus ADU whole.
    std::string Bytes;
    std::chrono::steady_clock::time_point ReceivedAt;
};

// Thread-safe: the servers add from their threads while a test reads and waits.
class IoRequestLog
{
public:
    void Add(IoRequest request);
    void Clear();

    std::vector<IoRequest> All() const;
    // The ASCII requests' texts, without their carriage returns, in arrival order.
    std::vector<std::string> AsciiTexts() const;
    std::size_t Count() const;

    // Blocks until at least `count` requests have arrived; false when the time-out passes first.
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<IoRequest> requests_;
};

} // namespace orvik::sim
