#include "upgrade/DryRunUpgradeSimulator.h"

#include <chrono>
#include <string>

namespace orvik::upgrade {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::int32_t BootloaderBlocks = 50;
constexpr std::int32_t ApplicationBlocks = 200;

void ReportStage(IProgressSink& progress, UpgradeStage stage, std::int32_t block, std::int32_t total, std::int32_t percent,
            std::string message)
{
    progress.Report(FirmwareUpgradeProgress{stage, block, total, percent, std::move(message)});
}

} // namespace

asio::awaitable<void> DryRunUpgradeSimulator::SimulatePreFlightAsync(IProgressSink& progress,
                                                                     runtime::CancellationToken token,
                                                                     std::shared_ptr<const IUpgradeClock> clock)
{
    ReportStage(progress, UpgradeStage::PreFlightCheck, 0, 0, 0, "Parsing firmware file...");
    co_await clock->DelayAsync(200ms, token);
    ReportStage(progress, UpgradeStage::PreFlightCheck, 0, 0, 0, "Checking network environment...");
    co_await clock->DelayAsync(200ms, token);
    ReportStage(progress, UpgradeStage::PreFlightCheck, 0, 0, 0, "Pre-flight checks passed.");
}

asio::awaitable<void> DryRunUpgradeSimulator::SimulateUpgradeAsync(IProgressSink& progress,
                                                                   runtime::CancellationToken token,
                                                                   std::shared_ptr<const IUpgradeClock> clock)
{
    ReportStage(progress, UpgradeStage::PreFlightCheck, 0, 0, 0, "Parsing firmware file...");
    co_await clock->DelayAsync(200ms, token);
    ReportStage(progress, UpgradeStage::PreFlightCheck, 0, 0, 0, "Firmware compatibility: OK");
    co_await clock->DelayAsync(200ms, token);
    ReportStage(progress, UpgradeStage::PreFlightCheck, 0, 0, 0, "Pre-flight checks passed.");
    co_await clock->DelayAsync(200ms, token);
    ReportStage(progress, UpgradeStage::WaitingBootp, 0, 0, 5, "Sending upgrade command to device...");
    co_await clock->DelayAsync(500ms, token);
    for (std::int32_t block = 1; block <= BootloaderBlocks; ++block)
    {
        ReportStage(progress, UpgradeStage::BootloaderUpgrade, block, BootloaderBlocks, block * 20 / BootloaderBlocks + 10,
               "BootloaderUpgrade: block " + std::to_string(block) + "/" + std::to_string(BootloaderBlocks));
        co_await clock->DelayAsync(20ms, token);
    }
    for (std::int32_t block = 1; block <= ApplicationBlocks; ++block)
    {
        ReportStage(progress, UpgradeStage::FirmwareAppUpgrade, block, ApplicationBlocks, block * 60 / ApplicationBlocks + 30,
               "FirmwareAppUpgrade: block " + std::to_string(block) + "/" + std::to_string(ApplicationBlocks));
        co_await clock->DelayAsync(10ms, token);
    }
    ReportStage(progress, UpgradeStage::Rebooting, 0, 0, 95, "Firmware upload complete. Device is rebooting...");
    co_await clock->DelayAsync(1000ms, token);
    ReportStage(progress, UpgradeStage::Complete, 0, 0, 100, "Firmware upgrade complete.");
}

} // namespace orvik::upgrade
