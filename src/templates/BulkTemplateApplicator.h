#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "records/templates/DeviceTemplate.h"
#include "service/runtime/Cancellation.h"
#include "templates/TemplateApplyResult.h"

namespace orvik::templates
{

class TemplateApplicator;

// Told on each target's own coroutine, from several threads at once.
using BulkProgressReceiver = std::function<void(const BulkApplyProgress&)>;

// Writes one template to many devices, up to ten side by side. Targets take their turn in list
// order; each reports "applying" once it holds a slot and "success" or "failed" when it ends. A
// target whose apply throws gets a one-error result and the others go on; a cancellation ends
// every target and then the call, without a result.
class BulkTemplateApplicator
{
public:
    // One device's apply, as TemplateApplicator::ApplyAsync without a section progress receiver.
    using ApplyFunction = std::function<boost::asio::awaitable<TemplateApplyResult>(
        boost::asio::ip::address, std::int32_t, std::shared_ptr<const records::DeviceTemplate>, bool,
        runtime::CancellationToken)>;

    static constexpr std::int32_t MaxConcurrency = 10;

    // The applicator must outlive every call.
    explicit BulkTemplateApplicator(std::shared_ptr<const TemplateApplicator> applicator);
    explicit BulkTemplateApplicator(ApplyFunction apply);

    // Runs the targets on a strand of the caller's executor; returns once every target has ended.
    boost::asio::awaitable<BulkApplyResult>
    ApplyToMultipleAsync(std::shared_ptr<const records::DeviceTemplate> wanted,
                         std::vector<DeviceTarget> targets, bool dryRun, std::int32_t concurrency,
                         BulkProgressReceiver progress, runtime::CancellationToken token) const;

    // 0 and below run one at a time; more than ten run ten.
    static std::int32_t ClampConcurrency(std::int32_t concurrency);

private:
    ApplyFunction apply_;
};

} // namespace orvik::templates
