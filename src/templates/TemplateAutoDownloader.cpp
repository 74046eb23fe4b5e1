#include "templates/TemplateAutoDownloader.h"

#include "access/cache/TemplateRepository.h"
#include "access/network/HttpResponse.h"
#include "records/models/EnumTable.h"
#include "records/models/QuorvexDevice.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/BlockingPool.h"
#include "service/runtime/Errors.h"
#include "templates/DeviceConfigFetcher.h"
#include "templates/DriftDetector.h"

#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

namespace orvik::templates
{

using logging::LogEvent;
using logging::LogLevel;

const LogEvent<std::string> TemplateAutoDownloader::LogDuplicatePulseSkipped{
    LogLevel::Debug, 1210, "LogDuplicatePulseSkipped",
    "Duplicate discovery pulse for {Mac}, template capture already in flight \u2014 skipping"};
const LogEvent<std::string, std::string> TemplateAutoDownloader::LogBaselineCaptured{
    LogLevel::Information, 1211, "LogBaselineCaptured", "Template baseline captured for {Mac} at {CapturedAt:o}"};
const LogEvent<std::string, std::int32_t> TemplateAutoDownloader::LogDiffComputed{
    LogLevel::Debug, 1212, "LogDiffComputed", "Template drift evaluated for {Mac}: {DifferenceCount} differences"};
const LogEvent<std::string> TemplateAutoDownloader::LogTransientFetchError{
    LogLevel::Debug, 1213, "LogTransientFetchError",
    "Transient error fetching config for {Mac} \u2014 next discovery pulse will retry"};
const LogEvent<std::string> TemplateAutoDownloader::LogPermanentFetchError{
    LogLevel::Warning, 1214, "LogPermanentFetchError", "Permanent error fetching config for {Mac}"};
const LogEvent<std::string> TemplateAutoDownloader::LogNoConfigReturned{
    LogLevel::Debug, 1215, "LogNoConfigReturned",
    "Device {Mac} returned no configuration \u2014 next discovery pulse will retry"};
const LogEvent<std::string, std::string> TemplateAutoDownloader::LogUnsupportedFamily{
    LogLevel::Debug, 1216, "LogUnsupportedFamily", "Unsupported family {Family} for {Mac}; skipping template baseline"};
const LogEvent<std::string> TemplateAutoDownloader::LogSemaphoreEvicted{
    LogLevel::Debug, 1217, "LogSemaphoreEvicted", "Evicted per-MAC semaphore for {Mac} on device removal"};
// A pulse has nobody to hand its failure to; without this line a full disk would go unnoticed.
const LogEvent<std::string> TemplateAutoDownloader::LogPulseFailed{
    LogLevel::Warning, "LogPulseFailed", "Template baseline pass for {Mac} failed after the device was read"};

namespace
{

std::string MessageOf(const std::exception_ptr& error)
{
    try
    {
        std::rethrow_exception(error);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "Unknown error.";
    }
}

} // namespace

// Counts the running pulses; DisposeAsync waits on `idle` for the last one to end.
struct TemplateAutoDownloader::PulseCount
{
    std::mutex mutex;
    std::size_t running = 0;
    bool closed = false;
    std::shared_ptr<runtime::AsyncSignal> idle;

    void Leave()
    {
        std::shared_ptr<runtime::AsyncSignal> signal;
        {
            const std::lock_guard lock(mutex);
            if (--running == 0)
                signal = idle;
        }
        if (signal)
            signal->Set();
    }
};

TemplateAutoDownloader::TemplateAutoDownloader(std::shared_ptr<const access::TemplateRepository> repository,
                                               std::shared_ptr<IDeviceConfigFetcher> fetcher,
                                               const logging::LoggerFactory& loggers, UtcClock utcNow,
                                               std::shared_ptr<runtime::BlockingPool> files)
    : repository_(std::move(repository)),
      fetcher_(std::move(fetcher)),
      files_(std::move(files)),
      logger_(loggers.CreateLogger(std::string(logging::kConfigCategory))),
      utcNow_(utcNow),
      pulses_(std::make_shared<PulseCount>())
{
}

TemplateAutoDownloader::~TemplateAutoDownloader() = default;

boost::asio::any_io_executor TemplateAutoDownloader::FilesExecutor() const
{
    return files_ ? files_->Executor() : boost::asio::any_io_executor();
}

std::string TemplateAutoDownloader::RequireMac(const records::QuorvexDevice& device)
{
    std::optional<std::string> mac = device.MacAddress();
    if (!mac || mac->empty())
        throw runtime::ArgumentError(std::string(MissingMacMessage));
    return std::move(*mac);
}

boost::asio::awaitable<void>
TemplateAutoDownloader::HandleDeviceDiscoveredAsync(std::shared_ptr<records::QuorvexDevice> device,
                                                    runtime::CancellationToken token)
{
    std::optional<std::string> mac = device->MacAddress();
    if (!mac || mac->empty())
        co_return;
    const std::string key = access::TemplateRepository::SanitizeMac(*mac);
    std::optional<MacLocks::Guard> guard = locks_.TryAcquire(key);
    if (!guard)
    {
        LogDuplicatePulseSkipped(logger_, *mac);
        co_return;
    }
    co_await ProcessAsync(std::move(device), std::move(*mac), PassKind::Pulse, std::move(token));
}

void TemplateAutoDownloader::StartPulse(const boost::asio::any_io_executor& executor,
                                        std::shared_ptr<records::QuorvexDevice> device)
{
    {
        const std::lock_guard lock(pulses_->mutex);
        if (pulses_->closed)
            return;
        ++pulses_->running;
    }
    boost::asio::co_spawn(executor, shared_from_this()->RunPulseAsync(std::move(device)), boost::asio::detached);
}

boost::asio::awaitable<void> TemplateAutoDownloader::RunPulseAsync(std::shared_ptr<records::QuorvexDevice> device)
{
    // The pulse's frame holds the keeper, so it outlives its container's reference if it must.
    const std::shared_ptr<TemplateAutoDownloader> self = shared_from_this();
    struct Leave
    {
        PulseCount& count;
        ~Leave() { count.Leave(); }
    } leave{*pulses_};
    try
    {
        co_await HandleDeviceDiscoveredAsync(device, pulseStop_.Token());
    }
    catch (...)
    {
        LogPulseFailed(logger_, logging::LogException(std::current_exception()), device->MacAddress().value_or(""));
    }
}

boost::asio::awaitable<void> TemplateAutoDownloader::RecheckDriftAsync(std::shared_ptr<records::QuorvexDevice> device,
                                                                       runtime::CancellationToken token)
{
    std::string mac = RequireMac(*device);
    const std::string key = access::TemplateRepository::SanitizeMac(mac);
    MacLocks::Guard guard = co_await locks_.AcquireAsync(key, token);
    co_await ProcessAsync(std::move(device), std::move(mac), PassKind::Recheck, std::move(token));
}

boost::asio::awaitable<std::optional<DateTimeOffset>>
TemplateAutoDownloader::RefreshBaselineAsync(std::shared_ptr<records::QuorvexDevice> device,
                                             runtime::CancellationToken token)
{
    std::string mac = RequireMac(*device);
    const std::string key = access::TemplateRepository::SanitizeMac(mac);
    MacLocks::Guard guard = co_await locks_.AcquireAsync(key, token);
    co_return co_await ProcessAsync(std::move(device), std::move(mac), PassKind::Refresh, std::move(token));
}

boost::asio::awaitable<std::optional<DateTimeOffset>>
TemplateAutoDownloader::ProcessAsync(std::shared_ptr<records::QuorvexDevice> device, std::string mac, PassKind kind,
                                     runtime::CancellationToken token)
{
    const bool refresh = kind == PassKind::Refresh;
    std::optional<DeviceConfigSnapshot> snapshot;
    std::exception_ptr failure;
    try
    {
        snapshot = co_await fetcher_->TryFetchAsync(*device, token);
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    if (failure)
    {
        if (IsTransient(failure))
        {
            LogTransientFetchError(logger_, logging::LogException(failure), mac);
            if (refresh)
                RaiseFailed(mac, std::string(TransientRefreshPrefix) + MessageOf(failure));
        }
        else
        {
            LogPermanentFetchError(logger_, logging::LogException(failure), mac);
            RaiseFailed(mac, MessageOf(failure));
        }
        co_return std::nullopt;
    }
    if (!snapshot)
    {
        LogNoConfigReturned(logger_, mac);
        if (refresh)
            RaiseFailed(mac, std::string(NoConfigurationReason));
        co_return std::nullopt;
    }
    if (!IsSupportedFamily(snapshot->Family))
    {
        LogUnsupportedFamily(logger_, records::ToText(snapshot->Family), mac);
        RaiseDiff(DiffUpdatedEventArgs{mac, DriftReport{}, std::nullopt, device->LastSeen()});
        co_return std::nullopt;
    }

    if (MergeSnapshotIntoDevice(*device, snapshot->Info) && metadataRefreshed_.HandlerCount() > 0)
        metadataRefreshed_.Raise(this, DeviceMetadataRefreshedEventArgs{device});

    const records::PortInfoList* ports = snapshot->Ports ? &*snapshot->Ports : nullptr;
    const records::LineInfo* lines = snapshot->LineInfo ? &*snapshot->LineInfo : nullptr;
    // A refresh captures anew whatever is stored; the save below replaces the old baseline in one
    // step, so a refresh that read nothing (above) has left it untouched.
    if (!refresh)
    {
        const std::optional<records::TemplateCacheEntry> entry = co_await runtime::BlockingPool::RunOn(
            FilesExecutor(), [&repository = *repository_, &mac] { return repository.LoadEntry(mac); });
        // An entry without a template or MAC is no usable baseline: it is captured over.
        if (entry && entry->Template && entry->Mac)
        {
            RaiseDiff(DiffUpdatedEventArgs{mac, DriftDetector::Compare(*entry->Template, snapshot->Info, ports, lines),
                                           entry->CapturedAt, device->LastSeen()});
            co_return std::nullopt;
        }
    }

    TemplateExportOptions options;
    options.IncludeNetwork = true;
    options.IncludeDeviceIdentity = true;
    options.IncludeSecurity = false;
    records::TemplateCacheEntry entry;
    entry.Mac = mac;
    entry.Template = TemplateBuilder::FromDeviceInfo(snapshot->Info, ports, snapshot->Family, &options, lines, utcNow_);
    entry.CapturedAt = utcNow_();
    co_await runtime::BlockingPool::RunOn(FilesExecutor(),
                                          [&repository = *repository_, &entry] { repository.SaveEntry(entry); });
    RaiseCaptured(mac, entry.CapturedAt, device->LastSeen());
    co_return entry.CapturedAt;
}

void TemplateAutoDownloader::RaiseCaptured(const std::string& mac, const DateTimeOffset& capturedAt,
                                           const DateTimeOffset& lastSeen)
{
    if (logger_.IsEnabled(LogBaselineCaptured.Level()))
        LogBaselineCaptured(logger_, mac, FormatIso8601RoundTrip(capturedAt));
    if (captured_.HandlerCount() > 0)
        captured_.Raise(this, BaselineCapturedEventArgs{mac, capturedAt, lastSeen});
}

void TemplateAutoDownloader::RaiseDiff(DiffUpdatedEventArgs args)
{
    LogDiffComputed(logger_, args.Mac, static_cast<std::int32_t>(args.Drift.Differences.size()));
    if (diffUpdated_.HandlerCount() > 0)
        diffUpdated_.Raise(this, args);
}

void TemplateAutoDownloader::RaiseFailed(const std::string& mac, std::string reason)
{
    if (failed_.HandlerCount() > 0)
        failed_.Raise(this, BaselineFailedEventArgs{mac, std::move(reason)});
}

void TemplateAutoDownloader::OnDeviceRemoved(std::optional<std::string_view> mac)
{
    if (!mac || mac->empty())
        return;
    if (locks_.Retire(access::TemplateRepository::SanitizeMac(mac)))
        LogSemaphoreEvicted(logger_, std::string(*mac));
}

std::vector<records::TemplateCacheEntry> TemplateAutoDownloader::ListCachedEntries() const
{
    std::vector<records::TemplateCacheEntry> entries;
    for (const std::string& mac : repository_->ListCachedMacs())
    {
        if (std::optional<records::TemplateCacheEntry> entry = repository_->LoadEntry(mac))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

boost::asio::awaitable<void> TemplateAutoDownloader::DisposeAsync()
{
    std::shared_ptr<runtime::AsyncSignal> idle = std::make_shared<runtime::AsyncSignal>();
    {
        const std::lock_guard lock(pulses_->mutex);
        pulses_->closed = true;
        pulses_->idle = idle;
        if (pulses_->running == 0)
            idle->Set();
    }
    pulseStop_.Cancel();
    try
    {
        co_await runtime::WithCancellationAsync(idle->WaitAsync(), runtime::CancellationToken::None(), PulseStopBound);
    }
    catch (const runtime::TimeoutError&)
    {
        logger_.Log(LogLevel::Warning, "Template baseline passes still running after {Milliseconds} ms",
                    static_cast<std::int64_t>(PulseStopBound.count()));
    }
    locks_.RetireAll();
}

bool TemplateAutoDownloader::IsTransient(const std::exception_ptr& error)
{
    try
    {
        std::rethrow_exception(error);
    }
    catch (const runtime::OperationCanceledError&) // time-outs too
    {
        return true;
    }
    catch (const access::HttpRequestError&)
    {
        return true;
    }
    catch (const boost::system::system_error&) // sockets and Asio's own cancellation
    {
        return true;
    }
    catch (const std::system_error&) // file system and stream errors
    {
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool TemplateAutoDownloader::MergeSnapshotIntoDevice(records::QuorvexDevice& device, const records::DeviceInfo& info)
{
    bool changed = false;
    // Under the record's lock: the registry's live record is read by discovery, the RPC methods
    // and the pushes on other threads.
    device.Update(
        [&](records::QuorvexDeviceSnapshot& values)
        {
            const auto take = [&changed](std::optional<std::string>& target, const std::optional<std::string>& read)
            {
                if (read && target != read)
                {
                    target = read;
                    changed = true;
                }
            };
            take(values.DeviceName, info.DeviceName);
            take(values.FirmwareVersion, info.FirmwareVersion);
            take(values.FirmwareType, info.FirmwareType);
            if (info.McuClass != records::McuClass::Unknown && values.McuClass != info.McuClass)
            {
                values.McuClass = info.McuClass;
                changed = true;
            }
            if (info.McuMetadata && values.McuMetadata != info.McuMetadata)
            {
                values.McuMetadata = info.McuMetadata;
                changed = true;
            }
        });
    return changed;
}

} // namespace orvik::templates
