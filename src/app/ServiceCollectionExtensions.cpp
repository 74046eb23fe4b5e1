#include "app/ServiceCollectionExtensions.h"

#include "access/comms/CgiCommandClient.h"
#include "access/comms/ConfigPortDetector.h"
#include "access/cache/TemplateRepository.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/DefaultNetworkProvider.h"
#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "discovery/GhostPromoter.h"
#include "discovery/adapters/CidrScanAdapter.h"
#include "discovery/adapters/ManualEntryAdapter.h"
#include "discovery/adapters/MdnsDiscoveryAdapter.h"
#include "discovery/adapters/SsdpDiscoveryAdapter.h"
#include "discovery/adapters/WsDiscoveryAdapter.h"
#include "service/logging/Logger.h"
#include "service/runtime/BlockingPool.h"
#include "templates/DeviceConfigFetcher.h"
#include "templates/TemplateAutoDownloader.h"
#include "upgrade/FirmwareRepository.h"
#include "upgrade/FirmwareUpdateChecker.h"
#include "upgrade/FirmwareUpgradeService.h"
#include "upgrade/ManualUpgradeService.h"
#include "upgrade/StuckDeviceMonitor.h"

#include <boost/asio/any_io_executor.hpp>

namespace orvik::app {

namespace
{
// Threads for blocking file work; syncs issued side by side share the disk's flushes.
constexpr std::size_t FileThreads = 4;
} // namespace

ServiceCollection& ServiceCollectionExtensions::AddQuorvexOrvikCore(
    ServiceCollection& services, const std::function<void(QuorvexOrvikOptions&)>& configure)
{
    auto options = std::make_shared<QuorvexOrvikOptions>();
    if (configure)
        configure(*options);
    services.AddSingletonInstance<QuorvexOrvikOptions>(options);

    // The start-up registers the real factory first; a container built without one logs nothing.
    if (!services.Contains<logging::LoggerFactory>())
        services.AddSingletonInstance(std::make_shared<logging::LoggerFactory>(logging::LoggerFactory::Null()));

    services.AddSingleton<access::INetworkProvider>(
        [](service::ServiceProvider&) { return std::make_shared<access::DefaultNetworkProvider>(); });
    services.AddPerRequest<access::XmlEndpointClient>(
        [](service::ServiceProvider& provider)
        {
            return std::make_shared<access::XmlEndpointClient>(provider.GetRequired<access::INetworkProvider>(),
                                                               *provider.GetRequired<logging::LoggerFactory>());
        });
    services.AddPerRequest<access::CgiCommandClient>(
        [](service::ServiceProvider& provider)
        {
            return std::make_shared<access::CgiCommandClient>(provider.GetRequired<access::INetworkProvider>(),
                                                              *provider.GetRequired<logging::LoggerFactory>());
        });
    // Its own XML client, made for it in the same resolution.
    services.AddPerRequest<access::ConfigPortDetector>(
        [](service::ServiceProvider& provider)
        {
            return std::make_shared<access::ConfigPortDetector>(provider.GetRequired<access::XmlEndpointClient>(),
                                                                *provider.GetRequired<logging::LoggerFactory>());
        });

    // The discovery adapters form one ordered set, the order they start in: SSDP, mDNS and
    // WS-Discovery (each only when switched on) and the range scan join ahead of manual entry.
    services.AddSingleton<discovery::IDiscoveryAdapter>(
        [options](service::ServiceProvider& provider)
        {
            return std::make_shared<discovery::SsdpDiscoveryAdapter>(
                provider.GetRequired<access::INetworkProvider>(), provider.GetRequired<access::XmlEndpointClient>(),
                *provider.GetRequired<logging::LoggerFactory>(), options->EnableGenericDiscovery);
        });
    if (options->EnableMdns)
    {
        services.AddSingleton<discovery::IDiscoveryAdapter>(
            [](service::ServiceProvider& provider)
            {
                return std::make_shared<discovery::MdnsDiscoveryAdapter>(
                    provider.GetRequired<access::INetworkProvider>(), *provider.GetRequired<logging::LoggerFactory>(),
                    true);
            });
    }
    if (options->EnableWsDiscovery)
    {
        services.AddSingleton<discovery::IDiscoveryAdapter>(
            [](service::ServiceProvider& provider)
            {
                return std::make_shared<discovery::WsDiscoveryAdapter>(provider.GetRequired<access::INetworkProvider>(),
                                                                       *provider.GetRequired<logging::LoggerFactory>(),
                                                                       true);
            });
    }
    // One range-scan adapter, asked for by class by the "scan." methods and by interface by the
    // discovery service.
    services.AddSingleton<discovery::CidrScanAdapter>(
        [](service::ServiceProvider& provider)
        {
            return std::make_shared<discovery::CidrScanAdapter>(provider.GetRequired<access::INetworkProvider>(),
                                                                provider.GetRequired<access::XmlEndpointClient>(),
                                                                *provider.GetRequired<logging::LoggerFactory>());
        });
    services.AddForwarded<discovery::IDiscoveryAdapter, discovery::CidrScanAdapter>();
    services.AddSingleton<discovery::IDiscoveryAdapter>(
        [](service::ServiceProvider& provider)
        {
            return std::make_shared<discovery::ManualEntryAdapter>(provider.GetRequired<access::XmlEndpointClient>(),
                                                                   *provider.GetRequired<logging::LoggerFactory>());
        });
    services.AddSingleton<discovery::DiscoveryService>(
        [](service::ServiceProvider& provider)
        {
            return std::make_shared<discovery::DiscoveryService>(
                provider.GetAll<discovery::IDiscoveryAdapter>(), *provider.GetRequired<logging::LoggerFactory>(),
                provider.GetRequired<access::INetworkProvider>(), discovery::DiscoveryService::DefaultNeighborCapacity,
                discovery::NeighborEnrichmentSettings{});
        });

    // Its directory ("--firmware-dir=" or the default) is fixed when it is first asked for; it
    // is made only when a sync or a download writes to it.
    services.AddSingleton<upgrade::FirmwareRepository>(
        [](service::ServiceProvider& provider)
        {
            return std::make_shared<upgrade::FirmwareRepository>(provider.GetRequired<access::INetworkProvider>(),
                                                                 *provider.GetRequired<logging::LoggerFactory>());
        });
    services.AddPerRequest<upgrade::FirmwareUpdateChecker>(
        [](service::ServiceProvider& provider)
        {
            return std::make_shared<upgrade::FirmwareUpdateChecker>(provider.GetRequired<upgrade::FirmwareRepository>(),
                                                                    *provider.GetRequired<logging::LoggerFactory>());
        });
    // Neither keeps state between calls; each asker gets its own.
    services.AddPerRequest<upgrade::FirmwareUpgradeService>(
        [](service::ServiceProvider& provider)
        {
            return std::make_shared<upgrade::FirmwareUpgradeService>(
                provider.GetRequired<access::INetworkProvider>(), provider.GetRequired<access::XmlEndpointClient>(),
                provider.GetRequired<access::CgiCommandClient>(), *provider.GetRequired<logging::LoggerFactory>());
        });
    services.AddPerRequest<upgrade::ManualUpgradeService>(
        [](service::ServiceProvider& provider)
        {
            return std::make_shared<upgrade::ManualUpgradeService>(provider.GetRequired<access::INetworkProvider>(),
                                                                   *provider.GetRequired<logging::LoggerFactory>());
        });
    // After the template repository: the configuration fetcher and the baseline keeper.

    // Its directory (the "--no-discovery" override or the default) is fixed when it is first
    // asked for, and made then: a directory that cannot be made fails that request.
    services.AddSingleton<access::TemplateRepository>([](service::ServiceProvider& provider) {
        return std::make_shared<access::TemplateRepository>(*provider.GetRequired<logging::LoggerFactory>());
    });

    services.AddSingleton<templates::IDeviceConfigFetcher>(
        [](service::ServiceProvider& provider)
        {
            return std::make_shared<templates::DefaultDeviceConfigFetcher>(
                provider.GetRequired<access::ConfigPortDetector>(), provider.GetRequired<access::XmlEndpointClient>());
        });
    // The baseline keeper's file reads and synced writes run here, never on the I/O pool: a burst
    // of first meetings (a hundred saves at once) would otherwise hold up discovery and the pushes.
    services.AddSingleton<runtime::BlockingPool>([](service::ServiceProvider&)
                                                 { return std::make_shared<runtime::BlockingPool>(FileThreads); });
    services.AddSingleton<templates::TemplateAutoDownloader>(
        [](service::ServiceProvider& provider)
        {
            return std::make_shared<templates::TemplateAutoDownloader>(
                provider.GetRequired<access::TemplateRepository>(), provider.GetRequired<templates::IDeviceConfigFetcher>(),
                *provider.GetRequired<logging::LoggerFactory>(), &DateTimeOffset::UtcNow,
                provider.GetRequired<runtime::BlockingPool>());
        });

    // One listener on the BOOTP server port, in the elevated instance only; nothing binds until
    // recovery starts it. Its loop runs on the pool the start-up registered.
    if (options->EnableStuckDeviceMonitor)
    {
        services.AddSingleton<upgrade::StuckDeviceMonitor>(
            [](service::ServiceProvider& provider)
            {
                return std::make_shared<upgrade::StuckDeviceMonitor>(
                    provider.GetRequired<access::INetworkProvider>(), *provider.GetRequired<logging::LoggerFactory>(),
                    *provider.GetRequired<boost::asio::any_io_executor>());
            });
    }

    services.AddSingleton<discovery::GhostPromoter>(
        [](service::ServiceProvider& provider)
        {
            return std::make_shared<discovery::GhostPromoter>(
                provider.GetRequired<access::TemplateRepository>(), provider.GetRequired<discovery::DiscoveryService>(),
                provider.GetRequired<access::XmlEndpointClient>(), *provider.GetRequired<logging::LoggerFactory>());
        });

    services.AddSingleton<discovery::DeviceManager>(
        [](service::ServiceProvider& provider)
        {
            discovery::DeviceAccess access{provider.GetRequired<access::XmlEndpointClient>(),
                                           provider.GetRequired<access::CgiCommandClient>(),
                                           provider.GetRequired<access::ConfigPortDetector>(),
                                           provider.GetRequired<upgrade::FirmwareUpdateChecker>(),
                                           provider.GetRequired<upgrade::FirmwareUpgradeService>()};
            return std::make_shared<discovery::DeviceManager>(
                provider.GetRequired<discovery::DiscoveryService>(), std::move(access),
                *provider.GetRequired<logging::LoggerFactory>(), provider.GetRequired<discovery::GhostPromoter>());
        });
    return services;
}

} // namespace orvik::app
