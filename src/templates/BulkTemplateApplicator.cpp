#include "templates/BulkTemplateApplicator.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "service/json/IpAddressJson.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"
#include "service/runtime/SlotGate.h"
#include "templates/TemplateApplicator.h"

namespace orvik::templates
{

namespace
{

namespace asio = boost::asio;

// What the targets of one call share.
struct BulkRun
{
    BulkRun(std::size_t slots, std::size_t targets)
        : gate(std::make_shared<runtime::SlotGate>(slots)), remaining(targets)
    {
    }

    std::shared_ptr<runtime::SlotGate> gate;
    std::atomic<std::int32_t> completed{0};
    std::atomic<std::int32_t> succeeded{0};
    std::atomic<std::int32_t> failed{0};
    std::mutex mutex;
    ApplyResultMap results;                 // under mutex
    std::vector<std::exception_ptr> errors; // under mutex
    std::atomic<std::size_t> remaining;
    runtime::AsyncSignal allEnded;
};

bool IsCancellation(const std::exception_ptr& error)
{
    try
    {
        std::rethrow_exception(error);
    }
    catch (const runtime::OperationCanceledError&)
    {
        return true;
    }
    catch (...)
    {
        return false;
    }
}

asio::awaitable<void> RunTarget(std::shared_ptr<BulkRun> run, BulkTemplateApplicator::ApplyFunction apply,
                                std::shared_ptr<const records::DeviceTemplate> wanted, DeviceTarget target,
                                bool dryRun, std::int32_t total, BulkProgressReceiver progress,
                                runtime::CancellationToken token)
{
    co_await run->gate->AcquireAsync(token);
    const runtime::SlotLease lease(run->gate);

    const std::string address = json::IpAddressText(target.Ip);
    if (progress)
        progress(BulkApplyProgress{total, run->completed.load(), address, "applying"});

    TemplateApplyResult result;
    try
    {
        result = co_await apply(target.Ip, target.Port, wanted, dryRun, token);
    }
    catch (const runtime::OperationCanceledError&)
    {
        throw;
    }
    catch (const std::exception& error)
    {
        result = TemplateApplyResult{0, 1, 0, {TemplateApplyError{"bulk", "exception", error.what()}}};
    }

    const bool failed = result.FailureCount != 0;
    {
        const std::lock_guard lock(run->mutex);
        run->results.insert_or_assign(address, std::move(result));
    }
    (failed ? run->failed : run->succeeded).fetch_add(1);
    const std::int32_t ended = run->completed.fetch_add(1) + 1;
    if (progress)
        progress(BulkApplyProgress{total, ended, address, failed ? "failed" : "success"});
}

} // namespace

BulkTemplateApplicator::BulkTemplateApplicator(std::shared_ptr<const TemplateApplicator> applicator)
    : apply_(
          [applicator = std::move(applicator)](asio::ip::address ip, std::int32_t port,
                                               std::shared_ptr<const records::DeviceTemplate> wanted,
                                               bool dryRun, runtime::CancellationToken token)
          { return applicator->ApplyAsync(ip, port, std::move(wanted), dryRun, nullptr, std::move(token)); })
{
}

BulkTemplateApplicator::BulkTemplateApplicator(ApplyFunction apply) : apply_(std::move(apply))
{
}

std::int32_t BulkTemplateApplicator::ClampConcurrency(std::int32_t concurrency)
{
    return std::clamp(concurrency, 1, MaxConcurrency);
}

asio::awaitable<BulkApplyResult> BulkTemplateApplicator::ApplyToMultipleAsync(
    std::shared_ptr<const records::DeviceTemplate> wanted, std::vector<DeviceTarget> targets, bool dryRun,
    std::int32_t concurrency, BulkProgressReceiver progress, runtime::CancellationToken token) const
{
    const auto total = static_cast<std::int32_t>(targets.size());
    if (targets.empty())
        co_return BulkApplyResult{};

    auto run =
        std::make_shared<BulkRun>(static_cast<std::size_t>(ClampConcurrency(concurrency)), targets.size());
    // All started at once, in list order, so the gate serves them in that order: on a strand
    // of their own they take their place at the gate in the order they were spawned, which a
    // pool of threads would not keep. Their work between device exchanges is small; the
    // exchanges themselves still overlap.
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    for (DeviceTarget& target : targets)
    {
        asio::co_spawn(strand,
                       RunTarget(run, apply_, wanted, std::move(target), dryRun, total, progress, token),
                       [run](std::exception_ptr error)
                       {
                           if (error)
                           {
                               const std::lock_guard lock(run->mutex);
                               run->errors.push_back(error);
                           }
                           if (run->remaining.fetch_sub(1) == 1)
                               run->allEnded.Set();
                       });
    }
    co_await run->allEnded.WaitAsync();

    std::exception_ptr failure;
    {
        const std::lock_guard lock(run->mutex);
        for (const std::exception_ptr& error : run->errors)
        {
            // A cancellation decides over anything else that went wrong meanwhile.
            if (!failure || IsCancellation(error))
                failure = error;
            if (IsCancellation(error))
                break;
        }
    }
    if (failure)
        std::rethrow_exception(failure);

    BulkApplyResult result{total, run->succeeded.load(), run->failed.load(), {}};
    {
        const std::lock_guard lock(run->mutex);
        result.Results = std::move(run->results);
    }
    co_return result;
}

} // namespace orvik::templates
