// One simulated device's state behind a lock, and its answers to requests.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sim/DeviceState.h"

namespace orvik::sim
{

struct PageAnswer
{
    unsigned Status = 200;
    std::string ContentType;
    std::string Body;
};

// Thread-safe: requests are served from the server's threads while a test reads or changes the
// state.
class DeviceModel
{
public:
    explicit DeviceModel(DeviceState initial);

    DeviceState Snapshot() const;
    std::optional<std::string> Setting(std::string_view name) const;
    // Runs `change` on the state under the lock; the next page shows the result.
    void Update(const std::function<void(DeviceState&)>& change);

    // The answer to one request given by its method and raw target: a page, a CGI result, or an
    // error status. With `act` false a CGI request is answered but changes nothing.
    PageAnswer Serve(std::string_view method, std::string_view target, bool act = true);

private:
    mutable std::mutex mutex_;
    DeviceState state_;
};

} // namespace orvik::sim
