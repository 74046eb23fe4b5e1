// Every request a simulated peer received, in arrival order, for tests to assert on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "sim/HttpServer.h"

namespace orvik::sim
{

// Thread-safe: the server adds from its threads while a test reads and waits.
class RequestLog
{
public:
    void Add(HttpRequest request);
    void Clear();

    std::vector<HttpRequest> All() const;
    // The raw request targets in arrival order ("/dev.cgi?devname=Line%20%26%202").
    std::vector<std::string> Targets() const;
    std::size_t Count() const;

    // Blocks until at least `count` requests have arrived; false when the time-out passes first.
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<HttpRequest> requests_;
};

} // namespace orvik::sim
