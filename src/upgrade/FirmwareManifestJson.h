#pragma once

// The JSON form that the service writes for the manifest ("upgrade.manifest"). The manifest
// document downloaded from the firmware server is read by FirmwareRepository::ParseManifest,
// with rules of its own, not through this form.

#include "service/json/JsonForm.h"
#include "upgrade/FirmwareManifest.h"

#include <string_view>
#include <tuple>

template<>
struct orvik::json::JsonForm<orvik::upgrade::FirmwareManifestEntry>
{
    using E = orvik::upgrade::FirmwareManifestEntry;
    static constexpr std::string_view Name = "FirmwareManifestEntry";
    static constexpr auto Members = std::make_tuple(
        Member("LatestVersion", &E::LatestVersion, Required), Member("McuClass", &E::McuClass),
        Member("HardwareRevision", &E::HardwareRevision), Member("FirmwareType", &E::FirmwareType),
        Member("FirmwareUrl", &E::FirmwareUrl, Required), Member("Sha256", &E::Sha256, Required),
        Member("SizeBytes", &E::SizeBytes), Member("ReleaseNotes", &E::ReleaseNotes),
        Member("RequiresFactoryReset", &E::RequiresFactoryReset), Member("MinVersion", &E::MinVersion));
};

template<>
struct orvik::json::JsonForm<orvik::upgrade::FirmwareManifest>
{
    using M = orvik::upgrade::FirmwareManifest;
    static constexpr std::string_view Name = "FirmwareManifest";
    static constexpr auto Members = std::make_tuple(Member("SchemaVersion", &M::SchemaVersion),
                                                    Member("LastUpdated", &M::LastUpdated),
                                                    Member("Devices", &M::Devices));
};
