#include "app/ServiceCollectionExtensions.h"

#include "access/comms/XmlEndpointClient.h"
#include "access/network/DefaultNetworkProvider.h"
#include "service/logging/Logger.h"

namespace orvik::app {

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

    // The services of device access, discovery, templates and upgrade are added here, in their
    // fixed order, as those subsystems land (XML, CGI and port-detection
    // clients per request; the discovery adapters as one ordered set; the discovery service;
    // firmware and template repositories; the stuck-device monitor only when
    // options->EnableStuckDeviceMonitor; the ghost promoter; DeviceManager).
    return services;
}

} // namespace orvik::app
