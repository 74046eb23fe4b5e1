#pragma once

#include "records/models/McuClass.h"
#include "service/time/DateTimeOffset.h"
#include "upgrade/OrderedStringMap.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvik::upgrade {

// One entry of the maker's firmware manifest: the newest image for one manifest key. A plain
// mutable object shared by reference (no value equality). Nothing here decides anything about
// the image's trust: the digest and the address are kept as the document gives them, and
// whoever fetches or hands out images checks them.
struct FirmwareManifestEntry
{
    // Major and minor number joined by a point. Required in a document; may be null.
    std::optional<std::string> LatestVersion;
    records::McuClass McuClass = records::McuClass::Unknown;
    std::optional<std::string> HardwareRevision;
    std::optional<std::string> FirmwareType;
    // Absolute HTTPS address of the image. Required in a document; may be null.
    std::optional<std::string> FirmwareUrl;
    // Expected SHA-256 digest, hexadecimal; the empty text turns the digest test off.
    std::string Sha256;
    std::int64_t SizeBytes = 0;
    std::optional<std::string> ReleaseNotes;
    bool RequiresFactoryReset = false;
    std::optional<std::string> MinVersion;
};

// Manifest keys (a model number, optionally with a variant suffix) in document order. A null
// entry only ever comes from reading the manifest's own JSON form; the manifest document
// reader never makes one.
using ManifestDeviceMap = OrderedStringMap<std::shared_ptr<FirmwareManifestEntry>>;

// The maker's firmware manifest as parsed. A plain mutable object (no value equality).
struct FirmwareManifest
{
    std::int32_t SchemaVersion = 1;
    // As the server states it, with the offset it gave. The minimum date-time when built empty.
    DateTimeOffset LastUpdated;
    ManifestDeviceMap Devices;
};

} // namespace orvik::upgrade
