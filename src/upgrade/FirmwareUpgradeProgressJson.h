#pragma once

// Kept apart from FirmwareUpgradeProgress.h so that reporters need no JSON library.

#include "service/json/JsonForm.h"
#include "upgrade/FirmwareUpgradeProgress.h"

#include <string_view>
#include <tuple>

template<>
struct orvik::json::JsonForm<orvik::upgrade::FirmwareUpgradeProgress>
{
    using P = orvik::upgrade::FirmwareUpgradeProgress;
    static constexpr std::string_view Name = "FirmwareUpgradeProgress";
    static constexpr auto Members = std::make_tuple(
        Member("Stage", &P::Stage), Member("CurrentBlock", &P::CurrentBlock), Member("TotalBlocks", &P::TotalBlocks),
        Member("PercentComplete", &P::PercentComplete), Member("StatusMessage", &P::StatusMessage));
};
