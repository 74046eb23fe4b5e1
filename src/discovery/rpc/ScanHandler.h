#pragma once

#include "discovery/adapters/CidrScanAdapter.h"
#include "discovery/scan/CidrScan.h"
#include "service/json/JsonForm.h"
#include "service/jsonrpc/OkResult.h"
#include "service/jsonrpc/RpcBinder.h"
#include "service/jsonrpc/RpcParams.h"
#include "service/runtime/Cancellation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace orvik::discovery
{

// The payload of "scan.complete".
struct ScanCompletePayload
{
    std::string Cidr;
    std::int32_t DevicesFound = 0;
};

// The "scan." methods: a range scan of the one CIDR adapter in the background, its progress and
// its end pushed to the WebSocket clients.
//
// The methods run on the dispatcher, one at a time; the scan runs on the pool. Progress reports
// pass through one strand, so the clients see them in the order of their Scanned count (a report
// overtaken by a later one is dropped) and "scan.complete" after the last of them.
class ScanHandler
{
public:
    static constexpr std::string_view ProgressType = "scan.progress";
    static constexpr std::string_view CompleteType = "scan.complete";
    static constexpr std::string_view InvalidPortsText = "Invalid param: ports must hold 32-bit integers";

    // Hands a pushed message (its type and its text as FormatStreamMessage wrote it) to the
    // clients without waiting.
    using Push = std::function<void(std::string_view type, std::string messageText)>;

    ScanHandler(std::shared_ptr<CidrScanAdapter> adapter, Push push);
    // Nothing is pushed once the handler has gone, though a scan may still be winding down.
    ~ScanHandler();
    ScanHandler(const ScanHandler&) = delete;
    ScanHandler& operator=(const ScanHandler&) = delete;

    // "scan.start", "scan.stop", "scan.status", in this order.
    void Register(service::RpcBinder& binder);

    // Checks "cidr", "ports", a running scan and the range, in this order, then reserves the
    // scan and starts it beside the dispatcher under a source linked to the token; answers
    // {"ok":true} at once. A refused request changes nothing.
    boost::asio::awaitable<service::OkResult> Start(const service::RpcParams& params, runtime::CancellationToken token);
    // Cancels the current scan's source, if any; the hosts under way finish first.
    service::OkResult Stop();
    // {"scanning"} and, once the latest scan has reported, its last "cidr", "scanned", "total"
    // and "found".
    boost::json::object Status() const;

    // "ports" as an array of 32-bit integers in array order; none when absent or not an array.
    static std::optional<std::vector<std::int32_t>> ReadPorts(const service::RpcParams& params);

private:
    struct State;
    struct Feed;

    static boost::asio::awaitable<void> RunScanAsync(std::shared_ptr<State> state, std::shared_ptr<Feed> feed,
                                                     std::shared_ptr<CidrScanAdapter> adapter,
                                                     CidrScanAdapter::Reservation reservation, CidrScanOptions options,
                                                     runtime::CancellationToken token);

    std::shared_ptr<CidrScanAdapter> adapter_;
    std::shared_ptr<State> state_;
};

} // namespace orvik::discovery

template <>
struct orvik::json::JsonForm<orvik::discovery::ScanCompletePayload>
{
    static constexpr std::string_view Name = "ScanCompletePayload";
    static constexpr auto Members =
        std::make_tuple(Member("Cidr", &orvik::discovery::ScanCompletePayload::Cidr),
                        Member("DevicesFound", &orvik::discovery::ScanCompletePayload::DevicesFound));
};
