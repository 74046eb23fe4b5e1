#pragma once

#include "upgrade/FirmwareFile.h"
#include "upgrade/FirmwareFileValidator.h"

#include <iosfwd>
#include <memory>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

namespace orvik::upgrade {

// What validation of a device and an image returns: the parsed image, every warning found,
// and this host's address and mask on the device's subnet, which BOOTP and TFTP need.
struct PreFlightResult
{
    std::shared_ptr<const FirmwareFile> Firmware;
    // Always Compatible in a returned result: an incompatible image ends validation with an
    // error, and the warnings of an image with warnings travel in Warnings.
    CompatibilityLevel Compatibility = CompatibilityLevel::Compatible;
    // Image compatibility warnings, then network-environment warnings, then connections of
    // other hosts. Never null.
    std::shared_ptr<const WarningList> Warnings = EmptyWarningList();
    boost::asio::ip::address_v4 LocalIp;
    boost::asio::ip::address_v4 SubnetMask;
    // The device's MAC text as its record holds it.
    std::string DeviceMac;

    // Firmware and Warnings compare by identity, the rest by value.
    friend bool operator==(const PreFlightResult&, const PreFlightResult&) = default;

    // "PreFlightResult { Firmware = FirmwareFile, Compatibility = Compatible, ... }".
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const PreFlightResult& result);

} // namespace orvik::upgrade
