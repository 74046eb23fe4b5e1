#include "app/Program.h"

#include "bridge/StreamingBridge.h"
#include "upgrade/FirmwareRepository.h"
#include "upgrade/FirmwareUpdateChecker.h"
#include "discovery/DeviceManager.h"
#include "discovery/rpc/DeviceHandler.h"
#include "discovery/rpc/DiscoveryHandler.h"
#include "discovery/rpc/ScanHandler.h"
#include "io/iolib/IODeviceFactory.h"
#include "io/rpc/IoHandler.h"
#include "access/comms/CgiCommandClient.h"
#include "access/comms/ConfigPortDetector.h"
#include "access/comms/XmlEndpointClient.h"
#include "records/catalogue/rpc/CatalogueHandler.h"
#include "templates/TemplateAutoDownloader.h"
#include "templates/rpc/TemplateHandler.h"
#include "upgrade/ManualUpgradeService.h"
#include "upgrade/RecoveryArmingState.h"
#include "upgrade/StuckDeviceMonitor.h"
#include "upgrade/rpc/UpgradeHandler.h"
#include "service/host/CliArgs.h"
#include "service/jsonrpc/JsonRpcDispatcher.h"
#include "service/jsonrpc/RpcBinder.h"
#include "service/guards/OrphanGuard.h"
#include "service/host/PathOverrides.h"
#include "access/network/INetworkProvider.h"
#include "access/rpc/NetworkInterfaceList.h"
#include "app/ServiceCollectionExtensions.h"
#include "app/ShutdownSignals.h"
#include "service/guards/StaleProcessKiller.h"
#include "service/stdio/StdioRpcTransport.h"
#include "service/websocket/WebSocketRpcTransport.h"
#include "service/websocket/WebSocketServer.h"
#include "service/json/JsonWriter.h"
#include "service/logging/FileLoggerProvider.h"
#include "service/logging/Logger.h"
#include "service/logstream/LogStream.h"
#include "service/rpc/SystemHandler.h"
#include "service/stdio/StandardStreams.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/IoRuntime.h"
#include "service/stdio/StdinLineReader.h"
#include "service/stdio/StdoutLineWriter.h"

#include <boost/asio/co_spawn.hpp>

#include <cerrno>
#include <unistd.h>

namespace orvik::app {

using namespace orvik::service;

namespace {

// Start-up failures end the process with this code after a line on standard error.
constexpr int StartupFailureExitCode = 1;

struct StdioStreams
{
    std::shared_ptr<StdinLineReader> input;
    std::shared_ptr<StdoutLineWriter> output;
};

StdioStreams CreateStdioStreams(runtime::IoRuntime& runtime)
{
    return {std::make_shared<StdinLineReader>(runtime.Executor(), STDIN_FILENO),
            std::make_shared<StdoutLineWriter>(STDOUT_FILENO)};
}

// Files are kept for a week after they were created.
constexpr std::int32_t LogRetentionDays = 7;

// Only "--log-dir=" (even an empty one) turns logging on; without it nothing is logged anywhere.
std::shared_ptr<logging::FileLoggerProvider> CreateFileLoggerProvider(const CliArgs& cli)
{
    if (!cli.LogDir())
        return nullptr;
    auto provider = std::make_shared<logging::FileLoggerProvider>(*cli.LogDir(), cli.LogPrefix(), LogRetentionDays);
    WriteStderrLine("[tandle] FileLoggerProvider created: dir=" + *cli.LogDir() + ", prefix=" +
                             cli.LogPrefix());
    return provider;
}

std::unique_ptr<ServiceProvider> BuildServiceProvider(const std::shared_ptr<logging::FileLoggerProvider>& fileLogger,
                                                      const std::shared_ptr<logging::LoggerFactory>& loggers,
                                                      bool elevated, runtime::IoRuntime& runtime)
{
    // 7.1 The file logger is the one sink; its filter holds the level rules.
    if (fileLogger)
        loggers->SetSink(fileLogger);
    ServiceCollection services;
    services.AddSingletonInstance(loggers);
    // The pool that the services' own loops and timers run on.
    services.AddSingletonInstance(std::make_shared<boost::asio::any_io_executor>(runtime.Executor()));
    ServiceCollectionExtensions::AddQuorvexOrvikCore(
        services, [elevated](QuorvexOrvikOptions& options) { options.EnableStuckDeviceMonitor = elevated; });
    // Only the elevated instance serves bootloaders, so only it keeps a recovery window.
    if (elevated)
    {
        services.AddSingleton<upgrade::RecoveryArmingState>(
            [](ServiceProvider& provider)
            {
                return std::make_shared<upgrade::RecoveryArmingState>(
                    *provider.GetRequired<logging::LoggerFactory>(),
                    upgrade::SteadyRecoveryTimers(*provider.GetRequired<boost::asio::any_io_executor>()));
            });
    }
    return std::make_unique<ServiceProvider>(std::move(services));
}

// How long the shutdown waits for the health checks and ghost sweeps in progress: a check or a
// probe waits at most for one page request, and cancelled requests end at once.
constexpr std::chrono::seconds ScheduleStopBound{5};

// The manifest warm-up starts once the first requests have usually been answered: loading the
// HTTP library takes a few milliseconds of CPU that would otherwise delay the first answer.
constexpr std::chrono::milliseconds ManifestWarmUpDelay{100};

// 11. The event bridge, made from DeviceManager (the first service taken from the container,
// which brings the core singletons it depends on into being) and the running push server.
// It also holds its own update checker and the firmware repository, and starts the manifest
// warm-up on the pool.
// A record's device object for the I/O monitors, bounded by the caller's token.
boost::asio::awaitable<std::shared_ptr<io::KRDevice>> CreateIODeviceAsync(std::shared_ptr<io::IODeviceFactory> factory,
                                                                          const records::QuorvexDevice& device,
                                                                          runtime::CancellationToken token)
{
    co_return co_await runtime::WithCancellationAsync(factory->CreateIODeviceAsync(device), std::move(token));
}

std::unique_ptr<bridge::StreamingBridge> CreateStreamingBridge(ServiceProvider& container, WebSocketServer& server,
                                                               const std::shared_ptr<discovery::DeviceManager>& devices,
                                                               runtime::IoRuntime& runtime)
{
    bridge::BridgeFirmwareServices firmware{container.GetRequired<upgrade::FirmwareUpdateChecker>(),
                                            container.GetRequired<upgrade::FirmwareRepository>(), runtime.Executor(),
                                            ManifestWarmUpDelay};
    io::IODeviceFactoryOptions factoryOptions;
    factoryOptions.Network = container.GetRequired<access::INetworkProvider>();
    auto factory = std::make_shared<io::IODeviceFactory>(runtime.Executor(), std::move(factoryOptions));
    bridge::IoMonitorServices monitors;
    monitors.CreateDevice = [factory](const records::QuorvexDevice& device, runtime::CancellationToken token) {
        return CreateIODeviceAsync(factory, device, std::move(token));
    };
    monitors.Executor = runtime.Executor();
    bridge::BridgeTemplateServices baselines{container.GetRequired<templates::TemplateAutoDownloader>(),
                                             runtime.Executor()};
    return std::make_unique<bridge::StreamingBridge>(*devices, server, *container.GetRequired<logging::LoggerFactory>(),
                                                     std::move(firmware), std::move(monitors), std::move(baselines));
}

// The handler groups, made once with what they need; the method table points into them, so
// they live as long as the dispatcher.
struct HandlerGroups
{
    discovery::DiscoveryHandler discovery;
    discovery::DeviceHandler device;
    upgrade::UpgradeHandler upgrade;
    records::CatalogueHandler catalogue;
    templates::TemplateHandler templates;
    SystemHandler system;
    io::IoHandler io;
    discovery::ScanHandler scan;

    HandlerGroups(ServiceProvider& container, const CliArgs& cli, runtime::CancellationSource& serviceCancellation,
                  const std::shared_ptr<discovery::DeviceManager>& devices, bridge::StreamingBridge& bridge,
                  std::shared_ptr<LogStream> logStream)
        : discovery(*devices, *container.GetRequired<logging::LoggerFactory>(), cli.NoDiscovery()),
          device(*devices, container.GetRequired<access::ConfigPortDetector>(),
                 container.GetRequired<access::XmlEndpointClient>()),
          // Its own update checker (a fresh one; the device manager has another).
          upgrade(devices, container.GetRequired<upgrade::FirmwareUpdateChecker>(),
                  container.GetRequired<upgrade::FirmwareRepository>(),
                  UpgradeOperationsFrom(container, cli, bridge)),
          // Fresh instances of the transient clients, kept by the group for the life of the process.
          templates(*devices, container.GetRequired<access::ConfigPortDetector>(),
                    container.GetRequired<access::XmlEndpointClient>(),
                    container.GetRequired<access::CgiCommandClient>(),
                    [&server = bridge.Server()](std::string_view type, std::string text) {
                        server.Post(type, std::move(text));
                    },
                    &DateTimeOffset::UtcNow, container.GetRequired<templates::TemplateAutoDownloader>()),
          system(serviceCancellation, std::move(logStream), SystemSourcesFrom(container, devices)),
          io(*devices, bridge),
          scan(container.GetRequired<discovery::CidrScanAdapter>(),
               [&server = bridge.Server()](std::string_view type, std::string text) { server.Post(type, std::move(text)); })
    {
    }

    // The recovery window and the stuck-device monitor are registered in the elevated instance only.
    static upgrade::UpgradeOperationServices UpgradeOperationsFrom(ServiceProvider& container, const CliArgs& cli,
                                                                   bridge::StreamingBridge& bridge)
    {
        upgrade::UpgradeOperationServices operations;
        operations.Bridge = &bridge;
        operations.Loggers = container.GetRequired<logging::LoggerFactory>();
        operations.Network = container.GetRequired<access::INetworkProvider>();
        operations.Recovery = container.Get<upgrade::RecoveryArmingState>();
        operations.Monitor = container.Get<upgrade::StuckDeviceMonitor>();
        operations.ManualUpgrades = [&container] { return container.GetRequired<upgrade::ManualUpgradeService>(); };
        operations.Executor = *container.GetRequired<boost::asio::any_io_executor>();
        operations.DryRun = cli.DryRun();
        return operations;
    }

    static SystemSources SystemSourcesFrom(ServiceProvider& container,
                                           const std::shared_ptr<discovery::DeviceManager>& devices)
    {
        SystemSources sources;
        sources.NetworkInterfaces = [network = container.GetRequired<access::INetworkProvider>()] {
            return access::BuildNetworkInterfaceList(network.get());
        };
        sources.DiscoveredDevices = [devices] { return discovery::BuildDeviceList(*devices); };
        return sources;
    }

    // Groups in their fixed order: discovery, device, upgrade, catalogue, template, system, I/O,
    // scan; each joins as its subsystem lands.
    void Register(MethodTable& methods)
    {
        RpcBinder binder(methods);
        discovery.Register(binder);
        device.Register(binder);
        upgrade.Register(binder);
        catalogue.Register(binder);
        templates.Register(binder);
        system.Register(binder);
        io.Register(binder);
        scan.Register(binder);
    }
};

// Starts the watch beside the dispatcher; the returned signal is set once the watch has ended
// (null when there is no parent to watch).
std::shared_ptr<runtime::AsyncSignal> StartOrphanGuardIfNeeded(const CliArgs& cli,
                                                               const runtime::CancellationSource& serviceCancellation,
                                                               runtime::IoRuntime& runtime)
{
    if (!cli.ParentPid())
        return nullptr;
    auto ended = std::make_shared<runtime::AsyncSignal>();
    boost::asio::co_spawn(runtime.Executor(), OrphanGuard::StartAsync(*cli.ParentPid(), serviceCancellation.Token()),
                          [ended](std::exception_ptr) { ended->Set(); });
    return ended;
}

std::string FormatPortNotice(std::int32_t port)
{
    return R"({"jsonrpc":"2.0","method":"__port","params":{"wsPort":)" + std::to_string(port) + "}}";
}

std::shared_ptr<IRpcTransport> ConfigureTransport(WebSocketServer& server, const StdioStreams& streams, bool elevated,
                                                  std::int32_t port)
{
    if (!elevated)
    {
        auto transport = std::make_shared<StdioRpcTransport>(streams.input, streams.output);
        // Nothing else has written to standard output yet: this is its first line.
        streams.output->WriteLine(FormatPortNotice(port));
        return transport;
    }
    // Standard output stays silent and standard input is never read: the application talks to
    // this instance over its first WebSocket client only.
    auto shared = std::make_shared<WebSocketRpcTransport>();
    server.SetRpcTransport(shared);
    WriteStderrLine("[tandle] Elevated mode: WebSocket RPC on port " + std::to_string(port));

    return shared;
}

// The live log stream exists only with a file logger; its batches go to the WebSocket clients.
std::shared_ptr<LogStream> CreateLogStream(const std::shared_ptr<logging::FileLoggerProvider>& fileLogger,
                                           WebSocketServer& server, runtime::IoRuntime& runtime)
{
    if (!fileLogger)
        return nullptr;
    StreamBroadcaster broadcast = [&server](StreamMessage message) { return server.BroadcastAsync(std::move(message)); };
    return std::make_shared<LogStream>(runtime.Executor(), fileLogger, std::move(broadcast));
}

boost::asio::awaitable<void> ShutdownAsync(bridge::StreamingBridge* bridge, const std::shared_ptr<LogStream>& logStream,
                                           const std::shared_ptr<logging::FileLoggerProvider>& fileLogger,
                                           WebSocketServer& server, ServiceProvider& container)
{
    // Order: event bridge, file logger, WebSocket server (stop, then dispose), container. The
    // log stream goes with the bridge: its timer and any batch still being sent end before the
    // server they send through.
    // The bridge's I/O monitors end within its bound: no task is left suspended and every
    // module's link is closed.
    if (bridge)
        co_await bridge->DisposeAsync();
    if (logStream)
        co_await logStream->StopAsync();
    if (fileLogger)
        fileLogger->Dispose();
    co_await server.StopAsync();
    server.Dispose();
    co_await container.DisposeAsync();
}

} // namespace

std::unique_ptr<service::IProcessTable> Program::BeginStaleInstanceScan(std::span<const std::string> args)
{
    try
    {
        if (CliArgs::Parse(args).Elevated())
            return nullptr;
        return std::make_unique<PrefetchedProcessTable>(std::make_unique<ProcfsProcessTable>(),
                                                        std::string(StaleProcessKiller::ProcessName));
    }
    catch (const std::exception&)
    {
        // A command line that cannot be read ends the start-up before the cleanup; without a
        // thread the cleanup reads /proc itself when its step comes.
        return nullptr;
    }
}

boost::asio::awaitable<int> Program::RunAsync(std::span<const std::string> args, runtime::IoRuntime& runtime,
                                              std::unique_ptr<service::IProcessTable> staleInstances)
{
    // 8. The service token: the dispatcher, every handler and "system.shutdown" share it. Made
    // before anything else, with the watch for stop signals, so that a signal during start-up is
    // not lost: the dispatcher then ends at once and the shutdown runs.
    runtime::CancellationSource serviceCancellation;
    ShutdownSignals signals(runtime.Executor(), serviceCancellation);

    // 1-2. Arguments line, then the command line.
    WriteStderrLine(FormatArgumentsLine(args));
    std::optional<CliArgs> cli;
    try
    {
        cli = CliArgs::Parse(args);
    }
    catch (const CliError& e)
    {
        WriteStderrLine(std::string("[tandle] ") + e.what());
        co_return CliError::ExitCode;
    }
    const bool elevated = cli->Elevated();

    // 3. Directory overrides are in force before any service that reads them exists.
    ApplyPathOverrides(*cli, PathOverrides::Process());

    // 4. Standard streams.
    StdioStreams streams = CreateStdioStreams(runtime);

    // 5. Stale-instance cleanup; the elevated instance runs beside a normal one and ends nothing.
    if (!elevated)
    {
        if (staleInstances)
            StaleProcessKiller::KillStaleInstances(*staleInstances, &WriteStderrLine);
        else
            StaleProcessKiller::KillStaleInstances();
    }
    staleInstances.reset();

    // 6. File logging.
    std::shared_ptr<logging::FileLoggerProvider> fileLogger;
    try
    {
        fileLogger = CreateFileLoggerProvider(*cli);
    }
    catch (const std::exception& e)
    {
        WriteStderrLine("[tandle] Start-up failed: cannot create the log directory \"" + cli->LogDir().value_or("") +
                        "\": " + e.what());
        co_return StartupFailureExitCode;
    }

    // 7. Container; without a file logger there is no sink, so nothing is logged.
    auto loggers = std::make_shared<logging::LoggerFactory>();
    std::unique_ptr<ServiceProvider> container;
    try
    {
        container = BuildServiceProvider(fileLogger, loggers, elevated, runtime);
    }
    catch (const std::exception& e)
    {
        WriteStderrLine(std::string("[tandle] Start-up failed: ") + e.what());
        co_return StartupFailureExitCode;
    }

    // 9. The WebSocket server. The elevated instance hands its JSON-RPC channel (device writes
    // and firmware with root rights) to the first client that passes the checks, so it must
    // never accept a client that cannot prove it was started by the application.
    if (elevated && cli->WsAuthToken().value_or(std::string()).empty())
    {
        WriteStderrLine("[tandle] Start-up failed: --elevated requires a non-empty --ws-auth-token=");
        co_return StartupFailureExitCode;
    }
    WebSocketServer server(runtime.Executor(), cli->WsAuthToken());
    try
    {
        co_await server.StartAsync(cli->WsPortOverride());
    }
    catch (const std::exception& e)
    {
        const std::string port = cli->WsPortOverride() ? std::to_string(*cli->WsPortOverride()) : "0";
        WriteStderrLine("[tandle] Start-up failed: cannot listen for WebSocket clients on 127.0.0.1:" + port + ": " +
                        e.what());
        co_return StartupFailureExitCode;
    }
    const std::int32_t port = server.Port();

    // 10. The transport for this mode.
    std::shared_ptr<IRpcTransport> transport;
    std::string transportFailure;
    try
    {
        transport = ConfigureTransport(server, streams, elevated, port);
    }
    catch (const std::exception& e)
    {
        // Standard output is already gone: nobody can be served.
        transportFailure = e.what();
    }
    if (!transport)
    {
        WriteStderrLine("[tandle] Start-up failed: cannot announce the WebSocket port: " + transportFailure);
        co_await ShutdownAsync(nullptr, nullptr, fileLogger, server, *container);
        co_return StartupFailureExitCode;
    }

    // 11. The event bridge; the server logs from then on.
    std::shared_ptr<discovery::DeviceManager> devices;
    std::unique_ptr<bridge::StreamingBridge> bridge;
    std::string bridgeFailure;
    try
    {
        devices = container->GetRequired<discovery::DeviceManager>();
        bridge = CreateStreamingBridge(*container, server, devices, runtime);
    }
    catch (const std::exception& e)
    {
        bridgeFailure = e.what();
    }
    if (!bridge)
    {
        WriteStderrLine("[tandle] Start-up failed: cannot create the event bridge: " + bridgeFailure);
        co_await ShutdownAsync(nullptr, nullptr, fileLogger, server, *container);
        co_return StartupFailureExitCode;
    }
    server.SetLogger(loggers->CreateLogger(std::string(logging::kRpcCategory)));

    // 12. Handlers.
    const std::shared_ptr<LogStream> logStream = CreateLogStream(fileLogger, server, runtime);
    HandlerGroups handlers(*container, *cli, serviceCancellation, devices, *bridge, logStream);
    MethodTable methods;
    handlers.Register(methods);

    // 13. The orphan guard watches beside the dispatcher; only the shutdown waits for it.
    const auto orphanGuardEnded = StartOrphanGuardIfNeeded(*cli, serviceCancellation, runtime);

    // 14. Serve.
    JsonRpcDispatcher dispatcher(methods, *transport, *loggers);
    try
    {
        co_await dispatcher.RunAsync(serviceCancellation.Token());
    }
    catch (const std::exception& e)
    {
        // Not even an error response could be written: the channel is gone, so stop serving
        // and shut down in order all the same.
        WriteStderrLine(std::string("[tandle] JSON-RPC channel failed, shutting down: ") + e.what());
    }
    // The last responses ("system.shutdown"'s among them) leave before the shutdown's own waits.
    try
    {
        streams.output->Flush();
    }
    catch (const std::exception&)
    {
        // The reader has gone; there is nobody left to answer.
    }

    // 15. Shutdown. A second stop signal meanwhile ends the process at once. The background
    // schedules end first, within a bound, so no check or sweep is left suspended.
    co_await devices->StopSchedulesAsync(ScheduleStopBound);
    // Upgrades still running push nothing from here on, and end with the process rather than
    // being left suspended.
    co_await handlers.upgrade.CloseAsync(ScheduleStopBound);
    co_await ShutdownAsync(bridge.get(), logStream, fileLogger, server, *container);
    co_await signals.StopAsync();

    // The service token goes with the process: whatever still watches it (the orphan guard)
    // ends before the runtime stops, so nothing is left suspended.
    serviceCancellation.Cancel();
    if (orphanGuardEnded)
        co_await orphanGuardEnded->WaitAsync();
    co_return 0;
}

} // namespace orvik::app
