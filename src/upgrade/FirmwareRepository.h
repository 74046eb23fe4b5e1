#pragma once

#include "records/models/McuClass.h"
#include "upgrade/FirmwareManifest.h"

#include <memory>
#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace orvik::upgrade {

// The firmware cache: the maker's manifest and the images it lists.
class FirmwareRepository
{
public:
    // ---- reading the manifest document (static, no state) -----------------------------------
    //
    // The document is strict JSON (no comments or trailing commas, well-formed UTF-8); member
    // names match exactly and unknown members are ignored. Each member must be of its kind:
    // a number written with a fraction or an exponent (even 2.0) is no integer, and a value
    // outside its integer's range is an error. Errors are json::JsonError; there is no partial
    // manifest.

    // Null when the document is not a manifest (no "lastUpdated", or no "devices" object).
    static std::shared_ptr<FirmwareManifest> ParseManifest(std::string_view json);

    // One value of "devices".
    static FirmwareManifestEntry ParseManifestEntry(const boost::json::value& element);

    // "Stellaris" and "Tiva" in any ASCII letter case; anything else (null, empty, a chip name,
    // a blank around the name) is Unknown.
    static records::McuClass ParseMcuClass(std::optional<std::string_view> text) noexcept;
};

} // namespace orvik::upgrade
