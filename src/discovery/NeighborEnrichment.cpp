// Neighbour reports on their way into the registry: the MAC from the ARP table, the vendor and
// role from the MAC, the key by MAC, the root page's title, the promotion of the maker's devices.
#include "access/network/ArpTable.h"
#include "access/network/HttpBodyLimits.h"
#include "access/network/INetworkProvider.h"
#include "access/text/SharedRegexes.h"
#include "discovery/DeviceClassifier.h"
#include "discovery/DiscoveryService.h"
#include "discovery/NeighborEnrichmentState.h"
#include "oui/OuiLookup.h"
#include "records/models/NeighborDevice.h"
#include "records/models/QuorvexDevice.h"
#include "service/runtime/Errors.h"
#include "service/text/AsciiCase.h"
#include "service/text/WhiteSpace.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace orvik::discovery
{

using logging::LogLevel;
namespace asio = boost::asio;

namespace
{

constexpr std::string_view MakerShortWord = "Quorve";
// Titles are searched for in this many characters (UTF-16 units, as the page's text counts them).
constexpr std::size_t TitleSearchChars = 4'096;

constexpr std::array<std::string_view, 5> GenericTitles{"error", "index", "index of /", "404", "403"};
constexpr std::array<std::string_view, 6> GenericTitlePrefixes{"index of", "error", "404", "403", "not found",
                                                               "untitled"};

// Lower-cases what can become ASCII under the culture-independent mapping: ASCII letters, the
// capital I with dot above (to "i") and the Kelvin sign (to "k"); every other byte stays as it
// is and can never equal an ASCII character of the generic titles.
std::string LowerForTitleTest(std::string_view title)
{
    std::string lowered;
    lowered.reserve(title.size());
    for (std::size_t i = 0; i < title.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(title[i]);
        if (c == 0xC4 && i + 1 < title.size() && static_cast<unsigned char>(title[i + 1]) == 0xB0)
        {
            lowered.push_back('i');
            ++i;
        }
        else if (c == 0xE2 && i + 2 < title.size() && static_cast<unsigned char>(title[i + 1]) == 0x84 &&
                 static_cast<unsigned char>(title[i + 2]) == 0xAA)
        {
            lowered.push_back('k');
            i += 2;
        }
        else
        {
            lowered.push_back(text::AsciiToLower(static_cast<char>(c)));
        }
    }
    return lowered;
}

// The bytes of the first `limit` UTF-16 units of UTF-8 text: a character beyond U+FFFF counts
// two, and a character is never cut.
std::string_view FirstUtf16Units(std::string_view utf8, std::size_t limit)
{
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < utf8.size())
    {
        const auto c = static_cast<unsigned char>(utf8[at]);
        const std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        const std::size_t weight = length == 4 ? 2 : 1;
        if (units + weight > limit)
            break;
        units += weight;
        at = std::min(utf8.size(), at + length);
    }
    return utf8.substr(0, at);
}

std::optional<boost::asio::ip::address> ParseNeighborAddress(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(*text, error);
    if (error)
        return std::nullopt;
    return address;
}

std::string HostText(const boost::asio::ip::address& address)
{
    return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

} // namespace

bool DiscoveryService::IsGenericTitle(std::string_view title)
{
    const std::string lowered = LowerForTitleTest(title);
    if (lowered.empty())
        return true;
    if (std::find(GenericTitles.begin(), GenericTitles.end(), lowered) != GenericTitles.end())
        return true;
    return std::any_of(GenericTitlePrefixes.begin(), GenericTitlePrefixes.end(),
                       [&](std::string_view prefix) { return lowered.starts_with(prefix); });
}

std::optional<std::string> DiscoveryService::FindPageTitle(std::string_view body)
{
    const access::RegexMatch found = access::SharedRegexes::TitleRegex().Match(FirstUtf16Units(body, TitleSearchChars));
    if (!found)
        return std::nullopt;
    return std::string(text::TrimWhiteSpace(found.Group(1)));
}

// ---- the handler ------------------------------------------------------------------------------

void DiscoveryService::OnAdapterGenericDeviceDiscovered(const GenericDiscoveryEventArgs& report)
{
    if (report.Device == nullptr)
        return;
    if (!enrichment_)
    {
        TrackOrMergeNeighborDevice(report);
        return;
    }
    records::NeighborDevice& neighbor = *report.Device;
    const std::optional<boost::asio::ip::address> address = ParseNeighborAddress(neighbor.IpAddress());
    if (!address)
    {
        // No address to ask the network about: nothing of the chain waits.
        CompleteNeighborReport(report, std::nullopt, std::nullopt);
        return;
    }

    Enrichment& enrichment = *enrichment_;
    const std::string key = address->to_string();
    const bool needsMac = !neighbor.MacAddress().has_value();
    const bool needsPage = !neighbor.WebUrl().has_value();
    std::optional<std::string> mac;
    std::optional<PageResult> page;
    std::shared_ptr<EnrichmentRun> spawnFor;
    {
        const std::lock_guard lock(enrichment.Mutex);
        const std::shared_ptr<EnrichmentRun> run = enrichment.Run;
        // While stopped (a report racing the stop) the report is tracked without the network.
        if (run != nullptr)
        {
            const auto now = enrichment.Settings.Clock();
            enrichment.PruneIfLarge(now);
            Enrichment::Address& state = enrichment.Addresses[key];
            const bool arpKnown = !needsMac || (state.HasArp && enrichment.Fresh(state.ArpAt, now));
            const bool pageKnown = !needsPage || (state.Page && enrichment.Fresh(state.PageAt, now));
            // Reports of an address are completed in the order they came: one waiting makes
            // every later one wait too.
            if (state.Scheduled || !arpKnown || !pageKnown)
            {
                if (enrichment.Queued >= enrichment.Settings.MaxQueued)
                {
                    logger_.Log(LogLevel::Debug,
                                "Neighbour report for {IP} via {Adapter} dropped: {Count} reports wait for enrichment",
                                key, report.AdapterName, static_cast<std::int32_t>(enrichment.Queued));
                    return;
                }
                state.Pending.push_back(report);
                ++enrichment.Queued;
                // A busy address's worker takes this report after the ones before it; a new
                // address waits for a free worker.
                if (!state.Scheduled)
                {
                    state.Scheduled = true;
                    enrichment.Ready.push_back(key);
                    if (enrichment.ActiveWorkers < enrichment.Settings.Workers)
                    {
                        ++enrichment.ActiveWorkers;
                        ++run->Running;
                        spawnFor = run;
                    }
                }
                if (!spawnFor)
                    return;
            }
            else
            {
                if (needsMac)
                    mac = state.ArpMac;
                if (needsPage)
                    page = state.Page;
            }
        }
    }
    if (spawnFor)
    {
        asio::co_spawn(spawnFor->Executor, EnrichmentWorkerAsync(spawnFor),
                       [this, run = spawnFor](const std::exception_ptr&) { LeaveRun(*run); });
        return;
    }
    // What the address gave within the cache's lifetime completes the report at once.
    CompleteNeighborReport(report, mac, page);
}

void DiscoveryService::CompleteNeighborReport(const GenericDiscoveryEventArgs& report,
                                              const std::optional<std::string>& arpMac,
                                              const std::optional<PageResult>& page)
{
    records::NeighborDevice& neighbor = *report.Device;
    EnrichWithArp(neighbor, arpMac);
    if (page && !neighbor.WebUrl() && neighbor.IpAddress())
        ApplyHttpMetadata(neighbor, *page);
    TryAutoPromoteQuorvex(report);
    TrackOrMergeNeighborDevice(report);
}

// ---- MAC, vendor, key ------------------------------------------------------------------------

void DiscoveryService::EnrichWithArp(records::NeighborDevice& neighbor, const std::optional<std::string>& mac)
{
    if (neighbor.MacAddress() || !neighbor.IpAddress() || !mac)
        return;
    neighbor.SetMacAddress(*mac);
    EnrichManufacturerFromMac(neighbor, *mac);
    RekeyDeviceId(neighbor, *mac);
}

void DiscoveryService::EnrichManufacturerFromMac(records::NeighborDevice& neighbor, const std::string& mac) const
{
    if (neighbor.Manufacturer())
        return;
    if (const auto vendor = oui::OuiLookup::Lookup(mac))
        neighbor.SetManufacturer(std::string(*vendor));
    const std::optional<std::string> manufacturer = neighbor.Manufacturer();
    if (!manufacturer || neighbor.Role() != records::DeviceRole::Unknown)
        return;
    ClassificationContext context;
    context.MacAddress = mac;
    context.Manufacturer = manufacturer;
    context.Hostname = neighbor.FriendlyName();
    context.Model = neighbor.Model();
    neighbor.SetRole(DeviceClassifier::Classify(context));
}

void DiscoveryService::RekeyDeviceId(records::NeighborDevice& neighbor, const std::string& mac)
{
    const std::string oldId = neighbor.DeviceId();
    neighbor.SetDeviceId(mac);
    if (oldId == mac)
        return;
    const std::shared_ptr<records::NeighborDevice> removed = neighbors_.Remove(oldId);
    if (removed == nullptr)
        return;
    LogRekeyed(logger_, oldId, mac);
    if (removed.get() == &neighbor)
        return;

    // What other protocols saw under the address-only key stays with the neighbour: their
    // sources, the services and the names this report lacks. This report's own values win.
    const std::vector<records::DiscoverySource> own = neighbor.GetDiscoverySources();
    for (const records::DiscoverySource& source : removed->GetDiscoverySources())
    {
        const bool known = std::any_of(own.begin(), own.end(),
                                       [&](const records::DiscoverySource& mine)
                                       { return text::EqualsIgnoreAsciiCase(mine.ProtocolName, source.ProtocolName); });
        if (!known)
            neighbor.MergeSource(source);
    }
    if (AddServicesBounded(neighbor, removed->GetServices()))
        logger_.Log(LogLevel::Debug, "Neighbour {Id} lists {Count} services already; further ones are dropped", mac,
                    static_cast<std::int32_t>(MaxNeighborServices));
    const records::NeighborDeviceSnapshot earlier = removed->Snapshot();
    neighbor.Update(
        [&earlier](records::NeighborDeviceSnapshot& values)
        {
            const auto fill = [](std::optional<std::string>& target, const std::optional<std::string>& offered)
            {
                if (!target && offered)
                    target = offered;
            };
            fill(values.FriendlyName, earlier.FriendlyName);
            fill(values.Manufacturer, earlier.Manufacturer);
            fill(values.Model, earlier.Model);
            fill(values.WebUrl, earlier.WebUrl);
        });
}

bool DiscoveryService::AddServicesBounded(records::NeighborDevice& neighbor, const std::vector<std::string>& services)
{
    bool dropped = false;
    for (const std::string& service : services)
    {
        const std::vector<std::string> known = neighbor.GetServices();
        if (known.size() < MaxNeighborServices)
        {
            neighbor.AddService(service);
            continue;
        }
        if (std::none_of(known.begin(), known.end(),
                         [&](const std::string& name) { return text::EqualsIgnoreAsciiCase(name, service); }))
            dropped = true;
    }
    return dropped;
}

// ---- page title -------------------------------------------------------------------------------

void DiscoveryService::ApplyHttpMetadata(records::NeighborDevice& neighbor, const PageResult& page)
{
    if (page.Url)
        neighbor.SetWebUrl(*page.Url);
    if (page.Title && !IsGenericTitle(*page.Title) && !neighbor.FriendlyName())
        neighbor.SetFriendlyName(*page.Title);
}

// ---- promotion --------------------------------------------------------------------------------

void DiscoveryService::TryAutoPromoteQuorvex(const GenericDiscoveryEventArgs& report)
{
    records::NeighborDevice& neighbor = *report.Device;
    const std::optional<std::string> ip = neighbor.IpAddress();
    const std::optional<std::string> manufacturer = neighbor.Manufacturer();
    if (neighbor.IsQuorvex() || !ip || !manufacturer)
        return;
    if (!DeviceClassifier::ContainsNoCase(*manufacturer, MakerShortWord))
        return;
    neighbor.SetIsQuorvex(true);
    const std::optional<boost::asio::ip::address> address = ParseNeighborAddress(ip);
    if (!address)
        return;
    for (const auto& device : devices_.Values())
    {
        if (device != nullptr && device->IPAddress() == *address)
            return;
    }
    if (!enrichment_)
        return;

    // One add per address at a time, and none again soon where the last one found nothing.
    Enrichment& enrichment = *enrichment_;
    const std::string key = address->to_string();
    std::shared_ptr<EnrichmentRun> run;
    {
        const std::lock_guard lock(enrichment.Mutex);
        run = enrichment.Run;
        if (run == nullptr)
            return;
        Enrichment::Address& state = enrichment.Addresses[key];
        const auto now = enrichment.Settings.Clock();
        if (state.Promoting ||
            (state.PromotionFoundNothingAt && enrichment.Fresh(*state.PromotionFoundNothingAt, now)))
            return;
        state.Promoting = true;
        ++run->Running;
    }
    asio::co_spawn(run->Executor, PromoteAsync(run, *address, key, *ip, report.AdapterName),
                   [this, run](const std::exception_ptr&) { LeaveRun(*run); });
}

asio::awaitable<void> DiscoveryService::PromoteAsync(std::shared_ptr<EnrichmentRun> run,
                                                     boost::asio::ip::address address, std::string key,
                                                     std::string ipText, std::string adapterName)
{
    std::shared_ptr<records::QuorvexDevice> device;
    bool cancelled = false;
    try
    {
        device = co_await AddDeviceManuallyAsync(address, run->Stop.Token());
    }
    catch (const runtime::OperationCanceledError&)
    {
        cancelled = run->Stop.IsCancellationRequested();
    }
    catch (const std::exception&)
    {
        // The probe failed: as good as nobody answering.
    }
    {
        Enrichment& enrichment = *enrichment_;
        const std::lock_guard lock(enrichment.Mutex);
        if (const auto found = enrichment.Addresses.find(key); found != enrichment.Addresses.end())
        {
            found->second.Promoting = false;
            if (device == nullptr && !cancelled)
                found->second.PromotionFoundNothingAt = enrichment.Settings.Clock();
            else
                found->second.PromotionFoundNothingAt.reset();
        }
    }
    if (device != nullptr)
        LogAutoPromoted(logger_, ipText, adapterName);
}

// ---- the background handlings -----------------------------------------------------------------

asio::awaitable<void> DiscoveryService::EnrichmentWorkerAsync(std::shared_ptr<EnrichmentRun> run)
{
    Enrichment& enrichment = *enrichment_;
    const runtime::CancellationToken token = run->Stop.Token();
    for (;;)
    {
        std::string key;
        {
            const std::lock_guard lock(enrichment.Mutex);
            if (enrichment.Ready.empty() || token.IsCancellationRequested())
            {
                --enrichment.ActiveWorkers;
                co_return;
            }
            key = std::move(enrichment.Ready.front());
            enrichment.Ready.pop_front();
        }
        for (;;)
        {
            GenericDiscoveryEventArgs report;
            {
                const std::lock_guard lock(enrichment.Mutex);
                const auto found = enrichment.Addresses.find(key);
                if (found == enrichment.Addresses.end())
                    break;
                if (found->second.Pending.empty() || token.IsCancellationRequested())
                {
                    found->second.Scheduled = false;
                    break;
                }
                report = std::move(found->second.Pending.front());
                found->second.Pending.pop_front();
                --enrichment.Queued;
            }
            try
            {
                co_await HandleQueuedReportAsync(run, key, report);
            }
            catch (const runtime::OperationCanceledError&)
            {
                if (!token.IsCancellationRequested())
                    logger_.Log(LogLevel::Debug, "Enrichment of neighbour {IP} timed out", key);
            }
            catch (const std::exception& error)
            {
                logger_.Log(LogLevel::Debug, error, "Enrichment of neighbour {IP} failed", key);
            }
        }
    }
}

asio::awaitable<void> DiscoveryService::HandleQueuedReportAsync(const std::shared_ptr<EnrichmentRun>& run,
                                                                const std::string& key,
                                                                const GenericDiscoveryEventArgs& report)
{
    Enrichment& enrichment = *enrichment_;
    const runtime::CancellationToken token = run->Stop.Token();
    records::NeighborDevice& neighbor = *report.Device;
    const boost::asio::ip::address address = boost::asio::ip::make_address(key);
    const bool needsMac = !neighbor.MacAddress().has_value();
    const bool needsPage = !neighbor.WebUrl().has_value();

    bool arpKnown = !needsMac;
    std::optional<std::string> mac;
    std::optional<PageResult> page;
    {
        const std::lock_guard lock(enrichment.Mutex);
        const auto now = enrichment.Settings.Clock();
        if (const auto found = enrichment.Addresses.find(key); found != enrichment.Addresses.end())
        {
            const Enrichment::Address& state = found->second;
            if (needsMac && state.HasArp && enrichment.Fresh(state.ArpAt, now))
            {
                arpKnown = true;
                mac = state.ArpMac;
            }
            if (needsPage && state.Page && enrichment.Fresh(state.PageAt, now))
                page = state.Page;
        }
    }
    if (!arpKnown)
    {
        const auto asked = enrichment.Settings.Clock();
        mac = co_await ResolveArpMacAsync(address, token);
        const std::lock_guard lock(enrichment.Mutex);
        Enrichment::Address& state = enrichment.Addresses[key];
        state.HasArp = true;
        state.ArpMac = mac;
        state.ArpAt = asked;
    }
    if (needsPage && !page)
    {
        const auto asked = enrichment.Settings.Clock();
        page = co_await FetchHttpTitleAsync(key, token);
        const std::lock_guard lock(enrichment.Mutex);
        Enrichment::Address& state = enrichment.Addresses[key];
        state.Page = page;
        state.PageAt = asked;
    }
    token.ThrowIfCancellationRequested();
    CompleteNeighborReport(report, mac, page);
}

asio::awaitable<std::optional<std::string>> DiscoveryService::ResolveArpMacAsync(boost::asio::ip::address address,
                                                                                runtime::CancellationToken token)
{
    const auto& settings = enrichment_->Settings;
    const auto resolve = [&]() -> std::optional<std::string>
    { return settings.ResolveArp ? settings.ResolveArp(address) : access::ArpTable::Resolve(address); };
    if (auto mac = resolve())
        co_return mac;
    // One echo makes the system ask the neighbour for its address; whether it answers the echo
    // itself does not matter.
    try
    {
        (void)co_await network_->PingAsync(address, static_cast<std::int32_t>(settings.EchoTimeout.count()), token);
    }
    catch (const std::exception&)
    {
        co_return std::nullopt;
    }
    token.ThrowIfCancellationRequested();
    co_return resolve();
}

asio::awaitable<DiscoveryService::PageResult> DiscoveryService::FetchHttpTitleAsync(std::string address,
                                                                                   runtime::CancellationToken token)
{
    const std::string host = HostText(boost::asio::ip::make_address(address));
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
    {
        std::string url = std::string(scheme) + host + "/";
        try
        {
            // The page is the neighbour's own; a redirect may not send the request elsewhere.
            const access::HttpResponse response =
                co_await network_->GetAsync(url, enrichment_->Settings.PageTimeout, token,
                                            access::HttpBodyLimits::PageTitle, access::RedirectScope::SameAddress);
            if (response.StatusCode >= 200 && response.StatusCode <= 299)
                co_return PageResult{FindPageTitle(response.Body), std::move(url)};
        }
        catch (const runtime::OperationCanceledError&)
        {
            if (token.IsCancellationRequested())
                throw;
        }
        catch (const std::exception&)
        {
            // Refused, failed, unreadable: the next candidate.
        }
    }
    co_return PageResult{};
}

// ---- the run ----------------------------------------------------------------------------------

void DiscoveryService::BeginEnrichmentRun(const boost::asio::any_io_executor& executor,
                                          const runtime::CancellationToken& token)
{
    if (!enrichment_)
        return;
    auto run = std::make_shared<EnrichmentRun>();
    run->Executor = executor;
    run->Stop = runtime::CancellationSource::CreateLinked({token});
    const std::lock_guard lock(enrichment_->Mutex);
    enrichment_->Run = std::move(run);
}

void DiscoveryService::LeaveRun(EnrichmentRun& run)
{
    std::shared_ptr<runtime::AsyncSignal> idle;
    {
        const std::lock_guard lock(enrichment_->Mutex);
        if (--run.Running == 0)
            idle = std::move(run.Idle);
    }
    if (idle)
        idle->Set();
}

asio::awaitable<void> DiscoveryService::EndEnrichmentRunAsync()
{
    if (!enrichment_)
        co_return;
    Enrichment& enrichment = *enrichment_;
    std::shared_ptr<EnrichmentRun> run;
    {
        const std::lock_guard lock(enrichment.Mutex);
        run = std::exchange(enrichment.Run, nullptr);
    }
    if (run == nullptr)
        co_return;
    run->Stop.Cancel();
    std::shared_ptr<runtime::AsyncSignal> idle;
    {
        const std::lock_guard lock(enrichment.Mutex);
        if (run->Running != 0)
        {
            idle = std::make_shared<runtime::AsyncSignal>();
            run->Idle = idle;
        }
    }
    if (idle)
        co_await idle->WaitAsync();
    const std::lock_guard lock(enrichment.Mutex);
    enrichment.Addresses.clear();
    enrichment.Ready.clear();
    enrichment.Queued = 0;
    enrichment.ActiveWorkers = 0;
    enrichment.PruneAt = Enrichment::MinPruneAt;
}

} // namespace orvik::discovery
