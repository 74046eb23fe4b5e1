#pragma once

#include "service/json/EnumNames.h"

#include <array>
#include <cstdint>

namespace orvik::upgrade {

// The step of an upgrade that a progress report belongs to.
enum class UpgradeStage : std::int32_t
{
    // Validation of device, image and network; socket binding; the UDP path test.
    PreFlightCheck = 0,
    // Upgrade command sent, or waiting for the bootloader's BOOTP request.
    WaitingBootp = 1,
    BootloaderUpgrade = 2,
    FlashUpgrade = 3,
    // The application segment, or the whole file when the image has no segment table.
    FirmwareAppUpgrade = 4,
    // Upload finished; waiting for the device to come back.
    Rebooting = 5,
    Complete = 6,
    Failed = 7,
};

} // namespace orvik::upgrade

template<>
struct orvik::json::EnumNames<orvik::upgrade::UpgradeStage>
{
    using S = orvik::upgrade::UpgradeStage;
    static constexpr bool byName = true;
    static constexpr std::array<EnumEntry<S>, 8> entries{{
        {S::PreFlightCheck, "PreFlightCheck"},
        {S::WaitingBootp, "WaitingBootp"},
        {S::BootloaderUpgrade, "BootloaderUpgrade"},
        {S::FlashUpgrade, "FlashUpgrade"},
        {S::FirmwareAppUpgrade, "FirmwareAppUpgrade"},
        {S::Rebooting, "Rebooting"},
        {S::Complete, "Complete"},
        {S::Failed, "Failed"},
    }};
};
