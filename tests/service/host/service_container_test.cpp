#include "service/host/ServiceContainer.h"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using orvik::service::IAsyncDisposable;
using orvik::service::IDisposable;
using orvik::service::ServiceCollection;
using orvik::service::ServiceProvider;

std::vector<std::string> disposals;

struct IAdapter
{
    virtual ~IAdapter() = default;
    virtual std::string Name() const = 0;
};

struct NamedAdapter : IAdapter, IDisposable
{
    explicit NamedAdapter(std::string name) : name(std::move(name)) {}
    std::string Name() const override { return name; }
    void Dispose() override { disposals.push_back(name); }
    std::string name;
};

struct ScanAdapter : IAdapter, IAsyncDisposable
{
    std::string Name() const override { return "CIDR"; }
    boost::asio::awaitable<void> DisposeAsync() override
    {
        disposals.push_back("CIDR");
        co_return;
    }
};

struct Client
{
};

struct Manager : IDisposable
{
    explicit Manager(std::vector<std::shared_ptr<IAdapter>> adapters) : adapters(std::move(adapters)) {}
    void Dispose() override { disposals.push_back("Manager"); }
    std::vector<std::shared_ptr<IAdapter>> adapters;
};

void RunDispose(ServiceProvider& provider)
{
    boost::asio::io_context io;
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            co_await provider.DisposeAsync();
            done = true;
        },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(done);
}

ServiceCollection MakeCollection(bool withMdns)
{
    ServiceCollection services;
    services.AddSingleton<IAdapter>([](ServiceProvider&) { return std::make_shared<NamedAdapter>("SSDP"); });
    if (withMdns)
        services.AddSingleton<IAdapter>([](ServiceProvider&) { return std::make_shared<NamedAdapter>("mDNS"); });
    services.AddSingleton<ScanAdapter>([](ServiceProvider&) { return std::make_shared<ScanAdapter>(); });
    services.AddForwarded<IAdapter, ScanAdapter>();
    services.AddSingleton<IAdapter>([](ServiceProvider&) { return std::make_shared<NamedAdapter>("Manual"); });
    services.AddPerRequest<Client>([](ServiceProvider&) { return std::make_shared<Client>(); });
    services.AddSingleton<Manager>(
        [](ServiceProvider& p) { return std::make_shared<Manager>(p.GetAll<IAdapter>()); });
    return services;
}

std::vector<std::string> Names(const std::vector<std::shared_ptr<IAdapter>>& adapters)
{
    std::vector<std::string> names;
    for (const auto& a : adapters)
        names.push_back(a->Name());
    return names;
}

TEST(ServiceContainer, LifetimesAndForwardedIdentity)
{
    ServiceProvider provider(MakeCollection(true));
    EXPECT_EQ(provider.Get<Manager>(), provider.Get<Manager>());
    EXPECT_NE(provider.Get<Client>(), provider.Get<Client>());
    // The forwarded registration is the same object as the class registration.
    const auto all = provider.GetAll<IAdapter>();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].get(), static_cast<IAdapter*>(provider.Get<ScanAdapter>().get()));
    EXPECT_EQ(provider.GetAll<IAdapter>()[0], all[0]);
}

TEST(ServiceContainer, MultipleRegistrationsKeepTheirOrder)
{
    ServiceProvider with(MakeCollection(true));
    EXPECT_EQ(Names(with.Get<Manager>()->adapters), (std::vector<std::string>{"SSDP", "mDNS", "CIDR", "Manual"}));
    ServiceProvider without(MakeCollection(false));
    EXPECT_EQ(Names(without.Get<Manager>()->adapters), (std::vector<std::string>{"SSDP", "CIDR", "Manual"}));
    // Get gives the last registration.
    EXPECT_EQ(with.Get<IAdapter>()->Name(), "Manual");
}

TEST(ServiceContainer, MissingServiceIsNullOrFails)
{
    ServiceProvider provider(ServiceCollection{});
    EXPECT_EQ(provider.Get<Manager>(), nullptr);
    EXPECT_TRUE(provider.GetAll<IAdapter>().empty());
    EXPECT_THROW(provider.GetRequired<Manager>(), std::logic_error);
}

TEST(ServiceContainer, DisposesCreatedServicesNewestFirstOnce)
{
    disposals.clear();
    {
        ServiceProvider provider(MakeCollection(true));
        provider.Get<Manager>(); // creates the adapters first, then the manager
        RunDispose(provider);
        RunDispose(provider);
        EXPECT_THROW(provider.Get<Manager>(), std::logic_error);
    }
    EXPECT_EQ(disposals, (std::vector<std::string>{"Manager", "Manual", "CIDR", "mDNS", "SSDP"}));
}

TEST(ServiceContainer, NothingIsCreatedBeforeItIsAskedFor)
{
    disposals.clear();
    ServiceProvider provider(MakeCollection(true));
    RunDispose(provider);
    EXPECT_TRUE(disposals.empty());
}

} // namespace

#include "access/comms/CgiCommandClient.h"
#include "access/comms/ConfigPortDetector.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/INetworkProvider.h"
#include "access/cache/TemplateRepository.h"
#include "app/ServiceCollectionExtensions.h"
#include "service/host/PathOverrides.h"
#include "service/logging/Logger.h"
#include "support/TempDir.h"
#include "service/runtime/IoRuntime.h"
#include "upgrade/StuckDeviceMonitor.h"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>

namespace {

using orvik::service::QuorvexOrvikOptions;
using orvik::app::ServiceCollectionExtensions;

TEST(AddQuorvexOrvikCore, OptionsKeepDefaultsWithoutCallback)
{
    ServiceCollection services;
    ServiceCollectionExtensions::AddQuorvexOrvikCore(services);
    ServiceProvider provider(std::move(services));
    const auto options = provider.GetRequired<QuorvexOrvikOptions>();
    EXPECT_FALSE(options->EnableStuckDeviceMonitor);
    EXPECT_TRUE(options->EnableGenericDiscovery);
    EXPECT_TRUE(options->EnableMdns);
    EXPECT_TRUE(options->EnableWsDiscovery);
    // No factory registered before: a silent one is added.
    EXPECT_NE(provider.Get<orvik::logging::LoggerFactory>(), nullptr);
}

TEST(AddQuorvexOrvikCore, CallbackSetsSwitchesAndRegisteredFactoryIsKept)
{
    ServiceCollection services;
    auto factory = std::make_shared<orvik::logging::LoggerFactory>();
    services.AddSingletonInstance(factory);
    ServiceCollectionExtensions::AddQuorvexOrvikCore(
        services, [](QuorvexOrvikOptions& o) { o.EnableStuckDeviceMonitor = true; });
    ServiceProvider provider(std::move(services));
    EXPECT_TRUE(provider.GetRequired<QuorvexOrvikOptions>()->EnableStuckDeviceMonitor);
    EXPECT_EQ(provider.Get<orvik::logging::LoggerFactory>(), factory);
    EXPECT_EQ(provider.GetAll<orvik::logging::LoggerFactory>().size(), 1u);
}

TEST(AddQuorvexOrvikCore, TheStuckDeviceMonitorIsOneIdleInstanceOnlyWhenSwitchedOn)
{
    orvik::runtime::IoRuntime runtime(1);
    for (const bool enabled : {false, true})
    {
        SCOPED_TRACE(enabled ? "switched on" : "switched off");
        ServiceCollection services;
        services.AddSingletonInstance(std::make_shared<boost::asio::any_io_executor>(runtime.Executor()));
        ServiceCollectionExtensions::AddQuorvexOrvikCore(
            services, [enabled](QuorvexOrvikOptions& o) { o.EnableStuckDeviceMonitor = enabled; });
        ServiceProvider provider(std::move(services));
        const auto monitor = provider.Get<orvik::upgrade::StuckDeviceMonitor>();
        if (!enabled)
        {
            EXPECT_EQ(monitor, nullptr);
            continue;
        }
        ASSERT_NE(monitor, nullptr);
        EXPECT_EQ(provider.Get<orvik::upgrade::StuckDeviceMonitor>(), monitor);
        EXPECT_FALSE(monitor->IsRunning()) << "nothing binds until recovery starts it";
    }
}

TEST(AddQuorvexOrvikCore, DeviceClientsAreNewForEachConsumerOverTheOneNetworkProvider)
{
    ServiceCollection services;
    ServiceCollectionExtensions::AddQuorvexOrvikCore(services);
    ServiceProvider provider(std::move(services));
    EXPECT_EQ(provider.GetRequired<orvik::access::INetworkProvider>(),
              provider.GetRequired<orvik::access::INetworkProvider>());
    EXPECT_NE(provider.GetRequired<orvik::access::XmlEndpointClient>(),
              provider.GetRequired<orvik::access::XmlEndpointClient>());
    EXPECT_NE(provider.GetRequired<orvik::access::CgiCommandClient>(),
              provider.GetRequired<orvik::access::CgiCommandClient>());
    EXPECT_NE(provider.GetRequired<orvik::access::ConfigPortDetector>(),
              provider.GetRequired<orvik::access::ConfigPortDetector>());
}

TEST(AddQuorvexOrvikCore, TheTemplateRepositoryIsOneInstanceInTheOverriddenDirectoryMadeOnFirstRequest)
{
    // The override is process-wide; ctest runs each case in a process of its own.
    const orvik::test::TempDir temp("orvik-container-templates");
    const std::filesystem::path overridden = temp.Path() / "config" / "templates";
    orvik::service::PathOverrides::Process().SetTemplateDir(overridden.string());

    ServiceCollection services;
    ServiceCollectionExtensions::AddQuorvexOrvikCore(services);
    ServiceProvider provider(std::move(services));
    EXPECT_FALSE(std::filesystem::exists(overridden));

    const auto repository = provider.GetRequired<orvik::access::TemplateRepository>();
    EXPECT_EQ(provider.GetRequired<orvik::access::TemplateRepository>(), repository);
    EXPECT_EQ(repository->CacheDirectory(), overridden);
    EXPECT_TRUE(std::filesystem::is_directory(overridden));
}

} // namespace
