#pragma once

#include "service/json/JsonForm.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace orvik::discovery
{

// What one range scan probes and how hard. A plain options object: the scan reads it and never
// changes it.
struct CidrScanOptions
{
    static std::vector<std::int32_t> DefaultPorts() { return {80, 443, 8080, 9000}; }

    // The range in CIDR form, as the application sent it.
    std::optional<std::string> Cidr;
    // Tried on each host in this order; the first that accepts is the host's port. A value
    // outside 1-65535 is never connected to.
    std::vector<std::int32_t> Ports = DefaultPorts();
    // Hosts probed at the same time; at least 1.
    std::int32_t MaxConcurrency = 50;
    // One connection attempt.
    std::int32_t ConnectTimeoutMs = 2000;
};

// One progress report of a running scan.
struct CidrScanProgress
{
    std::string Cidr;
    // Hosts finished, the one whose end made this report included.
    std::int32_t Scanned = 0;
    std::int32_t Total = 0;
    // Hosts that accepted a connection so far.
    std::int32_t Found = 0;

    friend bool operator==(const CidrScanProgress&, const CidrScanProgress&) = default;

    // "CidrScanProgress { Cidr = 10.0.0.0/24, Scanned = 3, Total = 254, Found = 1 }"
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const CidrScanProgress& progress);

} // namespace orvik::discovery

template <>
struct orvik::json::JsonForm<orvik::discovery::CidrScanProgress>
{
    static constexpr std::string_view Name = "CidrScanProgress";
    static constexpr auto Members = std::make_tuple(Member("Cidr", &orvik::discovery::CidrScanProgress::Cidr),
                                                    Member("Scanned", &orvik::discovery::CidrScanProgress::Scanned),
                                                    Member("Total", &orvik::discovery::CidrScanProgress::Total),
                                                    Member("Found", &orvik::discovery::CidrScanProgress::Found));
};
