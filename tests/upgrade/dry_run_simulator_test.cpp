// The dry-run scripts on a clock whose waits pass at once.

#include "upgrade/DryRunUpgradeSimulator.h"

#include "UpgradeTestSupport.h"

#include <gtest/gtest.h>

namespace orvik::upgrade {
namespace {

using namespace std::chrono_literals;
using S = UpgradeStage;

class DryRun : public test::RuntimeTest
{
protected:
    std::shared_ptr<test::InstantClock> clock_ = std::make_shared<test::InstantClock>();
    test::RecordingSink sink_;
};

TEST_F(DryRun, ThePreFlightScriptMakesThreeReportsIn400Milliseconds)
{
    Run(DryRunUpgradeSimulator::SimulatePreFlightAsync(sink_, {}, clock_));
    EXPECT_EQ(sink_.Reports(), (std::vector<FirmwareUpgradeProgress>{
                                   {S::PreFlightCheck, 0, 0, 0, "Parsing firmware file..."},
                                   {S::PreFlightCheck, 0, 0, 0, "Checking network environment..."},
                                   {S::PreFlightCheck, 0, 0, 0, "Pre-flight checks passed."},
                               }));
    EXPECT_EQ(clock_->Elapsed(), 400ms);
}

TEST_F(DryRun, TheUpgradeScriptMakes256ReportsIn5100MillisecondsWithOneClimbingPercentage)
{
    Run(DryRunUpgradeSimulator::SimulateUpgradeAsync(sink_, {}, clock_));
    const auto reports = sink_.Reports();
    ASSERT_EQ(reports.size(), 256u);
    EXPECT_EQ(clock_->Elapsed(), 5100ms);

    EXPECT_EQ(reports[3], (FirmwareUpgradeProgress{S::WaitingBootp, 0, 0, 5, "Sending upgrade command to device..."}));
    // Bootloader block n is report 3 + n, application block n report 53 + n.
    struct Point
    {
        std::size_t index;
        S stage;
        std::int32_t block;
        std::int32_t total;
        std::int32_t percent;
    };
    for (const Point p : {Point{4, S::BootloaderUpgrade, 1, 50, 10}, Point{6, S::BootloaderUpgrade, 3, 50, 11},
                          Point{53, S::BootloaderUpgrade, 50, 50, 30}, Point{54, S::FirmwareAppUpgrade, 1, 200, 30},
                          Point{57, S::FirmwareAppUpgrade, 4, 200, 31}, Point{253, S::FirmwareAppUpgrade, 200, 200, 90}})
    {
        EXPECT_EQ(reports[p.index].Stage, p.stage) << p.index;
        EXPECT_EQ(reports[p.index].CurrentBlock, p.block) << p.index;
        EXPECT_EQ(reports[p.index].TotalBlocks, p.total) << p.index;
        EXPECT_EQ(reports[p.index].PercentComplete, p.percent) << p.index;
    }
    EXPECT_EQ(reports[10].StatusMessage, "BootloaderUpgrade: block 7/50");
    EXPECT_EQ(reports[173].StatusMessage, "FirmwareAppUpgrade: block 120/200");
    EXPECT_EQ(reports[254], (FirmwareUpgradeProgress{S::Rebooting, 0, 0, 95, "Firmware upload complete. Device is rebooting..."}));
    EXPECT_EQ(reports[255], (FirmwareUpgradeProgress{S::Complete, 0, 0, 100, "Firmware upgrade complete."}));
}

TEST_F(DryRun, CancellingDuringTheApplicationBlocksStopsTheReports)
{
    runtime::CancellationSource cancel;
    sink_.OnReport([&](const FirmwareUpgradeProgress& p)
                   {
                       if (p.Stage == S::FirmwareAppUpgrade && p.CurrentBlock == 100)
                           cancel.Cancel();
                   });
    EXPECT_THROW(Run(DryRunUpgradeSimulator::SimulateUpgradeAsync(sink_, cancel.Token(), clock_)),
                 runtime::OperationCanceledError);
    const auto reports = sink_.Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().StatusMessage, "FirmwareAppUpgrade: block 100/200");
}

TEST_F(DryRun, ThePreFlightScriptWaitsOnTheSteadyClockByDefault)
{
    const auto started = std::chrono::steady_clock::now();
    Run(DryRunUpgradeSimulator::SimulatePreFlightAsync(sink_, {}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    EXPECT_EQ(sink_.Reports().size(), 3u);
}

} // namespace
} // namespace orvik::upgrade
