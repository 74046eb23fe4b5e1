#pragma once

#include "records/models/DeviceEnums.h"
#include "records/templates/TemplateCacheEntry.h"
#include "records/xml/DeviceInfo.h"
#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"
#include "service/runtime/Event.h"
#include "service/time/DateTimeOffset.h"
#include "templates/DriftReport.h"
#include "templates/MacLocks.h"
#include "templates/TemplateBuilder.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace orvik::records
{
class QuorvexDevice;
} // namespace orvik::records

namespace orvik::access
{
class TemplateRepository;
} // namespace orvik::access

namespace orvik::runtime
{
class BlockingPool;
} // namespace orvik::runtime

namespace orvik::templates
{

class IDeviceConfigFetcher;
struct DeviceConfigSnapshot;

struct BaselineCapturedEventArgs
{
    std::string Mac;
    DateTimeOffset CapturedAt;
    DateTimeOffset LastSeenAt;
};

struct DiffUpdatedEventArgs
{
    std::string Mac;
    DriftReport Drift;
    // None when the device has no baseline to compare with (a family without baselines).
    std::optional<DateTimeOffset> CapturedAt;
    DateTimeOffset LastSeenAt;
};

struct BaselineFailedEventArgs
{
    std::string Mac;
    std::string Reason;
};

struct DeviceMetadataRefreshedEventArgs
{
    // The registry's live record the pass has just changed.
    std::shared_ptr<records::QuorvexDevice> Device;
};

class TemplateAutoDownloader;
using BaselineSender = const TemplateAutoDownloader*;

// Keeps one baseline template per KR and TL device and reports each device's drift from it. The
// first read of a device captures its configuration and stores it in the template cache; every
// later read compares the device with that baseline. Each read also takes the device's name,
// firmware and microcontroller details from its information page into the registry's record.
//
// One read of one device is a pass. At most one pass per device runs at a time (MacLocks):
// a discovery pulse finding its device busy is dropped, a manual re-check or refresh waits its
// turn. The events are raised on the pass's coroutine with the device's lock held.
//
// The cache files are read and written on `files` when one is given (a save syncs to disk, which
// must not hold an I/O thread); the pass awaits each of them, so per device they keep their order.
// Without one they run on the pass's own thread.
//
// Thread-safe. Pulses started through StartPulse hold the keeper alive (make it in a
// shared_ptr); DisposeAsync ends them.
class TemplateAutoDownloader : public std::enable_shared_from_this<TemplateAutoDownloader>
{
public:
    static const logging::LogEvent<std::string> LogDuplicatePulseSkipped;
    static const logging::LogEvent<std::string, std::string> LogBaselineCaptured;
    static const logging::LogEvent<std::string, std::int32_t> LogDiffComputed;
    static const logging::LogEvent<std::string> LogTransientFetchError;
    static const logging::LogEvent<std::string> LogPermanentFetchError;
    static const logging::LogEvent<std::string> LogNoConfigReturned;
    static const logging::LogEvent<std::string, std::string> LogUnsupportedFamily;
    static const logging::LogEvent<std::string> LogSemaphoreEvicted;
    static const logging::LogEvent<std::string> LogPulseFailed;

    static constexpr std::string_view NoConfigurationReason = "Device returned no configuration.";
    static constexpr std::string_view TransientRefreshPrefix = "Transient fetch error during manual refresh: ";
    static constexpr std::string_view MissingMacMessage = "Device must have a MAC address.";
    // How long DisposeAsync waits for cancelled pulses to end.
    static constexpr std::chrono::milliseconds PulseStopBound{5000};

    TemplateAutoDownloader(std::shared_ptr<const access::TemplateRepository> repository,
                           std::shared_ptr<IDeviceConfigFetcher> fetcher, const logging::LoggerFactory& loggers,
                           UtcClock utcNow = &DateTimeOffset::UtcNow,
                           std::shared_ptr<runtime::BlockingPool> files = nullptr);
    ~TemplateAutoDownloader();
    TemplateAutoDownloader(const TemplateAutoDownloader&) = delete;
    TemplateAutoDownloader& operator=(const TemplateAutoDownloader&) = delete;

    const access::TemplateRepository& Repository() const noexcept { return *repository_; }

    // A discovery pulse: one pass unless one runs for the device already (then 1210, nothing
    // else). An empty MAC does nothing.
    boost::asio::awaitable<void> HandleDeviceDiscoveredAsync(std::shared_ptr<records::QuorvexDevice> device,
                                                             runtime::CancellationToken token);

    // Starts a pulse on the executor and returns at once. The pulse runs under the keeper's own
    // stop source; a failure after the read is logged (Warning, with the MAC), never thrown.
    void StartPulse(const boost::asio::any_io_executor& executor, std::shared_ptr<records::QuorvexDevice> device);

    // Waits for the device's running pass, then reads it again: its drift (or first capture)
    // reaches clients through the events.
    boost::asio::awaitable<void> RecheckDriftAsync(std::shared_ptr<records::QuorvexDevice> device,
                                                   runtime::CancellationToken token);

    // Waits for the device's running pass, reads it, and replaces the stored baseline with a new
    // capture in one step. The capture time, or none when nothing was captured: a read that gives
    // nothing or fails leaves the stored baseline as it was.
    boost::asio::awaitable<std::optional<DateTimeOffset>>
    RefreshBaselineAsync(std::shared_ptr<records::QuorvexDevice> device, runtime::CancellationToken token);

    // Drops the device's lock (1217 when it had one). The stored baseline stays.
    void OnDeviceRemoved(std::optional<std::string_view> mac);

    // Every stored baseline that reads, in the order the cache directory lists its files.
    std::vector<records::TemplateCacheEntry> ListCachedEntries() const;

    // Cancels the running pulses, waits within PulseStopBound until they have ended, then
    // retires every lock. Idempotent.
    boost::asio::awaitable<void> DisposeAsync();

    // Timeouts, cancellations, failed HTTP requests, socket and I/O errors.
    static bool IsTransient(const std::exception_ptr& error);

    // Name, firmware version and type, microcontroller class and metadata from the page into
    // the record, under the record's lock; none of them is ever cleared. True when one changed.
    static bool MergeSnapshotIntoDevice(records::QuorvexDevice& device, const records::DeviceInfo& info);

    static bool IsSupportedFamily(records::DeviceFamily family) noexcept
    {
        return family == records::DeviceFamily::KR || family == records::DeviceFamily::TL;
    }

    runtime::Event<BaselineSender, const BaselineCapturedEventArgs&>& BaselineCaptured() noexcept { return captured_; }
    runtime::Event<BaselineSender, const DiffUpdatedEventArgs&>& DiffUpdated() noexcept { return diffUpdated_; }
    runtime::Event<BaselineSender, const BaselineFailedEventArgs&>& BaselineFailed() noexcept { return failed_; }
    runtime::Event<BaselineSender, const DeviceMetadataRefreshedEventArgs&>& DeviceMetadataRefreshed() noexcept
    {
        return metadataRefreshed_;
    }

    std::size_t LockCount() const { return locks_.Count(); }
    // Manual calls waiting for their device's running pass.
    std::size_t WaitingPasses() const noexcept { return locks_.Waiting(); }

private:
    enum class PassKind
    {
        Pulse,
        Recheck,
        Refresh
    };

    static std::string RequireMac(const records::QuorvexDevice& device);
    // The pool's executor, or an empty one (the file work then runs on the pass's thread).
    boost::asio::any_io_executor FilesExecutor() const;
    boost::asio::awaitable<std::optional<DateTimeOffset>> ProcessAsync(std::shared_ptr<records::QuorvexDevice> device,
                                                                       std::string mac, PassKind kind,
                                                                       runtime::CancellationToken token);
    boost::asio::awaitable<void> RunPulseAsync(std::shared_ptr<records::QuorvexDevice> device);

    void RaiseCaptured(const std::string& mac, const DateTimeOffset& capturedAt, const DateTimeOffset& lastSeen);
    void RaiseDiff(DiffUpdatedEventArgs args);
    void RaiseFailed(const std::string& mac, std::string reason);

    std::shared_ptr<const access::TemplateRepository> repository_;
    std::shared_ptr<IDeviceConfigFetcher> fetcher_;
    std::shared_ptr<runtime::BlockingPool> files_;
    logging::Logger logger_;
    UtcClock utcNow_;
    MacLocks locks_;
    runtime::CancellationSource pulseStop_;

    struct PulseCount;
    std::shared_ptr<PulseCount> pulses_;

    runtime::Event<BaselineSender, const BaselineCapturedEventArgs&> captured_;
    runtime::Event<BaselineSender, const DiffUpdatedEventArgs&> diffUpdated_;
    runtime::Event<BaselineSender, const BaselineFailedEventArgs&> failed_;
    runtime::Event<BaselineSender, const DeviceMetadataRefreshedEventArgs&> metadataRefreshed_;
};

} // namespace orvik::templates
