// The state behind DiscoveryService's neighbour enrichment; only its two source files include it.
#pragma once

#include "discovery/DiscoveryService.h"
#include "service/runtime/Awaitables.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

namespace orvik::discovery
{

struct DiscoveryService::PageResult
{
    std::optional<std::string> Title;
    std::optional<std::string> Url;
};

// One start of the service to its stop: where the handlings run and what ends them.
struct DiscoveryService::EnrichmentRun
{
    // Linked to the start's token (the service's), so a shutdown ends promotions as well.
    runtime::CancellationSource Stop;
    boost::asio::any_io_executor Executor;
    // Guarded by Enrichment::Mutex.
    int Running = 0;
    std::shared_ptr<runtime::AsyncSignal> Idle;
};

struct DiscoveryService::Enrichment
{
    using Clock = std::chrono::steady_clock;

    // What is known of one address, and its reports waiting for a handling.
    struct Address
    {
        std::deque<GenericDiscoveryEventArgs> Pending;
        // In the ready list or being handled by a worker.
        bool Scheduled = false;
        bool HasArp = false;
        std::optional<std::string> ArpMac;
        Clock::time_point ArpAt;
        std::optional<PageResult> Page;
        Clock::time_point PageAt;
        bool Promoting = false;
        std::optional<Clock::time_point> PromotionFoundNothingAt;
    };

    explicit Enrichment(NeighborEnrichmentSettings settings) : Settings(std::move(settings)) {}

    bool Fresh(Clock::time_point at, Clock::time_point now) const { return now - at < Settings.CacheLifetime; }

    // Forgets addresses with nothing fresh, nothing waiting and nothing running, once the map
    // has grown past the last high-water mark.
    void PruneIfLarge(Clock::time_point now)
    {
        if (Addresses.size() < PruneAt)
            return;
        std::erase_if(Addresses,
                      [&](const auto& entry)
                      {
                          const Address& state = entry.second;
                          return !state.Scheduled && state.Pending.empty() && !state.Promoting &&
                                 !(state.HasArp && Fresh(state.ArpAt, now)) &&
                                 !(state.Page && Fresh(state.PageAt, now)) &&
                                 !(state.PromotionFoundNothingAt && Fresh(*state.PromotionFoundNothingAt, now));
                      });
        PruneAt = std::max<std::size_t>(MinPruneAt, Addresses.size() * 2);
    }

    static constexpr std::size_t MinPruneAt = 4'096;

    const NeighborEnrichmentSettings Settings;
    std::mutex Mutex;
    std::unordered_map<std::string, Address> Addresses;
    // Addresses whose reports wait for a worker, in the order they first queued.
    std::deque<std::string> Ready;
    std::size_t Queued = 0;
    std::size_t ActiveWorkers = 0;
    std::size_t PruneAt = MinPruneAt;
    // Null while the service is stopped.
    std::shared_ptr<EnrichmentRun> Run;
};

} // namespace orvik::discovery
