#pragma once

// Kept apart from FirmwareUpdateInfo.h so that the update check needs no JSON library.

#include "service/json/JsonForm.h"
#include "upgrade/FirmwareUpdateInfo.h"

#include <string_view>
#include <tuple>

template<>
struct orvik::json::JsonForm<orvik::upgrade::FirmwareUpdateInfo>
{
    using U = orvik::upgrade::FirmwareUpdateInfo;
    static constexpr std::string_view Name = "FirmwareUpdateInfo";
    static constexpr auto Members = std::make_tuple(
        Member("ModelNumber", &U::ModelNumber), Member("AvailableVersion", &U::AvailableVersion),
        Member("CurrentVersion", &U::CurrentVersion), Member("DownloadUrl", &U::DownloadUrl),
        Member("FirmwareType", &U::FirmwareType), Member("Sha256", &U::Sha256), Member("SizeBytes", &U::SizeBytes),
        Member("ReleaseNotes", &U::ReleaseNotes), Member("RequiresFactoryReset", &U::RequiresFactoryReset),
        Member("LocalFilePath", &U::LocalFilePath));
};
